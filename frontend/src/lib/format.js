// Number and time texts for the dashboard. Every input may be missing or not a number
// (the server's records are open mappings); such values show as a dash.
import { LOCALE } from './locale.js';

const DASH = '\u2014';

export function num(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const usdFormats = new Map();
function usdFormat(digits) {
  if (!usdFormats.has(digits)) {
    usdFormats.set(digits, new Intl.NumberFormat(LOCALE, {
      style: 'currency', currency: 'USD', minimumFractionDigits: digits, maximumFractionDigits: digits,
    }));
  }
  return usdFormats.get(digits);
}

export function usd(value, digits = 2) {
  const n = num(value);
  return n === null ? DASH : usdFormat(digits).format(n);
}

export function signedUsd(value) {
  const n = num(value);
  if (n === null) return DASH;
  return (n > 0 ? '+' : '') + usdFormat(2).format(n);
}

// Token prices span many orders of magnitude: keep about four significant digits.
export function price(value) {
  const n = num(value);
  if (n === null) return DASH;
  if (n === 0) return '$0';
  const abs = Math.abs(n);
  if (abs >= 1) return usdFormat(abs >= 1000 ? 0 : 4).format(n);
  const digits = Math.min(12, Math.max(2, 3 - Math.floor(Math.log10(abs))));
  return '$' + n.toFixed(digits);
}

const compactFormat = new Intl.NumberFormat(LOCALE, { notation: 'compact', maximumFractionDigits: 2 });
export function compactUsd(value) {
  const n = num(value);
  return n === null ? DASH : '$' + compactFormat.format(n);
}

export function pct(value, digits = 2) {
  const n = num(value);
  if (n === null) return DASH;
  return (n > 0 ? '+' : '') + (n * 100).toFixed(digits) + '%';
}

export function plain(value, digits = 2) {
  const n = num(value);
  return n === null ? DASH : n.toFixed(digits);
}

// Time stamps arrive as milliseconds, seconds or ISO texts depending on the record.
export function toMillis(value) {
  const n = num(value);
  if (n !== null) return n > 1e11 ? n : n * 1000;
  if (typeof value === 'string') {
    const t = Date.parse(value);
    return Number.isFinite(t) ? t : null;
  }
  return null;
}

export function age(value, now = Date.now()) {
  const t = toMillis(value);
  if (t === null || t <= 0) return DASH;
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

const timeFormat = new Intl.DateTimeFormat(LOCALE, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const dateTimeFormat = new Intl.DateTimeFormat(LOCALE, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
export function clock(value) {
  const t = toMillis(value);
  return t === null ? DASH : timeFormat.format(new Date(t));
}
export function dateTime(value) {
  const t = toMillis(value);
  return t === null ? DASH : dateTimeFormat.format(new Date(t));
}

// Any value as display text: records carry open fields, so objects are summarised, never
// interpreted as markup (React escapes every text it renders).
export function text(value, fallback = DASH) {
  if (value === null || value === undefined || value === '') return fallback;
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  try {
    return JSON.stringify(value);
  } catch {
    return fallback;
  }
}

// Sizes on disk in binary units (the storage thresholds count 1 MB as 1048576 bytes).
const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
export function bytes(value) {
  const n = num(value);
  if (n === null || n < 0) return DASH;
  let size = n;
  let unit = 0;
  while (size >= 1024 && unit < SIZE_UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(size)} B` : `${size.toFixed(1)} ${SIZE_UNITS[unit]}`;
}
