import { useCallback, useEffect, useRef, useState } from 'react';
import { getJson } from '../lib/api.js';
import { useEventStream } from '../lib/hooks.js';
import { age, compactUsd, num, price, text } from '../lib/format.js';
import { httpsUrl } from '../lib/links.js';
import { LOCALE } from '../lib/locale.js';
import { markerBar, toBars } from '../lib/chart_data.js';

function chartLibrary() {
  return typeof window !== 'undefined' ? window.LightweightCharts : undefined;
}

const CHART_OPTIONS = {
  autoSize: true,
  layout: { background: { color: '#0d1117' }, textColor: '#8b949e', fontFamily: 'Rajdhani, system-ui, sans-serif' },
  grid: { vertLines: { color: '#161b22' }, horzLines: { color: '#161b22' } },
  timeScale: { timeVisible: true, secondsVisible: false, borderColor: '#30363d' },
  rightPriceScale: { borderColor: '#30363d' },
  localization: { locale: LOCALE },
};

function priceFormat(bars) {
  const last = bars.length ? Math.abs(bars[bars.length - 1].close) : 1;
  const digits = last >= 1 ? 4 : Math.min(12, Math.max(4, 3 - Math.floor(Math.log10(last || 1e-12)) + 1));
  return { type: 'price', precision: digits, minMove: 10 ** -digits };
}

