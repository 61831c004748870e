#!/usr/bin/env node
// Load run with one dashboard: tavrin-server against a loopback market of many tokens
// (see startScriptedMarket for the two fakes, both serving at full speed), automatic paper
// trading on, and one client that asks what the
// dashboard page asks: the compact state every 2.5 s, the token feed with the version it holds
// every 5 s, the session status every 3 s and the live-updates stream. Prints, at the end,
// the server's CPU share (whole run and after discovery settles), its resident memory at 2, 5
// and 10 minutes, the compact state's latency p50/p95, the bytes the client received per
// minute (as sent, compressed where the server compressed) in all and per route and stream,
// and how many token-feed replies were whole lists. Every 10 s it prints the CPU share, the
// resident memory and how many tokens the server lists (its Scout count, read from the compact
// state); the token count drops at each timed discovery reset (token_refresh_minutes, every
// 15 minutes by default: only held and watched tokens stay until the feeds find the rest
// again), so the end figures say when the last one was.
// Usage: node scripts/dashboard-load-run.mjs [tokens=5000] [seconds=600] [server=build-release/tavrin-server]
// LOAD_SETTLE_S (default 180) is when discovery counts as settled for the CPU figure.
// LOAD_FEED_VIEW=full asks for the compact state, the feed's and the live stream's full forms
// instead of the page's own forms.
// Traffic goes only to 127.0.0.1.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { get as httpGet } from 'node:http';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { constants as zlibConstants, createGunzip, gunzipSync } from 'node:zlib';

const tokenCount = Number(process.argv[2] ?? 5000);
const seconds = Number(process.argv[3] ?? 600);
const settleS = Number(process.env.LOAD_SETTLE_S ?? 180);
const feedView = process.env.LOAD_FEED_VIEW ?? 'table';
const statePath = feedView === 'full' ? '/api/state?compact=1' : '/api/state?compact=1&view=page';
const repo = resolve(new URL('..', import.meta.url).pathname);
process.env.TAVRIN_SERVER = process.argv[4] ?? process.env.TAVRIN_SERVER ?? resolve(repo, 'build-release', 'tavrin-server');
process.env.TAVRIN_FRONTEND_DIR ??= resolve(repo, 'build-release', 'frontend');
const marketPath = process.env.TAVRIN_SCRIPTED_MARKET ?? resolve(repo, 'build', 'tests', 'scripted_market_server');
const { startBackend, freePort, TOKEN } = await import('../tests/frontend/harness.mjs');

const CLOCK_TICKS = 100;
const PAGE = 4096;
function sample(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { at: Date.now(), ticks: Number(fields[11]) + Number(fields[12]), rss: Number(fields[21]) * PAGE };
}

function quantile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

// The default market: the browser suites' fake of the public market services, with the
// tokens drifting on slow waves (it serves no swap quotes, so paper entries cannot price).
// LOAD_MARKET=scripted uses the scripted market's program instead.
async function startNodeMarket() {
  const { startFakeMarket } = await import('../tests/frontend/fake_market.mjs');
  const digits = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
  const mint = (i) => {
    let tail = '';
    let rest = i;
    do { tail = digits[rest % 58] + tail; rest = Math.floor(rest / 58); } while (rest > 0);
    return `Load${'1'.repeat(40 - tail.length)}${tail}`;
  };
  const tokens = Array.from({ length: tokenCount }, (_, i) => ({
    mint: mint(i), pair: `Pair${mint(i).slice(4)}`, symbol: `L${i}`, name: `Load token ${i}`,
    price: (ms) => 0.001 * (1 + 0.02 * Math.sin(ms / 60000 + i)), marketCap: 20000 + (i % 500) * 1000,
  }));
  const fake = await startFakeMarket({ tokens });
  return {
    env: { TAVRIN_DEXSCREENER_URL: fake.url, TAVRIN_COINGECKO_URL: fake.url, TAVRIN_GECKOTERMINAL_URL: fake.url,
      SOLANA_RPC_URL: `http://127.0.0.1:${await freePort()}` },
    close: () => fake.close(),
  };
}

async function startScriptedMarket() {
  if (process.env.LOAD_MARKET !== 'scripted') {
    console.log('market: the node fake of the public market services');
    return startNodeMarket();
  }
  if (!existsSync(marketPath)) throw new Error(`${marketPath} is missing: build the test tools (cmake --build build)`);
  console.log(`market: ${marketPath} with ${tokenCount} tokens`);
  const child = spawn(marketPath, [String(tokenCount)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((ok, fail) => {
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`scripted market exited (${code})`)));
    lines.once('line', ok);
  });
  return {
    env: JSON.parse(first).env,
    close: () => new Promise((done) => {
      if (child.exitCode !== null) { done(); return; }
      child.once('exit', done);
      child.stdin.end();
      setTimeout(() => child.kill('SIGKILL'), 3000).unref();
    }),
  };
}

