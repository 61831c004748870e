// Consecutive identical events (same type, message, token and bot) fold into one row that
// counts them, so a repeated notice does not push everything else off the list. The row
// keeps the newest event of its run (rows are given newest first).
function sameEvent(a, b) {
  return a?.type === b?.type && a?.message === b?.message
    && (a?.symbol ?? a?.mint) === (b?.symbol ?? b?.mint) && a?.bot === b?.bot;
}

export function foldEvents(rows) {
  const folded = [];
  for (const event of Array.isArray(rows) ? rows : []) {
    const last = folded[folded.length - 1];
    if (last && sameEvent(last.event, event)) {
      last.count += 1;
    } else {
      folded.push({ event, count: 1 });
    }
  }
  return folded;
}
