import { useState } from 'react';
import { postJson } from '../lib/api.js';
import { num, signedUsd, usd } from '../lib/format.js';

// Money of the selected account: the live stream's latest money record when it is for
// this account, else the polled snapshot.
export function accountMoney(state, money, account) {
  if (account === 'live') {
    const m = money?.account === 'live' ? money.record : null;
    const sol = num((m?.live_wallet ?? state?.live_wallet)?.sol);
    const solPrice = num(m?.sol_price_usd ?? state?.sol_price_usd);
    return {
      cash: sol !== null && solPrice !== null ? sol * solPrice : null,
      cashLabel: 'SOL balance',
      equity: m ? m.portfolio?.value : state?.portfolio?.value,
      realized: m ? m.live_realized_pnl : state?.live_realized_pnl,
      open: m ? m.live_open_pnl : state?.live_open_pnl,
    };
  }
  const m = money?.account === 'paper' ? money.record : null;
  return {
    cash: m?.city?.cash ?? state?.city?.cash,
    cashLabel: 'Cash',
    equity: m ? m.city?.equity : state?.city?.equity,
    realized: m?.city?.realized_pnl ?? state?.city?.realized_pnl,
    open: m ? m.paper_open_pnl : state?.paper_open_pnl,
  };
}

function pnlClass(value) {
  const n = num(value);
  if (n === null || n === 0) return '';
  return n > 0 ? 'tv-up' : 'tv-down';
}

function Figure({ label, value, className = '', testId }) {
  return (
    <div className="tv-figure">
      <span className="tv-figure-label">{label}</span>
      <span className={`tv-figure-value ${className}`} data-testid={testId}>{value}</span>
    </div>
  );
}

const STATE_TEXT = { stopped: 'Stopped', starting: 'Starting…', running: 'Running', failed: 'Failed' };

export function Header({ state, money, session, dayChange, onChanged, streamConnected }) {
  const [busy, setBusy] = useState(null);
  const [notice, setNotice] = useState(null);
  const settings = state?.settings ?? {};
  const account = settings.account === 'live' ? 'live' : 'paper';
  const figures = accountMoney(state, money, account);
  const sessionState = session?.state ?? 'unknown';
  const botOn = settings.bot_enabled === true;
  const analysisPaused = settings.engine_analysis_paused === true;

  async function run(name, path, body, okText) {
    setBusy(name);
    setNotice(null);
    try {
      const reply = await postJson(path, body);
      if (reply.ok) setNotice({ ok: true, text: okText(reply.data) });
      else setNotice({ ok: false, text: reply.error });
    } catch {
      setNotice({ ok: false, text: 'Backend unreachable' });
    } finally {
      setBusy(null);
      onChanged?.();
    }
  }

  return (
    <header className="tv-header">
      <div className="tv-brand">
        <span className="tv-logo">Tavrin</span>
        <span className={`tv-account tv-account-${account}`} data-testid="account">{account === 'live' ? 'Live account' : 'Paper account'}</span>
        <span className={`tv-dot ${streamConnected ? 'tv-dot-on' : ''}`} title={streamConnected ? 'Live updates connected' : 'Live updates reconnecting'} />
      </div>
      <div className="tv-figures">
        <Figure label={figures.cashLabel} value={usd(figures.cash)} testId="cash" />
        <Figure label="Equity" value={usd(figures.equity)} testId="equity" />
        <Figure label="Open P&L" value={signedUsd(figures.open)} className={pnlClass(figures.open)} testId="open-pnl" />
        <Figure label="Realised P&L" value={signedUsd(figures.realized)} className={pnlClass(figures.realized)} testId="realized-pnl" />
        <Figure label="24 h change" value={signedUsd(dayChange)} className={pnlClass(dayChange)} testId="day-pnl" />
      </div>
      <div className="tv-controls">
        <div className="tv-session">
          <span className="tv-figure-label">Market services</span>
          <span className={`tv-session-state tv-session-${sessionState}`} data-testid="session-state">
            {STATE_TEXT[sessionState] ?? sessionState}
          </span>
          {session?.error ? <span className="tv-session-error">{String(session.error)}</span> : null}
        </div>
        <button type="button" data-testid="session-start" disabled={busy !== null || sessionState === 'running' || sessionState === 'starting'}
          onClick={() => run('start', '/api/session/start', { action: 'start' }, (d) => d?.message ?? 'Market services starting')}>
          Start
        </button>
        <button type="button" data-testid="session-stop" disabled={busy !== null || sessionState === 'stopped'}
          onClick={() => run('stop', '/api/session/start', { action: 'stop' }, () => 'Market services stopped; automatic trading is off')}>
          Stop
        </button>
        <button type="button" data-testid="analysis-pause" disabled={busy !== null}
          onClick={() => run('pause', '/api/engine/pause', { paused: !analysisPaused },
            (d) => (d?.paused ? 'Agents paused; exits are still monitored' : 'Agents resumed'))}>
          {analysisPaused ? 'Resume agents' : 'Pause agents'}
        </button>
        <label className="tv-switch" title="Automatic trading">
          <input type="checkbox" role="switch" data-testid="auto-trading" checked={botOn} disabled={busy !== null}
            onChange={(e) => run('bot', '/api/bot/toggle', { enabled: e.target.checked, expected_account: account },
              (d) => (d?.enabled ? 'Automatic trading on' : 'Automatic trading off'))} />
          <span>Auto trade</span>
        </label>
        <a className="tv-setup-link" href="/setup">Setup</a>
      </div>
      {notice ? (
        <p className={`tv-notice ${notice.ok ? 'tv-notice-ok' : 'tv-notice-bad'}`} role={notice.ok ? 'status' : 'alert'} data-testid="header-notice">
          {notice.text}
        </p>
      ) : null}
    </header>
  );
}
