#!/usr/bin/env node
// Bad-input run: feeds every POST route of tavrin-server random and malformed JSON bodies
// for a bounded time and checks that the server never crashes, never answers 500 for bad
// input, leaves the settings file as it was whenever it refuses a body, and never touches
// the journals or the paper wallet. Accepted bodies are listed per route (a sample of each),
// since some routes read their fields leniently by design (a switch's truth value).
// Usage: node scripts/bad-input-run.mjs [seconds=60] [server=build/tavrin-server]
// Traffic goes only to the server on 127.0.0.1; its outside services point at a closed port.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const seconds = Number(process.argv[2] ?? 60);
if (process.argv[3]) process.env.TAVRIN_SERVER = process.argv[3];
const { startBackend, TOKEN } = await import('../tests/frontend/harness.mjs');

// Every POST route the server registers (grep `router.post(` and `routes.post(` under
// dashboard_server/), and the ones the dashboard calls that later builds add. The commands
// that take no body (clearing rejections, a token refresh) are in too: a body must not turn
// them into a failure. A route this build does not register answers the router's 404
// ("This endpoint is unavailable"); the run finds those with one probe each, lists them and
// spends its time on the rest.
const ROUTES = [
  '/api/settings', '/api/preferences', '/api/bot/toggle', '/api/session/start', '/api/engine/pause',
  '/api/client-error', '/api/setup/complete', '/api/storage/settings', '/api/rejections/clear', '/api/tokens/refresh',
  '/api/trade', '/api/position/paper:none/stop', '/api/position/paper:none/limits', '/api/position/paper:none/close',
  '/api/buy-pause', '/api/paper/reset', '/api/whales', '/api/helius-data', '/api/connections', '/api/connections/live',
  '/api/connections/test', '/api/priorities/clear', '/zelvan-api/snapshot', '/zelvan-api/chat',
];
const UNAVAILABLE = 'This endpoint is unavailable. Restart the updated Tavrin backend.';
const KEYS = ['action', 'enabled', 'paused', 'account', 'primary_strategy', 'stop_loss_pct', 'take_profit_pct',
  'ai_trade_usd', 'max_open_positions', 'mint', 'side', 'amount_usd', 'stop', 'target', 'acknowledge', 'message',
  'display_name', 'buy_interval_minutes', 'token_refresh_minutes', 'notification_sounds', 'max_tokens', 'target_key',
  'expected_account', '_expected_strategy', 'component',
  // The settings and preferences fields the two settings routes read (dashboard_server/settings_routes.cpp).
  'bot_enabled', 'auto_trading_paused', 'max_position_pct', 'max_daily_loss_pct', 'min_confidence', 'min_risk_reward',
  'require_uptrend', 'reject_adverse_context', 'reject_bearish_crowd', 'require_positive_momentum',
  'ai_entry_strictness', 'discovery_min_market_cap', 'discovery_max_market_cap', 'max_trade_sol', 'max_ai_trade_usd',
  'trading_start', 'trading_stop', 'trading_24_7', 'slippage_pct', 'max_hold_minutes', 'ui_theme', 'ui_template',
  'ui_skin', 'rejection_alert_interval_minutes', 'auto_clear_rejections', 'rejection_feed_reset_interval_minutes',
  'enable_ema_strategy', 'enable_thestrat_strategy', 'platform_restrictions', 'token_max_entries_24h',
  'token_reentry_minutes', 'near_ema_cross_enabled', 'prefer_untraded_tokens', 'priority_entry_enabled',
  'priority_timeout_minutes', 'scout_required_checks', 'scout_window_match', 'scout_volume_1m', 'scout_move_5m',
  'claude_advisory_enabled', 'momentum_watch_enabled', 'ui_presentation', 'priority_notification_interval_minutes',
  'volatility_speed_x2', 'volatility_trade', 'notification_dnd', 'show_paper_sim_alerts', 'ask_to_confirm',
  'token_refresh_enabled', 'blocked_mints', 'blocked_accounts', 'review_required',
  // The storage policy's fields.
  'rejection_days', 'warning_mb', 'stop_mb'];

// A seeded generator, so a failing run can be repeated.
let seed = Number(process.env.SEED ?? Date.now() % 1e9);
const firstSeed = seed;
function rand() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
const pick = (list) => list[Math.floor(rand() * list.length)];

const BAD_VALUES = [
  () => 'NaN', () => 'Infinity', () => -1e308, () => 1e308, () => '1e400', () => -0, () => '', () => null,
  () => [], () => ({}), () => true, () => 'x'.repeat(1 << 20), () => '\u0000\u202e<script>', () => 9007199254740993,
  () => [1, [2, [3]]], () => ({ value: 'NaN' }), () => '../../etc/passwd', () => "'; DROP TABLE x; --",
  () => 'paper', () => 'live', () => 'start', () => 'stop', () => 1, () => 0.5, () => 100000,
  // A mapping of another field with a bad value (the nested settings: restrictions, sounds).
  () => ({ [pick(KEYS)]: pick(BAD_VALUES.slice(0, 18))() }),
];
const RAW_BODIES = [
  () => '', () => 'null', () => 'false', () => '0', () => '"text"', () => '[]', () => '{', () => '{"a":',
  () => '{"a":NaN}', () => '{"a":Infinity}', () => '{"a":1e400}', () => '{"a":-1e400}', () => '\xff\xfe\xfd',
  () => '['.repeat(100000) + ']'.repeat(100000), () => '{"a":'.repeat(5000) + '1' + '}'.repeat(5000),
  () => JSON.stringify({ a: 'y'.repeat(1 << 20) }), () => '{"a":1,"a":2}', () => '{"__proto__":{"x":1}}',
];
function body() {
  if (rand() < 0.4) return pick(RAW_BODIES)();
  const object = {};
  const count = 1 + Math.floor(rand() * 4);
  for (let i = 0; i < count; i += 1) object[pick(KEYS)] = pick(BAD_VALUES)();
  // Some values cannot be written as JSON numbers; put them in as raw tokens.
  let text = JSON.stringify(object);
  if (rand() < 0.2) text = text.replace(/"NaN"|"Infinity"|"1e400"/, (m) => m.slice(1, -1));
  return text;
}

