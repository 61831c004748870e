import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { getJson, postJson } from './lib/api.js';
import { useEventStream, usePolled } from './lib/hooks.js';
import { useTokenFeed } from './lib/token_feed_hook.js';
import { Header } from './components/Header.jsx';
import { TokenTable } from './components/TokenTable.jsx';
import { PipelinePanel, ReadinessPanel, SetupsPanel } from './components/Pipeline.jsx';
import { ClosedTradesPanel, PositionsPanel, openPositions } from './components/Positions.jsx';
import { TokenChart } from './components/TokenChart.jsx';
import { TradeReplay } from './components/TradeReplay.jsx';
import { EventsPanel, RejectionsPanel } from './components/Events.jsx';
import { SettingsForm } from './components/SettingsForm.jsx';
import { PortfolioChart } from './components/PortfolioChart.jsx';
import { AccountControlsPanel, PositionControlsPanel, TradePanel, positionIdentities } from './components/TradeControls.jsx';
import { ConnectionsPanel } from './components/Connections.jsx';
import { StoragePanel } from './components/Storage.jsx';
import { AdvisoryPanel } from './components/Advisory.jsx';
import { advisoryByMint } from './lib/advisory.js';
import { JournalPanel, WalletPanel } from './components/Journal.jsx';
import { WalletMonitorPanel, WhalesPanel } from './components/Whales.jsx';
import { AgentOfficePanel } from './components/AgentOffice.jsx';
import { play, soundForEvent } from './lib/sounds.js';
import { closedTradesFromEvents, dayChange } from './lib/trades.js';

// Quotes from the live stream, merged into the polled token list. Frames come up to five
// times a second; the table takes them at most once a second. The stream's brief table form
// (`view=table`) carries of each quote only the fields the page shows, and a quote only when
// one of them changed.
function useLiveQuotes() {
  const quotes = useRef(new Map());
  const [version, setVersion] = useState(0);
  const [money, setMoney] = useState(null);
  const [degraded, setDegraded] = useState(false);
  const dirty = useRef(false);

  const onFrame = useCallback((frame) => {
    if (!frame || typeof frame !== 'object') return;
    if (frame.reset === true) quotes.current = new Map();
    for (const q of Array.isArray(frame.quotes) ? frame.quotes : []) {
      if (q && typeof q.mint === 'string') quotes.current.set(q.mint, q);
    }
    dirty.current = true;
    if (frame.money && typeof frame.money === 'object') setMoney({ account: frame.account, record: frame.money });
    setDegraded(false);
  }, []);
  const onHeartbeat = useCallback((beat) => setDegraded(beat?.degraded === true), []);
  const connected = useEventStream('/api/live-updates?view=table', onFrame, onHeartbeat);

  useEffect(() => {
    const timer = setInterval(() => {
      if (dirty.current) {
        dirty.current = false;
        setVersion((v) => v + 1);
      }
    }, 1000);
    return () => clearInterval(timer);
  }, []);
  return { quotes: quotes.current, version, money, connected, degraded };
}

// Browser errors go to the server log (the server redacts and rate-limits them).
function reportErrors() {
  const send = (message, component) => {
    postJson('/api/client-error', { message: String(message ?? '').slice(0, 1600), component }).catch(() => {});
  };
  window.addEventListener('error', (e) => send(e.message, 'window'));
  window.addEventListener('unhandledrejection', (e) => send(e.reason?.message ?? e.reason, 'promise'));
}

// A restarted backend has a new boot id: reload so the page and its streams start fresh.
function useBootWatch() {
  useEffect(() => {
    let boot = null;
    const timer = setInterval(async () => {
      try {
        const reply = await getJson('/api/client-session');
        const id = reply.ok ? reply.data?.boot_id : null;
        if (typeof id !== 'string' || id === '') return;
        if (boot !== null && id !== boot) window.location.reload();
        boot = id;
      } catch {
        /* backend away: the next turn tries again */
      }
    }, 10000);
    return () => clearInterval(timer);
  }, []);
}

// Plays a sound for each engine event and priority token that arrives after the first
// snapshot (what was there at page load is old news).
function useNotificationSounds(snapshot) {
  const seen = useRef(null);
  useEffect(() => {
    if (!snapshot) return;
    const events = Array.isArray(snapshot.events) ? snapshot.events : [];
    const priorities = Array.isArray(snapshot.priority_tokens) ? snapshot.priority_tokens : [];
    const eventIds = events.map((e) => String(e?.id ?? `${e?.ts}|${e?.message}`));
    const priorityMints = priorities.map((p) => String(p?.mint ?? ''));
    if (seen.current === null) {
      seen.current = { events: new Set(eventIds), priorities: new Set(priorityMints) };
      return;
    }
    const fresh = events.filter((e, i) => !seen.current.events.has(eventIds[i]));
    const sound = fresh.map(soundForEvent).find((s) => s !== null);
    if (sound) play(snapshot.settings, sound);
    else if (priorityMints.some((m) => m && !seen.current.priorities.has(m))) play(snapshot.settings, 'strategy');
    seen.current = { events: new Set(eventIds), priorities: new Set(priorityMints) };
  }, [snapshot]);
}

