// Sizes and values as the page shows them: UTF-8 byte counts, byte sizes with their unit, a
// metric's text. No DOM.

// Sizes are counted in bytes of UTF-8 text (a lone surrogate counts as the three bytes of U+FFFD).
const utf8Encoder = new TextEncoder();

export function utf8Bytes(text) {
  return utf8Encoder.encode(text === null || text === undefined ? '' : String(text)).length;
}

export function formatBytes(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let unit = 0;
  while (Math.abs(v) >= 1024 && unit < units.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const text = Math.abs(v) < 10 ? v.toFixed(1) : String(Math.round(v));
  return text + ' ' + units[unit];
}

export function metricText(value) {
  return typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
}

// The Russian plural form for n: one (1, 21…), few (2–4, 22–24…) or many (0, 5–20, 25…).
export function plural(n, one, few, many) {
  const abs = Math.abs(Math.trunc(Number(n) || 0));
  const tens = abs % 100;
  if (tens >= 11 && tens <= 14) return many;
  const last = abs % 10;
  if (last === 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}
