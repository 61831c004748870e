import { useMemo, useState } from 'react';
import { age, compactUsd, num, price, text } from '../lib/format.js';

const ROW_HEIGHT = 30;
const VIEW_HEIGHT = 420;
const OVERSCAN = 10;

function scoutText(token) {
  if (token.quality_eligible === true) return 'Eligible';
  const state = token.scout_discovery_state;
  if (state === 'filtered') return 'Filtered';
  if (state === 'awaiting_data') return 'Awaiting data';
  if (state === 'review') return 'In review';
  return 'Not checked';
}

function scoutReason(token) {
  return text(token.quality_reason || token.scout_scope_reason || token.discovery_reason, '');
}

const COLUMNS = [
  { key: 'symbol', label: 'Token', value: (t) => String(t.symbol ?? t.mint ?? '').toLowerCase() },
  { key: 'price', label: 'Price', value: (t) => num(t.price) ?? -1, numeric: true },
  { key: 'quote', label: 'Quote', value: (t) => String(t.quote_validation_status ?? '') },
  { key: 'age', label: 'Age', value: (t) => -(num(t.price_updated_at) ?? 0), numeric: true },
  { key: 'market_cap', label: 'Market cap', value: (t) => num(t.market_cap) ?? -1, numeric: true },
  { key: 'liquidity', label: 'Liquidity', value: (t) => num(t.liquidity?.usd ?? t.liquidity) ?? -1, numeric: true },
  { key: 'scout', label: 'Scout', value: (t) => scoutText(t) },
];

const STATUS_FILTERS = [
  ['all', 'All quotes'],
  ['validated', 'Validated'],
  ['awaiting', 'Awaiting'],
  ['conflict', 'Conflict'],
];

export function TokenTable({ tokens, selectedMint, onSelect, now }) {
  const [sortKey, setSortKey] = useState('market_cap');
  const [descending, setDescending] = useState(true);
  const [query, setQuery] = useState('');
  const [status, setStatus] = useState('all');
  const [eligibleOnly, setEligibleOnly] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);

  const rows = useMemo(() => {
    const q = query.trim().toLowerCase();
    const column = COLUMNS.find((c) => c.key === sortKey) ?? COLUMNS[0];
    const list = tokens.filter((t) => {
      if (status !== 'all' && (t.quote_validation_status ?? 'awaiting') !== status) return false;
      if (eligibleOnly && t.quality_eligible !== true) return false;
      if (!q) return true;
      return [t.symbol, t.name, t.mint].some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
    });
    const decorated = list.map((t) => [column.value(t), t]);
    decorated.sort((a, b) => {
      const order = a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0;
      return descending ? -order : order;
    });
    return decorated.map((d) => d[1]);
  }, [tokens, sortKey, descending, query, status, eligibleOnly]);

  function sortBy(key) {
    if (key === sortKey) setDescending(!descending);
    else {
      setSortKey(key);
      setDescending(COLUMNS.find((c) => c.key === key)?.numeric ?? false);
    }
  }

  // Windowed rendering: only the rows in view (plus a margin) exist in the page.
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + VIEW_HEIGHT) / ROW_HEIGHT) + OVERSCAN);
  const visible = rows.slice(first, last);

  return (
    <section className="tv-panel tv-tokens" aria-label="Discovered tokens">
      <div className="tv-panel-head">
        <h2>Tokens <span className="tv-count" data-testid="token-count">{rows.length}</span>
          {rows.length !== tokens.length ? <span className="tv-muted"> of {tokens.length}</span> : null}</h2>
        <div className="tv-filters">
          <input type="search" placeholder="Filter symbol, name or mint" value={query} data-testid="token-filter"
            onChange={(e) => { setQuery(e.target.value); setScrollTop(0); }} />
          <select value={status} onChange={(e) => setStatus(e.target.value)} data-testid="token-status-filter">
            {STATUS_FILTERS.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
          </select>
          <label className="tv-check"><input type="checkbox" checked={eligibleOnly} onChange={(e) => setEligibleOnly(e.target.checked)} /> Eligible</label>
        </div>
      </div>
      <div className="tv-grid tv-token-grid" role="table" aria-rowcount={rows.length}>
        <div className="tv-grid-head" role="row">
          {COLUMNS.map((c) => (
            <button type="button" key={c.key} role="columnheader" className={`tv-cell tv-col-${c.key} ${c.numeric ? 'tv-num' : ''}`}
              aria-sort={sortKey === c.key ? (descending ? 'descending' : 'ascending') : 'none'} onClick={() => sortBy(c.key)}>
              {c.label}{sortKey === c.key ? (descending ? ' ▾' : ' ▴') : ''}
            </button>
          ))}
        </div>
        <div className="tv-grid-body" style={{ height: VIEW_HEIGHT }} data-testid="token-scroller"
          onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
          {rows.length === 0 ? <p className="tv-empty">No tokens yet. Start the market services to discover tokens.</p> : null}
          <div style={{ height: rows.length * ROW_HEIGHT, position: 'relative' }}>
            {visible.map((t, i) => {
              const mint = String(t.mint ?? '');
              const quote = t.quote_validation_status ?? 'awaiting';
              return (
                <div key={mint} role="row" data-testid="token-row" data-mint={mint}
                  className={`tv-grid-row ${mint === selectedMint ? 'tv-selected' : ''}`}
                  style={{ position: 'absolute', top: (first + i) * ROW_HEIGHT, height: ROW_HEIGHT, left: 0, right: 0 }}
                  onClick={() => onSelect(mint)}>
                  <span role="cell" className="tv-cell tv-col-symbol">
                    <strong className="tv-symbol">{text(t.symbol, mint.slice(0, 6))}</strong>
                    <span className="tv-name">{text(t.name, '')}</span>
                  </span>
                  <span role="cell" className="tv-cell tv-num">{price(t.price)}</span>
                  <span role="cell" className={`tv-cell tv-quote tv-quote-${quote}${t.quote_stale ? ' tv-stale' : ''}`}
                    title={text(t.quote_wait_reason, '')}>{text(quote)}</span>
                  <span role="cell" className="tv-cell tv-num">{age(t.price_updated_at, now)}</span>
                  <span role="cell" className="tv-cell tv-num">{compactUsd(t.market_cap)}</span>
                  <span role="cell" className="tv-cell tv-num">{compactUsd(t.liquidity?.usd ?? t.liquidity)}</span>
                  <span role="cell" className="tv-cell tv-col-scout" title={scoutReason(t)}>{scoutText(t)}</span>
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </section>
  );
}
