// A paper trade made end to end, then replayed on the dashboard. tavrin-server runs against
// the scripted market (a process of its own, every service on loopback); the test switches
// automatic trading on as a trader does, lets the position be held for some seconds, turns
// the market past the target, and once the sale is journaled opens the dashboard in Debian's
// chromium and presses "Replay" on the closed trade.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { join, resolve } from 'node:path';
import { artifactPath, freePort, openBrowser, repoRoot, startBackend, until } from './harness.mjs';

const marketPath = process.env.TAVRIN_SCRIPTED_MARKET ?? resolve(repoRoot, 'build', 'tests', 'scripted_market_server');

// The scripted market: its settings for the backend and a way to turn it.
async function startScriptedMarket() {
  const child = spawn(marketPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolveLine, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`scripted market exited (${code})`)));
    lines.once('line', resolveLine);
  });
  const { env, mint, symbol } = JSON.parse(first);
  return {
    env,
    mint,
    symbol,
    turn: () => child.stdin.write('turn\n'),
    close: () => new Promise((r) => {
      if (child.exitCode !== null) { r(); return; }
      child.once('exit', r);
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}

function journal(dataDir) {
  const file = join(dataDir, 'data', 'journal_paper.json');
  if (!existsSync(file)) return [];
  try {
    const rows = JSON.parse(readFileSync(file, 'utf8'));
    return Array.isArray(rows) ? rows : [];
  } catch {
    return [];
  }
}

// Coloured pixels of the replay chart: rising or falling candles, and the price line.
function replayPixels(page) {
  return page.evaluate(() => {
    const host = document.querySelector('[data-testid=replay-chart]');
    const near = (d, i, r, g, b) => Math.abs(d[i] - r) < 16 && Math.abs(d[i + 1] - g) < 16 && Math.abs(d[i + 2] - b) < 16;
    const hits = { candles: 0, line: 0 };
    for (const canvas of host ? host.querySelectorAll('canvas') : []) {
      const ctx = canvas.getContext('2d');
      if (!ctx || canvas.width === 0 || canvas.height === 0) continue;
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      for (let i = 0; i < data.length; i += 4) {
        if (near(data, i, 0x3f, 0xb9, 0x50) || near(data, i, 0xf8, 0x51, 0x49)) hits.candles += 1;
        if (near(data, i, 0x58, 0xa6, 0xff)) hits.line += 1;
      }
    }
    return hits;
  });
}

describe('A paper trade replayed on the dashboard', () => {
  let market;
  let backend;
  let browser;

  before(async () => {
    market = await startScriptedMarket();
    const closed = await freePort();
    const { SOLANA_RPC_URL, ...services } = market.env;
    backend = await startBackend({
      env: {
        ...services,
        TAVRIN_PUMP_LAUNCHPAD_URL: `http://127.0.0.1:${closed}`,
        TAVRIN_BIRDEYE_URL: `http://127.0.0.1:${closed}`,
      },
      envFile: `LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\nSOLANA_RPC_URL=${SOLANA_RPC_URL}\n`,
    });
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    await market?.close();
  });

  test('the automatic loop buys, holds and sells the scripted breakout', async () => {
    const settings = await backend.api('/api/settings', {
      method: 'POST',
      body: { take_profit_pct: 0.015, stop_loss_pct: 0.01, min_risk_reward: 0.5, max_open_positions: 3, trading_24_7: true },
    });
    assert.equal(settings.status, 200, settings.text);
    assert.equal((await backend.api('/api/session/start', { method: 'POST', body: { action: 'start' } })).status, 200);
    await until(async () => (await backend.api('/api/session/start')).data?.state === 'running',
      { timeoutMs: 60000, what: 'market services running' });
    const toggle = await backend.api('/api/bot/toggle', { method: 'POST', body: { enabled: true, expected_account: 'paper' } });
    assert.equal(toggle.status, 200, toggle.text);
    await until(() => journal(backend.dataDir).some((r) => r.action === 'OPEN' && r.mint === market.mint),
      { timeoutMs: 90000, intervalMs: 500, what: `an OPEN row for the scripted token\n${backend.output().slice(-3000)}` });
    // Held for some seconds: the exit monitor's captures become frames.
    const open = journal(backend.dataDir).find((r) => r.action === 'OPEN' && r.mint === market.mint);
    await until(async () => {
      const video = await backend.api(`/api/trade-video?trade_id=${encodeURIComponent(open.trade_id)}`);
      return video.status === 200 && video.data.frames.length >= 4;
    }, { timeoutMs: 30000, intervalMs: 500, what: 'frames of the held position' });
    market.turn();
    await until(() => journal(backend.dataDir).some((r) => r.action === 'CLOSE' && r.mint === market.mint),
      { timeoutMs: 60000, intervalMs: 500, what: `a CLOSE row for the scripted token\n${backend.output().slice(-3000)}` });
  });

  test('the closed trade replays its frames with entry and exit marks and its P&L', async () => {
    const rows = journal(backend.dataDir);
    const close = rows.find((r) => r.action === 'CLOSE' && r.mint === market.mint);
    const video = await backend.api(`/api/trade-video?trade_id=${encodeURIComponent(close.trade_id)}`);
    assert.equal(video.status, 200, video.text);
    assert.equal(video.data.complete, true);
    assert.equal(video.data.kind, 'recorded_trade_replay');
    assert.deepEqual(video.data.fills.map((f) => f.action), ['OPEN', 'CLOSE']);
    assert.ok(Math.abs(video.data.pnl - close.pnl_usd) < 1e-9, `${video.data.pnl} vs ${close.pnl_usd}`);

    browser = await openBrowser(backend.base);
    const { page } = browser;
    await page.goto(`${backend.base}/`);
    const sale = page.locator('[data-testid=closed-trade-row]', { hasText: market.symbol });
    await until(async () => (await sale.count()) >= 1, { timeoutMs: 30000, what: 'the sale among the closed trades' });
    await sale.first().locator('[data-testid=replay-trade]').click();

    const replay = page.locator('[data-testid=trade-replay]');
    await until(async () => (await replay.getAttribute('data-status')) === 'ready', { what: 'the recording loaded' });
    assert.equal(await page.locator('[data-testid=replay-title]').textContent(), market.symbol);
    const frames = Number(await replay.getAttribute('data-frames'));
    assert.ok(frames >= 4, `${frames} frames`);
    // It plays: part way, then every frame with both marks.
    await until(async () => Number(await replay.getAttribute('data-shown')) === frames,
      { timeoutMs: 30000, what: 'the replay played to its last frame' });
    assert.equal(await replay.getAttribute('data-marks'), '2');
    assert.ok(Number(await replay.getAttribute('data-pnl-points')) >= 3);
    assert.ok(Number(await replay.getAttribute('data-candles')) >= 1);
    const shownPnl = await page.locator('[data-testid=replay-pnl]').textContent();
    assert.match(shownPnl, new RegExp(`\\$${Math.abs(close.pnl_usd).toFixed(2).replace('.', '\\.')}`));
    await until(async () => {
      const hits = await replayPixels(page);
      return hits.candles > 20 && hits.line > 20;
    }, { what: 'candles and the price line drawn on the replay chart' });
    await page.locator('[data-testid=trade-replay]').screenshot({ path: artifactPath('trade_replay.png') });

    // Played again from the start on request.
    await page.locator('[data-testid=replay-play]').click();
    await until(async () => Number(await replay.getAttribute('data-shown')) < frames, { what: 'the replay restarting' });
    await until(async () => Number(await replay.getAttribute('data-shown')) === frames,
      { timeoutMs: 30000, what: 'the replay played again' });
    assert.deepEqual(browser.problems, []);
  });
});
