// Measures of the page as drawn, read in the browser: the contrast of button texts and whether an
// element is inside the visible part of a box that scrolls.

// Runs in the page: every visible, enabled button with text, as {text, ratio}, where ratio is the
// contrast (1 to 21) of its least legible piece of text against what lies under that text: the
// backgrounds of the text's element and all its ancestors laid over the theme's opaque base, each
// with its alpha, and the text colour faded by the opacity of the element and its ancestors.
export function buttonContrasts() {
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
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const base = getComputedStyle(document.body).getPropertyValue('--base-rgb').split(',').map(Number).concat(1);
  const contrast = (element) => {
    const layers = [];
    let opacity = 1;
    for (let n = element; n; n = n.parentElement) {
      const style = getComputedStyle(n);
      layers.push(channels(style.backgroundColor));
      opacity *= Number(style.opacity);
    }
    const background = layers.reverse().reduce((below, layer) => over(layer, below), base);
    const colour = channels(getComputedStyle(element).color);
    const text = over([colour[0], colour[1], colour[2], colour[3] * opacity], background);
    const [a, b] = [luminance(text), luminance(background)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  };
  const shown = [];
  for (const el of document.querySelectorAll('button, .button')) {
    const text = el.innerText.trim().replace(/\s+/g, ' ');
    if (!text || el.disabled || el.closest('[disabled]') || !el.getClientRects().length) continue;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let ratio = Infinity;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!node.textContent.trim() || !parent.getClientRects().length || getComputedStyle(parent).visibility !== 'visible') continue;
      ratio = Math.min(ratio, contrast(parent));
    }
    if (ratio !== Infinity) shown.push({ text, ratio: Math.round(ratio * 100) / 100 });
  }
  return shown;
}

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