let errorsReported = false;

export function App({ layout }) {
  if (!errorsReported) {
    errorsReported = true;
    reportErrors();
  }
  useBootWatch();
  // The compact state leaves out the token lists; the token feed sends only what changed.
  // Its page form (`view=page`) also leaves empty the lists this page never reads.
  const state = usePolled('/api/state?compact=1&view=page', 2500);
  // Prices move through the live stream's frames; the feed brings the rest of each row (its
  // brief form leaves out of a validated token's row what the stream carries).
  const feed = useTokenFeed(5000);
  const session = usePolled('/api/session/start', 3000);
  const live = useLiveQuotes();
  const advisory = usePolled('/api/claude-advisory', 5000);
  const advisoryReviews = useMemo(() => advisoryByMint(advisory.data), [advisory.data]);
  const [selected, setSelected] = useState({ mint: null, trade: null });
  const [replay, setReplay] = useState(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);

  const snapshot = state.data;
  useNotificationSounds(snapshot);
  const account = snapshot?.settings?.account === 'live' ? 'live' : 'paper';

  const tokens = useMemo(() => {
    return feed.tokens.map((t) => {
      const q = live.quotes.get(t.mint);
      return q ? { ...t, ...q } : t;
    });
  }, [feed.tokens, live.version]);

  const tokenByMint = useMemo(() => new Map(tokens.map((t) => [t.mint, t])), [tokens]);
  const symbolOf = useCallback((mint) => {
    if (typeof mint !== 'string' || mint === '') return '';
    const t = tokenByMint.get(mint);
    return typeof t?.symbol === 'string' && t.symbol !== '' ? t.symbol : mint.length > 12 ? `${mint.slice(0, 6)}…` : mint;
  }, [tokenByMint]);

  const refreshAll = useCallback(() => {
    state.refresh();
    session.refresh();
    feed.refresh();
  }, [state.refresh, session.refresh, feed.refresh]);

  const select = useCallback((mint, trade = null) => {
    if (mint) setSelected({ mint, trade });
  }, []);
  const positions = openPositions(snapshot, live.money, account);
  const identities = positionIdentities(snapshot, account);

  return (
    <div className={`tv-app tv-layout-${layout}`}>
      <Header state={snapshot} money={live.money} session={session.data} dayChange={dayChange(snapshot?.portfolio)}
        onChanged={refreshAll} streamConnected={live.connected && !live.degraded} />
      {state.error && !snapshot ? <p className="tv-banner tv-bad" role="alert">{state.error}</p> : null}
      {state.error && snapshot ? <p className="tv-banner tv-warn" role="status">Showing the last snapshot: {state.error}</p> : null}
      <main className="tv-main">
        <div className="tv-col tv-col-wide">
          <TokenTable tokens={tokens} selectedMint={selected.mint} onSelect={(m) => select(m)} now={now} />
          <TokenChart mint={selected.mint} trade={selected.trade} token={selected.mint ? tokenByMint.get(selected.mint) : null} />
          {replay ? <TradeReplay trade={replay} onClose={() => setReplay(null)} /> : null}
          <TradePanel mint={selected.mint} token={selected.mint ? tokenByMint.get(selected.mint) : null} account={account}
            tradeId={selected.mint ? identities.get(selected.mint) : undefined} onDone={refreshAll} />
          <PositionsPanel positions={positions} onSelect={(m) => select(m)} />
          <PositionControlsPanel positions={positions} identities={identities} account={account} onDone={refreshAll} />
          <ClosedTradesPanel trades={closedTradesFromEvents(snapshot?.events)} symbolOf={symbolOf} onSelect={select}
            onReplay={setReplay} />
          <JournalPanel account={account} />
        </div>
        <div className="tv-col">
          <ReadinessPanel state={snapshot} />
          <AccountControlsPanel pause={snapshot?.buy_pause} account={account} now={now} onDone={refreshAll} />
          <PipelinePanel state={snapshot} now={now} onSelect={(m) => select(m)} advisory={advisoryReviews} />
          <AdvisoryPanel status={advisory.data} symbolOf={symbolOf} />
          <SetupsPanel state={snapshot} tokens={tokens} now={now} onSelect={(m) => select(m)} />
          <AgentOfficePanel state={snapshot} positions={positions} money={live.money} account={account} />
          <PortfolioChart />
          <SettingsForm settings={snapshot?.settings} onSaved={refreshAll} />
          <ConnectionsPanel status={snapshot?.connections} onSaved={refreshAll} />
          <StoragePanel />
          {account === 'live' ? <WalletPanel /> : null}
          <WalletMonitorPanel monitor={snapshot?.onchain_monitor} />
          <WhalesPanel />
          <EventsPanel events={snapshot?.events} marketEvents={snapshot?.live_events} symbolOf={symbolOf} />
          <RejectionsPanel rows={snapshot?.priority_rejections} count={snapshot?.rejection_count} symbolOf={symbolOf} onChanged={refreshAll} />
          <div id="tv-helius-slot" className="tv-helius-slot" />
        </div>
      </main>
    </div>
  );
}
