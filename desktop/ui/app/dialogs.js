// The one modal dialog with its confirmation and the toast stack.

import { showModalFrom } from './focus.js';
import { button, errorMessage } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { testHooks } from './test-hooks.js';
import { setVisibleText } from './visible-text.js';

let pendingConfirmation = null;

export function openDialog(title, body, actions) {
  const dialog = $('dialog');
  if (dialog.open || pendingConfirmation) closeDialog('no');
  setHTML(
    dialog,
    html`<div class="dialog-card"><div class="dialog-head"><h2>${title}</h2><button type="button" class="icon-button" data-action="close-dialog" aria-label="Закрыть">${icon(
      'close',
    )}</button></div><div class="dialog-body">${body || ''}</div>${
      actions ? html`<div class="dialog-actions">${actions}</div>` : ''
    }</div>`,
  );
  if (!dialog.open) showModalFrom(dialog);
  return dialog;
}

export function closeDialog(answer) {
  const dialog = $('dialog');
  const pending = pendingConfirmation;
  pendingConfirmation = null;
  if (dialog.open) dialog.close();
  dialog.replaceChildren();
  if (pending) pending(answer === 'yes' ? 'yes' : 'no');
}

// Resolves true only through the yes button.
export function confirmDialog(title, body, yesText, danger) {
  openDialog(title, body, [
    button('Отмена', 'close-dialog'),
    button(yesText || 'Продолжить', 'confirm-dialog', danger ? 'danger' : 'primary'),
  ]);
  return new Promise((resolve) => {
    pendingConfirmation = (answer) => resolve(answer === 'yes');
  });
}

export function dialogShown() {
  return $('dialog').open || $('command-palette').open;
}

// Resolves once neither the dialog nor the command palette is open.
export function dialogsFree() {
  return new Promise((resolve) => {
    const check = () => {
      if (dialogShown()) return;
      $('dialog').removeEventListener('close', check);
      $('command-palette').removeEventListener('close', check);
      resolve();
    };
    $('dialog').addEventListener('close', check);
    $('command-palette').addEventListener('close', check);
    check();
  });
}

const toastLife = 6500;
const shownToasts = new Map(); // key -> {element, timer}

function dropToast(key) {
  const entry = shownToasts.get(key);
  if (!entry) return;
  clearTimeout(entry.timer);
  entry.element.remove();
  shownToasts.delete(key);
}

export function toast(message, error) {
  KV_TEST_SEAM: if (testHooks.toast) testHooks.toast(message, error);
  const text = String(message === null || message === undefined ? '' : message);
  const key = (error ? 'error:' : 'info:') + text;
  for (const [k, entry] of shownToasts) {
    if (!entry.element.isConnected) {
      clearTimeout(entry.timer);
      shownToasts.delete(k);
    }
  }
  const shown = shownToasts.get(key);
  if (shown) {
    clearTimeout(shown.timer);
    shown.timer = setTimeout(() => dropToast(key), toastLife);
    return shown.element;
  }
  while (shownToasts.size >= 3) dropToast(shownToasts.keys().next().value);
  const element = document.createElement('div');
  element.className = error ? 'toast error' : 'toast';
  setVisibleText(element, text);
  $('toasts').append(element);
  shownToasts.set(key, { element, timer: setTimeout(() => dropToast(key), toastLife) });
  return element;
}

export function toastError(err) {
  return toast(errorMessage(err), true);
}

// A handler's result: a failure of its promise becomes an error toast.
export function handled(promiseOrValue) {
  Promise.resolve(promiseOrValue).catch(toastError);
}

