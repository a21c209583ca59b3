// The save preview's line diff as the page computes it: tables of text pairs with the exact diff
// text, and the bounds beyond which a middle is shown whole.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, startSuite, waitFor } from './harness.mjs';

let suite;
let server, browser;
let ui;
before(async () => {
  suite = await startSuite('files-diff', { driver: false });
  ({ server, browser } = suite);
  ui = await openPage(browser, server.origin);
  await waitFor(ui.page, () => typeof window.__kvTest?.fileWorkspace === 'object' && document.querySelector('#view .page-head'));
});
after(async () => {
  await ui?.close();
  await suite?.stop();
});

const lines = (prefix, from, to) => Array.from({ length: to - from + 1 }, (_, i) => prefix + (from + i));
const twenty = lines('l', 1, 20);
const changed = (list, edits) => list.map((l) => (Object.prototype.hasOwnProperty.call(edits, l) ? edits[l] : l));

function diffIn(before, after) {
  return ui.page.evaluate(([b, a]) => __kvTest.fileWorkspace.diffText(b, a, __kvTest.fileWorkspace.lineDiff(b, a)), [before, after]);
}

describe('diff text', () => {
  const cases = [
    { name: 'equal texts', before: 'a\nb\n', after: 'a\nb\n', text: 'Изменений нет.' },
    { name: 'added final newline', before: 'a\nb', after: 'a\nb\n', text: '@@ строка 1 → 1 @@\n  a\n  b\n+ \n↳ Добавлен перевод строки в конце файла.' },
    { name: 'removed final newline', before: 'a\n', after: 'a', text: '@@ строка 1 → 1 @@\n  a\n- \n↳ Удалён перевод строки в конце файла.' },
    { name: 'CRLF to LF', before: 'a\r\nb\r\n', after: 'a\nb\n', text: '@@ строка 1 → 1 @@\n- a\r\n- b\r\n+ a\n+ b\n  \n↳ Переводы строк: CRLF → LF.' },
    { name: 'LF to CRLF', before: 'x\n', after: 'x\r\n', text: '@@ строка 1 → 1 @@\n- x\n+ x\r\n  \n↳ Переводы строк: LF → CRLF.' },
    { name: 'a tie removes first', before: 'a\nb\nc', after: 'a\nB\nc', text: '@@ строка 1 → 1 @@\n  a\n- b\n+ B\n  c' },
    { name: 'common lines kept between changes', before: 'a\nb\nc\nd', after: 'b\nx\nd\ny', text: '@@ строка 1 → 1 @@\n- a\n  b\n- c\n+ x\n  d\n+ y' },
    {
      name: 'numbers after an insertion, hunks with 3 lines of context',
      before: twenty.join('\n'),
      after: ['new', ...changed(twenty, { l15: 'L15' })].join('\n'),
      text:
        '@@ строка 1 → 1 @@\n+ new\n  l1\n  l2\n  l3\n' +
        '@@ строка 12 → 13 @@\n  l12\n  l13\n  l14\n- l15\n+ L15\n  l16\n  l17\n  l18',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      assert.equal(await diffIn(c.before, c.after), c.text);
    });
  }

  test('changes with six unchanged lines between share a hunk, with seven they do not', async () => {
    const headers = async (edits) => (await diffIn(twenty.join('\n'), changed(twenty, edits).join('\n'))).split('\n').filter((l) => l.startsWith('@@'));
    assert.deepEqual(await headers({ l4: 'L4', l11: 'L11' }), ['@@ строка 1 → 1 @@']);
    assert.deepEqual(await headers({ l4: 'L4', l12: 'L12' }), ['@@ строка 1 → 1 @@', '@@ строка 9 → 9 @@']);
    // The first shown line always has a header, also deep in the file.
    assert.deepEqual(await headers({ l17: 'L17' }), ['@@ строка 14 → 14 @@']);
  });
});

describe('line diff bounds', () => {
  // Middles of `oldCount` and `newCount` lines sharing one line "x" (last of the old middle,
  // second of the new): the table keeps it; a middle past a bound is removed whole, then added whole.
  const bounds = [
    { oldCount: 1, newCount: 3999, whole: false },
    { oldCount: 1, newCount: 4000, whole: true },
    { oldCount: 500, newCount: 500, whole: false },
    { oldCount: 501, newCount: 500, whole: true },
  ];
  // Runs of change types, e.g. "s1 r2 a3".
  const runs = (types) => types.replace(/(.)\1*/g, (m) => m[0] + m.length + ' ').trim();
  for (const b of bounds) {
    test(`${b.oldCount} + ${b.newCount} middle lines: ${b.whole ? 'whole' : 'line by line'}`, async () => {
      const before = ['top', ...lines('o', 1, b.oldCount - 1), 'x', 'bottom'].join('\n');
      const after = ['top', 'n0', 'x', ...lines('n', 1, b.newCount - 2), 'bottom'].join('\n');
      const types = await ui.page.evaluate(([x, y]) => __kvTest.fileWorkspace.lineDiff(x, y).map((c) => c.type[0]).join(''), [before, after]);
      const expected = b.whole
        ? `s1 r${b.oldCount} a${b.newCount} s1`
        : `s1 ${b.oldCount > 1 ? `r${b.oldCount - 1} ` : ''}a1 s1 a${b.newCount - 2} s1`;
      assert.equal(runs(types), expected);
    });
  }

  test('more than 4,000 changed middle lines of a large file: every removal, then every addition', async () => {
    const common = lines('same ', 1, 3000);
    const before = [...common, ...lines('old ', 1, 2001), 'shared', ...common].join('\n');
    const after = [...common, 'shared', ...lines('new ', 1, 2000), ...common].join('\n');
    const summary = await ui.page.evaluate(([x, y]) => {
      const changes = __kvTest.fileWorkspace.lineDiff(x, y);
      const middle = changes.filter((c) => c.type !== 'same');
      const firstAdd = middle.findIndex((c) => c.type === 'add');
      return { count: changes.length, middle: middle.length, firstAdd, removesAfter: middle.slice(firstAdd).some((c) => c.type === 'remove') };
    }, [before, after]);
    assert.deepEqual(summary, { count: 6000 + 2002 + 2001, middle: 4003, firstAdd: 2002, removesAfter: false });
  });
});

describe('preview', () => {
  test('counts with a plus and a minus sign; the diff is text of the block, never markup', async (t) => {
    const shown = await ui.page.evaluate(() => {
      const p = __kvTest.fileWorkspace.preview('a\n<b>\n', 'a\n<i onmouseover=x>\n<u>\n');
      const box = document.createElement('div');
      __kvTest.setHTML(box, p.markup);
      box.querySelector('#file-diff-preview').textContent = p.text;
      return {
        spans: [...box.querySelectorAll('.file-diff-summary span')].map((e) => e.textContent),
        label: box.querySelector('pre').getAttribute('aria-label'),
        preChildren: box.querySelector('pre').children.length,
        text: box.querySelector('pre').textContent,
      };
    });
    assert.deepEqual(shown.spans, ['+2 строк', '\u22121 строк', 'Полные изменения · UTF-8']);
    assert.equal(shown.label, 'Разница перед сохранением');
    assert.equal(shown.preChildren, 0);
    assert.equal(shown.text, '@@ строка 1 → 1 @@\n  a\n- <b>\n+ <i onmouseover=x>\n+ <u>\n  ');
    await assertClean(t, ui);
  });
});
