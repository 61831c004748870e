import { age, clock, num, plain, price, text } from '../lib/format.js';
import { AdvisoryCell } from './Advisory.jsx';

const ROLES = ['setup', 'scale', 'rule', 'flow', 'liquidity', 'exit', 'audit'];

function list(value) {
  return Array.isArray(value) ? value : [];
}

// The candidate pipeline: where each reviewed token stands now, each role's latest work, and
// beside each reviewed token the advisory's latest opinion of it (`advisory`: mint -> review).
export function PipelinePanel({ state, now, onSelect, advisory }) {
  const stages = [...list(state?.market_pipeline), ...list(state?.pipeline_queue)]
    .sort((a, b) => (num(b?.updated) ?? 0) - (num(a?.updated) ?? 0))
    .slice(0, 40);
  const roleRows = new Map(list(state?.pipeline).map((r) => [r?.stage, r]));
  const stats = state?.pipeline_stats ?? {};
  const health = state?.pipeline_health ?? {};
  return (
    <section className="tv-panel tv-pipeline" aria-label="Candidate pipeline">
      <div className="tv-panel-head">
        <h2>Pipeline</h2>
        <span className={`tv-chip ${health.running ? 'tv-chip-on' : ''}`}>{health.running ? 'Engine running' : 'Engine idle'}</span>
        {health.paused ? <span className="tv-chip tv-chip-warn">Agents paused</span> : null}
      </div>
      <dl className="tv-stats">
        <dt>Discovered</dt><dd data-testid="stat-discovered">{plain(stats.discovered, 0)}</dd>
        <dt>Scout checked</dt><dd data-testid="stat-scout-checked">{plain(stats.scout_checked, 0)}</dd>
        <dt>Quality eligible</dt><dd>{plain(stats.quality_eligible, 0)}</dd>
        <dt>Pending review</dt><dd>{plain(stats.pending, 0)}</dd>
        <dt>Inspected</dt><dd>{plain(stats.inspected, 0)}</dd>
      </dl>
      {list(state?.provider_errors).length > 0 ? (
        <ul className="tv-list tv-provider-errors" data-testid="provider-errors">
          {list(state.provider_errors).map((row, i) => (
            <li key={`${row?.provider}-${i}`} className="tv-bad" data-testid="provider-error">
              <strong>{text(row?.provider)}</strong>
              <span className="tv-wrap">not answering: {text(row?.error, '')}</span>
              <span className="tv-muted tv-right">since {clock(row?.at)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      <ol className="tv-roles">
        {ROLES.map((role) => {
          const row = roleRows.get(role);
          return (
            <li key={role} className={row?.active ? 'tv-role tv-role-active' : 'tv-role'} title={text(row?.authority, '')}>
              <span className="tv-role-name">{role}</span>
              <span className="tv-role-status">{row ? `${text(row.status)} · ${age(row.updated, now)}` : 'idle'}</span>
            </li>
          );
        })}
      </ol>
      <ul className="tv-list tv-stage-list">
        {stages.length === 0 ? <li className="tv-empty">No candidate under review.</li> : null}
        {stages.map((row, i) => (
          <li key={`${row?.mint}-${row?.stage}-${i}`} className={row?.active ? 'tv-active' : ''}>
            <button type="button" className="tv-linklike" onClick={() => onSelect?.(String(row?.mint ?? ''))}>{text(row?.symbol)}</button>
            <span className="tv-stage">{text(row?.stage)}</span>
            <span className="tv-muted">{text(row?.status, row?.active ? 'reviewing' : '')}</span>
            <AdvisoryCell review={advisory?.get(String(row?.mint ?? ''))} />
            <span className="tv-muted tv-right">{age(row?.updated, now)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Strategy setups: priority rows first (the strategy triggered on them), then tokens whose
// selected setup is closest to triggering.
export function SetupsPanel({ state, tokens, now, onSelect }) {
  const strategy = state?.settings?.primary_strategy;
  const priority = list(state?.priority_tokens);
  const setups = tokens
    .filter((t) => t?.primary_setup && typeof t.primary_setup === 'object')
    .map((t) => ({ token: t, setup: t.primary_setup }))
    .sort((a, b) => (b.setup.triggered === true) - (a.setup.triggered === true)
      || (num(b.setup.score) ?? 0) - (num(a.setup.score) ?? 0)
      || (num(b.setup.available_bars) ?? 0) - (num(a.setup.available_bars) ?? 0))
    .slice(0, 60);
  return (
    <section className="tv-panel tv-setups" aria-label="Strategy setups">
      <div className="tv-panel-head">
        <h2>Setups</h2>
        <span className="tv-chip">{text(strategy)}</span>
      </div>
      {priority.length > 0 ? (
        <ul className="tv-list">
          {priority.map((row, i) => (
            <li key={`p-${row?.mint}-${i}`} className="tv-priority">
              <button type="button" className="tv-linklike" onClick={() => onSelect?.(String(row?.mint ?? ''))}>{text(row?.symbol ?? row?.mint)}</button>
              <span>{price(row?.price)}</span>
              <span className="tv-muted">{text(row?.status, 'Priority')}</span>
            </li>
          ))}
        </ul>
      ) : null}
      <ul className="tv-list tv-setup-list">
        {setups.length === 0 ? <li className="tv-empty">No setup evaluated yet.</li> : null}
        {setups.map(({ token, setup }) => (
          <li key={String(token.mint)} className={setup.triggered === true ? 'tv-triggered' : ''}>
            <button type="button" className="tv-linklike" onClick={() => onSelect?.(String(token.mint ?? ''))}>{text(token.symbol, String(token.mint ?? '').slice(0, 6))}</button>
            <span>{setup.triggered === true ? `Triggered · ${plain(setup.score, 2)}` : `${plain(setup.available_bars, 0)}/${plain(setup.required_bars, 0)} bars`}</span>
            <span className="tv-muted tv-wrap">{text(setup.reason, '')}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Why no entry is happening: the readiness report's blockers, token waits and numbers.
export function ReadinessPanel({ state }) {
  const r = state?.entry_readiness ?? {};
  const blockers = list(r.blockers);
  const waits = list(r.token_waits);
  return (
    <section className="tv-panel tv-readiness" aria-label="Entry readiness">
      <div className="tv-panel-head"><h2>Entry readiness</h2></div>
      {!state?.entry_readiness
        ? <p className="tv-muted">Readiness unknown until the backend reports it.</p>
        : blockers.length === 0
        ? <p className="tv-ok" data-testid="readiness-clear">Nothing blocks automatic entries.</p>
        : (
          <ul className="tv-list tv-blockers" data-testid="readiness-blockers">
            {blockers.map((b, i) => <li key={i}>{text(b)}</li>)}
          </ul>
        )}
      <dl className="tv-stats">
        <dt>Tokens found</dt><dd>{plain(r.found, 0)}</dd>
        <dt>Fresh quotes</dt><dd>{plain(r.fresh_quotes, 0)}</dd>
        <dt>Qualifying setups</dt><dd>{plain(r.qualifying_setups, 0)}</dd>
        <dt>Risk/reward</dt><dd>{plain(r.risk_reward, 2)} (min {plain(r.minimum_risk_reward, 2)})</dd>
      </dl>
      {waits.length > 0 ? (
        <ul className="tv-list">
          {waits.map((w, i) => <li key={i}><span className="tv-wrap">{text(w?.reason)}</span><span className="tv-right">{plain(w?.count, 0)}</span></li>)}
        </ul>
      ) : null}
      {r.profile_notice ? <p className="tv-muted">{text(r.profile_notice)}</p> : null}
    </section>
  );
}
