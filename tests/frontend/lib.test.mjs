// The dashboard's pure helpers, run in node: locale guard, link filter, number and time
// reading, chart point conversion, which settings field a server refusal belongs to, and the
// sales and day change read from the state snapshot, and the polling loop's order.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { safeLocale } from '../../frontend/src/lib/locale.js';
import { httpsUrl } from '../../frontend/src/lib/links.js';
import { age, bytes, num, pct, price, text, toMillis } from '../../frontend/src/lib/format.js';
import { liveExitEstimate, livePreview } from '../../frontend/src/lib/live_quotes.js';
import { markerBar, toBars, toLine } from '../../frontend/src/lib/chart_data.js';
import { fieldForError } from '../../frontend/src/lib/settings_errors.js';
import { closedTradesFromEvents, dayChange } from '../../frontend/src/lib/trades.js';
import { foldEvents } from '../../frontend/src/lib/events.js';
import { advisoryByMint, advisoryConcerns, advisoryLabel } from '../../frontend/src/lib/advisory.js';
import { EMPTY_FEED, applyFeed } from '../../frontend/src/lib/token_feed.js';
import { startPolling } from '../../frontend/src/lib/polling.js';

describe('Locale guard', () => {
  const cases = [
    ['C', 'en-US'],
    ['C.UTF-8', 'en-US'],
    ['POSIX', 'en-US'],
    ['', 'en-US'],
    [undefined, 'en-US'],
    ['not a locale!!', 'en-US'],
    ['de-DE', 'de-DE'],
    ['en-GB', 'en-GB'],
  ];
  for (const [given, expected] of cases) {
    test(`${JSON.stringify(given)} -> ${expected}`, () => {
      const chosen = safeLocale(given ?? '');
      assert.equal(chosen, expected);
      assert.doesNotThrow(() => new Intl.NumberFormat(chosen).format(1.5));
    });
  }
});

describe('Outside links open only over https', () => {
  const cases = [
    ['https://dexscreener.com/solana/abc', 'https://dexscreener.com/solana/abc'],
    [' https://example.com/x ', 'https://example.com/x'],
    ['http://example.com/', null],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['//example.com/path', null],
    ['https://user:pass@example.com/', null],
    ['not a url', null],
    [42, null],
    [null, null],
    [`https://example.com/${'a'.repeat(3000)}`, null],
  ];
  for (const [given, expected] of cases) {
    test(`${String(given).slice(0, 40)} -> ${expected}`, () => assert.equal(httpsUrl(given), expected));
  }
});

describe('Lenient number and time reading', () => {
  test('numbers, numeric texts and everything else', () => {
    const cases = [[1.5, 1.5], ['2.25', 2.25], ['', null], ['abc', null], [NaN, null], [Infinity, null], [null, null],
      [undefined, null], [{ value: 1 }, null], [true, null]];
    for (const [given, expected] of cases) assert.equal(num(given), expected, `num(${String(given)})`);
  });
  test('time stamps in milliseconds, seconds and ISO texts', () => {
    assert.equal(toMillis(1700000000000), 1700000000000);
    assert.equal(toMillis(1700000000), 1700000000000);
    assert.equal(toMillis('2026-01-01T00:00:00Z'), Date.parse('2026-01-01T00:00:00Z'));
    assert.equal(toMillis('yesterday-ish'), null);
  });
  test('ages round to the largest whole unit', () => {
    const now = 1_000_000_000_000;
    const cases = [[now - 5_000, '5s'], [now - 125_000, '2m'], [now - 7_200_000, '2h'], [now - 3 * 86_400_000, '3d'],
      [now + 5_000, '0s'], [0, '\u2014'], [null, '\u2014']];
    for (const [at, expected] of cases) assert.equal(age(at, now), expected, `age(${at})`);
  });
  test('prices keep significant digits across magnitudes; missing values show a dash', () => {
    assert.equal(price(0.00001234), '$0.00001234');
    assert.equal(price(0.5), '$0.5000');
    assert.equal(price(0), '$0');
    assert.equal(price('x'), '\u2014');
    assert.equal(pct(0.0568), '+5.68%');
    assert.equal(pct(-0.01), '-1.00%');
  });
  test('outside values become plain text, never markup', () => {
    assert.equal(text('<img src=x onerror=alert(1)>'), '<img src=x onerror=alert(1)>');
    assert.equal(text({ a: 1 }), '{"a":1}');
    assert.equal(text(''), '\u2014');
    assert.equal(text(null, ''), '');
  });
});

