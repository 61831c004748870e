import { useState } from 'react';
import { postJson } from '../lib/api.js';
import { usePolled } from '../lib/hooks.js';
import { bytes, dateTime, text } from '../lib/format.js';

// The private data folder's size and its upkeep: what the folder holds, the retention policy,
// a cleanup on demand and the compaction of the market cache, which only ever starts from here.
// The status is read only while the panel is open (the server walks the folder at most every
// 15 s, so a faster poll would show nothing new).
const POLICY_FIELDS = [
  ['interval_minutes', 'Cleanup every (minutes)', '5–120'],
  ['rejection_days', 'Keep rejections (days)', '1–30'],
  ['quote_days', 'Keep quotes (days)', '1–30'],
  ['candle_days', 'Keep candles (days)', '7–90'],
  ['inactive_hours', 'Drop idle tokens after (hours)', '24–168'],
  ['warning_mb', 'Warn below free (MB)', '1024–16384'],
  ['stop_mb', 'Refuse entries below free (MB)', '128–4096'],
];

function PolicyForm({ policy, onSaved }) {
  const [draft, setDraft] = useState({});
  const [outcome, setOutcome] = useState(null);
  const [busy, setBusy] = useState(false);
  const value = (key) => (key in draft ? draft[key] : policy?.[key] ?? '');

  async function save(event) {
    event.preventDefault();
    const body = {};
    for (const [key, v] of Object.entries(draft)) {
      if (key === 'enabled') body.enabled = v;
      else if (String(v).trim() !== '') body[key] = String(v).trim();
    }
    if (Object.keys(body).length === 0) return;
    setBusy(true);
    setOutcome(null);
    try {
      const reply = await postJson('/api/storage/settings', body);
      if (reply.ok) {
        setDraft({});
        setOutcome({ ok: true, text: 'Retention saved' });
        onSaved();
      } else {
        setOutcome({ ok: false, text: reply.error });
      }
    } catch {
      setOutcome({ ok: false, text: 'Backend unreachable' });
    } finally {
      setBusy(false);
    }
  }

  return (
    <form onSubmit={save} noValidate data-testid="storage-policy">
      <label className="tv-field">
        <span>Periodic cleanup</span>
        <input type="checkbox" name="enabled" checked={value('enabled') === true}
          onChange={(e) => setDraft({ ...draft, enabled: e.target.checked })} />
      </label>
      {POLICY_FIELDS.map(([key, label, range]) => (
        <label key={key} className="tv-field">
          <span>{label} <small>{range}</small></span>
          <input name={key} inputMode="numeric" value={value(key)} data-testid={`storage-${key}`}
            onChange={(e) => setDraft({ ...draft, [key]: e.target.value })} />
        </label>
      ))}
      <div className="tv-form-actions">
        <button type="submit" disabled={busy} data-testid="storage-save">Save retention</button>
      </div>
      {outcome ? (
        <p className={outcome.ok ? 'tv-ok' : 'tv-bad'} role={outcome.ok ? 'status' : 'alert'}
          data-testid={outcome.ok ? 'storage-policy-done' : 'storage-policy-error'}>{outcome.text}</p>
      ) : null}
    </form>
  );
}

export function StoragePanel() {
  const [open, setOpen] = useState(false);
  const status = usePolled(open ? '/api/storage' : null, 10000);
  const [outcome, setOutcome] = useState(null);
  const s = status.data;

  async function run(path, done) {
    setOutcome(null);
    try {
      const reply = await postJson(path, {});
      setOutcome(reply.ok ? { ok: true, text: done } : { ok: false, text: reply.error });
    } catch {
      setOutcome({ ok: false, text: 'Backend unreachable' });
    }
    status.refresh();
  }

  const errors = Array.isArray(s?.errors) ? s.errors : [];
  const largest = Array.isArray(s?.largest_files) ? s.largest_files : [];
  return (
    <section className="tv-panel tv-storage" aria-label="Storage" data-testid="storage-panel">
      <details onToggle={(e) => setOpen(e.currentTarget.open)}>
        <summary data-testid="storage-open"><h2>Storage</h2></summary>
        {!s && status.error ? <p className="tv-bad" role="alert">{status.error}</p> : null}
        {s ? (
          <>
            <dl data-testid="storage-status">
              <dt>Used</dt><dd data-testid="storage-used">{bytes(s.used_bytes)}</dd>
              <dt>Free</dt><dd data-testid="storage-free">{bytes(s.free_bytes)}</dd>
              <dt>Market cache</dt><dd data-testid="storage-market-cache">{bytes(s.breakdown?.market_cache)}</dd>
              <dt>Server logs</dt><dd data-testid="storage-server-logs">{bytes(s.breakdown?.server_logs)}</dd>
              <dt>Account and other</dt><dd data-testid="storage-other">{bytes(s.breakdown?.account_and_other)}</dd>
              <dt>Progress</dt>
              <dd data-testid="storage-progress">{text(s.progress)}{s.running === true ? ' (running)' : ''}</dd>
              <dt>Last cleanup</dt>
              <dd data-testid="storage-last-run">
                {s.last_cleanup_at === null || s.last_cleanup_at === undefined ? 'never' : dateTime(s.last_cleanup_at)}
                {s.last_cleanup_at ? ` · reclaimed ${bytes(s.reclaimed_bytes)}` : ''}
              </dd>
            </dl>
            {typeof s.warning === 'string' && s.warning !== '' ? (
              <p className={s.entries_blocked === true ? 'tv-bad' : 'tv-warn'} role="status" data-testid="storage-warning">
                {s.warning}
              </p>
            ) : null}
            {errors.length > 0 ? (
              <ul className="tv-bad" data-testid="storage-errors">{errors.map((e, i) => <li key={i}>{text(e)}</li>)}</ul>
            ) : null}
            {largest.length > 0 ? (
              <table className="tv-table" data-testid="storage-largest">
                <thead><tr><th>Largest files</th><th className="tv-num">Size</th><th /></tr></thead>
                <tbody>
                  {largest.map((f) => (
                    <tr key={String(f?.name)}>
                      <td className="tv-wrap">{text(f?.name)}</td>
                      <td className="tv-num">{bytes(f?.bytes)}</td>
                      <td>{f?.disposable === true ? 'disposable' : ''}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : null}
            <div className="tv-form-actions">
              <button type="button" data-testid="storage-cleanup"
                onClick={() => run('/api/storage/cleanup', 'Cleanup requested')}>Clean up now</button>
              <button type="button" data-testid="storage-compact" disabled={s.can_compact !== true}
                onClick={() => run('/api/storage/compact', 'Compaction started')}>Compact market cache</button>
            </div>
            {s.can_compact !== true
              ? <p className="tv-note" data-testid="storage-compact-hint">Compaction needs stopped market services and no open position.</p>
              : null}
            {outcome ? (
              <p className={outcome.ok ? 'tv-ok' : 'tv-bad'} role={outcome.ok ? 'status' : 'alert'}
                data-testid={outcome.ok ? 'storage-done' : 'storage-error'}>{outcome.text}</p>
            ) : null}
            <PolicyForm policy={s.settings} onSaved={status.refresh} />
          </>
        ) : null}
      </details>
    </section>
  );
}
