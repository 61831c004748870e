// A stand-in backend for working on the dashboard's look without the whole server:
// serves a built interface folder and plausible API replies on 127.0.0.1.
// Usage: node tests/frontend/dev_api.mjs <interface folder> [port] (or VOSTREL_FRONTEND_DIR, PORT)
// The browser tests run against the real tavrin-server; this is a development aid only.
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';

const folder = process.argv[2] ?? process.env.VOSTREL_FRONTEND_DIR;
const port = Number(process.argv[3] ?? process.env.PORT ?? 0);
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf', '.mp3': 'audio/mpeg', '.html': 'text/html' };

const now = () => Date.now();
const minute = 60000;
function mint(i) {
  return `Mint${String(i).padStart(6, '0')}pump`.padEnd(44, 'x');
}
const tokens = Array.from({ length: 3000 }, (_, i) => ({
  mint: mint(i),
  symbol: i === 7 ? '<img src=x onerror=alert(1)>' : `TK${i}`,
  name: i === 7 ? '<b>bold</b> name' : `Token number ${i}`,
  price: 0.0001 * (1 + (i % 97)),
  price_updated_at: now() - (i % 30) * 1000,
  quote_validation_status: ['validated', 'awaiting', 'conflict'][i % 3],
  market_cap: 10000 + i * 1000,
  liquidity: { usd: 5000 + i * 10 },
  scout_discovery_state: ['review', 'filtered', 'awaiting_data'][i % 3],
  quality_eligible: i % 5 === 0,
  primary_setup: i < 20 ? { strategy: 'momentum_breakout', triggered: i === 3, score: i === 3 ? 0.82 : 0, available_bars: 5 + i, required_bars: 7, reason: i === 3 ? 'Selected setup confirmed' : 'Waiting for selected Momentum and Breakout setup: breakout, volume' } : undefined,
}));
let session = { state: 'stopped', error: null };
const settings = { account: 'paper', primary_strategy: 'momentum_breakout', bot_enabled: false, ai_trade_usd: 25, max_ai_trade_usd: 25,
  max_open_positions: 1, take_profit_pct: 0.02, stop_loss_pct: 0.015, max_daily_loss_pct: 0.05, min_risk_reward: 1.5, min_confidence: 0.6,
  max_hold_minutes: 10, discovery_min_market_cap: 10000, discovery_max_market_cap: 1000000, ai_entry_strictness: 'balanced' };
const candles = Array.from({ length: 90 }, (_, i) => {
  const t = Math.floor(now() / minute) * minute - (90 - i) * minute;
  const o = 0.001 * (1 + Math.sin(i / 8) * 0.2 + i * 0.004);
  return { t, open: o, high: o * 1.02, low: o * 0.985, close: o * (1 + Math.cos(i) * 0.01), volume: 100 + i };
});
const entryTs = new Date(candles[60].t + 5000).toISOString();
const exitTs = new Date(candles[75].t + 5000).toISOString();
const journal = [
  { id: 1, timestamp: entryTs, account: 'paper', action: 'OPEN', mint: mint(3), symbol: mint(3), token_ticker: 'TK3', price: candles[60].close, quantity: 20000, cost_usd: 25 },
  { id: 2, timestamp: exitTs, account: 'paper', action: 'CLOSE', mint: mint(3), symbol: mint(3), token_ticker: 'TK3', price: candles[75].close, entry_price: candles[60].close, cost_usd: 25, pnl_usd: 1.42, pnl_pct: 0.0568, exit_reason: 'target' },
];