describe('Sizes on disk in binary units', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [512 * 1048576, '512.0 MB'],
    [2048 * 1048576, '2.0 GB'],
    ['4096', '4.0 KB'],
    [-1, '\u2014'],
    [null, '\u2014'],
    ['full', '\u2014'],
  ];
  for (const [given, expected] of cases) {
    test(`${JSON.stringify(given)} -> ${expected}`, () => assert.equal(bytes(given), expected));
  }
});

describe('Live exit estimate of a held position', () => {
  const fresh = {
    account: 'live', proceeds_usd: 9.5, pnl_usd: -0.5, pnl_pct: -0.05, pricing_available: true,
    pricing_basis: 'Live Jupiter sell estimate · network/priority fee reserve included', quoted_at: 1765900000,
  };
  test('a fresh estimate keeps its proceeds, P&L and basis', () => {
    assert.deepEqual(liveExitEstimate(fresh), {
      proceeds: 9.5, pnl: -0.5, pnlPct: -0.05, available: true,
      basis: 'Live Jupiter sell estimate · network/priority fee reserve included', quotedAt: 1765900000,
    });
  });
  test('an old quote stays shown, marked unavailable', () => {
    const shown = liveExitEstimate({ ...fresh, pricing_available: false });
    assert.equal(shown.available, false);
    assert.equal(shown.pnl, -0.5);
  });
  const none = [
    ['the empty mapping that means no estimate', {}],
    ['a missing estimate', undefined],
    ['a null estimate', null],
    ['a list', [fresh]],
    ['no proceeds', { ...fresh, proceeds_usd: undefined }],
    ['a P&L that is not a number', { ...fresh, pnl_usd: 'n/a' }],
  ];
  for (const [name, given] of none) {
    test(`nothing shown for ${name}`, () => assert.equal(liveExitEstimate(given), null));
  }
});

describe('Live round-trip preview replies', () => {
  const ready = {
    account: 'live', mint: 'So1anaMint', state: 'ready', amount_usd: 10, cost_usd: 10,
    estimated_sell_proceeds_usd: 9.2, estimated_round_trip_pnl_usd: -0.8, estimated_round_trip_cost_pct: 8,
    pricing_basis: 'Live Jupiter round-trip estimate · fee and route-difference reserves included',
  };
  const cases = [
    ['a finished preview', ready, { state: 'ready', proceeds: 9.2, pnl: -0.8, amount: 10, costPct: 8,
      basis: 'Live Jupiter round-trip estimate · fee and route-difference reserves included' }],
    ['a preview still being fetched', { state: 'pending', error: 'Fetching a live read-only round-trip estimate' },
      { state: 'pending', text: 'Fetching a live read-only round-trip estimate' }],
    ['a full queue', { state: 'busy', error: 'Preview queue busy; no order sent' },
      { state: 'busy', text: 'Preview queue busy; no order sent' }],
    ['a failed quote', { state: 'error', error: 'Live quote unavailable; check Jupiter connection' },
      { state: 'error', text: 'Live quote unavailable; check Jupiter connection' }],
    ['a ready reply without figures', { ...ready, estimated_sell_proceeds_usd: null },
      { state: 'error', text: 'Live quote unavailable' }],
    ['an unknown state', { state: 'later' }, { state: 'error', text: 'Live quote unavailable' }],
    ['no reply at all', null, { state: 'error', text: 'Live quote unavailable' }],
  ];
  for (const [name, given, expected] of cases) {
    test(name, () => assert.deepEqual(livePreview(given), expected));
  }
});

