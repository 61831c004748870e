// The token list, followed through the server's versioned token feed instead of downloading
// the whole list with every state poll. The page sends the version it holds; the server
// answers with the rows that changed and the mints that left since then, or with the whole
// list (`full`) when the page is too far behind, the server restarted or discovery was reset.

// The empty list the page starts from: no version yet, so the first call asks for everything.
export const EMPTY_FEED = Object.freeze({ version: -1, rows: new Map() });

// The list after one feed reply. `feed` is {version, rows: Map mint -> row} and is never
// changed; the result is a new list (or `feed` itself when the reply changes nothing). A reply
// that is not a feed reply leaves the list as it is, and a malformed version drops back to -1
// so that the next call gets the whole list.
export function applyFeed(feed, reply) {
  if (!reply || typeof reply !== 'object' || !Array.isArray(reply.tokens)) return feed;
  const version = Number.isInteger(reply.version) ? reply.version : -1;
  const rowsOf = (list) => list.filter((t) => t && typeof t === 'object' && typeof t.mint === 'string');
  if (reply.full === true) {
    return { version, rows: new Map(rowsOf(reply.tokens).map((t) => [t.mint, t])) };
  }
  const removed = Array.isArray(reply.removed) ? reply.removed.filter((m) => typeof m === 'string') : [];
  const changed = rowsOf(reply.tokens);
  if (changed.length === 0 && removed.length === 0) {
    return version === feed.version ? feed : { version, rows: feed.rows };
  }
  const rows = new Map(feed.rows);
  for (const mint of removed) rows.delete(mint);
  for (const row of changed) rows.set(row.mint, row);
  return { version, rows };
}
