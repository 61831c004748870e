// The advisory on the dashboard in Debian's chromium, against tavrin-server on a private
// session bus with an unlocked keyring and a loopback fake of the model's Messages endpoint:
// the key saved through the connections route reaches the fake only from the connection
// test, the advisory panel shows the test and the reviews, the pipeline rows carry the
// advisory column, and the model's words are shown as text, never run as markup.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { artifactPath, openBrowser, repoRoot, startBackend, until } from './harness.mjs';

const KEY = 'sk-ant-browser-test-key';
const MINT = 'AdvzMint1111111111111111111111111111111111';
const HOSTILE = '<img src=x onerror="window.__advisoryRan=1"> flow is thin';

// The Messages fake: every POST /v1/messages answers one advisory verdict; requests are kept.
function startModelFake() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ path: req.url, headers: req.headers, body });
      const verdict = JSON.stringify({ recommendation: 'WAIT', reason: 'Connection test; no trade reviewed', concerns: [] });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'msg_browser_1', type: 'message', role: 'assistant', model: 'claude-test-model',
        content: [{ type: 'text', text: verdict }], stop_reason: 'end_turn', usage: { input_tokens: 10, output_tokens: 5 },
      }));
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ base: `http://127.0.0.1:${server.address().port}`, requests, server }));
  });
}

// Reviews as the route reports them, added to the server's own reply.
function craftedReviews(now) {
  return [
    {
      id: 'rev-completed', mint: MINT, correlation: 'room-1', state: 'completed', created_at: now - 4000, updated_at: now - 2000,
      input_snapshot: { mint: MINT },
      result: { recommendation: 'SKIP', reason: HOSTILE, concerns: ['<b>wide</b> spread', 'late entry'], model: 'claude-test-model' },
    },
    {
      id: 'rev-unkeyed', mint: 'OtherMint22222222222222222222222222222222', correlation: 'room-2', state: 'not_configured',
      created_at: now - 9000, updated_at: now - 9000, input_snapshot: {}, result: { model: 'm', authority: 'advisory only' },
    },
  ];
}

describe('Advisory on the dashboard', () => {
  let model;
  let backend;
  let browser;

  before(async () => {
    model = await startModelFake();
    backend = await startBackend({
      launcher: [join(repoRoot, 'tests/keyring/run-in-session.sh')],
      env: { TAVRIN_ANTHROPIC_URL: model.base },
    });
    browser = await openBrowser(backend.base);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    model?.server.close();
  });

  test('the route answers the advisory status, without the key, to this computer', async () => {
    const saved = await backend.api('/api/connections', { method: 'POST', body: { claude_api_key: KEY } });
    assert.equal(saved.status, 200, saved.text);
    const on = await backend.api('/api/preferences', { method: 'POST', body: { claude_advisory_enabled: true } });
    assert.equal(on.status, 200, on.text);
    const status = await backend.api('/api/claude-advisory');
    assert.equal(status.status, 200, status.text);
    assert.equal(status.data.enabled, true);
    assert.equal(status.data.configured, true);
    assert.equal(status.data.mode, 'advisory only');
    assert.deepEqual(status.data.reviews, []);
    assert.ok(!status.text.includes(KEY));
    assert.equal(model.requests.length, 0, 'nothing is sent before a test or a review');
  });

  test('the panel shows the connection test and the reviews as text, with the column in the pipeline', async () => {
    const { page } = browser;
    const now = Date.now();
    await page.route('**/api/claude-advisory*', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.reviews = [...craftedReviews(now), ...body.reviews];
      await route.fulfill({ response, json: body });
    });
    await page.route('**/api/state*', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.market_pipeline = [{ mint: MINT, symbol: 'ADVZ', stage: 'rule', status: 'Rule review', updated: now, active: true }];
      await route.fulfill({ response, json: body });
    });
    await page.goto(`${backend.base}/`);

    // The connection test from the connections panel goes to the fake with the saved key.
    const connections = page.locator('[data-testid=connections-panel]');
    await until(async () => (await connections.count()) === 1, { what: 'the connections panel' });
    await connections.locator('[data-testid=test-claude]').click();
    const result = connections.locator('[data-testid=result-claude]');
    await until(async () => (await result.count()) === 1, { what: 'the test result' });
    assert.match(await result.textContent(), /Claude connection test passed\. Advisory has no order authority\./);
    assert.equal(model.requests.length, 1);
    assert.equal(model.requests[0].path, '/v1/messages');
    assert.equal(model.requests[0].headers['x-api-key'], KEY);

    const panel = page.locator('[aria-label="Advisory reviews"]');
    await until(async () => (await panel.locator('[data-testid=advisory-test]').count()) === 1, { what: 'the test in the panel', timeoutMs: 20000 });
    const reviews = panel.locator('[data-testid=advisory-review]');
    assert.equal(await reviews.count(), 2);
    assert.equal(await reviews.nth(0).locator('[data-testid=advisory-cell]').textContent(), 'SKIP');
    assert.equal(await reviews.nth(0).locator('[data-testid=advisory-reason]').textContent(), HOSTILE);
    assert.deepEqual(await reviews.nth(0).locator('.tv-advisory-concerns li').allTextContents(), ['<b>wide</b> spread', 'late entry']);
    assert.equal(await reviews.nth(1).locator('[data-testid=advisory-cell]').textContent(), 'No key');
    // Nothing the model wrote became markup.
    assert.equal(await panel.locator('img, b').count(), 0);
    assert.equal(await page.evaluate(() => window.__advisoryRan), undefined);

    // The pipeline row of the reviewed token carries the advisory's verdict, with the reason as its title.
    const stageCell = page.locator('[aria-label="Candidate pipeline"] .tv-stage-list [data-testid=advisory-cell]');
    await until(async () => (await stageCell.count()) === 1, { what: 'the advisory column' });
    assert.equal(await stageCell.textContent(), 'SKIP');
    assert.equal(await stageCell.getAttribute('title'), HOSTILE);

    await page.screenshot({ path: artifactPath('advisory.png'), fullPage: true });
    assert.deepEqual(browser.problems, []);
  });
});
