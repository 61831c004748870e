// The agent office's view helpers, run in node: the snapshot the page hands the office (the
// office screens and describes exactly these fields) and the order records are shown in.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chronological, officeSnapshot, pendingFirst } from '../../frontend/src/lib/agent_office.js';

describe('officeSnapshot', () => {
  const state = {
    discovered_tokens: [
      { mint: 'MintA', symbol: 'AAA', price: 0.01, liquidity: { usd: 100000 }, price_change: { m5: 5 }, price_updated_at: 1700000000000 },
      { mint: 'MintB', symbol: '', price: '0.5', liquidity: 2500, price_updated_at: null },
      'not a token',
    ],
    entry_readiness: { blockers: ['Buy pause active', { reason: 'Outside trading hours' }] },
    settings: { bot_enabled: true, account: 'paper' },
  };

  test('tokens carry symbol, price, liquidity, five-minute move and quote time', () => {
    const snap = officeSnapshot(state, [], null, 'paper');
    assert.deepEqual(snap.tokens, [
      { symbol: 'AAA', price: 0.01, liquidity: 100000, move: 5, updated: 1700000000000 },
      { symbol: 'MintB', price: 0.5, liquidity: 2500, move: null, updated: null },
    ]);
  });

  test('positions, blockers, the switch and the money of the account', () => {
    const positions = [{ mint: 'MintA', symbol: 'AAA', pnl: 1.25, pnlPct: '2', strategy: 'primary_trend_wave', entry: 1 }];
    const snap = officeSnapshot(state, positions, { realized: -0.03, open: '1.5' }, 'paper');
    assert.deepEqual(snap.positions, [{ mint: 'MintA', symbol: 'AAA', pnl: 1.25, pnlPct: 2, strategy: 'primary_trend_wave' }]);
    assert.deepEqual(snap.readiness, { blockers: ['Buy pause active', 'Outside trading hours'] });
    assert.equal(snap.botEnabled, true);
    assert.equal(snap.pnl, -0.03);
    assert.equal(snap.openPnl, 1.5);
    assert.equal(snap.account, 'paper');
    assert.equal(officeSnapshot({ settings: { bot_enabled: 'true' } }, null, null, 'live').botEnabled, false);
  });
});

describe('record order', () => {
  test('messages oldest first, newest kept; pending requests first', () => {
    const newestFirst = [{ id: '3' }, { id: '2' }, { id: '1' }];
    assert.deepEqual(chronological(newestFirst, 2).map((m) => m.id), ['2', '3']);
    const requests = [{ id: 'a', status: 'denied' }, { id: 'b', status: 'pending' }, { status: 'pending' }, { id: 'c', status: 'approved' }];
    assert.deepEqual(pendingFirst(requests).map((r) => r.id), ['b', 'a', 'c']);
  });
});
