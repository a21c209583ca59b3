// Text of others as the page draws it, in node, from the page's module as it stands: which
// characters are drawn as their code point, the markup and the plain form, and a command's lines.
import assert from 'node:assert/strict';
import test from 'node:test';
import { attrs, html } from '../../../ui/app/markup.js';
import { hasUnseen, lineCount, visibleText, visibleTitle } from '../../../ui/app/visible-text.js';

// As a view's template puts it into the page.
const markupOf = (value) => String(html`${visibleText(value)}`);

// The class, from the engine's own Unicode data, one property at a time.
const classes = ['Cc', 'Cf', 'Default_Ignorable_Code_Point', 'Zl', 'Zp'].map((p) => new RegExp(`^\\p{${p}}$`, 'u'));
const blanks = new Set([0x115f, 0x1160, 0x3164, 0xffa0]);
const inClass = (cp, ch) => cp !== 0x09 && cp !== 0x0a && (blanks.has(cp) || classes.some((re) => re.test(ch)));
const codeOf = (cp) => 'U+' + cp.toString(16).toUpperCase().padStart(4, '0');

test('every code point of the class is one mark with its code point; every other one stays text', () => {
  let marked = 0;
  for (let cp = 0; cp <= 0x10ffff; cp++) {
    const ch = String.fromCodePoint(cp);
    const text = 'a' + ch + 'b';
    if (inClass(cp, ch)) {
      marked += 1;
      assert.equal(hasUnseen(text), true, codeOf(cp));
      assert.equal(visibleTitle(text), `a<${codeOf(cp)}>b`, codeOf(cp));
    } else if (hasUnseen(text) || visibleTitle(text) !== text) {
      assert.fail(`${codeOf(cp)} is not of the class but is marked`);
    }
  }
  // The class is the thousands of the tag characters, the variation selectors and their kin.
  assert.ok(marked > 4000, `${marked} code points marked`);
});

test('the marks of a text: markup of the page, the rest escaped, astral and repeated characters each one mark', () => {
  const cases = [
    ['a\u00adb', 'a<U+00AD>b'],
    ['cd /tmp\u00ad 2>/dev/null', 'cd /tmp<U+00AD> 2>/dev/null'],
    ['\u{e0041}\u{e0042}', '<U+E0041><U+E0042>'],
    ['x\ufe0fy\u{e0100}', 'x<U+FE0F>y<U+E0100>'],
    ['\u202e\u202e', '<U+202E><U+202E>'],
    ['\t\n', '\t\n'],
    ['😀 é я', '😀 é я'],
  ];
  for (const [text, title] of cases) assert.equal(visibleTitle(text), title, JSON.stringify(text));
  assert.equal(markupOf('<b>\u202e&'), '&lt;b&gt;<span class="unseen-char" title="U+202E">&lt;U+202E&gt;</span>&amp;');
  assert.equal(markupOf('\u{e0001}z'), '<span class="unseen-char" title="U+E0001">&lt;U+E0001&gt;</span>z');
  assert.equal(markupOf(null), '');
});

test('every template marks what it shows as text or a read attribute and keeps data as it stands', () => {
  const name = 'root\u202eevil@bank\u200b.example';
  const shown = 'root<span class="unseen-char" title="U+202E">&lt;U+202E&gt;</span>evil@bank<span class="unseen-char" title="U+200B">&lt;U+200B&gt;</span>.example';
  const read = 'root&lt;U+202E&gt;evil@bank&lt;U+200B&gt;.example';
  const cases = [
    [html`<p>${name}</p>`, `<p>${shown}</p>`],
    [html`<p>${[name, '!']} · ${html`<b>${name}</b>`}</p>`, `<p>${shown}! · <b>${shown}</b></p>`],
    [html`<button title="${name}" aria-label='${name}' data-id="${name}">x</button>`, `<button title="${read}" aria-label='${read}' data-id="${name}">x</button>`],
    [html`<input name="host" value="${name}" placeholder="${name}">`, `<input name="host" value="${name}" placeholder="${read}">`],
    [html`<textarea name="c" rows="${3}">${name}</textarea><pre>${name}</pre>`, `<textarea name="c" rows="3">${name}</textarea><pre>${shown}</pre>`],
    [html`<option value="${name}"${attrs({ title: name, value: name })}>${name}</option>`, `<option value="${name}" title="${read}" value="${name}">${shown}</option>`],
  ];
  for (const [markup, expected] of cases) assert.equal(String(markup), expected);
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
