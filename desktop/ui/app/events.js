// Page-wide event dispatch: one listener per kind of event on the whole document.

import { refitTerminalSoon } from './actions.js';
import { insideDesktop, invoke } from './bridge.js';
import { appearance, sessionToolKey } from './chrome.js';
import { closeDialog, handled, toastError } from './dialogs.js';
import { fileWorkspace } from './file-workspace.js';
import { actions, changeHandlers, dataClickHandlers, formHandlers, inputHandlers } from './handlers.js';
import { errorMessage } from './helpers.js';
import { $ } from './markup.js';
import { clamp } from './numbers.js';
import { paletteOpen } from './palette.js';
import { navigate } from './render.js';
import { onVisibilityChange } from './scheduler.js';
import { isDetached, state, store } from './store.js';
import { activateSession } from './terminal.js';
import { scheduleWindowState, windowAction } from './window-controls.js';
import { workspaceTools } from './workspace-tools.js';
import { setVisibleText } from './visible-text.js';

function onClick(event) {
  const target = event.target instanceof Element ? event.target.closest('button, a') : null;
  if (!target) return;
  const data = target.dataset;
  if (data.windowAction !== undefined) {
    event.preventDefault();
    return handled(windowAction(data.windowAction));
  }
  if (data.nav !== undefined) {
    event.preventDefault();
    return handled(navigate(data.nav));
  }
  if (data.action !== undefined) {
    event.preventDefault();
    const action = actions[data.action];
    return action ? handled(action(target)) : undefined;
  }
  if (data.session !== undefined) {
    event.preventDefault();
    closeDialog('no');
    return handled(activateSession(data.session));
  }
  for (const key of Object.keys(dataClickHandlers)) {
    if (data[key] === undefined) continue;
    event.preventDefault();
    return handled(dataClickHandlers[key](data[key], target));
  }
  return undefined;
}

function onInput(event) {
  const el = event.target;
  if (!(el instanceof HTMLInputElement)) return;
  if (inputHandlers[el.id]) return handled(inputHandlers[el.id](el));
  if (el.id === 'transparency') {
    store.setTransparency(clamp(Number(el.value) / 100, 0, 0.8));
    const shown = $('transparency-value');
    if (shown) shown.textContent = Math.round(state.transparency * 100) + '%';
    appearance();
  } else if (el.id === 'blur') {
    store.setBlur(clamp(Number(el.value), 0, 24));
    const shown = $('blur-value');
    if (shown) shown.textContent = state.blur + 'px';
    appearance();
  }
}

function onChange(event) {
  const el = event.target;
  if (el && changeHandlers[el.id]) return handled(changeHandlers[el.id](el));
  if (el && el.id === 'theme-setting') {
    store.setTheme(el.value === 'dark' ? 'dark' : 'light');
    appearance();
  }
}

function onSubmit(event) {
  event.preventDefault();
  const form = event.target;
  if (!(form instanceof HTMLFormElement) || form.dataset.submitting) return;
  const handler = formHandlers[form.id];
  if (!handler) return;
  form.dataset.submitting = 'true';
  Promise.resolve()
    .then(() => handler(form))
    .catch((err) => {
      const line = form.querySelector('.form-error') || $('form-error');
      if (line) setVisibleText(line, errorMessage(err));
      else toastError(err);
    })
    .finally(() => {
      delete form.dataset.submitting;
    });
}

function onKeyDown(event) {
  if (event.key === 'F11') {
    event.preventDefault();
    return handled(windowAction('toggle-fullscreen'));
  }
  if (isDetached()) return undefined;
  if (sessionToolKey(event)) return undefined;
  if ((event.ctrlKey || event.metaKey) && (event.key === 'k' || event.key === 'K')) {
    event.preventDefault();
    return handled(paletteOpen());
  }
  if ((event.ctrlKey || event.metaKey) && (event.key === 's' || event.key === 'S') && state.view === 'files') {
    event.preventDefault();
    return handled(fileWorkspace.saveFile());
  }
  return undefined;
}

// Title bar: a primary press on free space drags the window, a double press maximises it.
function onTitlebarPress(event) {
  if (event.button !== 0) return;
  if (event.target instanceof Element && event.target.closest('button, a, input, select, textarea, ul, ol, [role="list"]')) return;
  if (!insideDesktop()) return;
  if (event.detail >= 2) {
    handled(windowAction('toggle-maximize'));
  } else {
    invoke('window_action', { action: 'drag' }).catch(() => {});
  }
}

function onDialogCancel(event) {
  event.preventDefault();
  if (document.getElementById('auth-form')) workspaceTools.cancelPending();
  closeDialog('no');
}

function onResize() {
  scheduleWindowState();
  refitTerminalSoon();
}

export function attachPageEvents() {
  document.addEventListener('click', onClick);
  document.addEventListener('input', onInput);
  document.addEventListener('change', onChange);
  document.addEventListener('submit', onSubmit);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('visibilitychange', onVisibilityChange);
  $('window-titlebar').addEventListener('mousedown', onTitlebarPress);
  $('dialog').addEventListener('cancel', onDialogCancel);
  window.addEventListener('resize', onResize);
}
