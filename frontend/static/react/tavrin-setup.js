// Guided first-run setup. On "/setup" it renders the setup steps into #tavrin-setup-root;
// on every other page (the server adds this script to each one) it only shows a banner
// pointing to "/setup" while setup is still required. Every text from the server is set
// with textContent, never as markup.
(function () {
  'use strict';

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value);
    }
    for (const child of children || []) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  async function call(method, path, body) {
    const res = await fetch(path, {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    const error = res.ok ? null : ((data && typeof data.error === 'string' && data.error) || ('Request failed (HTTP ' + res.status + ')'));
    return { ok: res.ok, status: res.status, data: data, error: error };
  }

  function ensureStylesheet() {
    if (document.querySelector('link[href^="/static/react/tavrin-setup.css"]')) return;
    document.head.append(el('link', { rel: 'stylesheet', href: '/static/react/tavrin-setup.css' }));
  }

  async function banner() {
    let reply;
    try { reply = await call('GET', '/api/setup'); } catch (e) { return; }
    if (!reply.ok || !reply.data || !reply.data.required || reply.data.completed) return;
    ensureStylesheet();
    const box = el('div', { class: 'tv-setup-banner', role: 'status', 'data-testid': 'setup-banner' }, [
      el('span', { text: 'Tavrin is not set up yet.' }),
      el('a', { href: '/setup', text: 'Start guided setup' }),
    ]);
    document.body.append(box);
  }

  const NUMBERS = [
    ['ai_trade_usd', 'Trade amount (USD)', 1, ''],
    ['max_ai_trade_usd', 'Trade safety cap (USD)', 1, ''],
    ['max_open_positions', 'Open positions at most', 1, ''],
    ['stop_loss_pct', 'Stop loss (%)', 100, '%'],
    ['take_profit_pct', 'Take profit (%)', 100, '%'],
    ['max_daily_loss_pct', 'Daily loss limit (%)', 100, '%'],
  ];

  function renderSetup(root, status) {
    root.replaceChildren();
    const message = el('p', { class: 'tv-setup-message', role: 'status', 'aria-live': 'polite' });
    function say(text, bad) {
      message.textContent = text || '';
      message.classList.toggle('tv-setup-bad', !!bad);
    }

    root.append(el('h1', { text: 'Set up Tavrin' }));
    if (status.completed) {
      root.append(el('p', { class: 'tv-setup-done', text: 'Setup is complete. You can change these choices any time in the dashboard.' }));
    }
    if (status.credential_error) {
      root.append(el('p', { class: 'tv-setup-bad', text: String(status.credential_error) }));
    }

    // 1. Account.
    const accountSelect = el('select', { id: 'setup-account', name: 'account' }, [
      el('option', { value: 'paper', text: 'Paper account (simulated fills, real quotes)' }),
      el('option', { value: 'live', text: 'Live account (real orders from your wallet)' }),
    ]);
    accountSelect.value = status.account === 'live' ? 'live' : 'paper';

    // 2. Strategy.
    const strategySelect = el('select', { id: 'setup-strategy', name: 'primary_strategy' });
    for (const s of Array.isArray(status.strategies) ? status.strategies : []) {
      strategySelect.append(el('option', { value: String(s.key), text: String(s.name) }));
    }
    const settings = status.settings || {};
    if (settings.primary_strategy) strategySelect.value = String(settings.primary_strategy);

    // 3. Main numbers.
    const inputs = {};
    const numberRows = NUMBERS.map(function (row) {
      const key = row[0], scale = row[2];
      const value = settings[key];
      const input = el('input', { id: 'setup-' + key, name: key, type: 'number', step: 'any' });
      if (typeof value === 'number' && Number.isFinite(value)) input.value = String(+(value * scale).toPrecision(10));
      inputs[key] = { input: input, scale: scale };
      return el('label', { class: 'tv-setup-field' }, [el('span', { text: row[1] }), input]);
    });

    const save = el('button', { type: 'button', text: 'Save choices' });
    save.addEventListener('click', async function () {
      const body = { account: accountSelect.value };
      if (strategySelect.value) body.primary_strategy = strategySelect.value;
      for (const [key, entry] of Object.entries(inputs)) {
        if (entry.input.value.trim() === '') continue;
        const n = Number(entry.input.value);
        if (!Number.isFinite(n)) { say('Enter a number for ' + key + '.', true); return; }
        body[key] = n / entry.scale;
      }
      save.disabled = true;
      try {
        const reply = await call('POST', '/api/settings', body);
        say(reply.ok ? 'Choices saved.' : reply.error, !reply.ok);
        if (reply.ok) load(root);
      } catch (e) {
        say(String(e && e.message || e), true);
      } finally {
        save.disabled = false;
      }
    });

    // 4. Connections: only whether each value is present, never the value.
    const configured = status.configured || {};
    const connectionList = el('ul', { class: 'tv-setup-connections' });
    for (const [name, present] of Object.entries(configured)) {
      connectionList.append(el('li', { class: present ? 'tv-setup-ok' : 'tv-setup-missing' }, [
        el('code', { text: name }), el('span', { text: present ? ' saved' : ' not set' }),
      ]));
    }
    const walletLine = el('p', {
      text: status.wallet ? 'Wallet: ' + String(status.wallet) + (status.wallet_tested ? ' (tested)' : ' (not tested yet)') : 'No wallet connected.',
    });
    const testWallet = el('button', { type: 'button', text: 'Test wallet & RPC' });
    testWallet.addEventListener('click', async function () {
      testWallet.disabled = true;
      try {
        const reply = await call('POST', '/api/connections/test', { target: 'wallet' });
        const ok = reply.ok && reply.data && reply.data.ok === true;
        say(ok ? 'Wallet and RPC answered.' : (reply.error || (reply.data && reply.data.message) || 'Wallet test failed.'), !ok);
        load(root);
      } catch (e) {
        say(String(e && e.message || e), true);
      } finally {
        testWallet.disabled = false;
      }
    });

    // 5. Confirm.
    const acknowledge = el('input', { id: 'setup-acknowledge', type: 'checkbox' });
    const finish = el('button', { type: 'button', class: 'tv-setup-primary', text: 'Finish setup' });
    finish.addEventListener('click', async function () {
      finish.disabled = true;
      try {
        const reply = await call('POST', '/api/setup/complete', { acknowledge: acknowledge.checked });
        say(reply.ok ? String(reply.data && reply.data.message || 'Setup complete.') : reply.error, !reply.ok);
        if (reply.ok) load(root);
      } catch (e) {
        say(String(e && e.message || e), true);
      } finally {
        finish.disabled = false;
      }
    });

    root.append(
      el('section', { class: 'tv-setup-step' }, [el('h2', { text: '1. Account' }), accountSelect,
        el('p', { class: 'tv-setup-hint', text: status.live_enabled ? 'Live execution is enabled on this computer.' : 'Live execution is off; the paper account trades with simulated fills.' })]),
      el('section', { class: 'tv-setup-step' }, [el('h2', { text: '2. Strategy' }), strategySelect]),
      el('section', { class: 'tv-setup-step' }, [el('h2', { text: '3. Trade size and risk' })].concat(numberRows, [save])),
      el('section', { class: 'tv-setup-step' }, [el('h2', { text: '4. Connections' }),
        el('p', { class: 'tv-setup-hint', text: 'Secrets are kept in ' + String(status.secret_storage || 'the system keychain') + ' and never shown here.' }),
        connectionList, walletLine, testWallet]),
      el('section', { class: 'tv-setup-step' }, [el('h2', { text: '5. Confirm' }),
        el('label', { class: 'tv-setup-check' }, [acknowledge, el('span', { text: ' I reviewed these choices. Automatic trading stays off until I turn it on.' })]),
        finish]),
      message,
      el('p', {}, [el('a', { href: '/', text: 'Back to the dashboard' })]),
    );
  }

  async function load(root) {
    let reply;
    try { reply = await call('GET', '/api/setup'); } catch (e) { reply = { ok: false, error: String(e && e.message || e) }; }
    if (!reply.ok || !reply.data) {
      root.replaceChildren(el('h1', { text: 'Set up Tavrin' }), el('p', { class: 'tv-setup-bad', role: 'alert', text: reply.error || 'Setup status unavailable.' }));
      return;
    }
    renderSetup(root, reply.data);
  }

  function start() {
    const root = document.getElementById('tavrin-setup-root');
    if (root) load(root);
    else banner();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