// One GET as the page makes it (gzip accepted, its own connection): {status, bytes (as
// received), ms, data (parsed when `parse`)}.
let received = 0;
// Bytes as received per route ("/api/state?compact=1" keeps its query: it is its own form).
const byRoute = new Map();
function count(route, bytes) {
  received += bytes;
  byRoute.set(route, (byRoute.get(route) ?? 0) + bytes);
}
const routeOf = (path) => (path.startsWith('/api/state') ? path : path.split('?')[0]);
function get(base, path, parse) {
  const started = performance.now();
  return new Promise((done) => {
    const req = httpGet(`${base}${path}`, {
      agent: false,
      headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, 'Accept-Encoding': 'gzip' },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => { chunks.push(c); count(routeOf(path), c.length); });
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        let data = null;
        if (parse) {
          try {
            data = JSON.parse((res.headers['content-encoding'] === 'gzip' ? gunzipSync(raw) : raw).toString('utf8'));
          } catch {
            data = null;
          }
        }
        done({ status: res.statusCode, bytes: raw.length, ms: performance.now() - started, data });
      });
      res.on('error', () => done({ status: 0, bytes: 0, ms: performance.now() - started, data: null }));
    });
    req.on('error', () => done({ status: 0, bytes: 0, ms: performance.now() - started, data: null }));
  });
}

// The live-updates stream as the page opens it (`path`), its bytes counted as received; the
// frames are read to split the bytes between quotes and money. Ends when `stopped()` turns true.
function stream(base, path, stopped) {
  const tally = { frames: 0, resets: 0, quotes: 0, quoteBytes: 0, moneyFrames: 0, moneyBytes: 0 };
  return new Promise((done) => {
    let pending = '';
    const frame = (item) => {
      const data = item.split('\n').find((line) => line.startsWith('data: '));
      if (!data || !/(^|\n)id: /.test(item)) return;
      let parsed;
      try {
        parsed = JSON.parse(data.slice(6));
      } catch {
        return;
      }
      tally.frames += 1;
      tally.resets += parsed.reset === true ? 1 : 0;
      const quotes = Array.isArray(parsed.quotes) ? parsed.quotes : [];
      tally.quotes += quotes.length;
      tally.quoteBytes += quotes.reduce((sum, q) => sum + JSON.stringify(q).length + 1, 0);
      if (parsed.money) {
        tally.moneyFrames += 1;
        tally.moneyBytes += JSON.stringify(parsed.money).length;
      }
    };
    const req = httpGet(`${base}${path}`, {
      agent: false,
      headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, Accept: 'text/event-stream', 'Accept-Encoding': 'gzip' },
    }, (res) => {
      res.on('data', (c) => count(routeOf(path), c.length));
      const text = res.headers['content-encoding'] === 'gzip' ? res.pipe(createGunzip({ finishFlush: zlibConstants.Z_SYNC_FLUSH })) : res;
      text.setEncoding('utf8');
      text.on('data', (chunk) => {
        pending += chunk;
        const items = pending.split('\n\n');
        pending = items.pop();
        items.forEach(frame);
      });
      text.on('error', () => {});
      res.on('close', () => done(tally));
    });
    req.on('error', () => done(tally));
    const timer = setInterval(() => {
      if (stopped()) {
        clearInterval(timer);
        req.destroy();
        done(tally);
      }
    }, 200);
  });
}

