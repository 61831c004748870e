// The agent office's view helpers: the snapshot the dashboard hands the office, and the
// office records in the order the page shows them. Pure functions.
import { num } from './format.js';

function list(value) {
  return Array.isArray(value) ? value : [];
}

function blockerText(blocker) {
  if (typeof blocker === 'string') return blocker;
  if (blocker && typeof blocker === 'object') return String(blocker.reason ?? blocker.message ?? blocker.label ?? JSON.stringify(blocker));
  return String(blocker ?? '');
}

// What the office screens and describes: the visible tokens with their quote time, the open
// positions, the readiness blockers, the auto-entry switch and the selected account's money.
export function officeSnapshot(state, positions, money, account) {
  const tokens = list(state?.discovered_tokens)
    .filter((t) => t && typeof t === 'object')
    .map((t) => ({
      symbol: typeof t.symbol === 'string' && t.symbol !== '' ? t.symbol : t.mint ?? null,
      price: num(t.price),
      liquidity: num(t.liquidity?.usd ?? t.liquidity),
      move: num(t.price_change?.m5 ?? t.price_change_5m),
      updated: num(t.price_updated_at),
    }));
  return {
    tokens,
    positions: list(positions).map((p) => ({ mint: p?.mint ?? null, symbol: p?.symbol ?? null, pnl: num(p?.pnl), pnlPct: num(p?.pnlPct), strategy: p?.strategy ?? null })),
    readiness: { blockers: list(state?.entry_readiness?.blockers).map(blockerText) },
    botEnabled: state?.settings?.bot_enabled === true,
    pnl: num(money?.realized),
    openPnl: num(money?.open),
    account,
    mode: 'live',
  };
}

// Oldest first, the newest `limit` of them (the office lists records newest first).
export function chronological(records, limit = 30) {
  return list(records).slice(0, limit).reverse();
}

export function pendingFirst(requests) {
  const rows = list(requests).filter((r) => r && typeof r === 'object' && typeof r.id === 'string');
  return [...rows.filter((r) => r.status === 'pending'), ...rows.filter((r) => r.status !== 'pending')];
}
