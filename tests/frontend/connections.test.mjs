// The connections panel in Debian's chromium against tavrin-server running on a private
// session bus with an unlocked keyring: saving from the page puts the secrets in the keyring
// (never on disk, never back in the page) and the ordinary values in "e.env"; refusals and
// connection tests show the server's own texts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { artifactPath, openBrowser, repoRoot, startBackend, until } from './harness.mjs';

// A wallet whose 32-byte seed is all 7s (the suite's C++ tests use the same derivation).
const WALLET_SECRET = '99eUso3aSbE9tqGSTXzo3TLfKb9RkMTURrHKQ1K7Zh3StnzFNUx8FKCPPPPpR479qsw5zv2WNBKmgiz7WqgAJfM';
const WALLET_PUBLIC = 'GmaDrppBC7P5ARKV8g3djiwP89vz1jLK23V2GBjuAEGB';

function filesText(dir) {
  let out = '';
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path);
    if (info.isDirectory()) out += filesText(path);
    else if (info.isFile()) out += readFileSync(path, 'latin1');
  }
  return out;
}

describe('Connections page', () => {
  let backend;
  let browser;

  before(async () => {
    backend = await startBackend({ launcher: [join(repoRoot, 'tests/keyring/run-in-session.sh')] });
    browser = await openBrowser(backend.base);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
  });

  test('saves wallet and RPC from the page without echoing a secret', async () => {
    const { page } = browser;
    await page.goto(`${backend.base}/`);
    const panel = page.locator('[data-testid=connections-panel]');
    await until(async () => (await panel.count()) === 1, { what: 'the connections panel' });

    // A refusal first: the server's text is shown and nothing is saved.
    await panel.locator('input[name=solana_rpc_url]').fill('http://not-tls.example');
    await panel.locator('button[type=submit]').click();
    await until(async () => (await panel.locator('[data-testid=connections-error]').count()) === 1, { what: 'the refusal' });
    assert.equal(await panel.locator('[data-testid=connections-error]').textContent(), 'RPC URL must be a valid HTTPS URL.');
    browser.expectFailedLoad(400, '/api/connections');

    const rpc = 'https://rpc.example.test/?api-key=page-secret-31337';
    await panel.locator('input[name=solana_rpc_url]').fill(rpc);
    await panel.locator('input[name=solana_private_key]').fill(WALLET_SECRET);
    assert.equal(await panel.locator('input[name=solana_private_key]').getAttribute('type'), 'password');
    await panel.locator('button[type=submit]').click();
    await until(async () => (await panel.locator('[data-testid=connections-message]').count()) === 1, { what: 'the saved notice' });
    assert.equal(await panel.locator('[data-testid=connections-message]').textContent(),
      'Connection settings saved locally. Secret values are hidden.');
    // The secret fields are empty again; the status shows what is configured.
    assert.equal(await panel.locator('input[name=solana_private_key]').inputValue(), '');
    assert.equal(await panel.locator('input[name=solana_rpc_url]').inputValue(), '');
    await until(async () => (await panel.locator('[data-testid=status-solana_rpc_url]').textContent()).includes('rpc.example.test'),
      { what: 'the RPC status' });
    assert.equal(await panel.locator('[data-testid=status-solana_private_key]').textContent(), 'configured');
    assert.equal(await panel.locator('[data-testid=status-solana_public_key]').textContent(),
      `${WALLET_PUBLIC.slice(0, 6)}...${WALLET_PUBLIC.slice(-4)}`);

    const envText = readFileSync(join(backend.dataDir, 'e.env'), 'utf8');
    assert.match(envText, new RegExp(`SOLANA_PUBLIC_KEY="${WALLET_PUBLIC}"`));
    assert.equal((statSync(join(backend.dataDir, 'e.env')).mode & 0o777), 0o600);
    const disk = filesText(backend.dataDir);
    assert.ok(!disk.includes('page-secret-31337'), 'the RPC key reached a file');
    assert.ok(!disk.includes(WALLET_SECRET), 'the private key reached a file');
    assert.ok(!(await page.content()).includes('page-secret-31337'));
    const state = await backend.api('/api/state');
    assert.ok(!state.text.includes('page-secret-31337'));
    assert.equal(state.data.connections.rpc_configured, true);

    // A connection test shows its result; the RPC's address and key stay hidden.
    await panel.locator('[data-testid=test-wallet]').click();
    await until(async () => (await panel.locator('[data-testid=result-wallet]').count()) === 1, { what: 'the wallet test' });
    const result = await panel.locator('[data-testid=result-wallet]').textContent();
    assert.match(result, /^RPC connection failed: /);
    assert.ok(!result.includes('page-secret-31337') && !result.includes('rpc.example.test'), result);
    browser.expectFailedLoad(502, '/api/connections/test');
    await page.screenshot({ path: artifactPath('connections.png'), fullPage: true });
    assert.deepEqual(browser.problems, []);
  });

  test('shows the Helius token-data stream as its client reports it', async () => {
    const { page } = browser;
    const off = await backend.api('/api/helius-data');
    assert.equal(off.data.provider, 'Helius Parsed Streams');
    assert.equal(off.data.status, 'Off');
    assert.equal(off.data.usage.daily_limit, 10000);
    await page.goto(`${backend.base}/`);
    const line = page.locator('[data-testid=helius-stream-status]');
    await until(async () => (await line.count()) === 1 && (await line.textContent()).includes(': Off'),
      { what: 'the Helius stream line with the loaded status' });
    assert.equal(await line.textContent(), 'Helius token data: Off · 0 tokens · 0 of 10000 notifications reserved today');

    // With a key saved and the stream on, the client reports that market services are stopped.
    const saved = await backend.api('/api/connections', { method: 'POST', body: { helius_api_key: 'helius-page-key-4242' } });
    assert.equal(saved.status, 200);
    const on = await backend.api('/api/helius-data', { method: 'POST', body: { enabled: true, daily_messages: 500 } });
    assert.equal(on.status, 200);
    assert.equal(on.data.stream.status, 'Market Scan stopped');
    assert.equal(on.data.stream.usage.daily_limit, 500);
    await page.goto(`${backend.base}/`);
    await until(async () => (await line.textContent()).includes('Market Scan stopped'), { what: 'the stream status after saving' });
    assert.ok(!(await page.content()).includes('helius-page-key-4242'));
    assert.deepEqual(browser.problems, []);
  });
});
