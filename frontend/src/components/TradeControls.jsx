import { useEffect, useRef, useState } from 'react';
import { getJson, postJson } from '../lib/api.js';
import { num, price, signedUsd, text, usd } from '../lib/format.js';
import { livePreview } from '../lib/live_quotes.js';

// The trade identity the server expects back with every order and edit: a paper position's
// `trade_id`; a live row's `trade_id`, else its buy `signature`.
export function positionIdentities(state, account) {
  const ids = new Map();
  if (account === 'live') {
    const view = state?.live_positions_view;
    for (const [mint, p] of Object.entries(view && typeof view === 'object' ? view : {})) {
      const id = p?.trade_id ?? p?.signature;
      if (typeof id === 'string' && id !== '') ids.set(mint, id);
    }
    return ids;
  }
  for (const p of Array.isArray(state?.city?.positions) ? state.city.positions : []) {
    const mint = String(p?.mint ?? p?.symbol ?? '');
    if (mint !== '' && typeof p?.trade_id === 'string') ids.set(mint, p.trade_id);
  }
  return ids;
}

function Outcome({ outcome, testId }) {
  if (!outcome) return null;
  return (
    <p className={`tv-note ${outcome.ok ? 'tv-up' : 'tv-bad'}`} role={outcome.ok ? 'status' : 'alert'}
      data-testid={outcome.ok ? `${testId}-done` : `${testId}-error`}>{outcome.text}</p>
  );
}

function accountLabel(account) {
  return account === 'live' ? 'Live account' : 'Paper account';
}

// A read-only live round trip (buy, then sell at once) for the amount in the form: what the
// buy would cost after fees and route differences. Asked only on the user's click, since each
// preview costs two route quotes; the server answers "pending" until its worker has them.
function LivePreview({ mint, amount }) {
  const [shown, setShown] = useState(null);
  const attempt = useRef(0);
  useEffect(() => {
    attempt.current += 1;
    setShown(null);
  }, [mint]);
  useEffect(() => () => { attempt.current += 1; }, []);

  const ask = async () => {
    const mine = ++attempt.current;
    setShown({ state: 'pending', text: 'Fetching a live read-only round-trip estimate' });
    const query = `/api/live-quotes/preview?mint=${encodeURIComponent(mint)}&amount_usd=${encodeURIComponent(amount)}`;
    for (let turn = 0; turn < 20; turn += 1) {
      let view;
      try {
        const reply = await getJson(query);
        view = reply.ok ? livePreview(reply.data) : { state: 'error', text: reply.error };
      } catch {
        view = { state: 'error', text: 'Backend unreachable' };
      }
      if (attempt.current !== mine) return;
      setShown(view);
      if (view.state !== 'pending') return;
      await new Promise((r) => setTimeout(r, 1500));
      if (attempt.current !== mine) return;
    }
    setShown({ state: 'error', text: 'Live quote unavailable' });
  };

  return (
    <div className="tv-form-row" data-testid="live-preview">
      <button type="button" data-testid="live-preview-ask" onClick={ask}
        disabled={shown?.state === 'pending'}>Preview live round trip</button>
      {shown?.state === 'ready' ? (
        <span title={shown.basis} data-testid="live-preview-ready">
          Round trip of {usd(shown.amount)} returns {usd(shown.proceeds)} ({signedUsd(shown.pnl)}
          {shown.costPct === null ? '' : `, cost ${shown.costPct.toFixed(2)}%`})
        </span>
      ) : null}
      {shown && shown.state !== 'ready' ? (
        <span className={shown.state === 'pending' ? '' : 'tv-bad'} data-testid={`live-preview-${shown.state}`}>{shown.text}</span>
      ) : null}
    </div>
  );
}

