// The dashboard in Debian's chromium against tavrin-server on a free loopback port, with a
// fake of the public market services. One backend and one browser serve the whole suite:
// the tests follow a trader's first minutes (load, start the market, watch tokens arrive,
// open a chart, try a setting the server refuses) and run in order.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifactPath, freePort, openBrowser, startBackend, until } from './harness.mjs';
import { startFakeMarket } from './fake_market.mjs';

const MARKUP_NAME = '<img src=x onerror="window.__tavrinInjected=1">';

// The number in base58 letters: '0' is outside the alphabet, 'o' is in it.
const b58 = (i) => String(i).replace(/0/g, 'o');

function scriptedMint(i) {
  // 44 base58 characters, like a real mint, and one per number ('A' is not a digit, so 1
  // and 11 stay apart).
  return `Tv${b58(i).padStart(4, 'A')}`.padEnd(40, 'z') + 'pump';
}

const TOKENS = [
  { mint: scriptedMint(1), pair: 'Pair'.padEnd(44, '1'), symbol: 'TRND', name: 'Trending Token',
    price: (ms) => 0.002 * (1 + ((ms / 1000) % 600) * 0.0004) },
  { mint: scriptedMint(2), pair: 'Pair'.padEnd(44, '2'), symbol: 'MARK', name: MARKUP_NAME,
    price: () => 0.0015 },
  ...Array.from({ length: 40 }, (_, i) => ({
    mint: scriptedMint(10 + i), pair: `Pair${b58(i)}`.padEnd(44, '3'), symbol: `FILL${i}`, name: `Filler ${i}`,
    price: () => 0.001 + i * 0.00001, marketCap: 60000 + i * 1000,
  })),
];

// Coloured pixels of rising and falling candles on the chart's canvases.
function candlePixels(page) {
  return page.evaluate(() => {
    const host = document.querySelector('[data-testid=token-chart]');
    const near = (d, i, r, g, b) => Math.abs(d[i] - r) < 16 && Math.abs(d[i + 1] - g) < 16 && Math.abs(d[i + 2] - b) < 16;
    let hits = 0;
    for (const canvas of host ? host.querySelectorAll('canvas') : []) {
      const ctx = canvas.getContext('2d');
      if (!ctx || canvas.width === 0 || canvas.height === 0) continue;
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      for (let i = 0; i < data.length; i += 4) {
        if (near(data, i, 0x3f, 0xb9, 0x50) || near(data, i, 0xf8, 0x51, 0x49)) hits += 1;
      }
    }
    return hits;
  });
}

