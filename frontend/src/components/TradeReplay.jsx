import { useCallback, useEffect, useRef, useState } from 'react';
import { getJson } from '../lib/api.js';
import { clock, price, signedUsd, text } from '../lib/format.js';
import { LOCALE } from '../lib/locale.js';
import { replayStride, replayTimeline, replayView } from '../lib/replay.js';

function chartLibrary() {
  return typeof window !== 'undefined' ? window.LightweightCharts : undefined;
}

const STEP_MS = 150;
const CHART_OPTIONS = {
  autoSize: true,
  layout: { background: { color: '#0d1117' }, textColor: '#8b949e', fontFamily: 'Rajdhani, system-ui, sans-serif' },
  grid: { vertLines: { color: '#161b22' }, horzLines: { color: '#161b22' } },
  timeScale: { timeVisible: true, secondsVisible: true, borderColor: '#30363d' },
  rightPriceScale: { borderColor: '#30363d' },
  localization: { locale: LOCALE },
};

function priceFormat(value) {
  const last = Math.abs(value ?? 1) || 1;
  const digits = last >= 1 ? 4 : Math.min(12, Math.max(4, 3 - Math.floor(Math.log10(last)) + 1));
  return { type: 'price', precision: digits, minMove: 10 ** -digits };
}

// The query that finds a closed trade's recording: its trade id, else its buy signature.
export function replayQuery(trade) {
  const params = new URLSearchParams();
  if (trade?.tradeId) params.set('trade_id', trade.tradeId);
  if (trade?.signature) params.set('signature', trade.signature);
  return params.toString();
}

// The "replay" action of a closed trade; nothing for a sale the page cannot name.
export function ReplayButton({ trade, onReplay }) {
  if (!onReplay || !replayQuery(trade)) return null;
  return (
    <button type="button" data-testid="replay-trade" title="Replay what the system saw during this trade"
      onClick={(e) => { e.stopPropagation(); onReplay(trade); }}>Replay</button>
  );
}

