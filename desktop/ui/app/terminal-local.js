// Local terminals: opening, the list, and moving a terminal into a window of its own and back.

import { invoke } from './bridge.js';
import { activeIsLocal, chromeReady, renderSessionTabs } from './chrome.js';
import { closeDialog } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { actions } from './handlers.js';
import { render } from './render.js';
import { isDetached, localSession, state, store } from './store.js';
import { activateSession, disposeTerminal, localSessionClosed, ownedHere, pruneTerminalTabs, readTerminal,
  stopLocalTerminalStream, terminalSession, terminals, updateInputLock, updateTerminalStatus } from './terminal.js';

let localSessionRequest = 0;
let localSessionBusy = false;
let localOpenBusy = false;

// A list read still running when this is called drops its answer.
function dropLocalSessionRequest() {
  localSessionRequest += 1;
}

export async function openLocalTerminal() {
  if (isDetached() || localOpenBusy) return;
  localOpenBusy = true;
  try {
    if (!(await guardDraft())) return;
    const info = await invoke('local_terminal_open', { cols: 80, rows: 24 });
    if (!info || !info.id) throw failure('Не удалось открыть локальный терминал.');
    localSessionRequest += 1;
    const session = { ...info, kind: 'local' };
    store.setLocalSessions([...state.localSessions.filter((s) => s.id !== session.id), session]);
    closeDialog('no');
    await activateSession(session.id);
  } finally {
    localOpenBusy = false;
  }
}

function ownerOf(id) {
  const s = localSession(id);
  return s ? s.windowLabel || 'main' : null;
}

// Local terminals of the program, each marked as kind "local"; a reply is dropped when the page
// changed the list itself meanwhile.
export async function refreshLocalSessions() {
  if (localSessionBusy) return;
  localSessionBusy = true;
  try {
    localSessionRequest += 1;
    const request = localSessionRequest;
    const list = await invoke('local_terminal_list');
    if (!Array.isArray(list)) throw failure('Не удалось получить локальные терминалы.');
    if (request !== localSessionRequest) return;
    const before = JSON.stringify(state.localSessions);
    const activeOwner = ownerOf(state.active);
    store.setLocalSessions(list.map((s) => ({ ...s, kind: 'local' })));
    pruneTerminalTabs();
    for (const id of [...terminals.keys()]) {
      const s = localSession(id);
      if (s && !ownedHere(s)) disposeTerminal(id);
    }
    if (!chromeReady) return;
    if (activeOwner !== null && ownerOf(state.active) !== activeOwner && state.view === 'terminal') {
      await render();
      return;
    }
    if (JSON.stringify(state.localSessions) === before) return;
    renderSessionTabs();
    if (state.view === 'terminal' && activeIsLocal()) {
      updateInputLock(state.active);
      updateTerminalStatus();
    }
  } finally {
    localSessionBusy = false;
  }
}

async function openTerminalWindow() {
  const s = terminalSession();
  if (!s || s.kind !== 'local') return;
  if (!(await guardDraft())) return;
  stopLocalTerminalStream(s.id);
  let reply;
  try {
    reply = await invoke('terminal_window_open', { sessionId: s.id });
  } catch (err) {
    readTerminal();
    throw err;
  }
  if (!reply || typeof reply.windowLabel !== 'string') return;
  const now = localSession(s.id);
  if (now) now.windowLabel = reply.windowLabel;
  if (!ownedHere(now)) disposeTerminal(s.id);
  await render();
}

async function returnTerminalWindow() {
  const s = terminalSession();
  if (!s || s.kind !== 'local') return;
  if (!(await guardDraft())) return;
  stopLocalTerminalStream(s.id);
  try {
    await invoke('terminal_window_return', { sessionId: s.id });
  } catch (err) {
    readTerminal();
    throw err;
  }
}

// The event "terminal-window-changed", in every window.
export async function terminalWindowChanged(payload) {
  if (!payload || !payload.sessionId || typeof payload.windowLabel !== 'string') return;
  localSessionRequest += 1;
  let s = localSession(payload.sessionId);
  if (!s) {
    await refreshLocalSessions();
    s = localSession(payload.sessionId);
  }
  if (!s) return;
  s.windowLabel = payload.windowLabel;
  if (!ownedHere(s)) disposeTerminal(s.id);
  if (isDetached()) return;
  if (payload.activate === true && payload.windowLabel === 'main') {
    await activateSession(s.id);
    return;
  }
  if (s.id === state.active && state.view === 'terminal') await render();
  else renderSessionTabs();
}

Object.assign(actions, {
  'terminal-detach': openTerminalWindow,
  'terminal-return': returnTerminalWindow,
});
localSessionClosed.subscribe(() => dropLocalSessionRequest());
