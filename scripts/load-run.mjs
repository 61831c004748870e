#!/usr/bin/env node
// Load run: tavrin-server against a scripted market of many tokens for a bounded time, with
// LOAD_POLLERS (default 8) dashboards polling "/api/state" and LOAD_SSE_CLIENTS (default 20) listening to
// "/api/live-updates". Reports the server's CPU (share of one core), resident memory over
// time, the engine's scan and review figures (sampled from "pipeline_health", the scan status
// record, every 2 s), the state route's latency and, per live stream, how many
// frames arrived and how late (arrival minus the frame's `server_time`, and arrival minus the
// newest quote time a frame carries).
// Usage: node scripts/load-run.mjs [tokens=5000] [seconds=300] [server=build/tavrin-server]
// The server argument may carry a launcher, e.g. "taskset -c 0,1 build-rel/tavrin-server" for a
// two-core run (taskset runs the server in its own process, so the figures are the server's).
// The fake market also serves GeckoTerminal's pools and candles, so the reviews have their
// history; LOAD_CANDLES=0 leaves that service closed as the browser tests do.
// Traffic goes only to 127.0.0.1.
import { existsSync, readFileSync } from 'node:fs';
import { get as httpGet } from 'node:http';

const tokenCount = Number(process.argv[2] ?? 5000);
const seconds = Number(process.argv[3] ?? 300);
if (process.argv[4]) process.env.TAVRIN_SERVER = process.argv[4];
const sseClients = Number(process.env.LOAD_SSE_CLIENTS ?? 20);
const pollerCount = Number(process.env.LOAD_POLLERS ?? 8);
const { startBackend, TOKEN } = await import('../tests/frontend/harness.mjs');
const { startFakeMarket } = await import('../tests/frontend/fake_market.mjs');

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';
function mint(i) {
  let tail = '';
  let rest = i;
  do {
    tail = ALPHABET[rest % 58] + tail;
    rest = Math.floor(rest / 58);
  } while (rest > 0);
  return `Load${'1'.repeat(40 - tail.length)}${tail}`;
}
// The first LOAD_SETUP_TOKENS tokens (default 60) climb: in the first 5 s of every minute the
// price steps up 0.5% and then holds, so each completed one-minute candle closes above the
// highs of the six before it and a fresh quote sits between that close and 1% above it: the
// momentum breakout setup of the default strategy, once their candle history has arrived.
// Their prices are rounded to 10 digits, so a quote and the candle close of the same level
// are the same number. The other tokens drift along a slow sine that triggers nothing.
const setupTokens = Math.min(tokenCount, Number(process.env.LOAD_SETUP_TOKENS ?? 60));
const STEP = 1.005;
const firstMinute = Math.floor(Date.now() / 60000) - 180;
function climbing(i) {
  const base = 0.001 * (1 + 0.01 * i);
  return (ms) => {
    const minute = Math.floor(ms / 60000);
    const into = (ms - minute * 60000) / 5000;
    return Number((base * STEP ** (minute - firstMinute + Math.min(1, into))).toPrecision(10));
  };
}
const tokens = Array.from({ length: tokenCount }, (_, i) => ({
  mint: mint(i), pair: `Pair${mint(i).slice(4)}`, symbol: `L${i}`, name: `Load token ${i}`,
  price: i < setupTokens ? climbing(i) : (ms) => 0.001 * (1 + 0.02 * Math.sin(ms / 60000 + i)),
  marketCap: 20000 + (i % 500) * 1000,
}));

const CLOCK_TICKS = 100;
const PAGE = 4096;
function sample(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  const rss = Number(fields[21]) * PAGE;
  return { at: Date.now(), ticks, user: Number(fields[11]), sys: Number(fields[12]), rss };
}

// One live-updates listener: counts frames and heartbeats and records each frame's delivery
// lag and its lag behind the newest quote it carries. Ends when `stopped()` turns true.
async function listen(base, stopped) {
  const stats = { frames: 0, heartbeats: 0, resets: 0, deliveryMs: [], quoteMs: [], status: 0, error: '' };
  const controller = new AbortController();
  const timer = setInterval(() => { if (stopped()) controller.abort(); }, 200);
  try {
    const res = await fetch(`${base}/api/live-updates`, {
      headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, Accept: 'text/event-stream' },
      signal: controller.signal,
    });
    stats.status = res.status;
    if (res.status !== 200) return stats;
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const arrived = Date.now();
        if (block.startsWith('event: heartbeat')) { stats.heartbeats += 1; continue; }
        const data = block.split('\n').find((line) => line.startsWith('data: '));
        if (!data || !block.startsWith('id: ')) continue;
        const frame = JSON.parse(data.slice(6));
        stats.frames += 1;
        if (frame.reset) { stats.resets += 1; continue; }
        stats.deliveryMs.push(arrived - frame.server_time);
        const newest = Math.max(0, ...frame.quotes.map((q) => Number(q.price_updated_at) || 0));
        if (newest > 0) stats.quoteMs.push(arrived - newest);
      }
    }
  } catch (e) {
    if (!stopped()) stats.error = String(e);
  } finally {
    clearInterval(timer);
  }
  return stats;
}