describe('Dashboard against tavrin-server', () => {
  let market;
  let backend;
  let browser;
  let page;

  before(async () => {
    market = await startFakeMarket({ tokens: TOKENS });
    backend = await startBackend({ fakeUrl: market.url });
    browser = await openBrowser(backend.base);
    page = browser.page;
    await page.goto(`${backend.base}/`);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
    await market?.close();
  });

  test('the page loads with the account header and no console error', async () => {
    await until(async () => (await page.locator('[data-testid=cash]').textContent()) !== '\u2014',
      { what: 'the cash figure from /api/state' });
    assert.equal(await page.locator('[data-testid=account]').textContent(), 'Paper account');
    assert.match(await page.locator('[data-testid=session-state]').textContent(), /Stopped/);
    await page.waitForTimeout(2000);
    assert.deepEqual(browser.problems, []);
  });

  test('starting the market services turns the header to running', async () => {
    await page.locator('[data-testid=session-start]').click();
    await until(async () => /Running/.test(await page.locator('[data-testid=session-state]').textContent()),
      { timeoutMs: 30000, what: 'the header to show Running' });
    const session = await backend.api('/api/session/start');
    assert.equal(session.data?.state, 'running');
    assert.equal(await page.locator('[data-testid=session-start]').isDisabled(), true);
  });

  test('discovered tokens fill the table', async () => {
    await until(async () => (await page.locator('[data-testid=token-row]', { hasText: 'TRND' }).count()) === 1,
      { timeoutMs: 60000, what: 'the scripted trending token in the table' });
    await until(async () => Number(await page.locator('[data-testid=token-count]').textContent()) >= TOKENS.length,
      { timeoutMs: 60000, what: 'every scripted token in the table' });
    // Windowed rendering: the page holds the rows in view, not all of them.
    const inPage = await page.locator('[data-testid=token-row]').count();
    assert.ok(inPage < TOKENS.length, `${inPage} rows in the page for ${TOKENS.length} tokens`);
    await page.locator('[data-testid=token-filter]').fill('FILL3');
    await until(async () => Number(await page.locator('[data-testid=token-count]').textContent()) === 11,
      { what: 'the filter to keep FILL3 and FILL30..FILL39' });
    await page.locator('[data-testid=token-filter]').fill('');
  });

  test('the page follows the token feed and polls the compact state', async () => {
    const feed = [];
    const states = [];
    const onResponse = async (res) => {
      const url = new URL(res.url());
      if (url.pathname === '/api/state') states.push(url.search);
      if (url.pathname !== '/api/token-feed') return;
      try {
        const body = await res.json();
        feed.push({ since: Number(url.searchParams.get('since')), view: url.searchParams.get('view'),
          version: body.version, full: body.full, rows: body.tokens.length });
      } catch {
        /* a reply cut off by the page's own navigation carries nothing to check */
      }
    };
    page.on('response', onResponse);
    try {
      await until(async () => feed.length >= 4, { timeoutMs: 60000, what: 'four token feed replies' });
    } finally {
      page.off('response', onResponse);
    }
    // Each call sends the version the last reply gave; one version behind, the server sends
    // only what changed, so with this one page no reply after the first is the whole list.
    for (let i = 1; i < feed.length; i += 1) {
      assert.equal(feed[i].since, feed[i - 1].version, JSON.stringify(feed));
      assert.equal(feed[i].full, false, JSON.stringify(feed));
    }
    // The page follows the brief table rows; a validated token's price then comes from the
    // live stream, so the row still shows one.
    assert.ok(feed.every((f) => f.view === 'table'), JSON.stringify(feed));
    await page.locator('[data-testid=token-filter]').fill('TRND');
    const priceCell = page.locator('[data-testid=token-row]', { hasText: 'TRND' }).locator('[role=cell]').nth(1);
    await until(async () => /^\$\d/.test((await priceCell.textContent()) ?? ''), { what: 'a price in the TRND row' });
    await page.locator('[data-testid=token-filter]').fill('');
    assert.ok(states.length > 0 && states.every((q) => q === '?compact=1&view=page'), JSON.stringify(states));
    // The deltas applied to the held list keep every token in the table.
    assert.ok(Number(await page.locator('[data-testid=token-count]').textContent()) >= TOKENS.length);
  });

  test('the pipeline counts move and the readiness panel lists what blocks entries', async () => {
    const count = async (id) => Number((await page.locator(`[data-testid=${id}]`).textContent()).replace(/[^0-9.]/g, ''));
    await until(async () => (await count('stat-discovered')) >= TOKENS.length,
      { timeoutMs: 60000, what: 'the Discovered count reaching the scripted tokens' });
    await until(async () => (await count('stat-scout-checked')) > 0,
      { timeoutMs: 60000, what: 'a Scout-checked count above 0' });
    await until(async () => (await page.locator('[data-testid=readiness-blockers] li').count()) > 0,
      { timeoutMs: 30000, what: 'an entry blocker listed' });
  });

  test('a token name carrying markup shows as text', async () => {
    await page.locator('[data-testid=token-filter]').fill('MARK');
    const row = page.locator('[data-testid=token-row]', { hasText: 'MARK' });
    await until(async () => (await row.count()) === 1, { what: 'the markup token row' });
    assert.equal(await row.locator('.tv-name').textContent(), MARKUP_NAME);
    assert.equal(await page.locator('.tv-tokens img').count(), 0);
    assert.equal(await page.evaluate(() => window.__tavrinInjected), undefined);
    await row.click();
    await until(async () => (await page.locator('[data-testid=chart-title]').textContent()) === 'MARK',
      { what: 'the chart title of the markup token' });
    assert.equal(await page.evaluate(() => window.__tavrinInjected), undefined);
    await page.locator('[data-testid=token-filter]').fill('');
  });

  test('the chart of a selected token draws candles', async () => {
    await page.locator('[data-testid=token-row]', { hasText: 'TRND' }).click();
    await until(async () => (await page.locator('[data-testid=chart-title]').textContent()) === 'TRND',
      { what: 'the trending token chart' });
    await until(async () => Number(await page.locator('[data-testid=token-chart]').getAttribute('data-candles')) > 0,
      { timeoutMs: 90000, what: 'candles on the chart' });
    await until(async () => (await candlePixels(page)) > 20, { what: 'candle pixels on the chart canvas' });
    await page.screenshot({ path: artifactPath('dashboard.png'), fullPage: true });
  });

  test('a settings change the server refuses shows its text next to the field', async () => {
    const before = (await backend.api('/api/state?compact=1')).data?.settings?.stop_loss_pct;
    const form = page.locator('[data-testid=settings-form]');
    await form.locator('input[name=stop_loss_pct]').fill('100');
    await form.locator('button[type=submit]').click();
    const error = page.locator('[data-testid=error-stop_loss_pct]');
    await until(async () => (await error.count()) === 1, { what: 'the refusal next to the stop loss field' });
    assert.equal(await error.textContent(), 'stop_loss_pct must be positive and finite and below 100%');
    await until(() => browser.problems.length > 0, { timeoutMs: 3000, what: 'the logged refusal' });
    browser.expectFailedLoad(400, '/api/settings');
    const afterRefusal = (await backend.api('/api/state?compact=1')).data?.settings?.stop_loss_pct;
    assert.equal(afterRefusal, before);
    // A valid value saves and clears the refusal.
    await form.locator('input[name=stop_loss_pct]').fill('2');
    await form.locator('button[type=submit]').click();
    await until(async () => (await backend.api('/api/state?compact=1')).data?.settings?.stop_loss_pct === 0.02,
      { what: 'the saved stop loss' });
    assert.equal(await error.count(), 0);
  });

  test('with the browser locale "C" the charts still draw', async () => {
    const second = await openBrowser(backend.base);
    try {
      await second.context.addInitScript(() => {
        Object.defineProperty(Navigator.prototype, 'language', { get: () => 'C' });
        Object.defineProperty(Navigator.prototype, 'languages', { get: () => ['C'] });
      });
      await second.page.goto(`${backend.base}/`);
      assert.equal(await second.page.evaluate(() => navigator.language), 'C');
      const row = second.page.locator('[data-testid=token-row]', { hasText: 'TRND' });
      await until(async () => (await row.count()) === 1, { timeoutMs: 30000, what: 'the token table' });
      await row.click();
      await until(async () => (await candlePixels(second.page)) > 20, { timeoutMs: 30000, what: 'candles under locale C' });
      assert.deepEqual(second.problems, []);
    } finally {
      await second.close();
    }
  });

  test('the whole visit produced no console error', () => {
    assert.deepEqual(browser.problems, []);
  });
});

describe('Dashboard with no market provider answering', () => {
  let backend;
  let browser;
  let page;

  before(async () => {
    // Every outside service on a loopback port nothing listens on.
    const closed = await freePort();
    backend = await startBackend({ fakeUrl: `http://127.0.0.1:${closed}` });
    browser = await openBrowser(backend.base);
    page = browser.page;
    await page.goto(`${backend.base}/`);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
  });

  test('each provider that does not answer shows one line with its last error and time', async () => {
    await page.locator('[data-testid=session-start]').click();
    await until(async () => (await page.locator('[data-testid=provider-error]', { hasText: 'DexScreener' }).count()) === 1,
      { timeoutMs: 60000, what: 'the DexScreener error line' });
    const line = await page.locator('[data-testid=provider-error]', { hasText: 'DexScreener' }).textContent();
    assert.match(line, /not answering: .*unavailable/);
    assert.match(line, /since \d/);
  });
});
