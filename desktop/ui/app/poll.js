// The poll: the data refresh on the scheduler's timer, and the repaints of what it changed (the
// chrome, the catalogue, the operation list, the control bar of the terminal) with the toast for
// an agent's command that waits for a confirmation.

import { insideDesktop } from './bridge.js';
import { renderChrome } from './chrome.js';
import { dataRefreshed, refreshData } from './data.js';
import { toast } from './dialogs.js';
import { errorMessage } from './helpers.js';
import { $ } from './markup.js';
import { refreshOutputPanes, renderOperationList } from './mcp-view.js';
import { renderServers } from './servers-view.js';
import { current, state, store } from './store.js';
import { renderControlBar } from './terminal.js';
import { setVisibleText } from './visible-text.js';

let chromeSignature = null;
let renderedOps = null;
let catalogSignature = null;
export let polling = false;
const notifiedOperations = new Set();

dataRefreshed.subscribe((_, operations) => {
  for (const id of notifiedOperations) if (!operations.has(id)) notifiedOperations.delete(id);
});

function catalogSignatureNow() {
  return JSON.stringify([state.connections, state.sessions.map((s) => [s.id, s.name, s.status])]);
}

function operationsSignature() {
  return JSON.stringify(state.operations.map((o) => [o.id, o.status, o.exitCode, o.error, o.outputTruncated]));
}

function chromeSignatureNow() {
  return JSON.stringify([
    state.sessions.map((s) => [s.id, s.name, s.status, s.control, s.policy]),
    state.operations.filter((o) => o.status === 'pending').length,
    state.online,
  ]);
}

export async function poll() {
  if (polling || document.hidden || !insideDesktop()) return;
  polling = true;
  try {
    const before = current();
    const control = before ? [before.control, before.policy].join(' ') : null;
    const wasOnline = state.online;
    const catalogBefore = state.view === 'servers' ? catalogSignatureNow() : null;
    if (!(await refreshData())) return;
    const ops = operationsSignature();
    if (ops !== renderedOps) {
      renderedOps = ops;
      const fresh = state.operations.filter((o) => o.status === 'pending' && !notifiedOperations.has(o.id));
      if (fresh.length) toast('Агент ожидает подтверждения команды. Откройте MCP и агенты.');
      for (const o of state.operations) if (o.status === 'pending') notifiedOperations.add(o.id);
      if (state.view === 'mcp') renderOperationList();
    }
    await refreshOutputPanes();
    const chrome = chromeSignatureNow();
    if (chrome !== chromeSignature || !wasOnline) {
      chromeSignature = chrome;
      renderChrome();
    }
    if (state.view === 'servers' && (catalogSignatureNow() !== catalogBefore || !wasOnline)) renderServers();
    const after = current();
    const controlAfter = after ? [after.control, after.policy].join(' ') : null;
    if (state.view === 'terminal' && controlAfter !== control) renderControlBar();
  } catch (err) {
    store.setOnline(false);
    renderChrome();
    setVisibleText($('runtime-status'), 'Служба недоступна: ' + errorMessage(err));
  } finally {
    polling = false;
  }
}
