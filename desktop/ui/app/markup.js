// Markup. Every variable part reaches the page as text: `html` escapes each value it is given
// unless the value is markup made by the page itself (`html`, `raw`, `icon` and the builders on
// top of them). Views paint with `setHTML`, the one place where markup enters the document; it
// keeps the keyboard's place across the repaint (focus.js).
//
// A value drawn as text, or as an attribute that is read (a title, an accessible name), shows each
// character that draws as nothing as a mark of its code point (unseen-chars.js), whoever wrote it:
// what a reader sees of a name, a path or a command is what it holds. A value that is data (an
// input's value, a textarea's text, an id) reaches the page unchanged.

import { focusIn, giveFocusBack } from './focus.js';
import { hasUnseen, unseenPieces, visibleTitle } from './unseen-chars.js';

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

// Where a value of a template goes.
const asData = 0; // an attribute that is data, or a textarea's text: as it stands
const asRead = 1; // an attribute a reader reads: its unseen characters as their code points
const asShown = 2; // text: each unseen character as a mark

// The attributes a person reads or hears; every other one is data.
const readAttributes = new Set(['title', 'aria-label', 'aria-description', 'aria-roledescription', 'aria-valuetext', 'placeholder', 'alt']);

const markOf = (code) => `<span class="unseen-char" title="${code}">&lt;${code}&gt;</span>`;

function shownText(text) {
  if (!hasUnseen(text)) return esc(text);
  return unseenPieces(text)
    .map((p) => (typeof p === 'string' ? esc(p) : markOf(p.mark)))
    .join('');
}

function markupOf(value, place = asShown) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map((v) => markupOf(v, place)).join('');
  if (value === null || value === undefined || value === false) return '';
  if (place === asShown) return shownText(String(value));
  return esc(place === asRead ? visibleTitle(value) : value);
}

// The place of each value of a template, from its fixed parts alone (a value is escaped, so it
// cannot open or close a tag; page markup among the values is whole elements): inside a tag it is
// an attribute's value, by the name before it; between tags it is text, unless a textarea is open.
function placesOf(strings) {
  const places = [];
  let fixed = '';
  for (let i = 0; i + 1 < strings.length; i += 1) {
    fixed += strings[i];
    const open = fixed.lastIndexOf('<');
    if (open > fixed.lastIndexOf('>')) {
      const name = /([a-zA-Z][a-zA-Z0-9-]*)\s*=\s*["']?$/.exec(fixed.slice(open));
      places.push(name && readAttributes.has(name[1].toLowerCase()) ? asRead : asData);
    } else {
      places.push(fixed.lastIndexOf('<textarea') > fixed.lastIndexOf('</textarea') ? asData : asShown);
    }
    fixed += '\u0000';
  }
  return places;
}

// A template's fixed parts are the same array at every call of one site: their places are found once.
const placesBySite = new WeakMap();

export function html(strings, ...values) {
  let places = placesBySite.get(strings);
  if (!places) placesBySite.set(strings, (places = placesOf(strings)));
  let out = strings[0];
  for (let i = 0; i < values.length; i += 1) out += markupOf(values[i], places[i]) + strings[i + 1];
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
    out += value === true ? ` ${name}` : ` ${name}="${esc(readAttributes.has(name) ? visibleTitle(value) : value)}"`;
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
