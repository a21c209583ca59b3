// Where the keyboard stands when the page repaints under it. A repaint through setHTML keeps the
// focus on the same control where the new markup still has it (found by its key: its id, else its
// tag with its data-, name and value attributes, else that of its nearest keyed ancestor), else
// moves it to the view's heading or first control. A modal dialog gives the focus back to the
// control it was opened from, or to the view. So the focus never falls to the document's body,
// from where the keyboard has to cross the whole title bar again (or, in WebKitGTK after a closed
// dialog, reaches no control at all).

const controls =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

function ownKey(el) {
  if (el.id) return '#' + el.id;
  let key = el.tagName;
  for (const a of el.attributes) {
    if (a.name.startsWith('data-') || a.name === 'name' || (a.name === 'value' && (el.type === 'radio' || el.type === 'checkbox'))) {
      key += '\u0000' + a.name + '=' + a.value;
    }
  }
  return key === el.tagName ? null : key;
}

// The key of `el` below `root`: its own, else its tag under the key of its nearest keyed ancestor.
function keyOf(el, root) {
  const own = ownKey(el);
  if (own) return own;
  for (let up = el.parentElement; up && up !== root.parentElement; up = up.parentElement) {
    const k = ownKey(up);
    if (k) return k + '\u0001' + el.tagName;
  }
  return el.tagName;
}

// The elements below `root` of that key, in document order (by tag first: a long list is walked once).
function keyed(root, key, tag) {
  if (key.startsWith('#')) {
    const el = root.ownerDocument.getElementById(key.slice(1));
    return el && root.contains(el) ? [el] : [];
  }
  return [...root.getElementsByTagName(tag)].filter((e) => keyOf(e, root) === key);
}

function shown(el) {
  return el.isConnected && el.getClientRects().length > 0 && !el.closest('[hidden], [inert]');
}

function focusable(el) {
  return shown(el) && !el.disabled && (el.matches(controls) || el.hasAttribute('tabindex'));
}

// What a repaint of `root` has to give back: null when the focus is not below it (on `root` itself
// it stays, as only its content is replaced).
export function focusIn(root) {
  const el = document.activeElement;
  if (!(el instanceof HTMLElement) || el === document.body || el === root || !root.contains(el)) return null;
  const key = keyOf(el, root);
  const tag = el.tagName;
  const selection =
    typeof el.selectionStart === 'number' && el.value !== undefined ? { value: el.value, start: el.selectionStart, end: el.selectionEnd } : null;
  // The keyed places around it, nearest first: where it went, the first control of the nearest
  // place that is still there takes the focus.
  const places = [];
  for (let up = el.parentElement; up && up !== root; up = up.parentElement) {
    const k = ownKey(up);
    if (k) places.push({ key: k, tag: up.tagName });
  }
  return { key, tag, ordinal: keyed(root, key, tag).indexOf(el), selection, places };
}

function firstControl(root) {
  return [...root.querySelectorAll(controls)].find(focusable) || null;
}

// The view's landing: its heading, else its first control, else the view itself.
export function focusView() {
  const view = document.getElementById('view');
  if (!view) return;
  const heading = view.querySelector('h1');
  if (heading && shown(heading)) {
    if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
    heading.focus();
    return;
  }
  const control = firstControl(view);
  if (control) {
    control.focus();
    return;
  }
  if (!view.hasAttribute('tabindex')) view.setAttribute('tabindex', '-1');
  view.focus();
}

// The focus after `root` was repainted, from what focusIn(root) took before.
export function giveFocusBack(root, kept) {
  if (!kept || !focusLost()) return;
  const same = keyed(root, kept.key, kept.tag).filter(focusable);
  const target = same[Math.min(kept.ordinal, same.length - 1)];
  if (target) {
    target.focus({ preventScroll: true });
    const s = kept.selection;
    if (s && target.value === s.value && typeof target.setSelectionRange === 'function') {
      try {
        target.setSelectionRange(s.start, s.end);
      } catch (_) {
        // a field type without a selection
      }
    }
    return;
  }
  for (const place of kept.places) {
    const near = keyed(root, place.key, place.tag).find(shown);
    const control = near && firstControl(near);
    if (control) {
      control.focus({ preventScroll: true });
      return;
    }
  }
  const dialog = root.closest('dialog[open]');
  const inDialog = dialog && firstControl(dialog);
  if (inDialog) inDialog.focus();
  else focusView();
}

// True when the focus stands nowhere: on the body, or on nothing.
export function focusLost() {
  const el = document.activeElement;
  return !el || el === document.body || el === document.documentElement || !el.isConnected;
}

// ---- Dialogs: the control each one was opened from, by key, to go back to once it closes.
const origins = new WeakMap();

export function showModalFrom(dialog) {
  const el = document.activeElement;
  if (el instanceof HTMLElement && el !== document.body && !dialog.contains(el)) {
    origins.set(dialog, { element: el, key: keyOf(el, document.body), tag: el.tagName });
  } else {
    origins.delete(dialog);
  }
  if (!dialog.hasAttribute('data-focus-return')) {
    dialog.setAttribute('data-focus-return', '');
    dialog.addEventListener('close', () => returnFocus(dialog));
  }
  dialog.showModal();
}

// Once a dialog has closed: where nothing else took the focus, the control it was opened from (or
// the control of the same key that replaced it), else the view.
export function returnFocus(dialog) {
  if (dialog.open) return;
  const el = document.activeElement;
  if (!focusLost() && !dialog.contains(el)) return;
  const origin = origins.get(dialog);
  origins.delete(dialog);
  let target = origin && focusable(origin.element) ? origin.element : null;
  if (!target && origin) target = keyed(document.body, origin.key, origin.tag).find((e) => focusable(e) && !dialog.contains(e)) || null;
  if (target) target.focus({ preventScroll: true });
  else focusView();
}
