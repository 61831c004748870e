// The agent office on the dashboard in Debian's chromium against tavrin-server: a change asked
// for in the chat becomes a pending request that the page approves; a refusal shows the
// server's text; office text is shown as text; a trade journalled while the page is open
// arrives through the office's trade-event stream.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifactPath, freePort, openBrowser, startBackend, until } from './harness.mjs';

describe('Agent office', () => {
  let backend;
  let browser;
  let page;
  let office;

  before(async () => {
    const closed = await freePort();
    backend = await startBackend({ fakeUrl: `http://127.0.0.1:${closed}` });
    browser = await openBrowser(backend.base);
    page = browser.page;
    await page.goto(`${backend.base}/`);
    office = page.locator('[data-testid=agent-office]');
    await until(async () => (await office.count()) === 1, { what: 'the agent office panel' });
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
  });

  async function say(text) {
    await office.locator('input[name=message]').fill(text);
    await office.locator('[data-testid=office-chat] button[type=submit]').click();
  }

  test('a change out of bounds is refused with the server text', async () => {
    await say('set scan batch to 12');
    const error = office.locator('[data-testid=office-error]');
    await until(async () => (await error.count()) === 1, { what: 'the refusal' });
    assert.equal(await error.textContent(), 'Unsupported change or value');
    browser.expectFailedLoad(400, '/zelvan-api/chat');
    assert.equal(await office.locator('[data-testid=office-request]').count(), 0);
  });

  test('chatting "set scan batch to 8" prepares a request that the page approves', async () => {
    await say('set scan batch to 8');
    const reply = 'I prepared a scan-batch change to 8. Review it on Agent Requests. Nothing has changed yet.';
    await until(async () => (await office.locator('[data-role=agent] .tv-office-text').allTextContents()).includes(reply),
      { what: 'the agent reply' });
    const request = office.locator('[data-testid=office-request]');
    await until(async () => (await request.count()) === 1, { what: 'the pending request' });
    assert.equal(await request.getAttribute('data-status'), 'pending');
    assert.match(await request.textContent(), /scan_batch → 8/);
    assert.equal(await office.locator('[data-testid=office-error]').count(), 0);

    await request.locator('[data-testid=office-approve]').click();
    await until(async () => (await request.getAttribute('data-status')) === 'approved', { what: 'the approval' });
    assert.equal(await request.locator('[data-testid=office-approve]').count(), 0);

    const state = await backend.api('/zelvan-api/state');
    assert.equal(state.status, 200);
    assert.deepEqual(state.data.settings, [{ id: 'scan_batch', value: 8 }]);
    assert.match(readFileSync(join(backend.dataDir, 'e.env'), 'utf8'), /PIPELINE_CANDIDATE_BATCH=/);
    // The same approval a second time is refused.
    const again = await backend.api(`/zelvan-api/requests/${state.data.requests[0].id}/approve`, { method: 'POST' });
    assert.equal(again.status, 400);
    assert.equal(again.data.error, 'Request already resolved');
  });

  test('office text is shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__officeInjected=1"> what now';
    await say(hostile);
    await until(async () => (await office.locator('[data-role=user] .tv-office-text').allTextContents()).includes(hostile),
      { what: 'the message shown as typed' });
    assert.equal(await office.locator('[data-testid=office-messages] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__officeInjected), undefined);
  });

  test('a trade journalled while the page is open arrives through the stream', async () => {
    // The stream remembers what the journal held when it opened; give it a moment to open.
    await until(async () => (await backend.api('/zelvan-api/state')).status === 200, { what: 'the office' });
    await new Promise((r) => setTimeout(r, 2500));
    const row = {
      id: 1, timestamp: new Date().toISOString(), account: 'paper', action: 'OPEN', symbol: 'STREAMED',
      mint: 'Stream1111111111111111111111111111111111111', trade_id: 'paper:office-stream-test', status: 'filled',
    };
    writeFileSync(join(backend.dataDir, 'data', 'journal_paper.json'), JSON.stringify([row]));
    const trades = office.locator('[data-testid=office-trades]');
    await until(async () => (await trades.count()) === 1 && /OPEN\s*STREAMED/.test(await trades.textContent()),
      { timeoutMs: 15000, what: 'the streamed trade' });
    await office.screenshot({ path: artifactPath('agent_office.png') });
    assert.deepEqual(browser.problems, []);
  });
});
