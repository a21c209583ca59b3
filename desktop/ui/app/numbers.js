// Number helpers of the page. No DOM.

export function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

export function isFiniteNumber(value) {
  return typeof value === 'number' && Number.isFinite(value);
}
