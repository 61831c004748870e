import { clock, dateTime, num, pct, price, signedUsd, text, usd } from '../lib/format.js';
import { liveExitEstimate } from '../lib/live_quotes.js';
import { ReplayButton } from './TradeReplay.jsx';

function pnlClass(value) {
  const n = num(value);
  if (n === null || n === 0) return '';
  return n > 0 ? 'tv-up' : 'tv-down';
}

// Open positions of the selected account as rows of one shape. The live stream's money
// record (marked to the latest quotes) wins over the polled snapshot when present.
export function openPositions(state, money, account) {
  if (account === 'live') {
    const polled = state?.live_positions_view;
    const view = (money?.account === 'live' ? money.record?.live_positions_view : null) ?? polled ?? {};
    return Object.entries(view && typeof view === 'object' ? view : {}).map(([mint, p]) => ({
      key: mint, mint, symbol: p?.symbol ?? mint, entry: p?.entry_price, quantity: p?.quantity,
      current: p?.current_price, stop: p?.manual_stop ?? p?.stop, target: p?.manual_target ?? p?.target,
      pnl: p?.pnl_usd, pnlPct: p?.pnl_pct, stale: p?.quote_stale === true, opened: p?.timestamp,
      // The stream's frames carry the marks only; the exit estimate comes with the polled state.
      exit: liveExitEstimate(p?.live_exit_estimate ?? polled?.[mint]?.live_exit_estimate),
    }));
  }
  const rows = (money?.account === 'paper' ? money.record?.city?.positions : null) ?? state?.city?.positions ?? [];
  return (Array.isArray(rows) ? rows : []).map((p, i) => ({
    key: String(p?.trade_id ?? `${p?.symbol}-${i}`), mint: String(p?.mint ?? p?.symbol ?? ''),
    symbol: p?.token_ticker ?? p?.symbol, entry: p?.entry, quantity: p?.quantity, current: p?.current_price,
    stop: p?.manual_stop ?? p?.stop, target: p?.manual_target ?? p?.target, pnl: p?.pnl_usd, pnlPct: p?.pnl_pct,
    stale: p?.quote_stale === true, opened: p?.timestamp,
  }));
}

// What selling now would bring by the latest live sell quote, under the marked P&L.
function ExitEstimate({ exit }) {
  const title = exit.available ? `${exit.basis} · quoted ${clock(exit.quotedAt)}` : 'Sell quote is older than 5 s';
  return (
    <small className={`tv-exit-estimate ${exit.available ? pnlClass(exit.pnl) : 'tv-stale'}`} title={title}
      data-testid="live-exit-estimate">
      Exit est. {usd(exit.proceeds)} ({signedUsd(exit.pnl)}{exit.pnlPct === null ? '' : ` ${pct(exit.pnlPct)}`})
      {exit.available ? '' : ' · unavailable'}
    </small>
  );
}

export function PositionsPanel({ positions, onSelect }) {
  return (
    <section className="tv-panel tv-positions" aria-label="Open positions">
      <div className="tv-panel-head"><h2>Open positions <span className="tv-count">{positions.length}</span></h2></div>
      <table className="tv-table" data-testid="positions">
        <thead>
          <tr><th>Token</th><th className="tv-num">Entry</th><th className="tv-num">Mark</th><th className="tv-num">Stop</th>
            <th className="tv-num">Target</th><th className="tv-num">Qty</th><th className="tv-num">P&L</th><th>Opened</th></tr>
        </thead>
        <tbody>
          {positions.length === 0 ? <tr><td colSpan={8} className="tv-empty">No open position.</td></tr> : null}
          {positions.map((p) => (
            <tr key={p.key} data-testid="position-row" data-mint={p.mint} onClick={() => onSelect?.(p.mint)}>
              <td>{text(p.symbol)}</td>
              <td className="tv-num">{price(p.entry)}</td>
              <td className={`tv-num ${p.stale ? 'tv-stale' : ''}`} title={p.stale ? 'Quote is stale' : ''}>{price(p.current)}</td>
              <td className="tv-num">{price(p.stop)}</td>
              <td className="tv-num">{price(p.target)}</td>
              <td className="tv-num">{num(p.quantity) === null ? '—' : num(p.quantity).toPrecision(6)}</td>
              <td className={`tv-num ${pnlClass(p.pnl)}`}>{signedUsd(p.pnl)} <small>{pct(p.pnlPct)}</small>
                {p.exit ? <ExitEstimate exit={p.exit} /> : null}</td>
              <td>{clock(p.opened)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

// Sales from the engine's event list (the newest events the snapshot carries), newest first.
export function ClosedTradesPanel({ trades, symbolOf, onSelect, onReplay }) {
  return (
    <section className="tv-panel tv-closed" aria-label="Closed trades">
      <div className="tv-panel-head"><h2>Recent sales <span className="tv-count">{trades.length}</span></h2></div>
      <table className="tv-table" data-testid="closed-trades">
        <thead>
          <tr><th>Time</th><th>Token</th><th>Account</th><th className="tv-num">P&L</th><th>Sale</th><th /></tr>
        </thead>
        <tbody>
          {trades.length === 0 ? <tr><td colSpan={6} className="tv-empty">No sale yet.</td></tr> : null}
          {trades.map((t) => (
            <tr key={t.key} data-testid="closed-trade-row" onClick={() => onSelect?.(t.mint)}>
              <td>{dateTime(t.ts)}</td>
              <td>{text(t.symbol ?? symbolOf(t.mint))}</td>
              <td>{text(t.account, '')}</td>
              <td className={`tv-num ${pnlClass(t.pnl)}`}>{signedUsd(t.pnl)} <small>{t.pnlPct === null ? '' : pct(t.pnlPct)}</small></td>
              <td className="tv-wrap">{text(t.message, '')}</td>
              <td><ReplayButton trade={{ ...t, symbol: t.symbol ?? symbolOf(t.mint) }} onReplay={onReplay} /></td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}