const market = await startScriptedMarket();
const closed = await freePort();
const { SOLANA_RPC_URL, ...services } = market.env;
const backend = await startBackend({
  env: { TAVRIN_JUPITER_URL: `http://127.0.0.1:${closed}`, ...services, TAVRIN_PUMP_LAUNCHPAD_URL: `http://127.0.0.1:${closed}`, TAVRIN_BIRDEYE_URL: `http://127.0.0.1:${closed}` },
  envFile: `LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\nSOLANA_RPC_URL=${SOLANA_RPC_URL}\n`,
});
let stop = false;
try {
  const start = await backend.api('/api/session/start', { method: 'POST', body: { action: 'start' } });
  console.log(`session start: ${start.status}; load: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
  const toggle = await backend.api('/api/bot/toggle', { method: 'POST', body: { enabled: true } });
  console.log(`automatic trading: ${toggle.status}`);
  const t0 = Date.now();
  const stateMs = [];
  // What the server lists, from its compact state: the count, the most seen, the discovery
  // resets met (the generation rises with each) and when the current generation began.
  const listing = { found: null, most: 0, generation: null, resets: [], startedAt: 0 };
  const feed = { calls: 0, full: 0, rows: 0, version: -1 };
  const live = stream(backend.base, process.env.LOAD_STREAM_PATH ?? (feedView === 'full' ? '/api/live-updates' : '/api/live-updates?view=table'), () => stop);
  const every = (ms, work) => (async () => {
    while (!stop) {
      const began = Date.now();
      await work();
      await new Promise((r) => setTimeout(r, Math.max(0, ms - (Date.now() - began))));
    }
  })();
  const loops = [
    every(2500, async () => {
      const r = await get(backend.base, statePath, true);
      if (r.status !== 200) return;
      stateMs.push(r.ms);
      const found = r.data?.pipeline_stats?.found;
      if (typeof found === 'number') {
        listing.found = found;
        listing.most = Math.max(listing.most, found);
      }
      const generation = r.data?.discovery_generation;
      if (typeof generation === 'number') {
        if (listing.generation !== null && generation !== listing.generation) listing.resets.push(Date.now());
        listing.generation = generation;
        listing.startedAt = Number(r.data?.discovery_started_at ?? 0);
      }
    }),
    every(5000, async () => {
      const r = await get(backend.base, `/api/token-feed?${feedView === 'full' ? '' : 'view=table&'}since=${feed.version}`, true);
      if (r.status !== 200 || !r.data) return;
      feed.calls += 1;
      feed.full += r.data.full ? 1 : 0;
      feed.rows += r.data.tokens.length;
      feed.version = r.data.version;
    }),
    every(3000, () => get(backend.base, '/api/session/start', false)),
  ];
  const samples = [sample(backend.pid)];
  const bytesAt = [{ at: t0, bytes: 0 }];
  const end = t0 + seconds * 1000;
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 10000));
    if (!existsSync(`/proc/${backend.pid}`)) {
      console.log(`the server ended during the run:\n${backend.output().slice(-3000)}`);
      process.exitCode = 1;
      break;
    }
    samples.push(sample(backend.pid));
    bytesAt.push({ at: Date.now(), bytes: received });
    const [prev, last] = samples.slice(-2);
    console.log(`t+${Math.round((last.at - t0) / 1000)}s cpu ${((last.ticks - prev.ticks) / CLOCK_TICKS / ((last.at - prev.at) / 1000) * 100).toFixed(1)}% `
      + `rss ${(last.rss / 1048576).toFixed(1)} MiB received ${(received / 1048576).toFixed(2)} MiB listed ${listing.found ?? 'n/a'}`);
  }
  stop = true;
  await Promise.all(loops);
  const streamed = await live;
  // Read after the figures' bytes are taken: neither call counts as the dashboard's.
  const counted = received;
  const countedByRoute = new Map(byRoute);
  const { data: state } = await get(backend.base, '/api/state', true);
  const { data: compactState } = await get(backend.base, statePath, true);
  received = counted;
  byRoute.clear();
  for (const [route, bytes] of countedByRoute) byRoute.set(route, bytes);
  const first = samples[0];
  const last = samples[samples.length - 1];
  const near = (s) => samples.reduce((a, b) => (Math.abs(b.at - t0 - s * 1000) < Math.abs(a.at - t0 - s * 1000) ? b : a));
  const share = (a, b) => ((b.ticks - a.ticks) / CLOCK_TICKS / Math.max(1e-9, (b.at - a.at) / 1000) * 100).toFixed(1);
  const settled = near(settleS);
  const mib = (s) => (s.rss / 1048576).toFixed(1);
  const tokens = state?.discovered_tokens?.length ?? 0;
  // Memory per token against the most the server listed: just after a discovery reset the
  // listing is a few dozen tokens while the memory still holds the rest.
  const perToken = Math.max(tokens, listing.most);
  const minutes = (last.at - t0) / 60000;
  const bytesSince = (s) => {
    const from = bytesAt.reduce((a, b) => (Math.abs(b.at - t0 - s * 1000) < Math.abs(a.at - t0 - s * 1000) ? b : a));
    return (received - from.bytes) / Math.max(1e-9, (Date.now() - from.at) / 60000);
  };
  console.log('--- figures');
  console.log(`machine load at the end: ${readFileSync('/proc/loadavg', 'utf8').trim()} (${(await import('node:os')).cpus().length} cores)`);
  console.log(`tokens scripted ${tokenCount}, listed by the server ${tokens} at the end (${listing.most} at most during the run), `
    + `open paper positions ${state?.portfolio?.positions?.length ?? 'n/a'}`);
  // A reset between the last compact state and this read counts too.
  if (typeof state?.discovery_generation === 'number' && listing.generation !== null
      && state.discovery_generation !== listing.generation) listing.resets.push(Date.now());
  const startedAt = Number(state?.discovery_started_at ?? listing.startedAt);
  console.log(`discovery resets during the run: ${listing.resets.length}`
    + (listing.resets.length ? ` (at t+${listing.resets.map((at) => Math.round((at - t0) / 1000)).join('s, t+')}s)` : '')
    + `; the current discovery began ${startedAt ? Math.round((Date.now() - startedAt) / 1000) : 'n/a'} s before the end`
    + ' (a timed reset keeps only held and watched tokens; the feeds list the rest again)');
  console.log(`server cpu: whole run ${share(first, last)}% of one core; after ${settleS} s ${share(settled, last)}% (target < 10 %)`);
  const rss5 = near(300);
  const rss10 = near(600);
  console.log(`server rss: 2 min ${mib(near(120))} MiB, 5 min ${mib(rss5)} MiB, 10 min ${mib(rss10)} MiB, end ${mib(last)} MiB; `
    + `${perToken ? ((last.rss / 1024) / perToken).toFixed(1) : 'n/a'} KiB per token at the most listed, ${perToken} (target < 40 KB), `
    + `5 to 10 min ${(((rss10.rss - rss5.rss) / rss5.rss) * 100).toFixed(1)} % (target within 5 %)`);
  console.log(`${statePath}: ${stateMs.length} calls, p50 ${quantile(stateMs, 0.5).toFixed(1)} ms, `
    + `p95 ${quantile(stateMs, 0.95).toFixed(1)} ms (target < 100 ms), max ${quantile(stateMs, 1).toFixed(1)} ms`);
  console.log(`bytes to the dashboard: ${(received / 1048576).toFixed(2)} MiB in ${minutes.toFixed(1)} min, `
    + `${(received / minutes / 1048576).toFixed(3)} MiB/min overall, ${(bytesSince(settleS) / 1048576).toFixed(3)} MiB/min after ${settleS} s (target < 1 MB/min)`);
  console.log('bytes per route and stream (as received):');
  for (const [route, bytes] of [...byRoute.entries()].sort((a, b) => b[1] - a[1])) {
    console.log(`  ${route}: ${(bytes / 1048576).toFixed(3)} MiB, ${(bytes / minutes / 1048576).toFixed(3)} MiB/min`);
  }
  const fieldSizes = Object.entries(compactState ?? {}).map(([key, value]) => [key, JSON.stringify(value).length])
    .sort((a, b) => b[1] - a[1]);
  const compactTotal = fieldSizes.reduce((sum, [, n]) => sum + n, 0);
  console.log(`${statePath} as text: ${(compactTotal / 1024).toFixed(1)} KiB; largest fields: `
    + fieldSizes.slice(0, 12).map(([key, n]) => `${key} ${(n / 1024).toFixed(1)} KiB`).join(', '));
  console.log(`token feed: ${feed.calls} replies, ${feed.full} whole lists, ${feed.rows} rows`);
  console.log(`live-updates: ${streamed.frames} frames (${streamed.resets} whole), ${streamed.quotes} quotes `
    + `(${(streamed.quoteBytes / 1048576).toFixed(3)} MiB as text), money in ${streamed.moneyFrames} frames `
    + `(${(streamed.moneyBytes / 1048576).toFixed(3)} MiB as text)`);
  // The server logs the steps of every slow state snapshot: where its tail latency goes.
  const logs = [backend.output()];
  for (const name of ['server.log', 'logs/server.log', 'data/server.log']) {
    const path = resolve(backend.dataDir, name);
    if (existsSync(path)) logs.push(readFileSync(path, 'utf8'));
  }
  const slow = logs.join('\n').split('\n').filter((line) => line.includes('Slow dashboard state'));
  console.log(`slow state snapshots logged: ${slow.length}${slow.length ? '; the last ones:' : ''}`);
  for (const line of slow.slice(-8)) console.log(`  ${line.slice(0, 600)}`);
} finally {
  stop = true;
  await backend.stop();
  await market.close();
}
