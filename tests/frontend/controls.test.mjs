// The manual trade and account controls in Debian's chromium against tavrin-server with a
// fake of the public market services: a paper buy from the page, its position appearing, a
// refusal shown with the server's own text, a close from the page, the buy pause countdown
// the paper reset behind its confirmation, and the storage upkeep: the folder's status, the
// retention form, a cleanup and a compaction the server refuses. The tests run in order on
// one backend.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, startBackend, until } from './harness.mjs';
import { startFakeMarket } from './fake_market.mjs';
import { bytes } from '../../frontend/src/lib/format.js';

const MINT = 'TvCtrk'.padEnd(40, 'z') + 'pump';
const TOKENS = [
  { mint: MINT, pair: 'Pair'.padEnd(44, '7'), symbol: 'CTRL', name: 'Control Token', price: () => 0.002 },
];

async function tokenQuote(backend) {
  const state = (await backend.api('/api/state')).data;
  const rows = Array.isArray(state?.discovered_tokens) ? state.discovered_tokens : [];
  return rows.find((t) => t?.mint === MINT) ?? null;
}

describe('Manual trade and account controls', () => {
  let market;
  let backend;
  let browser;
  let page;

  before(async () => {
    market = await startFakeMarket({ tokens: TOKENS });
    backend = await startBackend({ fakeUrl: market.url });
    browser = await openBrowser(backend.base);
    page = browser.page;
    await page.goto(`${backend.base}/`);
    const started = await backend.api('/api/session/start', { method: 'POST', body: { action: 'start' } });
    assert.equal(started.status, 200, started.text);
    await until(async () => (await tokenQuote(backend))?.quote_validation_status === 'validated',
      { timeoutMs: 90000, intervalMs: 500, what: 'a validated quote of the scripted token' });
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    await market?.close();
  });

  test('a paper buy from the page opens a position', async () => {
    const row = page.locator('[data-testid=token-row]', { hasText: 'CTRL' });
    await until(async () => (await row.count()) === 1, { timeoutMs: 30000, what: 'the token in the table' });
    await row.click();
    const panel = page.locator('[data-testid=trade-panel]');
    await until(async () => (await panel.count()) === 1, { what: 'the trade panel of the selected token' });
    assert.equal(await panel.locator('[data-testid=trade-account]').textContent(), 'Paper account');
    await panel.locator('[data-testid=trade-amount]').fill('15');
    await panel.locator('[data-testid=trade-buy]').click();
    await until(async () => (await panel.locator('[data-testid=trade-done]').count()) === 1,
      { what: 'the buy to be confirmed on the page' });
    await until(async () => (await page.locator(`[data-testid=position-row][data-mint="${MINT}"]`).count()) === 1,
      { what: 'the new position in the positions table' });
    const journal = await backend.api('/api/state');
    assert.equal(journal.data?.city?.positions?.length, 1);
  });

  test('a refused order shows the server text', async () => {
    const panel = page.locator('[data-testid=trade-panel]');
    await panel.locator('[data-testid=trade-amount]').fill('0');
    await panel.locator('[data-testid=trade-buy]').click();
    const error = panel.locator('[data-testid=trade-error]');
    await until(async () => (await error.count()) === 1, { what: 'the refusal under the trade form' });
    assert.equal(await error.textContent(), 'Enter a positive finite USD amount');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/trade');
  });

  test('a close from the page sells the position', async () => {
    const controls = page.locator(`[data-testid=control-row][data-mint="${MINT}"]`);
    await until(async () => (await controls.count()) === 1, { what: 'the position among the controls' });
    await controls.locator('[data-testid=close-position]').click();
    await until(async () => (await page.locator('[data-testid=controls-done]').textContent()) === 'Position closed',
      { what: 'the close to be reported' });
    await until(async () => (await page.locator(`[data-testid=position-row][data-mint="${MINT}"]`).count()) === 0,
      { what: 'the position to leave the table' });
  });

  test('the buy pause counts down and resumes', async () => {
    const panel = page.locator('[data-testid=account-controls]');
    await panel.locator('[data-testid=pause-minutes]').fill('5');
    await panel.locator('[data-testid=pause-start]').click();
    await until(async () => /Buying paused [45]:\d\d/.test(await panel.locator('[data-testid=pause-countdown]').textContent()),
      { what: 'the pause countdown' });
    await panel.locator('[data-testid=pause-stop]').click();
    await until(async () => (await panel.locator('[data-testid=pause-countdown]').textContent()) === 'Buying allowed',
      { what: 'the pause to end' });
    await until(async () => (await panel.locator('[data-testid=pause-notice]').count()) === 1,
      { what: 'the end-of-pause notice' });
  });

  test('the paper reset needs an explicit confirmation and the stopped services', async () => {
    const panel = page.locator('[data-testid=account-controls]');
    await panel.locator('[data-testid=reset-paper]').click();
    assert.equal(await panel.locator('[data-testid=reset-confirm]').isDisabled(), true);
    await panel.locator('[data-testid=reset-understood]').check();
    await panel.locator('[data-testid=reset-confirm]').click();
    const error = panel.locator('[data-testid=account-error]');
    await until(async () => (await error.count()) === 1, { what: 'the refusal while the services run' });
    assert.equal(await error.textContent(), 'Stop market services and automatic trading before resetting');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(409, '/api/paper/reset');

    const stopped = await backend.api('/api/session/start', { method: 'POST', body: { action: 'stop' } });
    assert.equal(stopped.status, 200, stopped.text);
    await panel.locator('[data-testid=reset-paper]').click();
    await panel.locator('[data-testid=reset-understood]').check();
    await panel.locator('[data-testid=reset-confirm]').click();
    await until(async () => (await panel.locator('[data-testid=account-done]').textContent()) === 'Paper account reset',
      { what: 'the reset to be reported' });
  });

  test('the storage panel shows the folder, cleans up and shows a refused compaction', async () => {
    const panel = page.locator('[data-testid=storage-panel]');
    await panel.locator('[data-testid=storage-open]').click();
    await until(async () => {
      const server = (await backend.api('/api/storage')).data;
      return (await panel.locator('[data-testid=storage-used]').textContent()) === bytes(server?.used_bytes)
        && (await panel.locator('[data-testid=storage-market-cache]').textContent()) === bytes(server?.breakdown?.market_cache);
    }, { timeoutMs: 40000, intervalMs: 500, what: 'the server status in the storage panel' });

    // A refused threshold pair shows the server's text and saves nothing; a valid change is kept.
    await panel.locator('[data-testid=storage-stop_mb]').fill('2048');
    await panel.locator('[data-testid=storage-save]').click();
    const policyError = panel.locator('[data-testid=storage-policy-error]');
    await until(async () => (await policyError.count()) === 1, { what: 'the refused retention change' });
    assert.equal(await policyError.textContent(), 'Warning threshold must exceed stop threshold');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/storage/settings');
    assert.equal((await backend.api('/api/storage')).data?.settings?.stop_mb, 512);
    await panel.locator('[data-testid=storage-stop_mb]').fill('256');
    await panel.locator('[data-testid=storage-save]').click();
    await until(async () => (await panel.locator('[data-testid=storage-policy-done]').count()) === 1,
      { what: 'the saved retention change' });
    assert.equal((await backend.api('/api/storage')).data?.settings?.stop_mb, 256);

    const asked = Date.now() / 1000 - 1;
    await panel.locator('[data-testid=storage-cleanup]').click();
    assert.equal(await panel.locator('[data-testid=storage-done]').textContent(), 'Cleanup requested');
    await until(async () => {
      const server = (await backend.api('/api/storage')).data;
      return server?.last_cleanup_at >= asked && server?.running === false
        && (await panel.locator('[data-testid=storage-progress]').textContent()) === server.progress;
    }, { timeoutMs: 40000, intervalMs: 500, what: 'the requested cleanup to finish and show its progress' });

    // Services stopped and nothing open: compaction is offered. The services start again before
    // the panel learns of it, so the server itself refuses the click.
    const compact = panel.locator('[data-testid=storage-compact]');
    await until(async () => !(await compact.isDisabled()), { timeoutMs: 40000, what: 'compaction to be offered' });
    const held = [];
    const statusRead = (url) => new URL(url).pathname === '/api/storage';
    await page.route(statusRead, (route) => { held.push(route); });
    const started = await backend.api('/api/session/start', { method: 'POST', body: { action: 'start' } });
    assert.equal(started.status, 200, started.text);
    await compact.click();
    const refusal = panel.locator('[data-testid=storage-error]');
    await until(async () => (await refusal.count()) === 1, { what: 'the refused compaction' });
    assert.equal(await refusal.textContent(), 'Stop market services with no positions open first');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/storage/compact');
    await page.unroute(statusRead);
    await Promise.all(held.map((route) => route.continue().catch(() => {})));
    await until(async () => await compact.isDisabled()
      && (await panel.locator('[data-testid=storage-compact-hint]').count()) === 1,
    { timeoutMs: 20000, what: 'compaction withheld while the services run' });
    assert.equal((await backend.api('/api/storage')).data?.progress?.startsWith('Compact'), false);
  });

  test('the visit produced no other console error', () => {
    assert.deepEqual(browser.problems, []);
  });
});
