import { useEffect, useRef, useState } from 'react';
import { usePolled } from '../lib/hooks.js';
import { num, usd } from '../lib/format.js';
import { LOCALE } from '../lib/locale.js';
import { toLine } from '../lib/chart_data.js';

const PERIODS = [['live', '30m'], ['1d', '1D'], ['1w', '1W'], ['1m', '1M'], ['3m', '3M'], ['1y', '1Y'], ['all', 'All']];

export function PortfolioChart() {
  const [period, setPeriod] = useState('1d');
  const history = usePolled(`/api/portfolio/history?period=${period}`, period === 'live' ? 3000 : 15000);
  const host = useRef(null);
  const chart = useRef(null);

  useEffect(() => {
    const LWC = window.LightweightCharts;
    if (!host.current || !LWC) return undefined;
    const c = LWC.createChart(host.current, {
      autoSize: true,
      layout: { background: { color: '#0d1117' }, textColor: '#8b949e', fontFamily: 'Rajdhani, system-ui, sans-serif' },
      grid: { vertLines: { visible: false }, horzLines: { color: '#161b22' } },
      timeScale: { timeVisible: true, borderColor: '#30363d' },
      rightPriceScale: { borderColor: '#30363d' },
      localization: { locale: LOCALE },
    });
    const series = c.addSeries(LWC.AreaSeries, {
      lineColor: '#58a6ff', topColor: 'rgba(88,166,255,0.35)', bottomColor: 'rgba(88,166,255,0.02)', lineWidth: 2,
    });
    chart.current = { chart: c, series };
    return () => { c.remove(); chart.current = null; };
  }, []);

  const data = history.data;
  const points = toLine(data?.history);
  useEffect(() => {
    if (!chart.current) return;
    chart.current.series.setData(points);
    chart.current.chart.timeScale().fitContent();
  }, [data]);

  const first = points.length ? points[0].value : null;
  const last = points.length ? points[points.length - 1].value : num(data?.value);
  const change = first !== null && last !== null ? last - first : null;
  return (
    <section className="tv-panel tv-portfolio" aria-label="Portfolio history">
      <div className="tv-panel-head">
        <h2>Portfolio <span className="tv-muted">{usd(data?.value)}</span>
          {change !== null ? <span className={change >= 0 ? 'tv-up' : 'tv-down'}> {change >= 0 ? '+' : ''}{usd(change)}</span> : null}
        </h2>
        <div className="tv-periods" role="group" aria-label="Period">
          {PERIODS.map(([key, label]) => (
            <button type="button" key={key} className={key === period ? 'tv-on' : ''} aria-pressed={key === period}
              onClick={() => setPeriod(key)}>{label}</button>
          ))}
        </div>
      </div>
      <div className="tv-portfolio-host" ref={host} data-testid="portfolio-chart" data-points={points.length} />
      <p className="tv-muted tv-chart-foot">
        {history.error ? <span className="tv-bad">{history.error} </span> : null}
        {data?.pending ? 'Wallet balance pending. ' : data?.partial ? 'Some holdings have no fresh price. ' : ''}
        {points.length === 0 ? 'No recorded valuation in this period yet.' : `${points.length} recorded valuations`}
      </p>
    </section>
  );
}
