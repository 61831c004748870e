// Shared pieces of the browser tests: the backend as a child process on a free loopback
// port with its own data folder, and Debian's chromium driven through playwright-core.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
const require = createRequire(join(repoRoot, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

export const serverPath = process.env.TAVRIN_SERVER ?? join(repoRoot, 'build', 'tavrin-server');
export const frontendDir = process.env.TAVRIN_FRONTEND_DIR ?? join(repoRoot, 'build', 'frontend');
export const artifactsDir = process.env.TAVRIN_TEST_ARTIFACTS ?? join(repoRoot, 'build', 'test-artifacts', 'frontend');
export const chromiumPath = process.env.TAVRIN_CHROMIUM ?? '/usr/bin/chromium';

export const TOKEN = 'frontend-test-session-token';

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolvePort(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `check` returns a truthy value (returned) or the time runs out (throws with
// `what`). Every wait in these tests is bounded.
export async function until(check, { timeoutMs = 15000, intervalMs = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
}

// Starts the backend with a fresh data folder. Outside services point at `fakeUrl`; every
// other outgoing request goes to a closed loopback proxy, so nothing leaves this machine.
// `launcher` runs the server through a wrapper command (its own process group, stopped whole).
export async function startBackend({ fakeUrl, env = {}, envFile, launcher = [] } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tavrin-frontend-test-'));
  // Connection values the backend reads only from its private environment file.
  if (envFile !== undefined) writeFileSync(join(dataDir, 'e.env'), envFile, { mode: 0o600 });
  const port = await freePort();
  const deadPort = await freePort();
  const childEnv = {
    PATH: process.env.PATH,
    HOME: dataDir,
    LANG: 'C.UTF-8',
    TAVRIN_DATA_DIR: dataDir,
    VOSTREL_FRONTEND_DIR: frontendDir,
    TAVRIN_DESKTOP_TOKEN: TOKEN,
    HOST: '127.0.0.1',
    PORT: String(port),
    http_proxy: `http://127.0.0.1:${deadPort}`,
    https_proxy: `http://127.0.0.1:${deadPort}`,
    HTTP_PROXY: `http://127.0.0.1:${deadPort}`,
    HTTPS_PROXY: `http://127.0.0.1:${deadPort}`,
    no_proxy: '127.0.0.1,localhost',
    NO_PROXY: '127.0.0.1,localhost',
    ...(fakeUrl ? {
      TAVRIN_DEXSCREENER_URL: fakeUrl,
      TAVRIN_COINGECKO_URL: fakeUrl,
      TAVRIN_PUMP_LAUNCHPAD_URL: 'https://pump.example.invalid',
      // Services this suite does not fake answer nothing, on loopback.
      TAVRIN_GECKOTERMINAL_URL: `http://127.0.0.1:${deadPort}`,
      TAVRIN_BIRDEYE_URL: `http://127.0.0.1:${deadPort}`,
      TAVRIN_JUPITER_URL: `http://127.0.0.1:${deadPort}`,
    } : {}),
    // The launchpad socket answers nothing, on loopback.
    PUMPPORTAL_WS_URL: `ws://127.0.0.1:${deadPort}/api/data`,
    // So does the Helius token-data socket.
    TAVRIN_HELIUS_WS_URL: `ws://127.0.0.1:${deadPort}/`,
    ...env,
  };
  const [command, ...args] = [...launcher, ...serverPath.split(' ')];
  const grouped = launcher.length > 0;
  const child = spawn(command, args, { cwd: dataDir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: grouped });
  const signal = (name) => (grouped ? process.kill(-child.pid, name) : child.kill(name));
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  try {
    const end = Date.now() + 30000;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`backend exited (${child.exitCode ?? child.signalCode}) before answering: ${output.slice(-2000)}`);
      }
      const ready = await fetch(`${base}/desktop-ready`, { headers: { 'X-Tavrin-Launch': TOKEN } })
        .then((res) => res.status === 200, () => false);
      if (ready) break;
      if (Date.now() > end) throw new Error(`the backend did not answer /desktop-ready within 30 s: ${output.slice(-2000)}`);
      await sleep(200);
    }
  } catch (e) {
    signal('SIGKILL');
    throw e;
  }
  return {
    base,
    dataDir,
    pid: child.pid,
    output: () => output,
    // Calls the API as the desktop web view does (session cookie, no foreign Origin).
    api: async (path, { method = 'GET', body } = {}) => {
      const call = () => fetch(base + path, {
        method,
        headers: { Cookie: `tavrin_desktop_session=${TOKEN}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      // A pooled keep-alive connection that the server has just closed as idle fails a call
      // before it is sent; as a browser does, a read is tried once more on a new connection.
      // Orders and saves are never sent twice.
      let res;
      try {
        res = await call();
      } catch (error) {
        if (method !== 'GET') throw error;
        res = await call();
      }
      const text = await res.text();
      let data = null;
      try { data = JSON.parse(text); } catch { data = null; }
      return { status: res.status, data, text };
    },
    stop: async () => {
      if (child.exitCode === null) signal('SIGTERM');
      const timer = setTimeout(() => { try { signal('SIGKILL'); } catch { /* gone */ } }, 3000);
      await exited;
      clearTimeout(timer);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Chromium with a fresh profile, the desktop session cookie for the backend, and every
// console error and page error collected.
export async function openBrowser(base, { locale } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tavrin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1440, height: 1000 },
    locale,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  await context.addCookies([{ name: 'tavrin_desktop_session', value: TOKEN, url: base }]);
  const problems = [];
  const watch = (page) => {
    page.on('console', (m) => {
      // The browser asks for /favicon.ico on its own for a page without an icon link (the
      // fixed setup page); that is not the page's doing.
      if (m.type() === 'error' && m.location()?.url?.endsWith('/favicon.ico')) return;
      if (m.type() === 'error') problems.push(`console: ${m.text()}${m.location()?.url ? ` at ${m.location().url}` : ''}`);
    });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  };
  context.on('page', watch);
  context.pages().forEach(watch);
  const page = context.pages()[0] ?? await context.newPage();
  return {
    context,
    page,
    problems,
    // A refusal the test provoked on purpose is logged by the browser as a failed load;
    // take exactly one such entry out, failing when it is not there.
    expectFailedLoad: (status, pathEnd) => {
      const i = problems.findIndex((p) => p.includes(`status of ${status}`) && p.includes(pathEnd));
      if (i < 0) throw new Error(`no failed load of ${pathEnd} with status ${status} among ${JSON.stringify(problems)}`);
      problems.splice(i, 1);
    },
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function artifactPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

export function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}
