// Text of others as the page draws it, in node, from the page's module as it stands: which
// characters are drawn as their code point, the markup and the plain form, and a command's lines.
import assert from 'node:assert/strict';
import test from 'node:test';
import { html } from '../../../ui/app/markup.js';
import { hasUnseen, lineCount, visibleText, visibleTitle } from '../../../ui/app/visible-text.js';

// As a view's template puts it into the page.
const markupOf = (value) => String(html`${visibleText(value)}`);

test('controls, bidi controls and characters of no width are marked; tab, line feed and letters are not', () => {
  const marked = [
    0x00, 0x08, 0x0b, 0x0d, 0x1b, 0x1f, 0x7f, 0x80, 0x9f, 0x061c, 0x180e, 0x200b, 0x200c, 0x200d, 0x200e, 0x200f,
    0x2028, 0x2029, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2060, 0x2064, 0x2066, 0x2067, 0x2068, 0x2069, 0xfeff,
  ];
  for (const c of marked) {
    const ch = String.fromCharCode(c);
    const code = 'U+' + c.toString(16).toUpperCase().padStart(4, '0');
    assert.equal(hasUnseen('a' + ch + 'b'), true, code);
    assert.equal(visibleTitle('a' + ch + 'b'), `a<${code}>b`);
    assert.equal(markupOf('a' + ch + 'b'), `a<span class="unseen-char" title="${code}">&lt;${code}&gt;</span>b`);
  }
  for (const text of ['\t', '\n', ' ', 'é', 'я', 'שלום', '\u00a0', '\u2010', '😀', '']) {
    assert.equal(hasUnseen(text), false, JSON.stringify(text));
    assert.equal(visibleTitle(text), text);
  }
  // Everything else stays text: the markup of a mark is the page's, the rest is escaped.
  assert.equal(markupOf('<b>\u202e&'), '&lt;b&gt;<span class="unseen-char" title="U+202E">&lt;U+202E&gt;</span>&amp;');
  assert.equal(markupOf(null), '');
});

test('a command\'s lines: a final line feed ends the last line', () => {
  const cases = [
    ['', 0],
    ['true', 1],
    ['true\n', 1],
    ['a\nb', 2],
    ['a\n\n', 2],
    ['echo a' + '\n'.repeat(41) + 'echo b', 42],
    ['a\rb', 1],
  ];
  for (const [text, lines] of cases) assert.equal(lineCount(text), lines, JSON.stringify(text));
});