// Plays a trade's recording on a chart of its own: the lead-in candles and the candles of the
// recorded frames, the price frame by frame, the entry and exit marks, and the P&L estimate
// over time in a pane below.
export function TradeReplay({ trade, onClose }) {
  const host = useRef(null);
  const chart = useRef(null);
  const [timeline, setTimeline] = useState(null);
  const [shown, setShown] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [info, setInfo] = useState({ status: 'loading', error: null, pending: false });

  useEffect(() => {
    const LWC = chartLibrary();
    if (!host.current || !LWC) return undefined;
    const c = LWC.createChart(host.current, CHART_OPTIONS);
    const candles = c.addSeries(LWC.CandlestickSeries, {
      upColor: '#3fb950', downColor: '#f85149', borderVisible: false, wickUpColor: '#3fb950', wickDownColor: '#f85149',
    });
    const line = c.addSeries(LWC.LineSeries, { color: '#58a6ff', lineWidth: 2, priceLineVisible: false });
    const pnl = c.addSeries(LWC.BaselineSeries, {
      baseValue: { type: 'price', price: 0 }, priceLineVisible: false,
      topLineColor: '#3fb950', bottomLineColor: '#f85149',
      topFillColor1: 'rgba(63,185,80,0.25)', topFillColor2: 'rgba(63,185,80,0.05)',
      bottomFillColor1: 'rgba(248,81,73,0.05)', bottomFillColor2: 'rgba(248,81,73,0.25)',
    }, 1);
    chart.current = { chart: c, candles, line, pnl, markers: LWC.createSeriesMarkers(line, []) };
    return () => {
      c.remove();
      chart.current = null;
    };
  }, []);

  // The recording of the chosen trade; it plays from the start once loaded.
  useEffect(() => {
    let stopped = false;
    setTimeline(null);
    setShown(0);
    setPlaying(false);
    setInfo({ status: 'loading', error: null, pending: false });
    getJson(`/api/trade-video?${replayQuery(trade)}`).then((reply) => {
      if (stopped) return;
      if (!reply.ok) {
        setInfo({ status: reply.status === 404 ? 'missing' : 'error', error: reply.error, pending: false });
        return;
      }
      setTimeline(replayTimeline(reply.data));
      setInfo({ status: 'ready', error: null, pending: reply.data?.pending_frames === true });
      setPlaying(true);
    }).catch(() => {
      if (!stopped) setInfo({ status: 'error', error: 'Backend unreachable', pending: false });
    });
    return () => { stopped = true; };
  }, [trade]);

  useEffect(() => {
    if (!playing || !timeline) return undefined;
    const stride = replayStride(timeline.frames.length);
    const timer = setInterval(() => {
      setShown((n) => {
        const next = Math.min(timeline.frames.length, n + stride);
        if (next >= timeline.frames.length) setPlaying(false);
        return next;
      });
    }, STEP_MS);
    return () => clearInterval(timer);
  }, [playing, timeline]);

  const view = timeline ? replayView(timeline, shown) : null;
  useEffect(() => {
    const target = chart.current;
    if (!target || !view) return;
    const format = priceFormat(view.last?.price ?? view.candles[view.candles.length - 1]?.close);
    target.candles.applyOptions({ priceFormat: format });
    target.line.applyOptions({ priceFormat: format });
    target.candles.setData(view.candles);
    target.line.setData(view.line);
    target.pnl.setData(view.pnl);
    target.markers.setMarkers(view.marks.map((m) => ({
      time: m.time, position: m.side === 'entry' ? 'belowBar' : 'aboveBar', color: m.side === 'entry' ? '#58a6ff' : '#d29922',
      shape: m.side === 'entry' ? 'arrowUp' : 'arrowDown', text: `${m.side === 'entry' ? 'Entry' : 'Exit'} ${price(m.price)}`,
    })));
    target.chart.timeScale().fitContent();
  });

  const restart = useCallback(() => {
    setShown(0);
    setPlaying(true);
  }, []);

  const total = timeline?.frames.length ?? 0;
  const current = view?.last ?? null;
  const finished = timeline !== null && shown >= total;
  return (
    <section className="tv-panel tv-replay" aria-label="Trade replay" data-testid="trade-replay"
      data-status={info.status} data-frames={total} data-shown={Math.min(shown, total)}
      data-marks={view?.marks.length ?? 0} data-pnl-points={view?.pnl.length ?? 0} data-candles={view?.candles.length ?? 0}>
      <div className="tv-panel-head">
        <h2>Replay <span data-testid="replay-title">{text(trade?.symbol ?? trade?.mint, 'trade')}</span></h2>
        <button type="button" data-testid="replay-play" disabled={!timeline || total === 0}
          onClick={() => (finished ? restart() : setPlaying((p) => !p))}>{playing ? 'Pause' : finished ? 'Play again' : 'Play'}</button>
        <button type="button" data-testid="replay-close" onClick={() => onClose?.()}>Close</button>
      </div>
      <div className="tv-chart-host" ref={host} data-testid="replay-chart" />
      <p className="tv-muted tv-chart-foot" data-testid="replay-facts">
        {info.status === 'loading' ? 'Loading the recording…' : null}
        {info.error ? <span className={info.status === 'missing' ? '' : 'tv-bad'} data-testid="replay-error">{info.error}</span> : null}
        {timeline ? (
          <>
            {`Frame ${Math.min(shown, total)} of ${total}`}
            {current ? ` · ${clock(current.ms)} · ${price(current.price)}` : ''}
            {current && current.pnl !== null ? <> · est. P&L <span data-testid="replay-frame-pnl">{signedUsd(current.pnl)}</span></> : null}
            {' · '}
            {timeline.complete
              ? <>trade P&L <span data-testid="replay-pnl">{signedUsd(timeline.pnl)}</span>{timeline.estimated ? ' (estimated)' : ''}</>
              : 'still open'}
            {info.pending ? ' · frames still being written' : ''}
            {timeline.leadIn.length ? ` · ${timeline.leadIn.length} lead-in candles` : ''}
          </>
        ) : null}
      </p>
    </section>
  );
}
