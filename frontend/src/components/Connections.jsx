import { useState } from 'react';
import { postJson } from '../lib/api.js';

// The connections: wallet keys, the RPC address, provider keys, the live switch and a test per
// connection. Secret fields start empty and are emptied again after a save: the server never
// sends a stored secret back, only whether one is configured.
const KEY_FIELDS = [
  { key: 'solana_public_key', label: 'Wallet public key', secret: false, status: 'wallet' },
  { key: 'solana_private_key', label: 'Wallet private key', secret: true, status: 'private_key_loaded' },
  { key: 'solana_rpc_url', label: 'Solana RPC URL (https)', secret: true, status: 'rpc_configured' },
  { key: 'helius_api_key', label: 'Helius API key', secret: true, status: 'helius_configured' },
  { key: 'birdeye_api_key', label: 'Birdeye API key', secret: true, status: 'birdeye_configured' },
  { key: 'jupiter_api_key', label: 'Jupiter API key', secret: true, status: 'jupiter_configured' },
  { key: 'pumpportal_api_key', label: 'PumpPortal API key', secret: true, status: 'pumpportal_data_key_configured' },
  { key: 'claude_api_key', label: 'Claude API key', secret: true, status: 'claude_configured' },
];

const TESTS = [
  ['wallet', 'Wallet & RPC'],
  ['helius', 'Helius'],
  ['birdeye', 'Birdeye'],
  ['geckoterminal', 'GeckoTerminal'],
  ['dexscreener', 'DexScreener'],
  ['claude', 'Claude'],
];

// The Helius token-data stream as the server reports it: its status and today's allowance.
function heliusStreamText(stream) {
  if (!stream || typeof stream.status !== 'string') return 'Helius token data: unknown';
  const usage = stream.usage ?? {};
  const reserved = Number.isFinite(usage.reserved_messages) ? usage.reserved_messages : '—';
  const tokens = Array.isArray(stream.subscriptions) ? stream.subscriptions.length : 0;
  return `Helius token data: ${stream.status} · ${tokens} tokens · ${reserved} of ${usage.daily_limit ?? '—'} notifications reserved today`;
}

function configuredText(field, status) {
  const value = status?.[field.status];
  if (field.key === 'solana_public_key') return typeof value === 'string' && value !== '' ? value : 'not set';
  if (field.key === 'solana_rpc_url') return value === true ? `configured (${status?.rpc_host ?? 'host'})` : 'public RPC';
  return value === true ? 'configured' : 'not set';
}

export function ConnectionsPanel({ status, onSaved }) {
  const [draft, setDraft] = useState({});
  const [provider, setProvider] = useState('');
  const [message, setMessage] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [results, setResults] = useState({});

  async function save(event) {
    event.preventDefault();
    setMessage(null);
    setError(null);
    const body = {};
    for (const [key, value] of Object.entries(draft)) {
      if (String(value).trim() !== '') body[key] = String(value).trim();
    }
    if (provider !== '') body.history_provider = provider;
    if (Object.keys(body).length === 0) return;
    setBusy(true);
    try {
      const reply = await postJson('/api/connections', body);
      if (reply.ok) {
        setDraft({});
        setProvider('');
        setMessage(reply.data?.message ?? 'Saved');
        onSaved?.();
      } else {
        setError(reply.error);
      }
    } catch {
      setError('Backend unreachable');
    } finally {
      setBusy(false);
    }
  }

  async function runTest(target) {
    setResults((r) => ({ ...r, [target]: { pending: true } }));
    try {
      const reply = await postJson('/api/connections/test', { target });
      const text = reply.ok ? (reply.data?.message ?? 'Connected') : reply.error;
      const extra = reply.ok && typeof reply.data?.sol_balance === 'number' ? ` (${reply.data.sol_balance} SOL)` : '';
      setResults((r) => ({ ...r, [target]: { ok: reply.ok, text: text + extra } }));
    } catch {
      setResults((r) => ({ ...r, [target]: { ok: false, text: 'Backend unreachable' } }));
    }
  }

  async function setLive(enabled) {
    setMessage(null);
    setError(null);
    try {
      const reply = await postJson('/api/connections/live', { enabled });
      if (reply.ok) {
        setMessage(reply.data?.message ?? '');
        onSaved?.();
      } else {
        setError(reply.error);
      }
    } catch {
      setError('Backend unreachable');
    }
  }

  const liveOn = status?.live_enabled === true;
  return (
    <section className="tv-panel tv-connections" aria-label="Connections" data-testid="connections-panel">
      <div className="tv-panel-head"><h2>Connections</h2></div>
      <form onSubmit={save} noValidate autoComplete="off" data-testid="connections-form">
        {KEY_FIELDS.map((f) => (
          <label key={f.key} className="tv-field">
            <span>{f.label} <small data-testid={`status-${f.key}`}>{configuredText(f, status)}</small></span>
            <input name={f.key} type={f.secret ? 'password' : 'text'} autoComplete={f.secret ? 'new-password' : 'off'}
              spellCheck={false} value={draft[f.key] ?? ''} placeholder={f.secret ? 'leave empty to keep' : ''}
              onChange={(e) => setDraft({ ...draft, [f.key]: e.target.value })} />
          </label>
        ))}
        <p className="tv-helius-stream" data-testid="helius-stream-status">{heliusStreamText(status?.helius_trade_stream)}</p>
        <label className="tv-field">
          <span>Candle history <small>{status?.history_provider ?? ''}</small></span>
          <select name="history_provider" value={provider} onChange={(e) => setProvider(e.target.value)}>
            <option value="">keep</option>
            <option value="geckoterminal">GeckoTerminal</option>
            <option value="birdeye">Birdeye</option>
          </select>
        </label>
        <div className="tv-form-actions">
          <button type="submit" disabled={busy}>Save connections</button>
          {message ? <span className="tv-ok" role="status" data-testid="connections-message">{message}</span> : null}
        </div>
        {error ? <p className="tv-bad" role="alert" data-testid="connections-error">{error}</p> : null}
      </form>
      <label className="tv-field tv-live-switch">
        <span>Live execution</span>
        <input type="checkbox" name="live_enabled" checked={liveOn} onChange={(e) => setLive(e.target.checked)} />
      </label>
      <p className="tv-field" data-testid="helius-monitor-status">
        Wallet monitor: {typeof status?.helius_monitor?.status === 'string' ? status.helius_monitor.status : 'unknown'}
      </p>
      <ul className="tv-connection-tests">
        {TESTS.map(([target, label]) => {
          const result = results[target];
          return (
            <li key={target}>
              <button type="button" onClick={() => runTest(target)} data-testid={`test-${target}`}>Test {label}</button>
              {result?.pending ? <span>Testing…</span> : null}
              {result && !result.pending
                ? <span className={result.ok ? 'tv-ok' : 'tv-bad'} data-testid={`result-${target}`}>{result.text}</span> : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
