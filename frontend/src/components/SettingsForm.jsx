import { useEffect, useMemo, useState } from 'react';
import { postJson } from '../lib/api.js';
import { num } from '../lib/format.js';
import { fieldForError } from '../lib/settings_errors.js';

export const STRATEGIES = [
  ['momentum_breakout', 'Momentum and Breakout'],
  ['ema_cross', '9/21 EMA Upward Crossover'],
  ['ema_pullback', '9/21 EMA Pullback'],
  ['vwap_reclaim', 'VWAP Reclaim'],
  ['macd_cross', 'MACD Signal Crossover'],
  ['volatility_chase', 'Volatility Momentum Chase'],
  ['trend_wave', 'Trend Wave'],
];

// scale: shown value = stored value × scale (fractions are edited as percentages).
export const FIELDS = [
  { key: 'account', label: 'Account', kind: 'select', options: [['paper', 'Paper'], ['live', 'Live']] },
  { key: 'primary_strategy', label: 'Strategy', kind: 'select', options: STRATEGIES },
  { key: 'ai_trade_usd', label: 'Trade amount ($)', kind: 'number', scale: 1 },
  { key: 'max_ai_trade_usd', label: 'Trade safety cap ($)', kind: 'number', scale: 1 },
  { key: 'max_open_positions', label: 'Open positions at most', kind: 'number', scale: 1, step: 1 },
  { key: 'take_profit_pct', label: 'Take profit (%)', kind: 'number', scale: 100 },
  { key: 'stop_loss_pct', label: 'Stop loss (%)', kind: 'number', scale: 100 },
  { key: 'max_daily_loss_pct', label: 'Daily loss limit (%)', kind: 'number', scale: 100 },
  { key: 'min_risk_reward', label: 'Minimum risk/reward', kind: 'number', scale: 1 },
  { key: 'min_confidence', label: 'Minimum confidence (%)', kind: 'number', scale: 100 },
  { key: 'max_hold_minutes', label: 'Hold review after (min)', kind: 'number', scale: 1 },
  { key: 'discovery_min_market_cap', label: 'Market cap from ($)', kind: 'number', scale: 1 },
  { key: 'discovery_max_market_cap', label: 'Market cap to ($)', kind: 'number', scale: 1 },
  { key: 'ai_entry_strictness', label: 'Entry strictness', kind: 'select',
    options: [['conservative', 'Conservative'], ['balanced', 'Balanced'], ['aggressive', 'Aggressive']] },
];

function shown(field, value) {
  if (field.kind !== 'number') return value === undefined || value === null ? '' : String(value);
  const n = num(value);
  return n === null ? '' : String(+(n * field.scale).toPrecision(10));
}

export function SettingsForm({ settings, onSaved }) {
  const [draft, setDraft] = useState({});
  const [errors, setErrors] = useState({});
  const [formError, setFormError] = useState(null);
  const [saved, setSaved] = useState(null);
  const [busy, setBusy] = useState(false);

  const base = useMemo(() => Object.fromEntries(FIELDS.map((f) => [f.key, shown(f, settings?.[f.key])])), [settings]);
  const values = { ...base, ...draft };
  const changed = FIELDS.filter((f) => f.key in draft && draft[f.key] !== base[f.key]).map((f) => f.key);

  // Drop edits that the saved settings now match, so later server changes show through.
  useEffect(() => {
    setDraft((d) => {
      const next = Object.fromEntries(Object.entries(d).filter(([k, v]) => v !== base[k]));
      return Object.keys(next).length === Object.keys(d).length ? d : next;
    });
  }, [base]);

  async function save(event) {
    event.preventDefault();
    setErrors({});
    setFormError(null);
    setSaved(null);
    const body = { _expected_strategy: settings?.primary_strategy };
    for (const key of changed) {
      const field = FIELDS.find((f) => f.key === key);
      if (field.kind === 'number') {
        const raw = String(values[key]).trim();
        const n = Number(raw);
        if (raw === '' || !Number.isFinite(n)) {
          setErrors({ [key]: 'Enter a number.' });
          return;
        }
        body[key] = n / field.scale;
      } else {
        body[key] = values[key];
      }
    }
    if (changed.length === 0) {
      setSaved('Nothing changed.');
      return;
    }
    setBusy(true);
    try {
      const reply = await postJson('/api/settings', body);
      if (reply.ok) {
        setDraft({});
        setSaved('Settings saved.');
        onSaved?.();
      } else {
        const key = fieldForError(reply.error, changed);
        if (key) setErrors({ [key]: reply.error });
        else setFormError(reply.error);
      }
    } catch {
      setFormError('Backend unreachable');
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="tv-panel tv-settings" aria-label="Settings">
      <div className="tv-panel-head"><h2>Settings</h2></div>
      <form onSubmit={save} noValidate data-testid="settings-form">
        {FIELDS.map((f) => (
          <label key={f.key} className={`tv-field ${errors[f.key] ? 'tv-field-bad' : ''}`}>
            <span>{f.label}</span>
            {f.kind === 'select' ? (
              <select name={f.key} value={values[f.key]} onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })}>
                {values[f.key] !== '' && !f.options.some(([v]) => v === values[f.key])
                  ? <option value={values[f.key]}>{values[f.key]}</option> : null}
                {f.options.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
              </select>
            ) : (
              <input name={f.key} type="number" step={f.step ?? 'any'} inputMode="decimal" value={values[f.key]}
                onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })} />
            )}
            {errors[f.key] ? <span className="tv-field-error" role="alert" data-testid={`error-${f.key}`}>{errors[f.key]}</span> : null}
          </label>
        ))}
        <div className="tv-form-actions">
          <button type="submit" disabled={busy || changed.length === 0}>Save</button>
          <button type="button" disabled={busy || changed.length === 0} onClick={() => { setDraft({}); setErrors({}); setFormError(null); }}>Reset</button>
          {saved ? <span className="tv-ok" role="status">{saved}</span> : null}
        </div>
        {formError ? <p className="tv-bad" role="alert" data-testid="settings-error">{formError}</p> : null}
      </form>
    </section>
  );
}