describe('Chart points from server records', () => {
  test('candles become second-based bars in time order, one per start, bad rows dropped', () => {
    const bars = toBars([
      { t: 120000, open: 2, high: 3, low: 1, close: 2.5 },
      { t: 60000, open: 1, high: 2, low: 0.5, close: 1.5 },
      { t: 120000, open: 2, high: 4, low: 1, close: 3 },
      { t: 180000, open: 'x', high: 1, low: 1, close: 1 },
      { open: 1, high: 1, low: 1, close: 1 },
      null,
    ]);
    assert.deepEqual(bars, [
      { time: 60, open: 1, high: 2, low: 0.5, close: 1.5 },
      { time: 120, open: 2, high: 4, low: 1, close: 3 },
    ]);
    assert.deepEqual(toBars('not a list'), []);
  });
  test('portfolio points become one value per second in time order', () => {
    assert.deepEqual(toLine([{ t: 2500, p: 2 }, { t: 1000, p: 1 }, { t: 2900, p: 3 }, { t: 3000, p: 'NaN' }]),
      [{ time: 1, value: 1 }, { time: 2, value: 3 }]);
  });
  test('a trade marker sits on the bar its fill happened in', () => {
    const times = [60, 120, 180];
    const cases = [[125_000, 120], [180_000, 180], [999_000, 180], [10_000, 60]];
    for (const [at, expected] of cases) assert.equal(markerBar(times, at), expected, `at ${at}`);
    assert.equal(markerBar([], 1000), undefined);
  });
});

describe('Settings refusals land next to their field', () => {
  const cases = [
    ['stop_loss_pct must be positive and finite and below 100%', ['stop_loss_pct'], 'stop_loss_pct'],
    ['take_profit_pct must be a percentage fraction', ['take_profit_pct', 'ai_trade_usd'], 'take_profit_pct'],
    ['Minimum risk/reward must be between 0.1 and 10.', ['min_risk_reward', 'ai_trade_usd'], 'min_risk_reward'],
    ['Minimum AI confidence must be between 0 and 100%.', ['min_confidence', 'ai_trade_usd'], 'min_confidence'],
    ['Maximum hold time must be between 0.5 and 240 minutes.', ['max_hold_minutes', 'ai_trade_usd'], 'max_hold_minutes'],
    ['AI trade amount cannot be greater than the AI trade safety cap.', ['ai_trade_usd', 'max_ai_trade_usd'], 'ai_trade_usd'],
    ['Minimum market cap exceeds maximum.', ['discovery_max_market_cap', 'ai_trade_usd'], 'discovery_min_market_cap'],
    ['Choose one supported spot strategy; options require an options venue.', ['primary_strategy', 'ai_trade_usd'], 'primary_strategy'],
    ['Strategy changed while editing. Reopen settings and save again.', ['ai_trade_usd', 'stop_loss_pct'], 'primary_strategy'],
    ['Connect your wallet in Setup or Connections first.', ['account', 'ai_trade_usd'], 'account'],
    ['Some new refusal', ['max_open_positions'], 'max_open_positions'],
    ['Some new refusal', ['max_open_positions', 'ai_trade_usd'], null],
  ];
  for (const [message, changed, expected] of cases) {
    test(`${message.slice(0, 40)} -> ${expected}`, () => assert.equal(fieldForError(message, changed), expected));
  }
});

