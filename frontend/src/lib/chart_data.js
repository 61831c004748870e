// Server records as chart points. The chart library wants seconds, strictly increasing
// times and finite numbers; the server sends milliseconds and open mappings.
import { num } from './format.js';

// Candle records ({t ms, open, high, low, close}) as bars: one per bar start, time order.
export function toBars(candles) {
  const byTime = new Map();
  for (const c of Array.isArray(candles) ? candles : []) {
    const t = num(c?.t ?? c?.timestamp);
    const o = num(c?.open), h = num(c?.high), l = num(c?.low), cl = num(c?.close);
    if (t === null || o === null || h === null || l === null || cl === null) continue;
    const time = Math.floor(t / 1000);
    byTime.set(time, { time, open: o, high: h, low: l, close: cl });
  }
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

// Portfolio points ({t ms, p USD}) as line points: one per second, time order.
export function toLine(points) {
  const bySecond = new Map();
  for (const pt of Array.isArray(points) ? points : []) {
    const t = num(pt?.t), p = num(pt?.p);
    if (t === null || p === null) continue;
    const time = Math.floor(t / 1000);
    bySecond.set(time, { time, value: p });
  }
  return [...bySecond.values()].sort((a, b) => a.time - b.time);
}

// The bar a trade marker belongs on: the last bar starting at or before the fill, else the
// first bar; undefined without bars. `times` ascending seconds, `at` milliseconds.
export function markerBar(times, at) {
  const second = Math.floor(at / 1000);
  let found;
  for (const t of times) {
    if (t <= second) found = t;
    else break;
  }
  return found ?? times[0];
}
