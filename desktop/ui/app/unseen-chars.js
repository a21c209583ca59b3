// The rule for characters that draw as nothing or reorder what follows them, with no DOM: which
// code points they are, and a text cut into plain runs and those characters. markup.js draws
// every such character of a text it is given as a mark; visible-text.js builds on the same rule.

// Every code point that draws as nothing or moves what follows it, matched by code point (an
// astral one is one mark): the controls (Cc) and format characters (Cf: the bidirectional
// controls, the soft hyphen, the tag characters), every default-ignorable code point (the
// variation selectors, U+034F, the fillers), the line and paragraph separators, and the Hangul
// fillers that draw as a blank. Tab and line feed are text.
export const unseenSource = String.raw`(?![\t\n])[\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\p{Zl}\p{Zp}\u115F\u1160\u3164\uFFA0]`;
const unseen = new RegExp(unseenSource, 'u');
const unseenAll = new RegExp(unseenSource, 'gu');

// A value as text: null and undefined as nothing.
export const asText = (value) => (value === null || value === undefined ? '' : String(value));

export function codePoint(ch) {
  return 'U+' + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
}

export function hasUnseen(text) {
  return unseen.test(String(text));
}

// The pieces of `text`: plain runs as strings, each unseen character as {mark}.
export function unseenPieces(text) {
  const out = [];
  let last = 0;
  for (const m of text.matchAll(unseenAll)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push({ mark: codePoint(m[0]) });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

// As plain text, for an attribute (a title, an accessible name): each unseen character as its code
// point in angle brackets.
export function visibleTitle(value) {
  return asText(value).replace(unseenAll, (ch) => '<' + codePoint(ch) + '>');
}