describe('Notification sounds', () => {
  test('a trade event picks the buy or sell sound, other events none', async () => {
    const { soundForEvent } = await import('../../frontend/src/lib/sounds.js');
    const cases = [
      [{ type: 'trade', message: 'PAPER BUY TRND · $25.00' }, 'buy'],
      [{ type: 'trade', message: 'PAPER SELL TRND +$1.20' }, 'sell'],
      [{ type: 'trade', message: 'paper close trnd at target' }, 'sell'],
      [{ type: 'trade', message: 'PAPER SELL TRND', extra: { pnl_usd: -0.8 } }, 'loss'],
      [{ type: 'trade', message: 'Fill reconciled' }, 'update'],
      [{ type: 'signal', message: 'BUY signal' }, null],
      [null, null],
    ];
    for (const [event, expected] of cases) assert.equal(soundForEvent(event), expected, JSON.stringify(event));
  });
  test('do-not-disturb silences every sound; single sounds can be turned off', async () => {
    const { soundAllowed } = await import('../../frontend/src/lib/sounds.js');
    assert.equal(soundAllowed({}, 'buy'), true);
    assert.equal(soundAllowed({ notification_dnd: true }, 'buy'), false);
    assert.equal(soundAllowed({ notification_sounds: { buy: false } }, 'buy'), false);
    assert.equal(soundAllowed({ notification_sounds: { buy: false } }, 'sell'), true);
  });
});

describe('Sales and the day change from the state snapshot', () => {
  const events = [
    { id: 1, ts: 1000, type: 'trade', message: 'PAPER BUY TRND · $50.00', symbol: 'MintA', extra: { account: 'paper', trade_id: 't1' } },
    { id: 2, ts: 2000, type: 'trade', message: 'PAPER SELL TRND · take profit · $+4.10', symbol: 'MintA',
      extra: { account: 'paper', pnl: 4.1, side: 'SELL', mint: 'MintA', token_name: 'TRND' } },
    { id: 3, ts: 3000, type: 'warning', message: 'quote stale', extra: { side: 'SELL' } },
    { id: 4, ts: 4000, type: 'trade', message: 'LIVE SELL CONFIRMED FALL', symbol: 'MintB',
      extra: { side: 'SELL', mint: 'MintB', token_name: 'FALL', signature: 'sig', pnl_usd: '-2.5', pnl_pct: -0.05 } },
    { id: 5, ts: 5000, type: 'trade', message: 'MANUAL PARTIAL SELL X', symbol: 'MintC',
      extra: { side: 'SELL', full_position: false, pnl_usd: 'NaN' } },
    null, 'text', { type: 'trade', extra: null },
  ];
  test('only sale events, newest first, with their P&L read leniently', () => {
    const rows = closedTradesFromEvents(events);
    assert.deepEqual(rows.map((r) => [r.key, r.mint, r.symbol, r.account, r.pnl, r.full]), [
      ['5', 'MintC', null, null, null, false],
      ['4', 'MintB', 'FALL', 'live', -2.5, true],
      ['2', 'MintA', 'TRND', 'paper', 4.1, true],
    ]);
    assert.equal(closedTradesFromEvents(events, 1).length, 1);
    assert.deepEqual(closedTradesFromEvents(undefined), []);
  });
  const cases = [
    ['value minus the first point', { value: 1050, history: [{ t: 1, p: 1000 }, { t: 2, p: 1020 }] }, 50],
    ['no point yet', { value: 1000, history: [] }, null],
    ['partial value', { value: 1000, partial: true, history: [{ t: 1, p: 900 }] }, null],
    ['pending value', { value: 1000, pending: true, history: [{ t: 1, p: 900 }] }, null],
    ['value not a number', { value: null, history: [{ t: 1, p: 900 }] }, null],
    ['malformed first point skipped', { value: 10, history: [{ t: 1, p: 'x' }, { t: 2, p: 4 }] }, 6],
    ['no portfolio', undefined, null],
  ];
  for (const [name, portfolio, expected] of cases) {
    test(`day change: ${name}`, () => assert.equal(dayChange(portfolio), expected));
  }
});

