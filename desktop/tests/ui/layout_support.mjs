// Measures of the page as drawn, read in the browser: whether an element is inside the visible part
// of a box that scrolls, the contrast of every text in sight against the pixels drawn under it, and
// the buttons and texts that a box cuts.

// Runs in the page: how many of the elements matching `selector` lie wholly inside the window and
// inside every ancestor that clips them, as the page stands (nothing is scrolled first).
export function whollyVisible(selector) {
  const clips = (el) => {
    const boxes = [{ top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth }];
    for (let n = el.parentElement; n; n = n.parentElement) {
      const style = getComputedStyle(n);
      if (style.overflowY !== 'visible' || style.overflowX !== 'visible') boxes.push(n.getBoundingClientRect());
    }
    return boxes;
  };
  return [...document.querySelectorAll(selector)].filter((el) => {
    const r = el.getBoundingClientRect();
    if (!r.height) return false;
    return clips(el).every((b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5);
  }).length;
}

// ---- Texts over what is drawn under them.
// Runs in the page: every piece of text in sight (outside the terminal widget's rows, which show a
// program's own colours), as {text, colour, box}: the colour is the text's with the opacity of its
// element and ancestors, the box the visible part of its first line box in CSS pixels.
export function textsInSight() {
  // What the user reads stands after the entry animations (a toast's fade-in) have run.
  for (const a of document.getAnimations()) if (a.effect && a.effect.getComputedTiming().iterations !== Infinity) a.finish();
  const channels = (value) => {
    const rgb = value.match(/^rgba?\(([^)]*)\)$/);
    if (rgb) {
      const p = rgb[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    }
    const srgb = value.match(/^color\(srgb ([^)]*)\)$/);
    if (srgb) {
      const p = srgb[1].split(/[\s/]+/).filter(Boolean).map(Number);
      return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
    }
    throw new Error(`a colour the measure cannot read: ${value}`);
  };
  const clipBoxes = (el) => {
    const boxes = [{ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight }];
    for (let n = el; n; n = n.parentElement) {
      const style = getComputedStyle(n);
      if (n !== el && (style.overflowX !== 'visible' || style.overflowY !== 'visible')) boxes.push(n.getBoundingClientRect());
    }
    return boxes;
  };
  const modal = document.querySelector('dialog:modal');
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.replace(/\s+/g, ' ').trim();
    const el = node.parentElement;
    if (!text || !el || el.closest('.xterm, script, style, [aria-hidden="true"], option')) continue;
    // Under an open modal dialog the page is inert and dimmed: only the dialog is read.
    if (modal && !modal.contains(el)) continue;
    // An inactive control's text is exempt from the contrast rule.
    if (el.closest('button:disabled, fieldset:disabled, [aria-disabled="true"]')) continue;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible') continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rect = [...range.getClientRects()].find((r) => r.width >= 2 && r.height >= 4);
    if (!rect) continue;
    let box = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    for (const b of clipBoxes(el)) {
      box = { left: Math.max(box.left, b.left), top: Math.max(box.top, b.top), right: Math.min(box.right, b.right), bottom: Math.min(box.bottom, b.bottom) };
    }
    if (box.right - box.left < 2 || box.bottom - box.top < 4) continue;
    let opacity = 1;
    for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
    if (opacity === 0) continue;
    const colour = channels(style.color);
    colour[3] *= opacity;
    out.push({ text: text.slice(0, 60), colour, box, where: el.className && typeof el.className === 'string' ? el.className.split(' ')[0] : el.tagName.toLowerCase() });
  }
  return out;
}

// Runs in the page: paints every text (and icon) transparent without moving anything or changing
// the texts' computed colours, so that a screenshot shows what lies under the texts; `false` shows
// them again.
export function hideTexts(hide) {
  let sheet = document.getElementById('kv-test-hide-texts');
  if (!hide) {
    sheet?.remove();
    return;
  }
  if (sheet) return;
  sheet = document.createElement('style');
  sheet.id = 'kv-test-hide-texts';
  sheet.textContent =
    '*, *::before, *::after, *::placeholder { -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; }' +
    ' svg.icon { visibility: hidden !important; }';
  document.head.append(sheet);
}

