import { useCallback, useEffect, useState } from 'react';
import { getJson } from '../lib/api.js';
import { usePolled } from '../lib/hooks.js';
import { dateTime, pct, signedUsd, text } from '../lib/format.js';

// The user's own time zone; Intl throws where the locale is unusable, and UTC stands in.
export function userTimeZone() {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return typeof zone === 'string' && zone !== '' ? zone : 'UTC';
  } catch {
    return 'UTC';
  }
}

// The account's journal (newest first), today's exit statistics and today's entries counted
// on the user's local date.
export function JournalPanel({ account }) {
  const rows = usePolled(`/api/journal?account=${account}`, 10000);
  const stats = usePolled(`/api/journal/stats?account=${account}`, 10000);
  const zone = userTimeZone();
  const today = usePolled(`/api/trades/today?timezone=${encodeURIComponent(zone)}`, 10000);
  const list = Array.isArray(rows.data) ? rows.data.slice(-50).reverse() : [];
  const s = stats.data ?? {};
  return (
    <section className="tv-panel tv-journal" aria-label="Journal" data-testid="journal-panel">
      <div className="tv-panel-head"><h2>Journal</h2></div>
      <p className="tv-journal-stats" data-testid="journal-stats">
        Today {text(s.date)}: {s.trades ?? 0} exits, {s.wins ?? 0} wins, {s.losses ?? 0} losses,
        win rate {pct(s.win_rate ?? 0, 0)}, P&amp;L {signedUsd(s.pnl ?? 0)} ({pct(s.pnl_pct ?? 0)})
      </p>
      <p data-testid="trades-today">
        {today.error ? today.error : `Entries today (${zone}): ${today.data?.count ?? 0}`}
      </p>
      <table className="tv-table">
        <thead><tr><th>Time</th><th>Action</th><th>Token</th><th>Price</th><th>P&amp;L</th></tr></thead>
        <tbody>
          {list.map((row, i) => (
            <tr key={`${row?.id ?? i}`}>
              <td>{dateTime(row?.timestamp)}</td>
              <td>{text(row?.action)}</td>
              <td>{text(row?.symbol ?? row?.mint)}</td>
              <td>{text(row?.price)}</td>
              <td>{row?.pnl === undefined ? '' : signedUsd(row.pnl)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

// The live wallet, read on request (each read asks the RPC).
export function WalletPanel() {
  const [wallet, setWallet] = useState(null);
  const [error, setError] = useState(null);
  const load = useCallback(async () => {
    try {
      const reply = await getJson('/api/wallet');
      setWallet(reply.ok ? reply.data : null);
      setError(reply.ok ? (reply.data?.error ?? null) : reply.error);
    } catch {
      setError('Backend unreachable');
    }
  }, []);
  useEffect(() => {
    load();
  }, [load]);
  const tokens = Array.isArray(wallet?.tokens) ? wallet.tokens : [];
  return (
    <section className="tv-panel tv-wallet" aria-label="Wallet" data-testid="wallet-panel">
      <div className="tv-panel-head"><h2>Wallet</h2><button type="button" onClick={load}>Refresh</button></div>
      {error ? <p className="tv-bad" data-testid="wallet-error">{error}</p> : null}
      <p data-testid="wallet-sol">{typeof wallet?.sol === 'number' ? `${wallet.sol} SOL` : ''}</p>
      <ul>{tokens.map((t) => <li key={t.mint}>{t.mint}: {t.amount}</li>)}</ul>
    </section>
  );
}
