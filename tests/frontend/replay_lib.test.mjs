// The replay chart's reading of a trade recording, in node.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fillMarks, frameCandles, replayFrames, replayStride, replayTimeline, replayView } from '../../frontend/src/lib/replay.js';

const T0 = 1718093700000; // a minute start

const RECORDING = {
  ref: 'paper:paper:abc',
  seed: [
    { t: T0 - 120000, open: 1, high: 1.2, low: 0.9, close: 1.1, volume: 5 },
    { t: T0 - 60000, open: 1.1, high: 1.3, low: 1.0, close: 1.2, volume: null },
  ],
  frames: [
    { ts: T0 + 61500, price: 1.4, pnl: 0.4, estimated: true },
    { ts: T0 + 1200, price: 1.2, pnl: null, estimated: true, source: 'Recorded entry reference' },
    { ts: T0 + 1900, price: 1.25, pnl: 0.05, estimated: true },
    { ts: T0 + 3000, price: 1.3, pnl: 0.1, estimated: true },
    { ts: T0 + 4000, price: 'x', pnl: 0.1 },
  ],
  fills: [
    { action: 'OPEN', timestamp: '2024-06-11T08:15:02.000000+00:00', price: 1.2 },
    { action: 'STOP_UPDATE', timestamp: '2024-06-11T08:15:03+00:00', stop: 1 },
    { action: 'CLOSE', timestamp: '2024-06-11T08:16:02.500000+00:00', price: 1.4, pnl_usd: 0.4 },
  ],
  pnl: 0.4,
  estimated_pnl: false,
  complete: true,
  kind: 'recorded_trade_replay',
};

describe('Trade replay data', () => {
  test('frames keep one per second, the later one of a second, in time order', () => {
    const frames = replayFrames(RECORDING.frames);
    assert.deepEqual(frames.map((f) => [f.time, f.price, f.pnl]), [
      [Math.floor((T0 + 1000) / 1000), 1.25, 0.05],
      [Math.floor((T0 + 3000) / 1000), 1.3, 0.1],
      [Math.floor((T0 + 61500) / 1000), 1.4, 0.4],
    ]);
    assert.deepEqual(replayFrames(undefined), []);
  });

  test('marks come from entry and exit fills only', () => {
    const marks = fillMarks(RECORDING.fills);
    assert.deepEqual(marks.map((m) => [m.side, m.price, m.ms]), [
      ['entry', 1.2, Date.parse('2024-06-11T08:15:02Z')],
      ['exit', 1.4, Date.parse('2024-06-11T08:16:02.5Z')],
    ]);
  });

  test('frame candles are the minutes of the frames', () => {
    const bars = frameCandles(replayFrames(RECORDING.frames));
    assert.deepEqual(bars, [
      { time: T0 / 1000, open: 1.25, high: 1.3, low: 1.25, close: 1.3 },
      { time: T0 / 1000 + 60, open: 1.4, high: 1.4, low: 1.4, close: 1.4 },
    ]);
  });

  test('a replay shows what has played so far, and every mark at the end', () => {
    const timeline = replayTimeline(RECORDING);
    assert.equal(timeline.complete, true);
    assert.equal(timeline.pnl, 0.4);
    const start = replayView(timeline, 0);
    assert.equal(start.line.length, 0);
    assert.equal(start.candles.length, 2, 'the lead-in before any frame');
    assert.equal(start.marks.length, 0);
    const middle = replayView(timeline, 2);
    assert.deepEqual(middle.line.map((p) => p.value), [1.25, 1.3]);
    assert.deepEqual(middle.marks.map((m) => m.side), ['entry']);
    assert.equal(middle.candles.length, 3);
    const end = replayView(timeline, 3);
    assert.deepEqual(end.marks.map((m) => [m.side, m.time]), [
      ['entry', Math.floor((T0 + 1000) / 1000)],
      ['exit', Math.floor((T0 + 61500) / 1000)],
    ]);
    assert.deepEqual(end.pnl.map((p) => p.value), [0.05, 0.1, 0.4]);
  });

  test('the stride plays any recording in about sixty steps', () => {
    assert.equal(replayStride(0), 1);
    assert.equal(replayStride(60), 1);
    assert.equal(replayStride(61), 2);
    assert.equal(replayStride(3600), 60);
  });
});