function digest(path) {
  return existsSync(path) ? createHash('sha256').update(readFileSync(path)).digest('hex') : 'missing';
}

const backend = await startBackend({});
const files = ['settings.json', 'journal_paper.json', 'journal_live.json', 'journal.json', 'solana_paper_wallet.json']
  .map((name) => join(backend.dataDir, 'data', name));
const before = Object.fromEntries(files.map((f) => [f, digest(f)]));
// One probe per route: the router's own 404 marks a route this build does not have.
const missing = [];
for (const route of ROUTES) {
  const res = await fetch(backend.base + route, {
    method: 'POST',
    headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, 'Content-Type': 'application/json' },
    body: '[',
  });
  const reply = await res.text();
  if (res.status === 404 && (reply.includes(UNAVAILABLE) || reply.includes('404 Not Found'))) missing.push(route);
}
const routes = ROUTES.filter((r) => !missing.includes(r));
const statuses = new Map();
const failures = [];
const accepted = new Map();
const refusals = new Map();
const settingsFile = files[0];
let sent = 0;
const end = Date.now() + seconds * 1000;
try {
  while (Date.now() < end) {
    const route = pick(routes);
    const text = body();
    let status;
    const settingsBefore = digest(settingsFile);
    try {
      const res = await fetch(backend.base + route, {
        method: 'POST',
        headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, 'Content-Type': 'application/json' },
        body: text,
        signal: AbortSignal.timeout(15000),
      });
      status = res.status;
      const reply = await res.text();
      if (status >= 500) failures.push({ route, status, body: text.slice(0, 200), reply: reply.slice(0, 300) });
      if (status >= 400 && digest(settingsFile) !== settingsBefore) {
        failures.push({ route, status, body: text.slice(0, 200), reply: `refused but settings.json changed: ${reply.slice(0, 200)}` });
      }
      if (status >= 400 && status < 500) {
        if (reply.trim() === '') failures.push({ route, status, body: text.slice(0, 200), reply: 'refused without a text' });
        const key = `${route} ${status}`;
        if (!refusals.has(key)) refusals.set(key, reply.slice(0, 160));
      }
      if (status < 300) {
        const list = accepted.get(route) ?? [];
        if (list.length < 3) list.push(`${text.slice(0, 120)} => ${reply.slice(0, 120)}`);
        accepted.set(route, list);
      }
    } catch (e) {
      status = 'no answer';
      failures.push({ route, status, body: text.slice(0, 200), reply: String(e.message) });
    }
    sent += 1;
    const key = `${route} ${status}`;
    statuses.set(key, (statuses.get(key) ?? 0) + 1);
  }
  const alive = await fetch(`${backend.base}/desktop-ready`, { headers: { 'X-Tavrin-Launch': TOKEN } })
    .then((r) => r.status === 200, () => false);
  const changed = files.slice(1).filter((f) => digest(f) !== before[f]);
  console.log(`bad-input run: seed ${firstSeed}, ${sent} requests in ${seconds} s over ${routes.length} routes`);
  console.log(`not registered in this build (router 404, not fed): ${missing.join(' ') || 'none'}`);
  for (const [key, n] of [...statuses.entries()].sort()) console.log(`  ${key}: ${n}`);
  console.log(`server alive afterwards: ${alive}`);
  console.log(`journals and wallet changed: ${changed.length === 0 ? 'none' : changed.join(', ')}`);
  for (const [key, reply] of [...refusals.entries()].sort()) console.log(`  refusal ${key}: ${reply}`);
  for (const [route, list] of accepted) for (const line of list) console.log(`  accepted ${route}: ${line}`);
  console.log(`settings.json changed over the run (accepted bodies may change it): ${digest(settingsFile) !== before[settingsFile]}`);
  // What was accepted must still be a file the next start reads. The state files write a
  // non-finite real as a bare NaN, Infinity or -Infinity token (and read it back), so those
  // are turned into text before the strict parse, and the fields that hold one are listed.
  let readable = 'missing';
  if (existsSync(settingsFile)) {
    try {
      const text = readFileSync(settingsFile, 'utf8')
        .replace(/("(?:[^"\\]|\\.)*")|-?Infinity|NaN/g, (m, str) => str ?? `"__nonfinite__${m}"`);
      const record = JSON.parse(text);
      const nonFinite = Object.keys(record).filter((k) => String(record[k]).startsWith('__nonfinite__'));
      const large = Object.keys(record).filter((k) => JSON.stringify(record[k]).length > 10000);
      readable = `yes (${text.length} bytes; non-finite values in: ${nonFinite.join(', ') || 'none'}; `
        + `values over 10 kB in: ${large.join(', ') || 'none'})`;
    } catch (e) {
      readable = `no (${e.message})`;
      failures.push({ route: 'settings.json', status: 'unreadable', body: '', reply: e.message });
    }
  }
  console.log(`settings.json readable afterwards: ${readable}`);
  for (const f of failures.slice(0, 20)) console.log(`  FAIL ${f.route} -> ${f.status}: ${f.body} => ${f.reply}`);
  process.exitCode = alive && failures.length === 0 && changed.length === 0 ? 0 : 1;
} finally {
  await backend.stop();
}
