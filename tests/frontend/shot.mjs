// Screenshot of a page in Debian's chromium: node tests/frontend/shot.mjs <url> <png>
import { createRequire } from 'node:module';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
const require = createRequire(join(resolve(dirname(fileURLToPath(import.meta.url)), '../../frontend'), 'package.json'));
const { chromium } = require('playwright-core');
const [url, out] = process.argv.slice(2);
const browser = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), 'tv-shot-')), {
  executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1440, height: 1000 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = browser.pages()[0] ?? await browser.newPage();
page.on('console', (m) => console.log('console', m.type(), m.text()));
page.on('pageerror', (e) => console.log('pageerror', e.message));
await page.goto(url);
await page.waitForTimeout(2500);
const row = page.locator('[data-testid=token-row]').nth(3);
if (await row.count()) { await row.click(); await page.waitForTimeout(1500); }
await page.screenshot({ path: out, fullPage: true });
await browser.close();
