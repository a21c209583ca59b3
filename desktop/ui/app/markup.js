// Markup. Every variable part reaches the page as text: `html` escapes each value it is given
// unless the value is markup made by the page itself (`html`, `raw`, `icon` and the builders on
// top of them). Views paint with `setHTML`, the one place where markup enters the document; it
// keeps the keyboard's place across the repaint (focus.js).

import { focusIn, giveFocusBack } from './focus.js';

export class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

const escapes = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => escapes[c]);
}

// Page-owned markup, taken as it stands: only for fixed texts of the page.
export function raw(text) {
  return new Markup(String(text));
}

function markupOf(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(markupOf).join('');
  if (value === null || value === undefined || value === false) return '';
  return esc(value);
}

export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) out += markupOf(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Attributes from an object: names are the page's own, values are escaped; null and false leave
// the attribute out, true writes it without a value.
export function attrs(map) {
  if (!map) return raw('');
  let out = '';
  for (const [name, value] of Object.entries(map)) {
    if (value === null || value === undefined || value === false) continue;
    if (!/^[a-z][a-z0-9-]*$/.test(name)) continue;
    out += value === true ? ` ${name}` : ` ${name}="${esc(value)}"`;
  }
  return raw(out);
}

export function setHTML(element, content) {
  if (!element) return;
  const kept = focusIn(element);
  element.innerHTML = markupOf(content);
  giveFocusBack(element, kept);
}

export function $(id) {
  return document.getElementById(id);
}