function state() {
  return {
    settings,
    city: { cash: 9975, equity: 10001.2, realized_pnl: 1.42, daily_loss: 0, positions: [
      { symbol: mint(11), mint: mint(11), token_ticker: 'TK11', entry: 0.0012, quantity: 20833, stop: 0.00118, target: 0.001224, current_price: 0.00121, pnl_usd: 0.21, pnl_pct: 0.0083, timestamp: new Date(now() - 4 * minute).toISOString(), trade_id: 'paper:1' },
    ] },
    paper_open_pnl: 0.21,
    portfolio: { value: 10001.2, partial: false, pending: false, history: [] },
    discovered_tokens: tokens,
    market_pipeline: [{ symbol: 'TK3', mint: mint(3), stage: 'rule', updated: now() - 1200, active: true }],
    pipeline_queue: [{ symbol: 'TK4', mint: mint(4), stage: 'scout', updated: now(), active: false, queued: true, status: 'Found / queued for analysis' }],
    pipeline: [{ stage: 'setup', symbol: mint(3), mint: mint(3), updated: now() - 3000, active: false, status: 'pass', authority: 'Strategy setup' },
      { stage: 'rule', symbol: mint(3), mint: mint(3), updated: now() - 800, active: true, status: 'enter', authority: 'Rules' }],
    pipeline_stats: { discovered: tokens.length, scout_checked: 2400, quality_eligible: 600, pending: 2, inspected: 48 },
    pipeline_health: { running: session.state === 'running', paused: false },
    entry_readiness: { blockers: session.state === 'running' ? [] : ['Market services are stopped'], token_waits: [{ reason: 'Waiting for a fresh validated quote', count: 812 }, { reason: 'Candle history queued', count: 120 }], found: tokens.length, fresh_quotes: 1000, qualifying_setups: 1, risk_reward: 1.33, minimum_risk_reward: 1.5 },
    priority_tokens: [{ mint: mint(3), symbol: 'TK3', price: 0.0004, status: 'Selected setup confirmed' }],
    events: [
      { id: '1', ts: now() - 60000, type: 'system', message: 'Market services started', symbol: '', bot: 'SYSTEM' },
      { id: '2', ts: now() - 30000, type: 'trade', message: 'PAPER BUY TK11 · $25.00', symbol: mint(11), bot: 'EXECUTION' },
      { id: '3', ts: now() - 10000, type: 'signal', message: '<script>alert(1)</script> signal text', symbol: mint(7), bot: 'SETUP' },
    ],
    live_events: [],
    priority_rejections: [{ event_id: 'r1', ts: now() - 20000, symbol: mint(5), reason: 'Risk/reward 1.1 below 1.5', bot: 'FINAL DECISION' }],
    rejection_count: 1,
  };
}

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
  res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
}
function page(name, extra = '') {
  let html = readFileSync(join(folder, 'templates', name), 'utf8').replaceAll('{{ client_revision }}', 'dev');
  return html.replace('</body>', `${extra}<script defer src="/static/react/tavrin-setup.js"></script></body>`);
}
async function body(req) {
  let raw = '';
  for await (const chunk of req) raw += chunk;
  try { return JSON.parse(raw || '{}'); } catch { return null; }
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  if (path === '/') return send(res, 200, page('react.html', '<link rel="stylesheet" href="/static/react/helius-data.css"><script defer src="/static/react/helius-data.js"></script>'), 'text/html');
  if (path === '/setup') return send(res, 200, '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Set up Tavrin</title><link rel="stylesheet" href="/static/react/tavrin-setup.css"></head><body class="tv-setup-page"><main id="tavrin-setup-root"></main><script defer src="/static/react/tavrin-setup.js"></script></body></html>', 'text/html');
  if (path.startsWith('/static/')) {
    const file = normalize(join(folder, 'static', path.slice(8)));
    if (!file.startsWith(join(folder, 'static')) || !existsSync(file) || !statSync(file).isFile()) return send(res, 404, 'not found', 'text/plain');
    return send(res, 200, readFileSync(file), TYPES[extname(file)] ?? 'application/octet-stream');
  }
  if (path === '/desktop-ready') return send(res, 200, { app: 'Tavrin', pid: process.pid });
  if (path === '/api/state') return send(res, 200, state());
  if (path === '/api/session/start') {
    if (req.method === 'POST') {
      const b = await body(req);
      session = { state: b?.action === 'stop' ? 'stopped' : 'running', error: null };
    }
    return send(res, 200, { ok: true, ...session });
  }
  if (path === '/api/settings' && req.method === 'POST') {
    const b = await body(req);
    if (b?.stop_loss_pct !== undefined && !(b.stop_loss_pct > 0 && b.stop_loss_pct < 1)) return send(res, 400, { error: 'stop_loss_pct must be positive and finite and below 100%' });
    Object.assign(settings, b);
    delete settings._expected_strategy;
    return send(res, 200, settings);
  }
  if (path === '/api/bot/toggle') { const b = await body(req); settings.bot_enabled = !!b?.enabled; return send(res, 200, { enabled: settings.bot_enabled }); }
  if (path === '/api/engine/pause') { const b = await body(req); return send(res, 200, { ok: true, paused: !!b?.paused, exits_monitored: true }); }
  if (path === '/api/journal') return send(res, 200, journal);
  if (path === '/api/journal/stats') return send(res, 200, { trades: 1, wins: 1, losses: 0, pnl: 1.42 });
  if (path === '/api/client-session') return send(res, 200, { boot_id: 'dev-boot' });
  if (path === '/api/client-error') return send(res, 200, { ok: true });
  if (path === '/api/setup') return send(res, 200, { ok: true, completed: false, required: true, account: 'paper', configured: { SOLANA_PRIVATE_KEY: false }, strategies: [{ key: 'momentum_breakout', name: 'Momentum Breakout' }], settings });
  if (path === '/api/helius-data') return send(res, 200, { enabled: false, status: 'Off', requested_tokens: 0, messages: 0, trades: 0, max_tokens: 20 });
  if (path === '/api/portfolio/history') {
    const history = Array.from({ length: 120 }, (_, i) => ({ t: now() - (120 - i) * 30000, p: 10000 + Math.sin(i / 10) * 3 + i * 0.01 }));
    return send(res, 200, { history, period: url.searchParams.get('period'), value: 10001.2, partial: false, pending: false });
  }
  if (path.startsWith('/api/coin/')) {
    return send(res, 200, { coin: tokens[3], history: [], candles, markers: [
      { side: 'entry', price: candles[60].close, label: 'Avg entry price', timestamp: entryTs },
      { side: 'exit', price: candles[75].close, label: 'Avg exit price', timestamp: exitTs }], chart_source: 'observed', candles_full: true });
  }
  if (path === '/api/live-updates' || path.startsWith('/api/chart-stream/')) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write('retry: 2000\n\n');
    const timer = setInterval(() => res.write(': keepalive\n\n'), 5000);
    req.on('close', () => clearInterval(timer));
    return undefined;
  }
  if (path.startsWith('/api/')) return send(res, 404, { error: 'This endpoint is unavailable. Restart the updated Tavrin backend.' });
  return send(res, 404, 'not found', 'text/plain');
});
server.listen(port, '127.0.0.1', () => console.log(`http://127.0.0.1:${server.address().port}/`));
