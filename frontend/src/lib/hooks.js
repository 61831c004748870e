import { useEffect, useRef, useState } from 'react';
import { getJson } from './api.js';
import { startPolling } from './polling.js';

// Polls a JSON route (see startPolling for the loop's order). `key` restarts the loop (for
// example a period).
export function usePolled(path, intervalMs, key = path) {
  const [reply, setReply] = useState({ data: null, error: null, status: 0, at: 0 });
  const kick = useRef(() => {});
  useEffect(() => {
    if (!path) return undefined;
    let stopped = false;
    const controller = new AbortController();
    async function tick() {
      // A route this backend does not have (an older build) is asked again only once a
      // minute, instead of at every turn.
      let delay = intervalMs;
      try {
        const r = await getJson(path, { signal: controller.signal });
        if (stopped) return null;
        if (r.status === 404) delay = Math.max(intervalMs, 60000);
        setReply((prev) => ({ data: r.ok ? r.data : prev.data, error: r.error, status: r.status, at: Date.now() }));
      } catch (e) {
        if (stopped) return null;
        setReply((prev) => ({ ...prev, error: 'Backend unreachable', status: 0, at: Date.now() }));
      }
      return delay;
    }
    const loop = startPolling(tick);
    kick.current = loop.kick;
    return () => {
      kick.current = () => {};
      stopped = true;
      controller.abort();
      loop.stop();
    };
  }, [key, intervalMs]);
  // refresh(): poll now (after a command), instead of waiting for the next turn.
  return { ...reply, refresh: () => kick.current() };
}

// Follows a server-sent event stream. The browser reconnects by itself after a dropped
// connection; when the stream is refused (closed for good) we reopen it after a delay.
// onMessage(data, event) gets the parsed JSON of each data event; onHeartbeat likewise.
export function useEventStream(url, onMessage, onHeartbeat) {
  const handlers = useRef({ onMessage, onHeartbeat });
  handlers.current = { onMessage, onHeartbeat };
  const [connected, setConnected] = useState(false);
  useEffect(() => {
    if (!url || typeof EventSource === 'undefined') return undefined;
    let source = null;
    let retry = null;
    let stopped = false;
    function open() {
      source = new EventSource(url, { withCredentials: true });
      source.onopen = () => setConnected(true);
      source.onmessage = (event) => {
        let data;
        try {
          data = JSON.parse(event.data);
        } catch {
          return;
        }
        handlers.current.onMessage?.(data, event);
      };
      source.addEventListener('heartbeat', (event) => {
        try {
          handlers.current.onHeartbeat?.(JSON.parse(event.data));
        } catch {
          /* a malformed heartbeat carries nothing we need */
        }
      });
      source.onerror = () => {
        setConnected(false);
        if (source.readyState === EventSource.CLOSED && !stopped) {
          source.close();
          retry = setTimeout(open, 3000);
        }
      };
    }
    open();
    return () => {
      stopped = true;
      if (retry) clearTimeout(retry);
      source?.close();
      setConnected(false);
    };
  }, [url]);
  return connected;
}
