// Text that someone else wrote, shown so that what the reader sees is what it holds: an agent's
// command waiting for a decision, a file's name, a line of a diff. Every character that draws as
// nothing or reorders what follows it (controls other than tab and line feed, format characters,
// default-ignorable code points, the line and paragraph separators, the blank fillers) is drawn as
// its code point in a mark of its own (class `unseen-char`), never as itself. The text itself is
// left as it is: only its drawing differs.

import { html } from './markup.js';

// Every code point that draws as nothing or moves what follows it, matched by code point (an
// astral one is one mark): the controls (Cc) and format characters (Cf: the bidirectional
// controls, the soft hyphen, the tag characters), every default-ignorable code point (the
// variation selectors, U+034F, the fillers), the line and paragraph separators, and the Hangul
// fillers that draw as a blank. Tab and line feed are text.
const unseenClass = String.raw`(?![\t\n])[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\p{Zl}\p{Zp}\u115F\u1160\u3164\uFFA0]`;
const unseen = new RegExp(unseenClass, 'u');
const unseenAll = new RegExp(unseenClass, 'gu');

// A value as text: null and undefined as nothing.
const asText = (value) => (value === null || value === undefined ? '' : String(value));

function codePoint(ch) {
  return 'U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
}

export function hasUnseen(text) {
  return unseen.test(String(text));
}

// The pieces of `text`: plain runs as strings, each unseen character as {mark}.
function pieces(text) {
  const out = [];
  let last = 0;
  for (const m of String(text).matchAll(unseenAll)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push({ mark: codePoint(m[0]) });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

const markup = (p) => (typeof p === 'string' ? p : html`<span class="unseen-char" title="${p.mark}">${'<' + p.mark + '>'}</span>`);

// As markup for a template.
export function visibleText(value) {
  const text = asText(value);
  return hasUnseen(text) ? pieces(text).map(markup) : text;
}

// As plain text, for an attribute (a title, an accessible name).
export function visibleTitle(value) {
  const text = asText(value);
  return text.replace(unseenAll, (ch) => '<' + codePoint(ch) + '>');
}

// A name among others: isolated from the text around it, its unseen characters drawn.
export function isolatedName(value, className) {
  return html`<bdi${className ? html` class="${className}"` : ''}>${visibleText(value)}</bdi>`;
}

// Names shown in a row ("server · folder"): the empty ones left out, each isolated.
export function isolatedNames(parts, separator = ' · ') {
  return parts.filter(Boolean).map((part, i) => (i ? html`${separator}${isolatedName(part)}` : isolatedName(part)));
}

// Into `element` as its only content, built as nodes (a long diff is not parsed as markup).
export function setVisibleText(element, value) {
  const text = asText(value);
  if (!hasUnseen(text)) {
    element.textContent = text;
    return;
  }
  const nodes = pieces(text).map((p) => {
    if (typeof p === 'string') return document.createTextNode(p);
    const mark = document.createElement('span');
    mark.className = 'unseen-char';
    mark.title = p.mark;
    mark.textContent = '<' + p.mark + '>';
    return mark;
  });
  element.replaceChildren(...nodes);
}

// The number of lines of a command as the shell reads it (a final line feed ends the last line).
export function lineCount(value) {
  const text = asText(value);
  if (!text) return 0;
  let n = 1;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n += 1;
  return text.endsWith('\n') ? n - 1 : n;
}
