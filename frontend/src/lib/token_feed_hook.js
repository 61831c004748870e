// The page's side of the token feed: polls it and keeps the list the replies build.
import { useEffect, useRef, useState } from 'react';
import { getJson } from './api.js';
import { EMPTY_FEED, applyFeed } from './token_feed.js';

// Polls "/api/token-feed" with the version the page holds. Returns {tokens (array, listing
// order of the last full list with new rows after it), version, error, refresh()}.
export function useTokenFeed(intervalMs) {
  const feed = useRef(EMPTY_FEED);
  const [shown, setShown] = useState({ tokens: [], version: -1, error: null });
  const kick = useRef(() => {});
  useEffect(() => {
    let stopped = false;
    let timer = null;
    let running = false;
    let again = false;
    const controller = new AbortController();
    async function tick() {
      try {
        const r = await getJson(`/api/token-feed?since=${feed.current.version}`, { signal: controller.signal });
        if (stopped) return;
        if (!r.ok) {
          setShown((prev) => ({ ...prev, error: r.error }));
          return;
        }
        const next = applyFeed(feed.current, r.data);
        const rowsChanged = next.rows !== feed.current.rows;
        feed.current = next;
        setShown((prev) => (rowsChanged || prev.error !== null || prev.version !== next.version
          ? { tokens: rowsChanged ? [...next.rows.values()] : prev.tokens, version: next.version, error: null }
          : prev));
      } catch {
        if (!stopped) setShown((prev) => ({ ...prev, error: 'Backend unreachable' }));
      }
    }
    const run = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      if (timer) clearTimeout(timer);
      try {
        await tick();
      } finally {
        running = false;
      }
      if (stopped) return;
      if (again) {
        again = false;
        run();
      } else {
        timer = setTimeout(() => kick.current(), intervalMs);
      }
    };
    kick.current = run;
    run();
    return () => {
      kick.current = () => {};
      stopped = true;
      controller.abort();
      if (timer) clearTimeout(timer);
    };
  }, [intervalMs]);
  return { ...shown, refresh: () => kick.current() };
}