// One GET of the dashboard's state on a connection of its own, read to the end: the time the
// route takes, without a pooled connection that the server's one-second keep-alive may be
// closing just as the next poll goes out.
function pollState(base) {
  return new Promise((resolve) => {
    const req = httpGet(`${base}/api/state`, {
      agent: false,
      headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, 'Accept-Encoding': 'gzip' },
    }, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve(res.statusCode));
      res.on('error', (e) => resolve(`no answer (${e.code ?? e.message})`));
    });
    req.on('error', (e) => resolve(`no answer (${e.code ?? e.message})`));
  });
}

// A JSON GET on a connection of its own (see pollState), for the scan samples and the final
// read: {status, data}; throws with the socket's error code when the connection fails.
function getJson(base, path) {
  return new Promise((resolve, reject) => {
    const req = httpGet(`${base}${path}`, { agent: false, headers: { Cookie: `tavrin_desktop_session=${TOKEN}` } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        let data = null;
        try { data = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { data = null; }
        resolve({ status: res.statusCode, data });
      });
      res.on('error', (e) => reject(Object.assign(new Error(e.message), { cause: e })));
    });
    req.on('error', (e) => reject(Object.assign(new Error(e.message), { cause: e })));
  });
}

function quantile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

const market = await startFakeMarket({ tokens });
const candles = process.env.LOAD_CANDLES !== '0';
const backend = await startBackend({ fakeUrl: market.url, env: candles ? { TAVRIN_GECKOTERMINAL_URL: market.url } : {} });
const latencies = [];
let stop = false;
try {
  const start = await backend.api('/api/session/start', { method: 'POST', body: { action: 'start' } });
  console.log(`session start: ${start.status} ${JSON.stringify(start.data)}`);
  const toggle = await backend.api('/api/bot/toggle', { method: 'POST', body: { enabled: true } });
  console.log(`automatic trading: ${toggle.status} ${JSON.stringify(toggle.data)}`);

  const listeners = Array.from({ length: sseClients }, () => listen(backend.base, () => stop));
  const pollers = Array.from({ length: pollerCount }, async () => {
    while (!stop) {
      const t = performance.now();
      const status = await pollState(backend.base);
      latencies.push({ ms: performance.now() - t, status });
      if (!existsSync(`/proc/${backend.pid}`)) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
  });
  // The scan status record and the engine's events, from the compact state every 2 s: each
  // completed scan's duration, the review queue, and the final decisions' review durations.
  const scanMs = [];
  const reviewMs = [];
  const queue = { pending: [], oldest: [] };
  const seenEvents = new Set();
  const sampleErrors = {};
  let lastCompleted = 0;
  const sampler = (async () => {
    while (!stop) {
      try {
        const { status, data } = await getJson(backend.base, '/api/state?compact=1');
        const health = status === 200 ? data?.pipeline_health ?? {} : {};
        const started = Number(health.last_started) || 0;
        const completed = Number(health.last_completed) || 0;
        if (completed > lastCompleted && completed >= started && started > 0) scanMs.push(completed - started);
        if (completed > 0) lastCompleted = completed;
        if (health.review_queue) {
          queue.pending.push(Number(health.review_queue.pending) || 0);
          queue.oldest.push(Number(health.review_queue.oldest_seconds) || 0);
        }
        for (const event of data?.events ?? []) {
          const ms = event?.extra?.pipeline_duration_ms;
          if (ms !== undefined && !seenEvents.has(event.id)) {
            seenEvents.add(event.id);
            reviewMs.push(Number(ms));
          }
        }
      } catch (e) {
        // A missed sample is skipped, and counted.
        const code = e.cause?.code ?? e.message;
        sampleErrors[code] = (sampleErrors[code] ?? 0) + 1;
      }
      if (!existsSync(`/proc/${backend.pid}`)) break;
      await new Promise((r) => setTimeout(r, 2000));
    }
  })();
  const samples = [sample(backend.pid)];
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await new Promise((r) => setTimeout(r, 10000));
    if (!existsSync(`/proc/${backend.pid}`)) {
      console.log(`the server process ended during the run:\n${backend.output().slice(-3000)}`);
      process.exitCode = 1;
      break;
    }
    samples.push(sample(backend.pid));
    const last = samples[samples.length - 1];
    const prev = samples[samples.length - 2];
    const cpu = ((last.ticks - prev.ticks) / CLOCK_TICKS) / ((last.at - prev.at) / 1000);
    console.log(`t+${Math.round((last.at - samples[0].at) / 1000)}s cpu ${(cpu * 100).toFixed(1)}% rss ${(last.rss / 1048576).toFixed(1)} MiB`);
  }
  stop = true;
  await Promise.all(pollers);
  await sampler;
  const streams = await Promise.all(listeners);
  let state = { data: null };
  try {
    state = await getJson(backend.base, '/api/state');
  } catch (e) {
    console.log(`the final /api/state read failed: ${e.cause?.code ?? e.message}; the server process is `
      + `${existsSync(`/proc/${backend.pid}`) ? 'still running' : `gone:\n${backend.output().slice(-3000)}`}`);
    process.exitCode = 1;
  }
  const first = samples[0];
  const last = samples[samples.length - 1];
  const warm = samples[Math.min(samples.length - 1, 3)];
  const sorted = latencies.map((l) => l.ms).sort((a, b) => a - b);
  const q = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))]?.toFixed(1);
  console.log('--- figures');
  console.log(`tokens scripted: ${tokenCount}, in the registry's listing: ${state.data?.discovered_tokens?.length ?? 'n/a'}, `
    + `in scope: ${state.data?.live_tokens?.length ?? 'n/a'}`);
  console.log(`cpu over the run: ${(((last.ticks - first.ticks) / CLOCK_TICKS) / ((last.at - first.at) / 1000) * 100).toFixed(1)}% of one core`);
  console.log(`server cpu time over the run: user ${((last.user - first.user) / CLOCK_TICKS).toFixed(1)} s, `
    + `sys ${((last.sys - first.sys) / CLOCK_TICKS).toFixed(1)} s in ${((last.at - first.at) / 1000).toFixed(0)} s`);
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  const afterWarm = samples.slice(samples.indexOf(warm));
  console.log(`cpu after warm-up: ${(((last.ticks - warm.ticks) / CLOCK_TICKS) / Math.max(1e-9, (last.at - warm.at) / 1000) * 100).toFixed(1)}% of one core`);
  console.log(`rss at the start: ${mib(first.rss)} MiB, after warm-up: ${mib(warm.rss)} MiB, at the end: ${mib(last.rss)} MiB, `
    + `after warm-up min ${mib(Math.min(...afterWarm.map((s) => s.rss)))} max ${mib(Math.max(...afterWarm.map((s) => s.rss)))} MiB`);
  const minutes = [];
  for (let m = 1; m * 60 <= Math.round((last.at - first.at) / 1000); m += 1) {
    const at = first.at + m * 60000;
    const near = samples.reduce((a, b) => (Math.abs(b.at - at) < Math.abs(a.at - at) ? b : a));
    minutes.push(`${m} min ${mib(near.rss)}`);
  }
  console.log(`rss by minute (MiB): ${minutes.join(', ')}`);
  const statuses = {};
  for (const l of latencies) statuses[l.status] = (statuses[l.status] ?? 0) + 1;
  console.log(`/api/state with ${pollerCount} pollers: ${sorted.length} calls, p50 ${q(0.5)} ms, p95 ${q(0.95)} ms, p99 ${q(0.99)} ms, `
    + `max ${sorted[sorted.length - 1]?.toFixed(1)} ms, statuses ${JSON.stringify(statuses)}`);
  console.log(`scans (last_completed - last_started, sampled every 2 s): ${scanMs.length} seen, p50 ${quantile(scanMs, 0.5)} ms, `
    + `p95 ${quantile(scanMs, 0.95)} ms, p99 ${quantile(scanMs, 0.99)} ms, max ${quantile(scanMs, 1)} ms`);
  console.log(`compact state samples that failed: ${JSON.stringify(sampleErrors)}`);
  console.log(`review queue: pending max ${Math.max(0, ...queue.pending)}, oldest waiting review max ${Math.max(0, ...queue.oldest)} s; `
    + `final decisions: ${reviewMs.length}, review duration p50 ${quantile(reviewMs, 0.5)} ms, `
    + `p95 ${quantile(reviewMs, 0.95)} ms, p99 ${quantile(reviewMs, 0.99)} ms, max ${quantile(reviewMs, 1)} ms`);
  // The setup watch's candidate rows are long; their count is enough here.
  const health = { ...(state.data?.pipeline_health ?? {}) };
  if (health.setup_watch?.candidates) health.setup_watch = { ...health.setup_watch, candidates: health.setup_watch.candidates.length };
  console.log(`scan health at the end: ${JSON.stringify(health)}`);
  if (streams.length) {
    const delivery = streams.flatMap((s) => s.deliveryMs);
    const quoteLag = streams.flatMap((s) => s.quoteMs);
    const counts = streams.map((s) => s.frames);
    console.log(`/api/live-updates with ${streams.length} listeners: statuses ${[...new Set(streams.map((s) => s.status))].join(',')}, `
      + `frames per listener min ${Math.min(...counts)} max ${Math.max(...counts)}, resets ${streams.reduce((a, s) => a + s.resets, 0)}, `
      + `heartbeats ${streams.reduce((a, s) => a + s.heartbeats, 0)}, errors ${streams.filter((s) => s.error).length}`);
    console.log(`frame delivery (arrival - server_time): p50 ${quantile(delivery, 0.5)} ms, p99 ${quantile(delivery, 0.99)} ms, max ${quantile(delivery, 1)} ms`);
    console.log(`quote to arrival (arrival - newest price_updated_at in the frame): p50 ${quantile(quoteLag, 0.5)} ms, `
      + `p99 ${quantile(quoteLag, 0.99)} ms`);
  }
} finally {
  stop = true;
  await backend.stop();
  await market.close();
}
