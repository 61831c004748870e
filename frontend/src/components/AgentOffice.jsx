import { useEffect, useRef, useState } from 'react';
import { postJson } from '../lib/api.js';
import { chronological, officeSnapshot, pendingFirst } from '../lib/agent_office.js';
import { accountMoney } from './Header.jsx';

// The agent office: the office scene (the plain scripts zelvan-*.js), its chat, the change
// requests it prepared with approve and deny, its last screening and the trades its stream
// reported. Every text from the office is shown as text, never as markup.
export function AgentOfficePanel({ state, positions, money, account }) {
  const sceneHost = useRef(null);
  const chatLog = useRef(null);
  const adapter = useRef(null);
  const [office, setOffice] = useState({ messages: [], requests: [], tasks: [], settings: [] });
  const [trades, setTrades] = useState([]);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  useEffect(() => {
    const Adapter = window.ZelvanAdapter;
    if (!Adapter) return undefined;
    const a = Adapter.create({ statePath: null, intervalMs: 3000 });
    adapter.current = a;
    const off = a.subscribe((model, view) => {
      setOffice(view.office);
      setTrades(view.trades);
    });
    // The scene starts and stops the adapter with itself; without it the adapter runs alone.
    const scene = window.ZelvanScene && window.ZelvanOfficeArt && sceneHost.current
      ? window.ZelvanScene.mount(sceneHost.current, a) : null;
    if (!scene) a.start();
    return () => {
      off();
      if (scene) scene.unmount();
      else a.stop();
      adapter.current = null;
    };
  }, []);

  // Each new dashboard state becomes the office's snapshot (it refuses scans of one older than 30 s).
  useEffect(() => {
    if (!state) return;
    adapter.current?.push(state);
    postJson('/zelvan-api/snapshot', officeSnapshot(state, positions, accountMoney(state, money, account), account))
      .catch(() => {});
  }, [state]);

  async function send(e) {
    e.preventDefault();
    const message = text.trim();
    if (message === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      const reply = await postJson('/zelvan-api/chat', { message });
      if (reply.ok) setText('');
      else setError(reply.error);
    } catch {
      setError('Backend unreachable');
    } finally {
      setBusy(false);
      adapter.current?.refresh();
    }
  }

  async function decide(id, decision) {
    setError(null);
    try {
      const reply = await postJson(`/zelvan-api/requests/${encodeURIComponent(id)}/${decision}`, {});
      if (!reply.ok) setError(reply.error);
    } catch {
      setError('Backend unreachable');
    }
    adapter.current?.refresh();
  }

  const messages = chronological(office.messages);
  const newest = messages.length ? String(messages[messages.length - 1].id) : '';
  // The newest message stays in view.
  useEffect(() => {
    if (chatLog.current) chatLog.current.scrollTop = chatLog.current.scrollHeight;
  }, [newest]);
  const requests = pendingFirst(office.requests).slice(0, 12);
  const task = office.tasks.find((t) => t && t.status === 'complete') ?? null;

  return (
    <section className="tv-panel tv-office" aria-label="Agent office" data-testid="agent-office">
      <div className="tv-panel-head"><h2>Agent office</h2></div>
      <div className="tv-office-scene" ref={sceneHost} />
      <ol className="tv-list tv-office-chat" data-testid="office-messages" ref={chatLog}>
        {messages.length === 0 ? <li className="tv-muted">Ask for “status”, “scan tokens” or “set scan batch to 8”.</li> : null}
        {messages.map((m) => (
          <li key={String(m.id)} className={m.role === 'user' ? 'tv-office-user' : 'tv-office-agent'} data-role={String(m.role ?? '')}>
            <span className="tv-muted">{m.role === 'user' ? 'You' : 'Agent'}</span>
            <span className="tv-office-text">{String(m.text ?? '')}</span>
          </li>
        ))}
      </ol>
      <form className="tv-office-form" onSubmit={send} data-testid="office-chat">
        <input name="message" value={text} maxLength={2000} placeholder="Message the office" aria-label="Message the office"
          onChange={(e) => setText(e.target.value)} />
        <button type="submit" disabled={busy || text.trim() === ''}>Send</button>
      </form>
      {error ? <p className="tv-bad" role="alert" data-testid="office-error">{error}</p> : null}
      <h3>Agent requests</h3>
      <ul className="tv-list" data-testid="office-requests">
        {requests.length === 0 ? <li className="tv-muted">No change requests.</li> : null}
        {requests.map((r) => (
          <li key={r.id} data-testid="office-request" data-status={String(r.status ?? '')}>
            <span>{String(r.key ?? '')} → {String(r.value ?? '')}</span>
            <span className="tv-muted" data-testid="office-request-status">{String(r.status ?? '')}</span>
            {r.status === 'pending' ? (
              <>
                <button type="button" onClick={() => decide(r.id, 'approve')} data-testid="office-approve">Approve</button>
                <button type="button" onClick={() => decide(r.id, 'deny')} data-testid="office-deny">Deny</button>
              </>
            ) : null}
          </li>
        ))}
      </ul>
      {task ? (
        <>
          <h3>Agent tasks</h3>
          <p className="tv-muted" data-testid="office-task">{`Screened ${String(task.count ?? 0)} tokens`}</p>
          <ul className="tv-list">
            {(Array.isArray(task.results) ? task.results : []).slice(0, 5).map((row, i) => (
              <li key={i}><span>{String(row?.symbol ?? '')}</span><span>{String(row?.score ?? '')}</span>
                <span className="tv-muted">{String(row?.status ?? '')}</span></li>
            ))}
          </ul>
        </>
      ) : null}
      {trades.length > 0 ? (
        <>
          <h3>Office trades</h3>
          <ul className="tv-list" data-testid="office-trades">
            {trades.slice(0, 5).map((t, i) => (
              <li key={i}><span>{String(t?.action ?? '')}</span><span>{String(t?.symbol ?? t?.mint ?? '')}</span>
                <span className="tv-muted">{String(t?.status ?? '')}</span></li>
            ))}
          </ul>
        </>
      ) : null}
    </section>
  );
}
