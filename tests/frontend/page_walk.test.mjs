// One walk over every control of the dashboard, as a user meets them, against a paper
// tavrin-server on a private session bus with an unlocked keyring and a fake of the public
// market services: the market services started and stopped, a manual buy and a partial sell,
// stop and target edits, a close and its replay, close-all, the buy pause, a settings save and
// a connections save the server refuses, the whales panel, the agent office's chat and its
// approval, and the paper reset. Each step checks what the server did, not only what the page
// says; the walk ends without a console error of its own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openBrowser, repoRoot, startBackend, until } from './harness.mjs';
import { startFakeMarket } from './fake_market.mjs';

const mintOf = (tag) => `TvStep${tag}`.padEnd(40, "w") + 'pump';
// Any valid 32-byte address serves as a followed wallet; nothing is asked of it here.
const WHALE = 'So11111111111111111111111111111111111111112';
const TOKENS = [
  { mint: mintOf('A'), pair: 'PairA'.padEnd(44, '5'), symbol: 'WLKA', name: 'Walk Alpha', price: () => 0.002 },
  { mint: mintOf('B'), pair: 'PairB'.padEnd(44, '6'), symbol: 'WLKB', name: 'Walk Beta', price: () => 0.004 },
];

async function paperPositions(backend) {
  const state = (await backend.api('/api/state')).data;
  return Array.isArray(state?.city?.positions) ? state.city.positions : [];
}

async function validated(backend, mint) {
  const state = (await backend.api('/api/state')).data;
  const rows = Array.isArray(state?.discovered_tokens) ? state.discovered_tokens : [];
  return rows.find((t) => t?.mint === mint)?.quote_validation_status === 'validated';
}

