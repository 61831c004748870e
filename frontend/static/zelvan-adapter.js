// Agent office adapter: turns what the backend reports (the dashboard snapshot's pipeline
// and the office's own "/zelvan-api/state") into the plain scene model the office scene
// draws. Exposes window.ZelvanAdapter; it holds no timers until start() is called.
(function () {
  'use strict';

  const ROLES = ['scout', 'context', 'crowd', 'level', 'risk', 'decision', 'execution'];

  function roleOf(stage) {
    const name = String(stage || '').toLowerCase();
    return ROLES.find(function (r) { return name.indexOf(r) !== -1; }) || null;
  }

  // Scene model: one desk per role, busy when the role acted in the last two seconds,
  // with the latest token it worked on; plus the office's newest chat line.
  function model(state, office) {
    const desks = ROLES.map(function (role) { return { role: role, busy: false, token: '', status: '' }; });
    const pipeline = state && Array.isArray(state.pipeline) ? state.pipeline : [];
    for (const row of pipeline) {
      const desk = desks.find(function (d) { return d.role === roleOf(row && row.stage); });
      if (!desk || desk.token) continue;
      desk.busy = row.active === true;
      desk.token = String(row.symbol || row.mint || '');
      desk.status = String(row.status || '');
    }
    const messages = office && Array.isArray(office.messages) ? office.messages : [];
    const last = messages.length ? messages[messages.length - 1] : null;
    return { desks: desks, line: last ? String(last.text || last.message || '') : '' };
  }

  function create(options) {
    const opts = options || {};
    const listeners = [];
    let current = model(null, null);
    let timer = null;

    async function getJson(path) {
      const res = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
      if (!res.ok) return null;
      try { return await res.json(); } catch (e) { return null; }
    }

    async function poll() {
      const state = await getJson('/api/state?compact=1').catch(function () { return null; });
      const office = opts.office === false ? null : await getJson('/zelvan-api/state').catch(function () { return null; });
      current = model(state, office);
      for (const fn of listeners) fn(current);
    }

    return {
      roles: ROLES.slice(),
      model: function () { return current; },
      subscribe: function (fn) { listeners.push(fn); return function () { listeners.splice(listeners.indexOf(fn), 1); }; },
      start: function () { if (!timer) { poll(); timer = setInterval(poll, opts.intervalMs || 2000); } },
      stop: function () { if (timer) { clearInterval(timer); timer = null; } },
    };
  }

  window.ZelvanAdapter = { create: create, model: model, roles: ROLES.slice() };
})();
