// Start-up: the page learns its window, paints, listens to the desktop's events, reads its data
// and starts the scheduler; server links wait until it has finished.

import { refitTerminalSoon } from './actions.js';
import { insideDesktop, invoke, listen } from './bridge.js';
import { appearance, renderChrome, updatePlatformChrome, updateWindowButtons } from './chrome.js';
import { cloudWorkspace } from './cloud-workspace.js';
import { refreshData } from './data.js';
import { handled, toast, toastError } from './dialogs.js';
import { attachPageEvents } from './events.js';
import { fileUploads } from './file-uploads.js';
import { errorNotice } from './helpers.js';
import { $, setHTML } from './markup.js';
import { render } from './render.js';
import { enableActivities, syncActivity } from './scheduler.js';
import { drainServerImports, markServerImportsReady } from './server-links.js';
import { isDetached, knownSession, localSession, state, store, storedPageSession } from './store.js';
import { refreshLocalSessions, terminalWindowChanged } from './terminal-local.js';
import { updaterWorkspace } from './updater.js';
import { applyWindowState, windowAction } from './window-controls.js';

function onWindowEvents(payload) {
  applyWindowState(payload);
  refitTerminalSoon();
}

function onTerminalWindowChanged(payload) {
  return handled(terminalWindowChanged(payload));
}

// "tray-host-changed" {trayHost}: the × of "main" says what a close does now.
function onTrayHostChanged(payload) {
  store.setTrayHost(payload?.trayHost);
  updateWindowButtons();
}

async function listenLogged(event, handler) {
  return listen(event, (payload) => handled(handler(payload)));
}

async function initDetachedWindow() {
  try {
    store.setInfo(await invoke('app_info'));
    await refreshLocalSessions();
    store.setActiveSession(state.terminalWindowSessionId);
    store.setTabs([state.terminalWindowSessionId]);
    store.setView('terminal');
    await render();
    if (!localSession(state.terminalWindowSessionId)) setHTML($('view'), errorNotice('Локальная сессия уже завершена или удалена.'));
  } catch (err) {
    setHTML($('view'), errorNotice(err));
  }
  enableActivities();
  syncActivity();
}

// The main window's data: the program's record, the catalogue with sessions and operations, and
// the local terminals are asked at once; each is applied in the start-up's order.
async function loadMainData() {
  const info = invoke('app_info');
  const data = refreshData();
  const locals = refreshLocalSessions();
  data.catch(() => {});
  locals.catch(() => {});
  let loaded = false;
  try {
    store.setInfo(await info);
    updatePlatformChrome();
    updateWindowButtons();
    await data;
    if (!state.info || !state.info.runtimeVersion) store.setInfo(await invoke('app_info'));
    loaded = true;
  } catch (err) {
    store.setOnline(false);
    toastError(err);
  }
  try {
    await locals;
  } catch (err) {
    toastError(err);
  }
  restoreTabs(loaded);
}

// The tabs: those the page had before it was reloaded whose sessions still run (SSH or local),
// then every open SSH session not among them; the active tab and the view come back too.
function restoreTabs(loaded) {
  const saved = storedPageSession;
  const kept = saved ? saved.tabs.filter((id) => knownSession(id) && !state.tabs.includes(id)) : [];
  const before = [...state.tabs, ...kept];
  const open = loaded ? state.sessions.filter((s) => s.status === 'open' && !before.includes(s.id)).map((s) => s.id) : [];
  store.setTabs([...before, ...open]);
  if (!state.active && saved && state.tabs.includes(saved.active)) store.setActiveSession(saved.active);
  if (!state.active && state.tabs.length) store.setActiveSession(state.tabs[0]);
  if (saved) store.setView(saved.view);
}

export async function init() {
  attachPageEvents();
  if (!insideDesktop()) {
    // A preview outside the program: it paints, and its scheduler stays idle.
    appearance(false);
    await render();
    return;
  }
  try {
    const context = await invoke('terminal_window_context');
    if (context && typeof context === 'object') {
      store.setWindowLabel(typeof context.label === 'string' && context.label ? context.label : 'main');
      store.setTerminalWindowSession(typeof context.sessionId === 'string' && context.sessionId ? context.sessionId : null);
      store.setWindowFullscreen(context.fullscreen === true);
    }
  } catch (_) {
    // the page is then a main window
  }
  document.body.classList.toggle('detached-terminal-window', isDetached());
  appearance(false);
  renderChrome();
  await Promise.all([
    listenLogged('window-close-requested', () => windowAction('close')),
    listenLogged('window-quit-requested', (payload) => windowAction('quit', payload)),
    listen('tray-host-changed', onTrayHostChanged),
  ]).catch(() => {});
  invoke('window_action', { action: 'state' }).then(applyWindowState, () => {});
  await Promise.all([
    listen('terminal-window-changed', onTerminalWindowChanged),
    listen('window-state-changed', onWindowEvents),
  ]).catch(() => {});
  if (isDetached()) return initDetachedWindow();

  try {
    await fileUploads.init();
  } catch (_) {
    toast('Не удалось включить перетаскивание файлов. Перезапустите приложение.', true);
  }
  try {
    await listen('server-import-pending', () => drainServerImports());
  } catch (_) {
    toast('Не удалось включить добавление серверов из браузера. Перезапустите приложение.', true);
  }
  await loadMainData();
  await render();
  enableActivities();
  syncActivity();
  try {
    cloudWorkspace.start();
  } catch (err) {
    toastError(err);
  }
  try {
    Promise.resolve(updaterWorkspace.start()).catch(() => {});
  } catch (_) {
    // the updater's start-up failure is ignored
  }
  markServerImportsReady();
  drainServerImports();
  return undefined;
}
