// Closed trades and the day's change, read from what "/api/state" already carries: the
// sale events of the engine's event list and the one-day portfolio window. The page asks
// no route of its own for them, so a backend without journal routes shows no error.
import { num } from './format.js';

// A sale event: type "trade" with extra.side "SELL" (paper and live sales and manual
// sells all say so). Newest first, at most `limit`.
export function closedTradesFromEvents(events, limit = 200) {
  const rows = [];
  for (const e of Array.isArray(events) ? events : []) {
    if (!e || typeof e !== 'object' || e.type !== 'trade') continue;
    const extra = e.extra && typeof e.extra === 'object' ? e.extra : {};
    if (extra.side !== 'SELL') continue;
    const mint = typeof extra.mint === 'string' && extra.mint !== '' ? extra.mint
      : typeof e.symbol === 'string' ? e.symbol : '';
    rows.push({
      key: String(e.id ?? `${e.ts}|${mint}`),
      ts: e.ts,
      mint,
      symbol: typeof extra.token_name === 'string' && extra.token_name !== '' ? extra.token_name : null,
      account: typeof extra.account === 'string' ? extra.account : (typeof extra.signature === 'string' ? 'live' : null),
      pnl: num(extra.pnl_usd ?? extra.pnl),
      pnlPct: num(extra.pnl_pct),
      full: extra.full_position !== false,
      // What names the trade's recording: a paper trade id, a live buy signature.
      tradeId: typeof extra.trade_id === 'string' && extra.trade_id !== '' ? extra.trade_id : null,
      signature: typeof extra.entry_signature === 'string' && extra.entry_signature !== '' ? extra.entry_signature : null,
      message: typeof e.message === 'string' ? e.message : '',
    });
  }
  rows.sort((a, b) => (num(b.ts) ?? 0) - (num(a.ts) ?? 0));
  return rows.slice(0, limit);
}

// Change of the account value over the recorded one-day window: the current value minus
// the window's first recorded point. Null when either is unknown or the value is flagged
// partial or pending.
export function dayChange(portfolio) {
  if (!portfolio || typeof portfolio !== 'object') return null;
  if (portfolio.partial === true || portfolio.pending === true) return null;
  const value = num(portfolio.value);
  const points = Array.isArray(portfolio.history) ? portfolio.history : [];
  const first = points.find((p) => p && num(p.p) !== null);
  if (value === null || !first) return null;
  return value - num(first.p);
}