export function TokenChart({ mint, trade, token }) {
  const host = useRef(null);
  const chart = useRef(null);
  const bars = useRef(new Map());
  const overlays = useRef({ markers: null, lines: [] });
  const [coin, setCoin] = useState(null);
  const [info, setInfo] = useState({ status: 'idle', count: 0, source: '', error: null });

  useEffect(() => {
    const LWC = chartLibrary();
    if (!host.current || !LWC) return undefined;
    const c = LWC.createChart(host.current, CHART_OPTIONS);
    const series = c.addSeries(LWC.CandlestickSeries, {
      upColor: '#3fb950', downColor: '#f85149', borderVisible: false, wickUpColor: '#3fb950', wickDownColor: '#f85149',
    });
    overlays.current = { markers: LWC.createSeriesMarkers(series, []), lines: [] };
    chart.current = { chart: c, series };
    return () => {
      c.remove();
      chart.current = null;
    };
  }, []);

  const draw = useCallback((full) => {
    const target = chart.current;
    if (!target) return;
    const list = [...bars.current.values()].sort((a, b) => a.time - b.time);
    target.series.applyOptions({ priceFormat: priceFormat(list) });
    target.series.setData(list);
    if (full) target.chart.timeScale().fitContent();
    setInfo((prev) => ({ ...prev, count: list.length }));
  }, []);

  const showMarkers = useCallback((markers) => {
    const target = chart.current;
    if (!target) return;
    for (const line of overlays.current.lines) target.series.removePriceLine(line);
    overlays.current.lines = [];
    const times = [...bars.current.keys()].sort((a, b) => a - b);
    const placed = [];
    for (const m of Array.isArray(markers) ? markers : []) {
      const p = num(m?.price);
      const at = Date.parse(String(m?.timestamp ?? ''));
      if (p === null || !Number.isFinite(at)) continue;
      const entry = m?.side === 'entry';
      overlays.current.lines.push(target.series.createPriceLine({
        price: p, color: entry ? '#58a6ff' : '#d29922', lineWidth: 1, lineStyle: 2, axisLabelVisible: true,
        title: entry ? 'Entry' : 'Exit',
      }));
      // A marker sits on a bar: the one the fill happened in (the last bar at or before it).
      const onBar = markerBar(times, at);
      if (onBar !== undefined) {
        placed.push({ time: onBar, position: entry ? 'belowBar' : 'aboveBar', color: entry ? '#58a6ff' : '#d29922',
          shape: entry ? 'arrowUp' : 'arrowDown', text: `${text(m?.label, entry ? 'Entry' : 'Exit')} ${price(p)}` });
      }
    }
    placed.sort((a, b) => a.time - b.time);
    overlays.current.markers?.setMarkers(placed);
  }, []);

  // Whole chart on selection: candles, markers and the coin record.
  useEffect(() => {
    bars.current = new Map();
    setCoin(null);
    draw(true);
    showMarkers([]);
    if (!mint) {
      setInfo({ status: 'idle', count: 0, source: '', error: null });
      return undefined;
    }
    let stopped = false;
    setInfo({ status: 'loading', count: 0, source: '', error: null });
    const query = trade ? `?trade=${encodeURIComponent(trade)}` : '';
    getJson(`/api/coin/${encodeURIComponent(mint)}${query}`).then((reply) => {
      if (stopped) return;
      if (!reply.ok) {
        setInfo({ status: 'error', count: 0, source: '', error: reply.error });
        return;
      }
      const d = reply.data ?? {};
      setCoin(d.coin ?? null);
      for (const b of toBars(d.candles)) bars.current.set(b.time, b);
      draw(true);
      showMarkers(d.markers);
      setInfo((prev) => ({ ...prev, status: 'ready', source: text(d.chart_source ?? d.history_status, ''), error: null }));
    }).catch(() => {
      if (!stopped) setInfo({ status: 'error', count: 0, source: '', error: 'Backend unreachable' });
    });
    return () => { stopped = true; };
  }, [mint, trade, draw, showMarkers]);

  // Then the stream: the quote fields on every change and new or changed candles.
  const onFrame = useCallback((frame) => {
    if (frame?.coin && typeof frame.coin === 'object') setCoin((prev) => ({ ...(prev ?? {}), ...frame.coin }));
    if (Array.isArray(frame?.candles)) {
      if (frame.candles_full === true) bars.current = new Map();
      const incoming = toBars(frame.candles);
      const lastTime = Math.max(-Infinity, ...bars.current.keys());
      for (const b of incoming) bars.current.set(b.time, b);
      const target = chart.current;
      // Bars at or after the newest one are plain updates; anything older redraws.
      if (target && frame.candles_full !== true && incoming.every((b) => b.time >= lastTime)) {
        for (const b of incoming) target.series.update(b);
        setInfo((prev) => ({ ...prev, count: bars.current.size }));
      } else {
        draw(frame.candles_full === true);
      }
    }
    if (frame?.chart_source) setInfo((prev) => ({ ...prev, source: text(frame.chart_source, prev.source) }));
  }, [draw]);
  const streaming = useEventStream(mint ? `/api/chart-stream/${encodeURIComponent(mint)}` : null, onFrame);

  const shown = coin ?? token ?? {};
  const link = httpsUrl(shown.url ?? shown.pair_url ?? token?.url);
  return (
    <section className="tv-panel tv-chart-panel" aria-label="Token chart">
      <div className="tv-panel-head">
        <h2>
          {mint ? <span data-testid="chart-title">{text(shown.symbol ?? token?.symbol, mint.slice(0, 8))}</span> : 'Chart'}
          {mint ? <span className="tv-name"> {text(shown.name ?? token?.name, '')}</span> : null}
        </h2>
        {mint ? (
          <div className="tv-chart-facts">
            <span>{price(shown.price)}</span>
            <span className={`tv-quote tv-quote-${text(shown.quote_validation_status, 'awaiting')}`}>{text(shown.quote_validation_status, 'awaiting')}</span>
            <span className="tv-muted">{age(shown.price_updated_at)}</span>
            <span className="tv-muted">MC {compactUsd(shown.market_cap)}</span>
            <span className={`tv-dot ${streaming ? 'tv-dot-on' : ''}`} title={streaming ? 'Chart stream connected' : 'Chart stream reconnecting'} />
            {link ? <a href={link} target="_blank" rel="noopener noreferrer">Pair page</a> : null}
          </div>
        ) : null}
      </div>
      <div className="tv-chart-host" ref={host} data-testid="token-chart" data-candles={info.count} data-status={info.status} />
      <p className="tv-muted tv-chart-foot">
        {!chartLibrary() ? 'Chart library missing. ' : ''}
        {info.error ? <span className="tv-bad">{info.error}</span> : null}
        {mint ? `${info.count} one-minute candles${info.source ? ` · ${info.source}` : ''}` : 'Select a token to see its one-minute candles.'}
      </p>
    </section>
  );
}
