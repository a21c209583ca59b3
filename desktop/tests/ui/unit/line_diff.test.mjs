// The files view's line diff in node, imported from the page's module as it stands.
import assert from 'node:assert/strict';
import test from 'node:test';
import { fwDiffText, fwLineDiff } from '../../../ui/app/line-diff.js';

const kinds = (changes) => changes.map((c) => c.type[0]).join('');

test('changes line by line: same prefix and suffix, removals before additions', () => {
  const cases = [
    ['equal texts', 'a\nb\n', 'a\nb\n', ''],
    ['one line changed', 'a\nb\nc\n', 'a\nB\nc\n', 'srass'],
    ['a line added at the end', 'a\n', 'a\nb\n', 'sas'],
    ['a line removed at the start', 'x\na\n', 'a\n', 'rss'],
    ['everything replaced', 'a\nb', 'c\nd', 'rraa'],
    ['an empty file gets a line', '', 'a\n', 'as'],
  ];
  for (const [name, before, after, expected] of cases) assert.equal(kinds(fwLineDiff(before, after)), expected, name);
});

test('the middle is a longest common subsequence: a moved block keeps the common lines', () => {
  const changes = fwLineDiff('1\n2\n3\n4\n5\n', '1\n3\n4\n2\n5\n');
  assert.equal(changes.filter((c) => c.type === 'same').length, 5);
  assert.deepEqual(
    changes.filter((c) => c.type !== 'same').map((c) => c.type + c.text),
    ['remove2', 'add2'],
  );
});

test('a carriage return stays part of its line, so a line-end change is a change of every line', () => {
  const changes = fwLineDiff('a\r\nb\r\n', 'a\nb\n');
  assert.equal(kinds(changes), 'rraas');
  assert.equal(changes[0].text, 'a\r');
});

test('middles past the table bounds leave whole and arrive whole', () => {
  const lines = (tag, n) => Array.from({ length: n }, (_, i) => `${tag}${i}`);
  // 2001 + 2000 lines is past the 4,000-line bound: no common line of the middles is found.
  const before = ['head', ...lines('x', 2001), 'same', 'tail'].join('\n');
  const after = ['head', ...lines('y', 1000), 'same', ...lines('y', 1000), 'tail'].join('\n');
  const big = fwLineDiff(before, after);
  assert.equal(kinds(big), 's' + 'r'.repeat(2002) + 'a'.repeat(2001) + 's');
  // Within the bounds the common line in the middle is kept.
  const small = fwLineDiff(['head', 'a', 'same', 'b', 'tail'].join('\n'), ['head', 'c', 'same', 'd', 'tail'].join('\n'));
  assert.equal(kinds(small), 'srasras');
});

test('the diff text: hunks with three lines of context, numbered from one, and the notes', () => {
  const before = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
  const after = before.replace('line 2\n', 'line two\n').replace('line 15\n', 'line fifteen\n');
  const text = fwDiffText(before, after, fwLineDiff(before, after));
  assert.deepEqual(text.split('\n'), [
    '@@ строка 1 → 1 @@',
    '  line 1',
    '- line 2',
    '+ line two',
    '  line 3',
    '  line 4',
    '  line 5',
    '@@ строка 12 → 12 @@',
    '  line 12',
    '  line 13',
    '  line 14',
    '- line 15',
    '+ line fifteen',
    '  line 16',
    '  line 17',
    '  line 18',
  ]);
  assert.equal(fwDiffText('a', 'a', []), 'Изменений нет.');
  const notes = fwDiffText('a\r\nb', 'a\nb\n', fwLineDiff('a\r\nb', 'a\nb\n')).split('\n');
  assert.deepEqual(notes.slice(-2), ['↳ Добавлен перевод строки в конце файла.', '↳ Переводы строк: CRLF → LF.']);
  const removed = fwDiffText('a\n', 'a', fwLineDiff('a\n', 'a')).split('\n');
  assert.equal(removed.at(-1), '↳ Удалён перевод строки в конце файла.');
});