// Runs in the page: for each text of `texts`, the contrast of its colour against the colour that
// covers most of its box in the screenshot `png` (base64) of the page with the texts hidden.
export async function contrastsOverPixels([png, texts]) {
  const image = new Image();
  image.src = 'data:image/png;base64,' + png;
  await image.decode();
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  g.drawImage(image, 0, 0);
  const scale = image.naturalWidth / window.innerWidth;
  const luminance = (c) => {
    const [r, gg, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * gg + 0.0722 * b;
  };
  return texts.map(({ text, colour, box, where }) => {
    const x = Math.floor(box.left * scale);
    const y = Math.floor(box.top * scale);
    const w = Math.max(1, Math.floor((box.right - box.left) * scale));
    const h = Math.max(1, Math.floor((box.bottom - box.top) * scale));
    const data = g.getImageData(x, y, w, h).data;
    const counts = new Map();
    let best = 0;
    let background = [data[0], data[1], data[2]];
    for (let i = 0; i < data.length; i += 4) {
      const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      const n = (counts.get(key) || 0) + 1;
      counts.set(key, n);
      if (n > best) {
        best = n;
        background = [data[i], data[i + 1], data[i + 2]];
      }
    }
    const shown = [0, 1, 2].map((i) => colour[i] * colour[3] + background[i] * (1 - colour[3]));
    const [a, b] = [luminance(shown), luminance(background)].sort((p, q) => q - p);
    return { text, where, ratio: Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100, background: `rgb(${background.join(',')})` };
  });
}

// Every text in sight with its contrast against the pixels under it (see the three above).
// The texts are found while they are hidden, before and after the screenshot: a text that came,
// went or moved meanwhile (a toast timing out) is measured at the next look, not against pixels
// that were never under it.
export async function textContrasts(page) {
  await page.evaluate(hideTexts, true);
  const key = (x) => JSON.stringify([x.text, x.where, Object.values(x.box).map(Math.round)]);
  const texts = await page.evaluate(textsInSight);
  const png = (await page.screenshot({ animations: 'disabled', caret: 'hide' })).toString('base64');
  const still = new Set((await page.evaluate(textsInSight)).map(key));
  await page.evaluate(hideTexts, false);
  return page.evaluate(contrastsOverPixels, [png, texts.filter((x) => still.has(key(x)))]);
}

// ---- Clipped parts.
// Runs in the page: every button and text in sight that is cut: a button whose box reaches past an
// ancestor that hides its overflow, or whose own label is wider than its box; a text that reaches
// past such an ancestor without the ellipsis that marks a deliberate cut; a list box (select) whose
// chosen option is wider than the box shows; a view that scrolls sideways. Boxes that scroll cut
// nothing (their content is reached by scrolling), except the view sideways.
export function clippedParts() {
  const describe = (el) => `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : ''}`;
  const scrolls = (value) => value === 'auto' || value === 'scroll';
  const hidesAxis = (value) => value === 'hidden' || value === 'clip';
  const cutBy = (el, start, ellipsisAllowed) => {
    let rect = { left: start.left, right: start.right, top: start.top, bottom: start.bottom };
    for (let n = el.parentElement; n && n !== document.documentElement; n = n.parentElement) {
      const style = getComputedStyle(n);
      const b = n.getBoundingClientRect();
      if (hidesAxis(style.overflowX) || hidesAxis(style.overflowY)) {
        if (ellipsisAllowed && style.textOverflow === 'ellipsis') return null;
        if (hidesAxis(style.overflowX) && (rect.left < b.left - 1 || rect.right > b.right + 1)) return n;
        if (hidesAxis(style.overflowY) && (rect.top < b.top - 1 || rect.bottom > b.bottom + 1)) return n;
      }
      // Along an axis that scrolls, what lies outside the box is reached by scrolling: from there
      // on only the box itself must stand uncut.
      if (scrolls(style.overflowX)) Object.assign(rect, { left: b.left, right: b.right });
      if (scrolls(style.overflowY)) Object.assign(rect, { top: b.top, bottom: b.bottom });
    }
    return null;
  };
  const inSight = (el) => el.getClientRects().length && getComputedStyle(el).visibility === 'visible' && !el.closest('.xterm, [aria-hidden="true"]');
  const found = [];
  for (const el of document.querySelectorAll('button, .button')) {
    if (!inSight(el)) continue;
    const label = el.innerText.trim().replace(/\s+/g, ' ');
    const rect = el.getBoundingClientRect();
    const by = cutBy(el, rect, false);
    if (by) found.push(`button "${label}" cut by ${describe(by)}`);
    const style = getComputedStyle(el);
    if (label && style.textOverflow !== 'ellipsis' && el.scrollWidth > el.clientWidth + 1) found.push(`button "${label}" wider than its box (${el.scrollWidth} > ${el.clientWidth})`);
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    const text = node.textContent.replace(/\s+/g, ' ').trim();
    if (!text || !el || el.closest('button, .button, option, script, style') || !inSight(el)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) {
      if (rect.width < 1) continue;
      const ownEllipsis = getComputedStyle(el).textOverflow === 'ellipsis';
      const by = cutBy(el, rect, true);
      if (by && !ownEllipsis) {
        found.push(`text "${text.slice(0, 40)}" cut by ${describe(by)}`);
        break;
      }
    }
  }
  const measure = document.createElement('canvas').getContext('2d');
  for (const select of document.querySelectorAll('select')) {
    if (!inSight(select) || select.selectedIndex < 0) continue;
    const style = getComputedStyle(select);
    measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const shown = select.options[select.selectedIndex].text;
    // The arrow takes about 20 px of the content box.
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
    if (measure.measureText(shown).width > room) found.push(`select "${shown}" in ${Math.round(room)} px`);
  }
  const view = document.getElementById('view');
  if (view && view.scrollWidth > view.clientWidth + 1) found.push(`the view scrolls sideways (${view.scrollWidth} > ${view.clientWidth})`);
  return found;
}
