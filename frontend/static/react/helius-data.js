// Helius trade-stream card on the dashboard: its status line, counters and the three
// settings (on/off, tokens followed, daily message allowance). Reads and saves through
// "/api/helius-data"; every server text is set as text. The card starts closed and asks
// the server only while it is open, so a backend without the route costs nothing until the
// user looks (the card then shows the server's refusal text).
(function () {
  'use strict';

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (key === 'class') node.className = value;
      else if (key === 'text') node.textContent = value;
      else node.setAttribute(key, value);
    }
    for (const child of children || []) if (child !== null && child !== undefined) node.append(child);
    return node;
  }

  async function call(method, body) {
    const res = await fetch('/api/helius-data', {
      method: method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    return { ok: res.ok, status: res.status, data: data,
      error: res.ok ? null : ((data && typeof data.error === 'string' && data.error) || ('Request failed (HTTP ' + res.status + ')')) };
  }

  function count(value) {
    return typeof value === 'number' && Number.isFinite(value) ? String(value) : '\u2014';
  }

  // The dashboard keeps a slot for the card in its side column; the page renders it a moment
  // after this script runs, so wait a little for it before floating the card over the page.
  function place(card) {
    const slot = document.getElementById('tv-helius-slot');
    if (slot) {
      slot.append(card);
      return;
    }
    let done = false;
    const observer = new MutationObserver(function () {
      const found = document.getElementById('tv-helius-slot');
      if (found && !done) {
        done = true;
        observer.disconnect();
        found.append(card);
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
    setTimeout(function () {
      if (done) return;
      done = true;
      observer.disconnect();
      document.body.append(card);
    }, 5000);
  }

  function start() {
    const card = el('details', { class: 'tv-helius', 'data-testid': 'helius-card' });
    const summary = el('summary', { text: 'Helius trades' });
    const statusLine = el('span', { class: 'tv-helius-status', text: '' });
    summary.append(' ', statusLine);
    const counters = el('dl', { class: 'tv-helius-counters' });
    const enabled = el('input', { type: 'checkbox', id: 'helius-enabled' });
    const maxTokens = el('input', { type: 'number', id: 'helius-max-tokens', min: '0', step: '1' });
    const dailyMessages = el('input', { type: 'number', id: 'helius-daily-messages', min: '0', step: '1' });
    const save = el('button', { type: 'button', text: 'Save' });
    const message = el('p', { class: 'tv-helius-message', role: 'status' });
    card.append(summary, counters,
      el('label', {}, [enabled, el('span', { text: ' Stream trades' })]),
      el('label', {}, [el('span', { text: 'Tokens followed ' }), maxTokens]),
      el('label', {}, [el('span', { text: 'Daily messages ' }), dailyMessages]),
      save, message);
    place(card);

    function show(snapshot) {
      if (!snapshot || typeof snapshot !== 'object') return;
      statusLine.textContent = typeof snapshot.status === 'string' ? snapshot.status : '';
      counters.replaceChildren();
      for (const [label, key] of [['Followed', 'requested_tokens'], ['Messages', 'messages'], ['Trades', 'trades'], ['Rejected', 'rejected_events']]) {
        counters.append(el('dt', { text: label }), el('dd', { text: count(snapshot[key]) }));
      }
      if (document.activeElement !== enabled) enabled.checked = snapshot.enabled === true;
      if (document.activeElement !== maxTokens && typeof snapshot.max_tokens === 'number') maxTokens.value = String(snapshot.max_tokens);
      const usage = snapshot.usage && typeof snapshot.usage === 'object' ? snapshot.usage : {};
      const limit = usage.daily_messages ?? usage.limit;
      if (document.activeElement !== dailyMessages && typeof limit === 'number') dailyMessages.value = String(limit);
    }

    async function refresh() {
      try {
        const reply = await call('GET');
        if (reply.ok) show(reply.data);
        else statusLine.textContent = reply.error;
      } catch (e) {
        statusLine.textContent = 'Unavailable';
      }
    }

    save.addEventListener('click', async function () {
      const body = { enabled: enabled.checked };
      if (maxTokens.value !== '') body.max_tokens = Number(maxTokens.value);
      if (dailyMessages.value !== '') body.daily_messages = Number(dailyMessages.value);
      save.disabled = true;
      try {
        const reply = await call('POST', body);
        message.textContent = reply.ok ? String((reply.data && reply.data.message) || 'Saved') : reply.error;
        if (reply.ok && reply.data) show(reply.data.stream);
      } catch (e) {
        message.textContent = String(e && e.message || e);
      } finally {
        save.disabled = false;
      }
    });

    card.addEventListener('toggle', function () { if (card.open) refresh(); });
    setInterval(function () { if (card.open) refresh(); }, 15000);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
