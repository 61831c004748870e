import { useState } from 'react';
import { postJson } from '../lib/api.js';
import { usePolled } from '../lib/hooks.js';
import { clock, num, price, text, usd } from '../lib/format.js';

// Outside names (labels, token names and symbols) are plain text: React escapes every string
// it renders, and nothing here is ever set as markup.
function short(address) {
  return typeof address === 'string' && address.length > 12 ? `${address.slice(0, 4)}…${address.slice(-4)}` : text(address);
}

function quantity(value) {
  const n = num(value);
  return n === null ? '—' : n.toPrecision(6);
}

// The followed wallets: add with a label, remove, each wallet's polling status (baseline,
// catching up, delays), the swaps they made with their USD values, and the holdings confirmed
// from their balances.
export function WhalesPanel() {
  const whales = usePolled('/api/whales', 5000);
  const [address, setAddress] = useState('');
  const [label, setLabel] = useState('');
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [override, setOverride] = useState(null);

  const snapshot = override && override.at > whales.at ? override.data : whales.data;
  const wallets = Array.isArray(snapshot?.wallets) ? snapshot.wallets : [];
  const events = Array.isArray(snapshot?.events) ? snapshot.events : [];
  const positions = Array.isArray(snapshot?.open_positions) ? snapshot.open_positions : [];
  const labelOf = new Map(wallets.map((w) => [w?.address, w?.label]));

  async function change(body) {
    setError(null);
    setBusy(true);
    try {
      const reply = await postJson('/api/whales', body);
      if (reply.ok) {
        setOverride({ data: reply.data, at: Date.now() });
        if (body.action === 'add') {
          setAddress('');
          setLabel('');
        }
        whales.refresh?.();
      } else {
        setError(reply.error);
      }
    } catch {
      setError('Backend unreachable');
    } finally {
      setBusy(false);
    }
  }

  function add(event) {
    event.preventDefault();
    if (address.trim() === '') return;
    change({ action: 'add', address: address.trim(), label: label.trim() });
  }

  return (
    <section className="tv-panel tv-whales" aria-label="Whale wallets" data-testid="whales-panel">
      <div className="tv-panel-head">
        <h2>Whale wallets <span className="tv-count">{wallets.length}</span></h2>
        <small data-testid="whales-polling">
          {snapshot ? (snapshot.running === true ? 'Swap polling active' : 'Swap polling waits for market services') : ''}
        </small>
      </div>
      <form onSubmit={add} noValidate autoComplete="off" className="tv-whale-form" data-testid="whale-form">
        <input name="whale_address" placeholder="Wallet address" spellCheck={false} value={address}
          onChange={(e) => setAddress(e.target.value)} />
        <input name="whale_label" placeholder="Label" maxLength={80} value={label} onChange={(e) => setLabel(e.target.value)} />
        <button type="submit" disabled={busy} data-testid="whale-add">Follow</button>
      </form>
      {error ? <p className="tv-bad" role="alert" data-testid="whales-error">{error}</p> : null}
      <ul className="tv-whale-list">
        {wallets.length === 0 ? <li className="tv-empty">No wallet followed.</li> : null}
        {wallets.map((w) => (
          <li key={w?.address} data-testid="whale-row" data-address={w?.address}>
            <span className="tv-whale-label" data-testid="whale-label">{text(w?.label, short(w?.address))}</span>
            <code title={text(w?.address)}>{short(w?.address)}</code>
            <small data-testid="whale-status">{text(w?.status)}</small>
            <button type="button" disabled={busy} data-testid="whale-remove"
              onClick={() => change({ action: 'remove', address: w?.address })}>Remove</button>
          </li>
        ))}
      </ul>
      <h3>Holdings <small data-testid="whale-position-status">{text(snapshot?.position_status, '')}</small></h3>
      <table className="tv-table" data-testid="whale-positions">
        <tbody>
          {positions.length === 0 ? <tr><td colSpan={3} className="tv-empty">No confirmed holding.</td></tr> : null}
          {positions.map((p) => (
            <tr key={`${p?.wallet}:${p?.mint}`}>
              <td>{text(labelOf.get(p?.wallet), short(p?.wallet))}</td>
              <td><code title={text(p?.mint)}>{short(p?.mint)}</code></td>
              <td className="tv-num">{text(p?.quantity)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <h3>Swaps</h3>
      <table className="tv-table" data-testid="whale-events">
        <thead>
          <tr><th>Time</th><th>Wallet</th><th>Side</th><th>Token</th><th className="tv-num">Qty</th>
            <th className="tv-num">Price</th><th className="tv-num">Value</th></tr>
        </thead>
        <tbody>
          {events.length === 0 ? <tr><td colSpan={7} className="tv-empty">No swap observed yet.</td></tr> : null}
          {events.slice(0, 100).map((e) => (
            <tr key={e?.id} data-testid="whale-event" data-id={e?.id}>
              <td>{clock(e?.timestamp)}</td>
              <td>{text(labelOf.get(e?.wallet), short(e?.wallet))}</td>
              <td className={e?.status === 'BUY' ? 'tv-up' : 'tv-down'}>{text(e?.status)}</td>
              <td title={text(e?.mint)} data-testid="whale-event-token">
                {text(e?.name, short(e?.mint))}{e?.symbol ? <small> {text(e.symbol)}</small> : null}
              </td>
              <td className="tv-num">{quantity(e?.quantity)}</td>
              <td className="tv-num">{e?.price_usd === null ? '—' : price(e?.price_usd)}</td>
              <td className="tv-num" title={text(e?.price_basis)} data-testid="whale-event-value">
                {e?.amount_usd === null || e?.amount_usd === undefined ? text(e?.price_basis, 'Unavailable') : usd(e?.amount_usd)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

// The wallet monitor's view: what it watches, its status and the last confirmed snapshot.
export function WalletMonitorPanel({ monitor }) {
  if (!monitor || typeof monitor !== 'object') return null;
  const tokens = Array.isArray(monitor.tokens) ? monitor.tokens : [];
  const transactions = Array.isArray(monitor.transactions) ? monitor.transactions : [];
  return (
    <section className="tv-panel tv-wallet-monitor" aria-label="Wallet monitor" data-testid="wallet-monitor">
      <div className="tv-panel-head">
        <h2>Wallet monitor</h2>
        <small className={monitor.stale === true ? 'tv-stale' : 'tv-ok'} data-testid="wallet-monitor-status">
          {text(monitor.status)}
        </small>
      </div>
      <dl className="tv-facts">
        <dt>Watching</dt><dd><code>{text(monitor.watch_address, 'no wallet')}</code></dd>
        <dt>SOL</dt><dd data-testid="wallet-monitor-sol">{num(monitor.sol) === null ? '—' : num(monitor.sol).toFixed(4)}</dd>
        <dt>Tokens</dt><dd>{tokens.length}</dd>
        <dt>Last snapshot</dt>
        <dd>{num(monitor.age_seconds) === null ? '—' : `${num(monitor.age_seconds)} s ago${monitor.stale === true ? ' (stale)' : ''}`}</dd>
        <dt>Poll every</dt><dd>{text(monitor.poll_interval_seconds)} s</dd>
      </dl>
      {transactions.length > 0 ? (
        <ul className="tv-monitor-transactions">
          {transactions.slice(0, 5).map((t) => (
            <li key={t?.signature} className={t?.failed === true ? 'tv-bad' : ''}>
              <code>{short(t?.signature)}</code> {t?.failed === true ? 'failed' : text(t?.confirmation)}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}
