// Builds the interface folder the server serves: templates, the React bundle, the static
// scripts and stylesheets, the chart library, the font and the notification sounds.
// Usage: node scripts/build.mjs <output folder>
// Everything comes from this folder and its installed node_modules; the only download is
// the npm ci below, from the npm registry, when the modules are missing or out of date.
import { copyFileSync, cpSync, existsSync, mkdirSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { spawnSync } from 'node:child_process';

const here = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] ?? join(here, 'dist'));
const modules = join(here, 'node_modules');

function need(path, what) {
  if (!existsSync(path)) {
    console.error(`frontend build: ${what} is missing at ${path}; run scripts/install-deps (npm ci in frontend/)`);
    process.exit(1);
  }
  return path;
}

// npm ci when the installed modules are missing or older than the lock file.
const lock = join(here, 'package-lock.json');
const installed = join(modules, '.package-lock.json');
if (!existsSync(installed) || statSync(installed).mtimeMs < statSync(lock).mtimeMs) {
  console.log('frontend build: installing locked npm packages (npm ci)');
  const ci = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], { cwd: here, stdio: 'inherit' });
  if (ci.status !== 0) {
    console.error('frontend build: npm ci failed');
    process.exit(1);
  }
}
need(join(modules, 'vite'), 'vite');

// A fresh folder each time, so a file removed from the sources does not linger in the build.
const staging = `${out}.staging`;
rmSync(staging, { recursive: true, force: true });
mkdirSync(staging, { recursive: true });

// Loaded only after npm ci, so a fresh clone builds in one step.
const { build } = await import('vite');
await build({
  root: here,
  configFile: join(here, 'vite.config.js'),
  logLevel: 'warn',
  build: { outDir: join(staging, 'static', 'react'), emptyOutDir: true },
});

cpSync(join(here, 'templates'), join(staging, 'templates'), { recursive: true });
cpSync(join(here, 'static'), join(staging, 'static'), { recursive: true });

copyFileSync(
  need(join(modules, 'lightweight-charts', 'dist', 'lightweight-charts.standalone.production.js'), 'lightweight-charts'),
  join(staging, 'static', 'lightweight-charts.js'));

mkdirSync(join(staging, 'static', 'fonts'), { recursive: true });
copyFileSync(
  need(join(modules, '@expo-google-fonts', 'rajdhani', '400Regular', 'Rajdhani_400Regular.ttf'), 'the Rajdhani font'),
  join(staging, 'static', 'fonts', 'Rajdhani-Regular.ttf'));
copyFileSync(
  need(join(modules, '@expo-google-fonts', 'rajdhani', 'LICENSE_FONT'), 'the Rajdhani licence'),
  join(staging, 'static', 'fonts', 'Rajdhani-LICENSE.txt'));

mkdirSync(join(staging, 'static', 'sounds'), { recursive: true });
for (const name of ['tavrin-buy', 'tavrin-sell', 'prioritizing', 'update']) {
  copyFileSync(need(join(here, 'assets', 'sounds', `${name}.mp3`), `sound ${name}`),
    join(staging, 'static', 'sounds', `${name}.mp3`));
}

// Swap the finished folder in whole, so a running server never reads a half-built one.
writeFileSync(join(staging, '.built'), `${new Date().toISOString()}\n`);
const old = `${out}.old`;
rmSync(old, { recursive: true, force: true });
if (existsSync(out)) renameSync(out, old);
renameSync(staging, out);
rmSync(old, { recursive: true, force: true });