// Buy or sell the selected token by hand on the selected account.
export function TradePanel({ mint, token, account, tradeId, onDone }) {
  const [amount, setAmount] = useState('10');
  const [fraction, setFraction] = useState('1');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState(null);
  useEffect(() => setOutcome(null), [mint]);
  if (!mint) return null;

  const send = async (action) => {
    setBusy(true);
    setOutcome(null);
    const body = { action, mint, amount_usd: amount, expected_account: account };
    if (action === 'sell') {
      const f = num(fraction);
      if (f !== null && f < 1) body.sell_fraction = f;
      else body.full_position = true;
      if (tradeId) body.expected_trade_id = tradeId;
    }
    try {
      const reply = await postJson('/api/trade', body);
      if (reply.ok) {
        const status = reply.data?.execution_status;
        const pending = reply.data?.pending_confirmation === true || status === 'submitted';
        setOutcome({ ok: true, text: action === 'buy'
          ? `Bought at ${price(reply.data?.price)}${pending && account === 'live' ? ' (sent, being confirmed)' : ''}`
          : `Sold${pending && account === 'live' ? ' (sent, being confirmed)' : ''}` });
        onDone?.();
      } else {
        setOutcome({ ok: false, text: reply.error });
      }
    } catch (e) {
      setOutcome({ ok: false, text: `Request failed: ${e?.message ?? e}` });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="tv-panel tv-trade" aria-label="Manual trade" data-testid="trade-panel">
      <div className="tv-panel-head">
        <h2>Trade {text(token?.symbol ?? mint)}</h2>
        <span className="tv-tag" data-testid="trade-account">{accountLabel(account)}</span>
      </div>
      <form className="tv-form-row" onSubmit={(e) => { e.preventDefault(); send('buy'); }}>
        <label>Amount (USD)
          <input name="amount_usd" data-testid="trade-amount" inputMode="decimal" value={amount}
            onChange={(e) => setAmount(e.target.value)} />
        </label>
        <button type="submit" data-testid="trade-buy" disabled={busy}>Buy</button>
        <label>Sell share (0–1)
          <input name="sell_fraction" data-testid="trade-fraction" inputMode="decimal" value={fraction}
            onChange={(e) => setFraction(e.target.value)} />
        </label>
        <button type="button" data-testid="trade-sell" disabled={busy} onClick={() => send('sell')}>Sell</button>
      </form>
      {account === 'live' ? <LivePreview mint={mint} amount={amount} /> : null}
      <Outcome outcome={outcome} testId="trade" />
    </section>
  );
}

function LevelEditor({ position, account, onDone }) {
  const [stop, setStop] = useState('');
  const [target, setTarget] = useState('');
  const [outcome, setOutcome] = useState(null);
  const save = async () => {
    const body = { expected_account: account, expected_trade_id: position.tradeId };
    if (stop.trim() !== '') body.stop = num(stop) ?? stop;
    if (target.trim() !== '') body.target = num(target) ?? target;
    const reply = await postJson(`/api/position/${encodeURIComponent(position.mint)}/limits`, body);
    setOutcome(reply.ok ? { ok: true, text: 'Levels saved' } : { ok: false, text: reply.error });
    if (reply.ok) onDone?.();
  };
  return (
    <div className="tv-form-row">
      <input aria-label="New stop" placeholder={`Stop ${price(position.stop)}`} data-testid="edit-stop" value={stop}
        onChange={(e) => setStop(e.target.value)} />
      <input aria-label="New target" placeholder={`Target ${price(position.target)}`} data-testid="edit-target"
        value={target} onChange={(e) => setTarget(e.target.value)} />
      <button type="button" data-testid="save-levels" onClick={save}>Save levels</button>
      <Outcome outcome={outcome} testId="levels" />
    </div>
  );
}

// Close one or every position of the selected account, and edit their stop and target.
export function PositionControlsPanel({ positions, identities, account, onDone }) {
  const [outcome, setOutcome] = useState(null);
  const close = async (mint) => {
    const reply = await postJson(`/api/position/${encodeURIComponent(mint)}/close`, { expected_account: account });
    const pending = reply.data?.pending_confirmation === true;
    setOutcome(reply.ok ? { ok: true, text: pending ? 'Sale sent, being confirmed' : 'Position closed' }
      : { ok: false, text: reply.error });
    onDone?.();
  };
  const closeAll = async () => {
    const reply = await postJson('/api/positions/close-all', {});
    const failed = Array.isArray(reply.data?.failed) ? reply.data.failed : [];
    if (!reply.ok) setOutcome({ ok: false, text: reply.error });
    else if (failed.length > 0) setOutcome({ ok: false, text: failed.map((f) => `${f.symbol}: ${f.error}`).join('; ') });
    else setOutcome({ ok: true, text: `Closed ${reply.data?.closed?.length ?? 0}` });
    onDone?.();
  };
  return (
    <section className="tv-panel tv-position-controls" aria-label="Position controls" data-testid="position-controls">
      <div className="tv-panel-head">
        <h2>Manage positions</h2>
        <button type="button" data-testid="close-all" disabled={positions.length === 0} onClick={closeAll}>Close all</button>
      </div>
      {positions.length === 0 ? <p className="tv-empty">Nothing to manage.</p> : null}
      {positions.map((p) => {
        const position = { ...p, tradeId: identities.get(p.mint) };
        return (
          <div key={p.key} className="tv-control-row" data-testid="control-row" data-mint={p.mint}>
            <strong>{text(p.symbol)}</strong>
            <button type="button" data-testid="close-position" onClick={() => close(p.mint)}>Close</button>
            <LevelEditor position={position} account={account} onDone={onDone} />
          </div>
        );
      })}
      <Outcome outcome={outcome} testId="controls" />
    </section>
  );
}

function remaining(pause, polledAt, now) {
  const left = num(pause?.remaining_seconds);
  if (left === null || left <= 0) return 0;
  return Math.max(0, left - (now - polledAt) / 1000);
}

// The buy pause with its countdown, and the paper reset behind an explicit confirmation.
export function AccountControlsPanel({ pause, account, now, onDone }) {
  const [minutes, setMinutes] = useState('10');
  const [polledAt, setPolledAt] = useState(now);
  const [outcome, setOutcome] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [understood, setUnderstood] = useState(false);
  useEffect(() => setPolledAt(Date.now()), [pause?.remaining_seconds, pause?.until]);
  const left = remaining(pause, polledAt, now);

  const pauseCall = async (body) => {
    const reply = await postJson('/api/buy-pause', body);
    setOutcome(reply.ok ? { ok: true, text: body.stop ? 'Buying resumed' : 'Buying paused' } : { ok: false, text: reply.error });
    onDone?.();
  };
  const reset = async () => {
    const reply = await postJson('/api/paper/reset', { confirm: true });
    setOutcome(reply.ok ? { ok: true, text: 'Paper account reset' } : { ok: false, text: reply.error });
    setConfirming(false);
    setUnderstood(false);
    onDone?.();
  };
  const mm = Math.floor(left / 60);
  const ss = Math.floor(left % 60);
  return (
    <section className="tv-panel tv-account-controls" aria-label="Account controls" data-testid="account-controls">
      <div className="tv-panel-head"><h2>Account controls</h2></div>
      <div className="tv-form-row">
        <span data-testid="pause-countdown">{left > 0 ? `Buying paused ${mm}:${String(ss).padStart(2, '0')}` : 'Buying allowed'}</span>
        {pause?.notice?.message ? <small data-testid="pause-notice">{pause.notice.message}</small> : null}
      </div>
      <div className="tv-form-row">
        <label>Pause (minutes)
          <input data-testid="pause-minutes" inputMode="decimal" value={minutes} onChange={(e) => setMinutes(e.target.value)} />
        </label>
        <button type="button" data-testid="pause-start" onClick={() => pauseCall({ minutes: num(minutes) ?? minutes })}>Pause buying</button>
        <button type="button" data-testid="pause-stop" disabled={left <= 0} onClick={() => pauseCall({ stop: true })}>Resume</button>
      </div>
      {account === 'paper' ? (
        <div className="tv-form-row">
          {!confirming ? (
            <button type="button" data-testid="reset-paper" onClick={() => setConfirming(true)}>Reset paper account…</button>
          ) : (
            <>
              <label>
                <input type="checkbox" data-testid="reset-understood" checked={understood}
                  onChange={(e) => setUnderstood(e.target.checked)} />
                Start the paper account over from its starting cash (the journal is kept)
              </label>
              <button type="button" data-testid="reset-confirm" disabled={!understood} onClick={reset}>Reset now</button>
              <button type="button" onClick={() => { setConfirming(false); setUnderstood(false); }}>Cancel</button>
            </>
          )}
        </div>
      ) : null}
      <Outcome outcome={outcome} testId="account" />
    </section>
  );
}
