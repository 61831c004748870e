// The page's side of the token feed: polls it and keeps the list the replies build.
import { useEffect, useRef, useState } from 'react';
import { getJson } from './api.js';
import { EMPTY_FEED, applyFeed } from './token_feed.js';
import { startPolling } from './polling.js';

// Polls "/api/token-feed" with the version the page holds, in its brief table form
// (`view=table`): only the fields the page shows, and for a token with a validated price not
// the price, quote time, market cap and liquidity, which come with every change through the
// live-updates stream and are merged over the row (App.jsx), so a moving price alone does
// not send the row again. Returns {tokens (array, listing
// order of the last full list with new rows after it), version, error, refresh()}.
export function useTokenFeed(intervalMs) {
  const feed = useRef(EMPTY_FEED);
  const [shown, setShown] = useState({ tokens: [], version: -1, error: null });
  const kick = useRef(() => {});
  useEffect(() => {
    let stopped = false;
    const controller = new AbortController();
    async function tick() {
      try {
        const r = await getJson(`/api/token-feed?view=table&since=${feed.current.version}`, { signal: controller.signal });
        if (stopped) return null;
        if (!r.ok) {
          setShown((prev) => ({ ...prev, error: r.error }));
          return intervalMs;
        }
        const next = applyFeed(feed.current, r.data);
        const rowsChanged = next.rows !== feed.current.rows;
        feed.current = next;
        setShown((prev) => (rowsChanged || prev.error !== null || prev.version !== next.version
          ? { tokens: rowsChanged ? [...next.rows.values()] : prev.tokens, version: next.version, error: null }
          : prev));
      } catch {
        if (stopped) return null;
        setShown((prev) => ({ ...prev, error: 'Backend unreachable' }));
      }
      return intervalMs;
    }
    const loop = startPolling(tick);
    kick.current = loop.kick;
    return () => {
      kick.current = () => {};
      stopped = true;
      controller.abort();
      loop.stop();
    };
  }, [intervalMs]);
  return { ...shown, refresh: () => kick.current() };
}
