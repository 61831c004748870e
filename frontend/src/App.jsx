import { useEffect, useState } from 'react';
import { getJson } from './lib/api.js';
import { usd, signedUsd } from './lib/format.js';

export function App() {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let stop = false;
    async function poll() {
      try {
        const reply = await getJson('/api/state?compact=1');
        if (stop) return;
        if (reply.ok) { setState(reply.data); setError(null); } else setError(reply.error);
      } catch (e) {
        if (!stop) setError(String(e?.message ?? e));
      }
      if (!stop) setTimeout(poll, 2000);
    }
    poll();
    return () => { stop = true; };
  }, []);
  const city = state?.city ?? {};
  return (
    <div className="tv-app">
      <header className="tv-header">
        <h1>Tavrin</h1>
        <span>Cash {usd(city.cash)}</span>
        <span>Equity {usd(city.equity)}</span>
        <span>Realised {signedUsd(city.realized_pnl)}</span>
      </header>
      {error ? <p className="tv-error" role="alert">{error}</p> : null}
    </div>
  );
}
