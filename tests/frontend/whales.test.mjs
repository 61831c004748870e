// The whale wallets and the wallet monitor in Debian's chromium against tavrin-server, whose
// Solana RPC and Helius RPC are a loopback JSON-RPC fake in the real wire format: following a
// wallet with a label (shown as text, never markup), a refusal with the server's text, the
// tracker catching up on twelve swaps in passes of eight ("Catching up · 4 transactions
// pending" in between), the swaps with their USD values, a removal, and the monitor's status
// on the page and in the connections panel. The tests run in order on one backend.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { artifactPath, openBrowser, repoRoot, startBackend, until } from './harness.mjs';
import { startFakeMarket } from './fake_market.mjs';

const WATCHED = 'GmaDrppBC7P5ARKV8g3djiwP89vz1jLK23V2GBjuAEGB';
const WHALE = '4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T';
const USDC = 'EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v';
const MINT = 'WhFd'.padEnd(40, 'q') + 'pump';
const TOKENS = [{ mint: MINT, pair: 'Pair'.padEnd(44, '9'), symbol: 'WFD', name: 'Whale Food', price: () => 0.025 }];
const LABEL = '<img src=x onerror=alert(1)> Big fish';

// A Solana JSON-RPC endpoint: per-address signature histories (newest first, with limit,
// before and until), transactions that may be held back (answered null), balances.
function startFakeRpc() {
  const history = []; // { signature, addresses, err, blockTime }, oldest first
  const transactions = new Map();
  const held = new Set();
  const calls = [];
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (d) => { raw += d; });
    req.on('end', () => {
      const call = JSON.parse(raw);
      const [first, options = {}] = Array.isArray(call.params) ? call.params : [];
      calls.push(call.method);
      const reply = (result) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: call.id, result }));
      };
      switch (call.method) {
        case 'getHealth': return reply('ok');
        case 'getBalance': return reply({ context: { slot: 1 }, value: first === WATCHED ? 2_500_000_000 : 0 });
        case 'getTokenAccountsByOwner': return reply({ context: { slot: 1 }, value: [] });
        case 'getSignaturesForAddress': {
          const rows = [];
          let passed = !options.before;
          for (let i = history.length - 1; i >= 0 && rows.length < (options.limit ?? 1000); i -= 1) {
            const row = history[i];
            if (!row.addresses.includes(first)) continue;
            if (options.until && row.signature === options.until) break;
            if (!passed) { passed = row.signature === options.before; continue; }
            rows.push({ signature: row.signature, slot: 100 + i, err: row.err, memo: null, blockTime: row.blockTime,
              confirmationStatus: 'confirmed' });
          }
          return reply(rows);
        }
        case 'getTransaction':
          return reply(held.has(first) ? null : (transactions.get(first) ?? null));
        default:
          res.writeHead(200, { 'Content-Type': 'application/json' });
          return res.end(JSON.stringify({ jsonrpc: '2.0', id: call.id, error: { code: -32601, message: 'Method not found' } }));
      }
    });
  });
  let next = 0;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}`,
    calls,
    // A buy of 1000 WFD paid with 25 USDC by `wallet`.
    swap(wallet, { hold = false } = {}) {
      next += 1;
      // Base58 text of a signature's length (digits mapped onto letters, so no "0").
      const signature = `Sg${String(next).replace(/\d/g, (d) => 'ABCDEFGHJK'[Number(d)])}`.padEnd(87, 'x');
      const blockTime = Math.floor(Date.now() / 1000);
      history.push({ signature, addresses: [wallet], err: null, blockTime });
      const balance = (mint, amount) => ({ accountIndex: 2, mint, owner: wallet, uiTokenAmount: { amount, decimals: 6 } });
      transactions.set(signature, {
        blockTime,
        slot: 100,
        meta: {
          err: null, fee: 5000, logMessages: ['Program log: Instruction: Buy'],
          preBalances: [5_000_000_000], postBalances: [4_999_995_000],
          preTokenBalances: [balance(USDC, '100000000')],
          postTokenBalances: [balance(USDC, '75000000'), balance(MINT, '1000000000')],
        },
        transaction: { message: { accountKeys: [{ pubkey: wallet, signer: true, writable: true, source: 'transaction' }] } },
      });
      if (hold) held.add(signature);
      return signature;
    },
    release: () => held.clear(),
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(() => r()); }),
  })));
}

describe('Whale wallets and the wallet monitor', () => {
  let market;
  let rpc;
  let backend;
  let browser;
  let page;

  before(async () => {
    market = await startFakeMarket({ tokens: TOKENS });
    rpc = await startFakeRpc();
    // The RPC address and the Helius key are secrets: the backend takes them from its private
    // file into the keyring of its private session.
    backend = await startBackend({
      fakeUrl: market.url,
      launcher: [join(repoRoot, 'tests/keyring/run-in-session.sh')],
      envFile: `SOLANA_RPC_URL="${rpc.url}/"\nHELIUS_API_KEY="whale-test-helius-key"\nHELIUS_WATCH_ADDRESS="${WATCHED}"\nHELIUS_POLL_SECONDS="15"\n`,
      env: { TAVRIN_HELIUS_RPC_URL: rpc.url },
    });
    browser = await openBrowser(backend.base);
    page = browser.page;
    await page.goto(`${backend.base}/`);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    await rpc?.close();
    await market?.close();
  });

  test('a followed wallet shows its label as text, and a bad address the server text', async () => {
    const panel = page.locator('[data-testid=whales-panel]');
    await until(async () => (await panel.count()) === 1, { what: 'the whales panel' });
    await panel.locator('input[name=whale_address]').fill('not-a-wallet');
    await panel.locator('[data-testid=whale-add]').click();
    await until(async () => (await panel.locator('[data-testid=whales-error]').count()) === 1, { what: 'the refusal' });
    assert.equal(await panel.locator('[data-testid=whales-error]').textContent(), 'Enter a valid 32-byte Solana wallet address');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/whales');

    await panel.locator('input[name=whale_address]').fill(WHALE);
    await panel.locator('input[name=whale_label]').fill(LABEL);
    await panel.locator('[data-testid=whale-add]').click();
    const row = panel.locator(`[data-testid=whale-row][data-address="${WHALE}"]`);
    await until(async () => (await row.count()) === 1, { what: 'the followed wallet' });
    assert.equal(await row.locator('[data-testid=whale-label]').textContent(), LABEL);
    assert.equal(await page.locator('[data-testid=whales-panel] img').count(), 0);
    assert.equal(await row.locator('[data-testid=whale-status]').textContent(),
      'Waiting for market scan; existing history will be baselined');
  });

  test('the wallet monitor and the tracker run with the market services', async () => {
    const started = await backend.api('/api/session/start', { method: 'POST', body: { action: 'start' } });
    assert.equal(started.status, 200, started.text);
    const monitor = page.locator('[data-testid=wallet-monitor]');
    await until(async () => (await monitor.locator('[data-testid=wallet-monitor-status]').textContent()) === 'Monitoring',
      { timeoutMs: 30000, what: 'the first confirmed wallet snapshot' });
    assert.equal(await monitor.locator('[data-testid=wallet-monitor-sol]').textContent(), '2.5000');
    await until(async () => /Wallet monitor: Monitoring/.test(await page.locator('[data-testid=helius-monitor-status]').textContent()),
      { what: 'the monitor status among the connections' });
    const row = page.locator(`[data-testid=whale-row][data-address="${WHALE}"]`);
    await until(async () => (await row.locator('[data-testid=whale-status]').textContent()) === 'Tracking new confirmed swaps',
      { timeoutMs: 30000, what: 'the baseline of the followed wallet' });
    // The key never reaches the page.
    assert.equal((await page.content()).includes('whale-test-helius-key'), false);
  });

  test('twelve swaps are caught up in passes of eight with their USD values', async () => {
    for (let i = 0; i < 8; i += 1) rpc.swap(WHALE);
    rpc.swap(WHALE, { hold: true }); // the ninth is not yet available: the pass ends before it
    for (let i = 0; i < 3; i += 1) rpc.swap(WHALE);
    const row = page.locator(`[data-testid=whale-row][data-address="${WHALE}"]`);
    await until(async () => (await row.locator('[data-testid=whale-status]').textContent()) === 'Catching up · 4 transactions pending',
      { timeoutMs: 30000, what: 'the catching-up status' });
    const events = page.locator('[data-testid=whale-event]');
    await until(async () => (await events.count()) === 8, { what: 'the first eight swaps' });
    rpc.release();
    await until(async () => (await row.locator('[data-testid=whale-status]').textContent()) === 'Tracking new confirmed swaps',
      { timeoutMs: 30000, what: 'the catch-up to finish' });
    await until(async () => (await events.count()) === 12, { what: 'all twelve swaps' });
    const first = events.first();
    assert.equal(await first.locator('[data-testid=whale-event-value]').textContent(), '$25.00');
    assert.match(await first.locator('[data-testid=whale-event-token]').textContent(), /Whale Food/);
    await page.screenshot({ path: artifactPath('whales.png'), fullPage: true });
  });

  test('a removed wallet leaves the list and its swaps stay', async () => {
    const row = page.locator(`[data-testid=whale-row][data-address="${WHALE}"]`);
    await row.locator('[data-testid=whale-remove]').click();
    await until(async () => (await row.count()) === 0, { what: 'the wallet to leave the list' });
    assert.equal(await page.locator('[data-testid=whale-event]').count(), 12);
  });

  test('the visit produced no other console error', () => {
    assert.deepEqual(browser.problems, []);
  });
});