describe('Event folding', () => {
  const e = (message, extra = {}) => ({ type: 'warning', message, symbol: 'M', bot: 'SCOUT', ...extra });
  test('identical consecutive events fold into one counted row; others stay apart', () => {
    const rows = [e('A', { ts: 3 }), e('A', { ts: 2 }), e('A', { ts: 1 }), e('B'), e('A'), e('A', { symbol: 'N' }),
      e('A', { symbol: 'N', bot: 'RISK' }), e('A', { symbol: 'N', bot: 'RISK', type: 'error' })];
    const folded = foldEvents(rows);
    assert.deepEqual(folded.map((r) => [r.event.message, r.count]),
      [['A', 3], ['B', 1], ['A', 1], ['A', 1], ['A', 1], ['A', 1]]);
    assert.equal(folded[0].event.ts, 3, 'the run keeps its newest event');
  });
  test('no rows, or not a list, folds to nothing', () => {
    assert.deepEqual(foldEvents([]), []);
    assert.deepEqual(foldEvents(undefined), []);
  });
});

describe('Advisory reviews', () => {
  test('each review shows its recommendation once completed, else its state', () => {
    const cases = [
      [{ state: 'completed', result: { recommendation: 'BUY', reason: 'r' } }, 'BUY', 'tv-ok', 'r'],
      [{ state: 'completed', result: { recommendation: 'SKIP', reason: 'r', stale_at_completion: true } }, 'SKIP (stale)', 'tv-bad', 'r'],
      [{ state: 'completed', result: { recommendation: 'WAIT' } }, 'WAIT', 'tv-warn', ''],
      [{ state: 'cancelled', result: { recommendation: 'BUY', reason: 'late' } }, 'Cancelled', 'tv-muted', 'late'],
      [{ state: 'error', result: { error: 'Claude response was incomplete' } }, 'Error', 'tv-bad', 'Claude response was incomplete'],
      [{ state: 'rate_limited', result: {} }, 'Hourly limit', 'tv-muted', ''],
      [{ state: 'completed', result: { recommendation: '<b>BUY</b>' } }, 'completed', 'tv-muted', ''],
      [undefined, '', '', ''],
    ];
    for (const [review, label, tone, detail] of cases) {
      assert.deepEqual(advisoryLabel(review), { label, tone, detail }, JSON.stringify(review));
    }
  });

  test('the newest review of each mint is the one a row shows', () => {
    const byMint = advisoryByMint({ reviews: [{ mint: 'A', id: 2 }, { mint: 'B', id: 1 }, { mint: 'A', id: 0 }, { id: 9 }, null] });
    assert.deepEqual([...byMint.keys()], ['A', 'B']);
    assert.equal(byMint.get('A').id, 2);
    assert.equal(advisoryByMint(null).size, 0);
    assert.deepEqual(advisoryConcerns({ result: { concerns: ['a', 3, 'b'] } }), ['a', 'b']);
  });
});

