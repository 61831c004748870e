// A trade recording ("/api/trade-video") as what the replay chart draws: the lead-in candles,
// the price frames (one per second, time order), one-minute candles built from the frames
// shown so far, the P&L estimate over time, and the entry and exit marks of the fills. The
// chart wants seconds and strictly increasing times; the server sends milliseconds.
import { num, toMillis } from './format.js';
import { markerBar, toBars } from './chart_data.js';

const MINUTE_S = 60;
const ENTRY_ACTIONS = new Set(['OPEN', 'BUY']);
const EXIT_ACTIONS = new Set(['CLOSE', 'PARTIAL_CLOSE', 'SELL']);

// Frames with a finite price, one per second (the later of two in one second wins), in time
// order: {time (s), ms, price, pnl (null when not estimated)}.
export function replayFrames(frames) {
  const bySecond = new Map();
  for (const f of Array.isArray(frames) ? frames : []) {
    const ms = num(f?.ts), p = num(f?.price);
    if (ms === null || p === null || p <= 0) continue;
    const time = Math.floor(ms / 1000);
    const previous = bySecond.get(time);
    if (previous && previous.ms > ms) continue;
    bySecond.set(time, { time, ms, price: p, pnl: num(f?.pnl) });
  }
  return [...bySecond.values()].sort((a, b) => a.time - b.time);
}

// The entry and exit marks of the fills, each at its fill time and price.
export function fillMarks(fills) {
  const marks = [];
  for (const fill of Array.isArray(fills) ? fills : []) {
    const action = String(fill?.action ?? '').toUpperCase();
    const side = ENTRY_ACTIONS.has(action) ? 'entry' : EXIT_ACTIONS.has(action) ? 'exit' : null;
    const ms = toMillis(fill?.timestamp);
    const p = num(fill?.price);
    if (side === null || ms === null || p === null) continue;
    marks.push({ side, ms, price: p, action, pnl: num(fill?.pnl_usd ?? fill?.pnl) });
  }
  return marks.sort((a, b) => a.ms - b.ms);
}

// One-minute candles of the frames: first, highest, lowest and last price of each minute.
export function frameCandles(frames) {
  const byMinute = new Map();
  for (const f of frames) {
    const time = Math.floor(f.time / MINUTE_S) * MINUTE_S;
    const bar = byMinute.get(time);
    if (!bar) byMinute.set(time, { time, open: f.price, high: f.price, low: f.price, close: f.price });
    else {
      bar.high = Math.max(bar.high, f.price);
      bar.low = Math.min(bar.low, f.price);
      bar.close = f.price;
    }
  }
  return [...byMinute.values()];
}

// The whole recording, ready for the chart.
export function replayTimeline(video) {
  const frames = replayFrames(video?.frames);
  return {
    leadIn: toBars(video?.seed),
    frames,
    marks: fillMarks(video?.fills),
    pnl: num(video?.pnl),
    estimated: video?.estimated_pnl === true,
    complete: video?.complete === true,
    opened: num(video?.opened_at),
    closed: num(video?.closed_at),
  };
}

// What the chart shows once `shown` frames have played: candles (the lead-in, then the
// frames' minutes), the price line, the P&L line and the marks whose fill time has passed,
// each placed on the frame it happened in.
export function replayView(timeline, shown) {
  const frames = timeline.frames.slice(0, Math.max(0, shown));
  const last = frames.length ? frames[frames.length - 1] : null;
  const ownMinutes = frameCandles(frames);
  const firstOwn = ownMinutes.length ? ownMinutes[0].time : Infinity;
  const candles = [...timeline.leadIn.filter((b) => b.time < firstOwn), ...ownMinutes];
  const times = frames.map((f) => f.time);
  const finished = shown >= timeline.frames.length;
  const marks = [];
  for (const m of timeline.marks) {
    // A mark shows once the replay reached its time (all of them at the end).
    if (!finished && (last === null || m.ms > last.ms)) continue;
    const time = markerBar(times, m.ms);
    if (time === undefined) continue;
    marks.push({ ...m, time });
  }
  return {
    candles,
    line: frames.map((f) => ({ time: f.time, value: f.price })),
    pnl: frames.filter((f) => f.pnl !== null).map((f) => ({ time: f.time, value: f.pnl })),
    marks,
    last,
  };
}

// Frames per step so that a replay plays in about `steps` steps.
export function replayStride(count, steps = 60) {
  return Math.max(1, Math.ceil(count / steps));
}
