// The live account's exit estimate of a held position: what selling it now would bring,
// from the executor's latest sell quote. An empty mapping means no estimate; an estimate
// whose quote is older than a few seconds stays, marked unavailable.
import { num } from './format.js';

export function liveExitEstimate(estimate) {
  if (!estimate || typeof estimate !== 'object' || Array.isArray(estimate)) return null;
  const proceeds = num(estimate.proceeds_usd);
  const pnl = num(estimate.pnl_usd);
  if (proceeds === null || pnl === null) return null;
  return {
    proceeds,
    pnl,
    pnlPct: num(estimate.pnl_pct),
    available: estimate.pricing_available === true,
    basis: typeof estimate.pricing_basis === 'string' ? estimate.pricing_basis : '',
    quotedAt: estimate.quoted_at ?? null,
  };
}

// A live read-only round-trip preview as the page shows it. "pending" asks again shortly;
// "busy" and "error" end the attempt with the server's text; "ready" carries the figures.
export function livePreview(reply) {
  const state = typeof reply?.state === 'string' ? reply.state : '';
  const message = typeof reply?.error === 'string' && reply.error !== '' ? reply.error : null;
  if (state === 'ready') {
    const proceeds = num(reply.estimated_sell_proceeds_usd);
    const pnl = num(reply.estimated_round_trip_pnl_usd);
    if (proceeds === null || pnl === null) return { state: 'error', text: 'Live quote unavailable' };
    return {
      state, proceeds, pnl,
      amount: num(reply.amount_usd),
      costPct: num(reply.estimated_round_trip_cost_pct),
      basis: typeof reply.pricing_basis === 'string' ? reply.pricing_basis : '',
    };
  }
  if (state === 'pending') return { state, text: message ?? 'Fetching a live read-only round-trip estimate' };
  if (state === 'busy' || state === 'error') return { state, text: message ?? 'Live quote unavailable' };
  return { state: 'error', text: message ?? 'Live quote unavailable' };
}