describe('Token feed replies applied to the held list', () => {
  const a = { mint: 'A', price: 1 };
  const b = { mint: 'B', price: 2 };
  const held = { version: 7, rows: new Map([['A', a], ['B', b]]) };
  const mints = (feed) => [...feed.rows.keys()];
  const cases = [
    ['a full list replaces everything', { version: 9, full: true, tokens: [{ mint: 'C' }, b], removed: [] }, 9, ['C', 'B']],
    ['a delta replaces changed rows and adds new ones', { version: 8, full: false, tokens: [{ mint: 'A', price: 3 }, { mint: 'D' }], removed: [] }, 8, ['A', 'B', 'D']],
    ['a delta drops removed mints', { version: 8, full: false, tokens: [], removed: ['A'] }, 8, ['B']],
    ['an empty answer at the current version keeps the list', { version: 7, full: false, tokens: [], removed: [] }, 7, ['A', 'B']],
    ['rows without a mint are skipped', { version: 8, full: false, tokens: [null, { price: 1 }, 'x'], removed: [3] }, 8, ['A', 'B']],
    ['an error body leaves the list and its version', { error: 'Local dashboard only' }, 7, ['A', 'B']],
    ['a full reply without a usable version asks for the whole list next time', { version: 'x', full: true, tokens: [a] }, -1, ['A']],
  ];
  for (const [name, reply, version, expected] of cases) {
    test(name, () => {
      const next = applyFeed(held, reply);
      assert.equal(next.version, version);
      assert.deepEqual(mints(next), expected);
      assert.deepEqual(mints(held), ['A', 'B'], 'the held list is never changed in place');
    });
  }
  test('a changed row carries its new values', () => {
    assert.equal(applyFeed(held, { version: 8, full: false, tokens: [{ mint: 'A', price: 3 }], removed: [] }).rows.get('A').price, 3);
  });
  test('the first call starts from no version', () => {
    assert.equal(EMPTY_FEED.version, -1);
    assert.equal(EMPTY_FEED.rows.size, 0);
  });
});

describe('Polling loop', () => {
  // A tick whose calls the test ends by hand; `inFlight` counts calls running at once.
  function manualTick(delay = 1000) {
    const state = { calls: 0, inFlight: 0, maxInFlight: 0, pending: [] };
    state.tick = () => new Promise((resolve) => {
      state.calls += 1;
      state.inFlight += 1;
      state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
      state.pending.push(() => {
        state.inFlight -= 1;
        resolve(delay);
      });
    });
    state.finishOne = async () => {
      state.pending.shift()();
      // Let the loop's continuation run.
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
    };
    return state;
  }

  test('kicks during a call never overlap it and run once more right after it', async () => {
    const t = manualTick();
    const loop = startPolling(t.tick);
    assert.equal(t.calls, 1);
    loop.kick();
    loop.kick();
    loop.kick();
    assert.equal(t.calls, 1, 'a kick while a call is out waits for it');
    await t.finishOne();
    assert.equal(t.calls, 2, 'the kicks left exactly one more call');
    await t.finishOne();
    assert.equal(t.calls, 2, 'nothing more until the timer or a kick');
    assert.equal(t.maxInFlight, 1);
    loop.stop();
  });

  test('the next turn waits for the delay the tick returned; a kick brings it forward once', async (ctx) => {
    ctx.mock.timers.enable({ apis: ['setTimeout'] });
    const t = manualTick(2500);
    const loop = startPolling(t.tick);
    await t.finishOne();
    ctx.mock.timers.tick(2499);
    assert.equal(t.calls, 1);
    ctx.mock.timers.tick(1);
    assert.equal(t.calls, 2);
    await t.finishOne();
    loop.kick();
    assert.equal(t.calls, 3, 'a kick polls at once');
    await t.finishOne();
    ctx.mock.timers.tick(2499);
    assert.equal(t.calls, 3, 'the kick replaced the pending turn instead of adding one');
    ctx.mock.timers.tick(1);
    assert.equal(t.calls, 4);
    loop.stop();
  });

  test('after stop nothing is called again, whether a call was out or a turn was waiting', async (ctx) => {
    ctx.mock.timers.enable({ apis: ['setTimeout'] });
    const out = manualTick(100);
    const a = startPolling(out.tick);
    a.kick();
    a.stop();
    await out.finishOne();
    ctx.mock.timers.tick(1000);
    a.kick();
    assert.equal(out.calls, 1);

    const waiting = manualTick(100);
    const b = startPolling(waiting.tick);
    await waiting.finishOne();
    b.stop();
    ctx.mock.timers.tick(1000);
    assert.equal(waiting.calls, 1);

    const none = manualTick(null);
    const c = startPolling(none.tick);
    await none.finishOne();
    ctx.mock.timers.tick(60000);
    assert.equal(none.calls, 1, 'a tick returning null schedules no turn');
    c.stop();
  });
});
