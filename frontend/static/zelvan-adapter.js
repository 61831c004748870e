// Agent office adapter: turns what the backend reports (the dashboard snapshot's pipeline,
// the office's own "/zelvan-api/state" and its trade-event stream "/zelvan-api/trade-events")
// into the plain scene model the office scene draws, and hands the office records to whoever
// subscribed. Exposes window.ZelvanAdapter; it holds no timers or streams until start().
(function () {
  'use strict';

  const ROLES = ['scout', 'context', 'crowd', 'level', 'risk', 'decision', 'execution'];
  const TRADES_KEPT = 20;

  function roleOf(stage) {
    const name = String(stage || '').toLowerCase();
    return ROLES.find(function (r) { return name.indexOf(r) !== -1; }) || null;
  }

  function list(value) { return Array.isArray(value) ? value : []; }

  // The office records as the page shows them; the backend lists each kind newest first.
  function officeOf(raw) {
    const o = raw && typeof raw === 'object' ? raw : {};
    return { messages: list(o.messages), requests: list(o.requests), tasks: list(o.tasks), settings: list(o.settings) };
  }

  // Scene model: one desk per role, busy when the role acted in the last two seconds,
  // with the latest token it worked on; the office's newest chat line and newest trade.
  function model(state, office, trades) {
    const desks = ROLES.map(function (role) { return { role: role, busy: false, token: '', status: '' }; });
    const pipeline = state && Array.isArray(state.pipeline) ? state.pipeline : [];
    for (const row of pipeline) {
      const desk = desks.find(function (d) { return d.role === roleOf(row && row.stage); });
      if (!desk || desk.token) continue;
      desk.busy = row.active === true;
      desk.token = String(row.symbol || row.mint || '');
      desk.status = String(row.status || '');
    }
    const messages = office ? list(office.messages) : [];
    const newest = messages.length ? messages[0] : null;
    const trade = trades && trades.length ? trades[0] : null;
    return {
      desks: desks,
      line: newest ? String(newest.text || '') : '',
      trade: trade ? String(trade.action || '') + ' ' + String(trade.symbol || trade.mint || '') : '',
    };
  }

  function create(options) {
    const opts = options || {};
    const listeners = [];
    let state = null;
    let office = officeOf(null);
    let trades = [];
    let current = model(null, null, null);
    let timer = null;
    let stream = null;
    let streamOpen = false;

    function emit() {
      current = model(state, office, trades);
      const snapshot = { office: office, trades: trades.slice(), streamOpen: streamOpen };
      for (const fn of listeners.slice()) fn(current, snapshot);
    }

    async function getJson(path) {
      const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
      if (!res.ok) return null;
      try { return await res.json(); } catch (e) { return null; }
    }

    async function refresh() {
      const raw = await getJson('/zelvan-api/state').catch(function () { return null; });
      if (raw) office = officeOf(raw);
      emit();
    }

    async function poll() {
      // The page may hand the dashboard state over itself (push) instead of a poll here.
      if (opts.statePath !== null) {
        const polled = await getJson(opts.statePath || '/api/state?compact=1').catch(function () { return null; });
        if (polled) state = polled;
      }
      await refresh();
    }

    function openStream() {
      if (stream || typeof EventSource === 'undefined') return;
      stream = new EventSource('/zelvan-api/trade-events', { withCredentials: true });
      stream.onopen = function () { streamOpen = true; emit(); };
      stream.onerror = function () { streamOpen = false; emit(); };
      stream.onmessage = function (e) {
        let event = null;
        try { event = JSON.parse(e.data); } catch (err) { return; }
        if (!event || typeof event !== 'object') return;
        trades = [event].concat(trades).slice(0, TRADES_KEPT);
        emit();
      };
    }

    return {
      roles: ROLES.slice(),
      model: function () { return current; },
      office: function () { return office; },
      trades: function () { return trades.slice(); },
      subscribe: function (fn) {
        listeners.push(fn);
        return function () { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); };
      },
      // The dashboard state the desks are drawn from, when the page already polls it.
      push: function (next) { state = next; current = model(state, office, trades); },
      refresh: refresh,
      start: function () {
        if (timer) return;
        poll();
        timer = setInterval(poll, opts.intervalMs || 2000);
        if (opts.stream !== false) openStream();
      },
      stop: function () {
        if (timer) { clearInterval(timer); timer = null; }
        if (stream) { stream.close(); stream = null; streamOpen = false; }
      },
    };
  }

  window.ZelvanAdapter = { create: create, model: model, office: officeOf, roles: ROLES.slice() };
})();
