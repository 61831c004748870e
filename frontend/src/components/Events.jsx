import { useState } from 'react';
import { postJson } from '../lib/api.js';
import { clock, text } from '../lib/format.js';
import { foldEvents } from '../lib/events.js';

const TYPES = ['all', 'trade', 'signal', 'system', 'warning', 'error'];

export function EventsPanel({ events, marketEvents, symbolOf }) {
  const [type, setType] = useState('all');
  const [source, setSource] = useState('engine');
  const rows = (source === 'engine' ? events : marketEvents) ?? [];
  const shown = foldEvents((Array.isArray(rows) ? rows : [])
    .filter((e) => type === 'all' || e?.type === type)
    .slice(-120)
    .reverse());
  return (
    <section className="tv-panel tv-events" aria-label="Events">
      <div className="tv-panel-head">
        <h2>Events</h2>
        <div className="tv-filters">
          <select value={source} onChange={(e) => setSource(e.target.value)} aria-label="Event source">
            <option value="engine">Engine</option>
            <option value="market">Market</option>
          </select>
          <select value={type} onChange={(e) => setType(e.target.value)} aria-label="Event type">
            {TYPES.map((t) => <option key={t} value={t}>{t === 'all' ? 'All types' : t}</option>)}
          </select>
        </div>
      </div>
      <ul className="tv-list tv-event-list" data-testid="events">
        {shown.length === 0 ? <li className="tv-empty">No events yet.</li> : null}
        {shown.map(({ event: e, count }, i) => (
          <li key={`${e?.id ?? i}-${e?.ts}`} className={`tv-event tv-event-${text(e?.type, 'info')}`} data-testid="event-row">
            <span className="tv-muted">{clock(e?.ts)}</span>
            <span className="tv-event-bot">{text(e?.bot, '')}</span>
            <span className="tv-event-symbol">{symbolOf(e?.symbol ?? e?.mint)}</span>
            <span className="tv-wrap">{text(e?.message, '')}</span>
            {count > 1 ? <span className="tv-count" data-testid="event-count">×{count}</span> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function RejectionsPanel({ rows, count, symbolOf, onChanged }) {
  const [error, setError] = useState(null);
  const list = (Array.isArray(rows) ? rows : []).slice().reverse();
  async function clear() {
    setError(null);
    try {
      const reply = await postJson('/api/rejections/clear', {});
      if (!reply.ok) setError(reply.error);
    } catch {
      setError('Backend unreachable');
    }
    onChanged?.();
  }
  return (
    <section className="tv-panel tv-rejections" aria-label="Rejections">
      <div className="tv-panel-head">
        <h2>Rejections <span className="tv-count">{text(count, '0')}</span></h2>
        <button type="button" onClick={clear} disabled={list.length === 0}>Clear</button>
      </div>
      {error ? <p className="tv-bad" role="alert">{error}</p> : null}
      <ul className="tv-list" data-testid="rejections">
        {list.length === 0 ? <li className="tv-empty">No rejected candidate.</li> : null}
        {list.map((r, i) => (
          <li key={`${r?.event_id ?? i}`}>
            <span className="tv-muted">{clock(r?.ts)}</span>
            <span className="tv-event-symbol">{symbolOf(r?.symbol)}</span>
            <span className="tv-wrap">{text(r?.reason, '')}</span>
            <span className="tv-muted">{text(r?.bot, '')}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
