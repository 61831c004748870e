// The pages as tavrin-server serves them, in Debian's chromium: the session guard in front
// of the page, the dashboard page with the scripts the server adds to it, and the guided
// setup page driven by the server's setup routes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifactPath, openBrowser, startBackend, until } from './harness.mjs';

describe('Pages served by tavrin-server', () => {
  let backend;
  let browser;

  before(async () => {
    backend = await startBackend({});
    browser = await openBrowser(backend.base);
  });

  after(async () => {
    await browser?.close();
    await backend?.stop();
  });

  test('without the session cookie the page is refused', async () => {
    const res = await fetch(`${backend.base}/`);
    assert.equal(res.status, 403);
    const page = await fetch(`${backend.base}/`, { headers: { Cookie: 'tavrin_desktop_session=frontend-test-session-token' } });
    assert.equal(page.status, 200);
    const html = await page.text();
    assert.match(html, /\/static\/react\/app\.js\?v=engine-20261019/);
    assert.doesNotMatch(html, /\{\{/);
  });

  test('the dashboard page runs with the helius card and the setup script the server adds', async () => {
    const { page } = browser;
    const heliusCalls = [];
    const onRequest = (request) => { if (request.url().includes('/api/helius-data')) heliusCalls.push(request.url()); };
    page.on('request', onRequest);
    await page.goto(`${backend.base}/`);
    await until(async () => (await page.locator('.tv-header .tv-logo').count()) === 1, { what: 'the dashboard header' });
    await until(async () => (await page.locator('#tv-helius-slot [data-testid=helius-card]').count()) === 1,
      { what: 'the helius card in its slot' });
    // The closed card asks nothing; opened, it shows what the server answered.
    await page.waitForTimeout(1000);
    assert.deepEqual(heliusCalls, []);
    await page.locator('[data-testid=helius-card] summary').click();
    await until(() => heliusCalls.length === 1, { what: 'the card asking /api/helius-data' });
    await until(async () => (await page.locator('.tv-helius-status').textContent()) !== '', { what: 'the card status line' });
    page.off('request', onRequest);
    assert.equal(await page.locator('script[src="/static/react/tavrin-setup.js"]').count(), 1);
    // A fresh installation needs setup: the setup script points there.
    await until(async () => (await page.locator('[data-testid=setup-banner] a[href="/setup"]').count()) === 1,
      { what: 'the setup banner' });
    assert.equal(browser.problems.filter((p) => p.startsWith('page error')).length, 0, browser.problems.join('\n'));
    await page.screenshot({ path: artifactPath('dashboard-shell.png'), fullPage: true });
    browser.problems.length = 0;
  });

  test('guided setup shows the server status and its refusals as text, then completes', async () => {
    const { page } = browser;
    await page.goto(`${backend.base}/setup`);
    const root = page.locator('#tavrin-setup-root');
    await until(async () => (await root.locator('#setup-strategy option').count()) > 0, { what: 'the strategies from /api/setup' });
    const status = (await backend.api('/api/setup')).data;
    const shown = await root.locator('#setup-strategy option').allTextContents();
    assert.deepEqual(shown, status.strategies.map((s) => s.name));
    assert.equal(await root.locator('#setup-account').inputValue(), status.account);
    for (const name of Object.keys(status.configured)) {
      assert.equal(await root.locator('code', { hasText: name }).count(), 1, name);
    }

    // Finishing without the confirmation is refused; the server's text is shown.
    await root.locator('button', { hasText: 'Finish setup' }).click();
    const message = root.locator('.tv-setup-message');
    await until(async () => (await message.textContent()) !== '', { what: 'the refusal' });
    assert.equal(await message.textContent(), 'Review your setup and confirm to finish.');
    browser.expectFailedLoad(400, '/api/setup/complete');

    await root.locator('#setup-acknowledge').check();
    await root.locator('button', { hasText: 'Finish setup' }).click();
    await until(async () => (await backend.api('/api/setup')).data?.completed === true, { what: 'completed setup' });
    await until(async () => (await root.locator('.tv-setup-done').count()) === 1, { what: 'the completed notice' });
    await page.screenshot({ path: artifactPath('setup.png'), fullPage: true });
    assert.deepEqual(browser.problems, []);
  });
});