describe('A walk over every control of the dashboard', () => {
  let market;
  let backend;
  let browser;
  let page;

  // Selects a token in the table and buys `usd` of it from its trade panel.
  async function buyFromPage(symbol, usd) {
    const row = page.locator('[data-testid=token-row]', { hasText: symbol });
    await until(async () => (await row.count()) === 1, { timeoutMs: 30000, what: `${symbol} in the table` });
    await row.click();
    const panel = page.locator('[data-testid=trade-panel]');
    await until(async () => (await panel.locator('h2').textContent()) === `Trade ${symbol}`,
      { what: `the trade panel of ${symbol}` });
    await panel.locator('[data-testid=trade-amount]').fill(String(usd));
    await panel.locator('[data-testid=trade-buy]').click();
    const outcome = panel.locator('[data-testid=trade-done], [data-testid=trade-error]');
    await until(async () => (await outcome.count()) === 1, { what: `the buy of ${symbol} answered` });
    assert.match(await outcome.textContent(), /^Bought at /);
  }

  before(async () => {
    market = await startFakeMarket({ tokens: TOKENS });
    backend = await startBackend({ fakeUrl: market.url, launcher: [join(repoRoot, 'tests/keyring/run-in-session.sh')] });
    browser = await openBrowser(backend.base);
    page = browser.page;
    // Room for the two positions close-all sells.
    const settings = await backend.api('/api/settings', { method: 'POST', body: { max_open_positions: 2 } });
    assert.equal(settings.status, 200, settings.text);
    await page.goto(`${backend.base}/`);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    await market?.close();
  });

  test('the market services start from the header', async () => {
    await until(async () => /Stopped/.test(await page.locator('[data-testid=session-state]').textContent()),
      { what: 'the first state to show the services stopped' });
    await page.locator('[data-testid=session-start]').click();
    await until(async () => /Running/.test(await page.locator('[data-testid=session-state]').textContent()),
      { timeoutMs: 30000, what: 'the header to show Running' });
    assert.equal((await backend.api('/api/session/start')).data?.state, 'running');
    for (const token of TOKENS) {
      await until(() => validated(backend, token.mint),
        { timeoutMs: 90000, intervalMs: 500, what: `a validated quote of ${token.symbol}` });
    }
  });

  test('a manual buy opens a position and a partial sell keeps the rest', async () => {
    await buyFromPage('WLKA', 20);
    await until(async () => (await page.locator(`[data-testid=position-row][data-mint="${mintOf('A')}"]`).count()) === 1,
      { what: 'the new position in the positions table' });
    const [opened] = await paperPositions(backend);
    assert.equal(opened.mint, mintOf('A'));

    const panel = page.locator('[data-testid=trade-panel]');
    await panel.locator('[data-testid=trade-fraction]').fill('0.5');
    await panel.locator('[data-testid=trade-sell]').click();
    await until(async () => (await panel.locator('[data-testid=trade-done]').textContent()) === 'Sold',
      { what: 'the partial sell reported' });
    const [kept] = await paperPositions(backend);
    assert.ok(kept.quantity > 0 && kept.quantity < opened.quantity,
      `a half sale keeps part of the position (${opened.quantity} -> ${kept.quantity})`);
  });

  test('stop and target edits reach the position', async () => {
    const [held] = await paperPositions(backend);
    const controls = page.locator(`[data-testid=control-row][data-mint="${mintOf('A')}"]`);
    await until(async () => (await controls.count()) === 1, { what: 'the position among the controls' });
    const stop = Number((held.entry * 0.9).toPrecision(6));
    const target = Number((held.entry * 1.3).toPrecision(6));
    await controls.locator('[data-testid=edit-stop]').fill(String(stop));
    await controls.locator('[data-testid=edit-target]').fill(String(target));
    await controls.locator('[data-testid=save-levels]').click();
    const outcome = controls.locator('[data-testid=levels-done], [data-testid=levels-error]');
    await until(async () => (await outcome.count()) === 1, { what: 'the levels edit answered' });
    assert.equal(await outcome.textContent(), 'Levels saved');
    const [edited] = await paperPositions(backend);
    const [savedStop, savedTarget] = [edited.manual_stop ?? edited.stop, edited.manual_target ?? edited.target];
    assert.ok(Math.abs(savedStop - stop) <= stop * 1e-9, `stop ${savedStop} != ${stop}`);
    assert.ok(Math.abs(savedTarget - target) <= target * 1e-9, `target ${savedTarget} != ${target}`);
  });

  test('a close sells the position and its trade replays', async () => {
    const controls = page.locator(`[data-testid=control-row][data-mint="${mintOf('A')}"]`);
    await controls.locator('[data-testid=close-position]').click();
    await until(async () => (await page.locator('[data-testid=controls-done]').textContent()) === 'Position closed',
      { what: 'the close reported' });
    await until(async () => (await paperPositions(backend)).length === 0, { what: 'no open paper position' });

    const sale = page.locator('[data-testid=closed-trade-row]', { hasText: 'WLKA' });
    await until(async () => (await sale.locator('[data-testid=replay-trade]').count()) > 0,
      { timeoutMs: 30000, what: 'a replay button on the closed trade' });
    await sale.first().locator('[data-testid=replay-trade]').click();
    const replay = page.locator('[data-testid=trade-replay]');
    await until(async () => (await replay.getAttribute('data-status')) === 'ready', { what: 'the recording loaded' });
    assert.equal(await page.locator('[data-testid=replay-title]').textContent(), 'WLKA');
    assert.ok(Number(await replay.getAttribute('data-frames')) >= 1);
    await page.locator('[data-testid=replay-close]').click();
    await until(async () => (await replay.count()) === 0, { what: 'the replay closed' });
  });

  test('close-all sells every position', async () => {
    await buyFromPage('WLKA', 12);
    await buyFromPage('WLKB', 12);
    await until(async () => (await paperPositions(backend)).length === 2, { what: 'two open positions' });
    await until(async () => (await page.locator('[data-testid=control-row]').count()) === 2,
      { what: 'both positions among the controls' });
    await page.locator('[data-testid=close-all]').click();
    await until(async () => (await paperPositions(backend)).length === 0, { what: 'every position closed' });
    await until(async () => (await page.locator('[data-testid=position-row]').count()) === 0,
      { what: 'the positions table empty' });
  });

  test('the buy pause counts down and resumes', async () => {
    const panel = page.locator('[data-testid=account-controls]');
    await panel.locator('[data-testid=pause-minutes]').fill('3');
    await panel.locator('[data-testid=pause-start]').click();
    await until(async () => /Buying paused [23]:\d\d/.test(await panel.locator('[data-testid=pause-countdown]').textContent()),
      { what: 'the pause countdown' });
    // The pause is the server's: it blocks automatic entries until it ends.
    const paused = (await backend.api('/api/state?compact=1')).data?.buy_pause;
    assert.ok(paused?.remaining_seconds > 60 && paused.remaining_seconds <= 180, JSON.stringify(paused));
    await panel.locator('[data-testid=pause-stop]').click();
    await until(async () => (await panel.locator('[data-testid=pause-countdown]').textContent()) === 'Buying allowed',
      { what: 'the pause to end' });
    assert.equal((await backend.api('/api/state?compact=1')).data?.buy_pause?.remaining_seconds, 0);
  });

  test('a settings save the server refuses shows its text and changes nothing', async () => {
    const before = (await backend.api('/api/state?compact=1')).data?.settings?.stop_loss_pct;
    const form = page.locator('[data-testid=settings-form]');
    await form.locator('input[name=stop_loss_pct]').fill('100');
    await form.locator('button[type=submit]').click();
    const error = page.locator('[data-testid=error-stop_loss_pct]');
    await until(async () => (await error.count()) === 1, { what: 'the refusal next to the field' });
    assert.equal(await error.textContent(), 'stop_loss_pct must be positive and finite and below 100%');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/settings');
    assert.equal((await backend.api('/api/state?compact=1')).data?.settings?.stop_loss_pct, before);
  });

  test('a connections save the server refuses shows its text', async () => {
    const panel = page.locator('[data-testid=connections-panel]');
    await until(async () => (await panel.count()) === 1, { what: 'the connections panel' });
    await panel.locator('input[name=solana_rpc_url]').fill('http://not-tls.example');
    await panel.locator('button[type=submit]').click();
    await until(async () => (await panel.locator('[data-testid=connections-error]').count()) === 1, { what: 'the refusal' });
    assert.equal(await panel.locator('[data-testid=connections-error]').textContent(), 'RPC URL must be a valid HTTPS URL.');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/connections');
    assert.equal((await backend.api('/api/state')).data?.connections?.rpc_configured, false);
  });

  test('the whales panel follows and forgets a wallet', async () => {
    const panel = page.locator('[data-testid=whales-panel]');
    await until(async () => (await panel.count()) === 1, { what: 'the whales panel' });
    await panel.locator('input[name=whale_address]').fill(WHALE);
    await panel.locator('input[name=whale_label]').fill('Walk whale');
    await panel.locator('[data-testid=whale-add]').click();
    const row = panel.locator(`[data-testid=whale-row][data-address="${WHALE}"]`);
    await until(async () => (await row.count()) === 1, { what: 'the followed wallet' });
    assert.equal(await row.locator('[data-testid=whale-label]').textContent(), 'Walk whale');
    const followed = (await backend.api('/api/whales')).data;
    assert.ok(JSON.stringify(followed).includes(WHALE), JSON.stringify(followed));
    await row.locator('[data-testid=whale-remove]').click();
    await until(async () => (await row.count()) === 0, { what: 'the wallet forgotten' });
    assert.ok(!JSON.stringify((await backend.api('/api/whales')).data).includes(WHALE));
  });

  test('the agent office chats a change and the page approves it', async () => {
    const office = page.locator('[data-testid=agent-office]');
    await until(async () => (await office.count()) === 1, { what: 'the agent office panel' });
    await office.locator('input[name=message]').fill('set scan batch to 8');
    await office.locator('[data-testid=office-chat] button[type=submit]').click();
    const request = office.locator('[data-testid=office-request]');
    await until(async () => (await request.count()) === 1, { what: 'the pending request' });
    assert.equal(await request.getAttribute('data-status'), 'pending');
    await request.locator('[data-testid=office-approve]').click();
    await until(async () => (await request.getAttribute('data-status')) === 'approved', { what: 'the approval' });
    assert.deepEqual((await backend.api('/zelvan-api/state')).data?.settings, [{ id: 'scan_batch', value: 8 }]);
  });

  test('the market services stop and the paper reset empties the account', async () => {
    await page.locator('[data-testid=session-stop]').click();
    await until(async () => /Stopped/.test(await page.locator('[data-testid=session-state]').textContent()),
      { timeoutMs: 30000, what: 'the header to show Stopped' });
    const panel = page.locator('[data-testid=account-controls]');
    await panel.locator('[data-testid=reset-paper]').click();
    assert.equal(await panel.locator('[data-testid=reset-confirm]').isDisabled(), true);
    await panel.locator('[data-testid=reset-understood]').check();
    await panel.locator('[data-testid=reset-confirm]').click();
    await until(async () => (await panel.locator('[data-testid=account-done]').textContent()) === 'Paper account reset',
      { what: 'the reset reported' });
    const state = (await backend.api('/api/state')).data;
    assert.deepEqual(state?.city?.positions ?? [], []);
    await until(async () => (await page.locator('[data-testid=closed-trade-row]').count()) === 0,
      { what: 'the closed trades of the old account gone from the page' });
  });

  test('the walk produced no other console error', () => {
    assert.deepEqual(browser.problems, []);
  });
});
