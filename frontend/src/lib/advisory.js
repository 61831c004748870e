// Reading the advisory status ("/api/claude-advisory") for the review views. Everything the
// model wrote is untrusted text: it is only ever rendered as text, never as markup.

function list(value) {
  return Array.isArray(value) ? value : [];
}

// mint -> the newest advisory review of that mint (the route lists the newest first).
export function advisoryByMint(status) {
  const byMint = new Map();
  for (const review of list(status?.reviews)) {
    const mint = typeof review?.mint === 'string' ? review.mint : '';
    if (mint !== '' && !byMint.has(mint)) byMint.set(mint, review);
  }
  return byMint;
}

const STATE_TEXT = {
  queued: 'Queued',
  reviewing: 'Reviewing',
  not_configured: 'No key',
  busy: 'Busy',
  rate_limited: 'Hourly limit',
  cancelled: 'Cancelled',
  expired: 'Expired',
  error: 'Error',
  interrupted: 'Interrupted',
};

// What the advisory column shows for one review: the recommendation once completed, else
// the state; `detail` is the reason (or the error) for the tooltip and the panel.
export function advisoryLabel(review) {
  if (!review || typeof review !== 'object') return { label: '', tone: '', detail: '' };
  const result = review.result && typeof review.result === 'object' ? review.result : {};
  const state = typeof review.state === 'string' ? review.state : '';
  const recommendation = typeof result.recommendation === 'string' ? result.recommendation : '';
  const detail = typeof result.reason === 'string' ? result.reason : typeof result.error === 'string' ? result.error : '';
  if (state === 'completed' && ['BUY', 'WAIT', 'SKIP'].includes(recommendation)) {
    const tone = recommendation === 'BUY' ? 'tv-ok' : recommendation === 'SKIP' ? 'tv-bad' : 'tv-warn';
    return { label: result.stale_at_completion === true ? `${recommendation} (stale)` : recommendation, tone, detail };
  }
  return { label: STATE_TEXT[state] ?? (state || '\u2014'), tone: state === 'error' ? 'tv-bad' : 'tv-muted', detail };
}

// The concerns of a completed review, as texts (at most five come from the server).
export function advisoryConcerns(review) {
  return list(review?.result?.concerns).filter((c) => typeof c === 'string');
}
