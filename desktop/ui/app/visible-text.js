// Text that someone else wrote, shown so that what the reader sees is what it holds: an agent's
// command waiting for a decision, a file's name, a line of a diff. Every character that draws as
// nothing or reorders what follows it (controls other than tab and line feed, format characters,
// default-ignorable code points, the line and paragraph separators, the blank fillers) is drawn as
// its code point in a mark of its own (class `unseen-char`), never as itself. The text itself is
// left as it is: only its drawing differs.

import { plural } from './format.js';
import { html } from './markup.js';
import { asText, hasUnseen, unseenPieces, visibleTitle } from './unseen-chars.js';

export { hasUnseen, visibleTitle };

const markup = (p) => (typeof p === 'string' ? p : html`<span class="unseen-char" title="${p.mark}">${'<' + p.mark + '>'}</span>`);

// As markup for a template.
export function visibleText(value) {
  const text = asText(value);
  return hasUnseen(text) ? unseenPieces(text).map(markup) : text;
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
  const nodes = unseenPieces(text).map((p) => {
    if (typeof p === 'string') return document.createTextNode(p);
    const mark = document.createElement('span');
    mark.className = 'unseen-char';
    mark.title = p.mark;
    mark.textContent = '<' + p.mark + '>';
    return mark;
  });
  element.replaceChildren(...nodes);
}

// A command a person is asked to run or let run, as it will run: its number of lines said (a
// second command below a screen of blank lines is out of sight of the box), its unseen characters
// drawn, in a box that takes the keyboard and scrolls by it under the name `label`.
export function commandToConfirm(value, boxClass, label) {
  const text = asText(value);
  const lines = lineCount(text);
  return html`<p class="command-lines">${'Команда: ' + lines + ' ' + plural(lines, 'строка', 'строки', 'строк')}${
    hasUnseen(text) ? ' · есть невидимые и управляющие символы, они показаны кодами' : ''
  }</p><pre class="${boxClass}" tabindex="0" aria-label="${label}">${visibleText(text)}</pre>`;
}

// The number of lines of a command as the shell reads it (a final line feed ends the last line).
export function lineCount(value) {
  const text = asText(value);
  if (!text) return 0;
  let n = 1;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n += 1;
  return text.endsWith('\n') ? n - 1 : n;
}
