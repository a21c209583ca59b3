// Byte counts and byte sizes as the page shows them, in node, from the page's module as it stands.
import assert from 'node:assert/strict';
import test from 'node:test';
import { formatBytes, metricText, utf8Bytes } from '../../../ui/app/format.js';

test('sizes are UTF-8 bytes; a lone surrogate counts as the three bytes of U+FFFD', () => {
  const cases = [
    ['', 0],
    [null, 0],
    [undefined, 0],
    ['abc', 3],
    ['я', 2],
    ['€', 3],
    ['😀', 4],
    ['\ud800', 3],
    [12345, 5],
  ];
  for (const [text, bytes] of cases) assert.equal(utf8Bytes(text), bytes, JSON.stringify(text));
});

test('byte sizes: binary units, one decimal below ten, whole numbers above', () => {
  const cases = [
    [0, '0.0 B'],
    [9, '9.0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [10.6 * 1024 * 1024, '11 MB'],
    [3 * 1024 ** 5, '3072 TB'],
    [-2048, '-2.0 KB'],
    ['2048', '2.0 KB'],
    ['x', '—'],
    [NaN, '—'],
    [Infinity, '—'],
  ];
  for (const [value, text] of cases) assert.equal(formatBytes(value), text, String(value));
});

test("a metric's text: strings as they are, other values as text, nothing as empty", () => {
  assert.deepEqual([metricText('1.5'), metricText(2), metricText(null), metricText(undefined), metricText(false)], ['1.5', '2', '', '', 'false']);
});
