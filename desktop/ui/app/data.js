// Keeping the catalogue, sessions and operations current: the data refresh and the poll.

import { insideDesktop, rpc } from './bridge.js';
import { renderChrome, sessionName } from './chrome.js';
import { toast } from './dialogs.js';
import { errorMessage } from './helpers.js';
import { $ } from './markup.js';
import { forgetOperationDetails, refreshOutputPanes, renderOperationList } from './mcp-view.js';
import { renderServers } from './servers-view.js';
import { forgetSessionData } from './session-data.js';
import { current, state, store } from './store.js';
import { pruneTabs, renderControlBar } from './terminal.js';

let dataRequest = 0;
let chromeSignature = null;
let renderedOps = null;
let catalogSignature = null;
export let polling = false;
const notifiedOperations = new Set();

// A refresh still running when this is called drops its answer.
export function dropDataRequest() {
  dataRequest += 1;
}

export async function refreshData() {
  dataRequest += 1;
  const request = dataRequest;
  const [connections, sessions, operations] = await Promise.all([
    rpc('connection.list'),
    rpc('session.list'),
    rpc('operation.list', { includeOutput: false }),
  ]);
  if (request !== dataRequest) return false;
  const before = new Map(state.sessions.map((s) => [s.id, s.status]));
  store.setConnections(Array.isArray(connections) ? connections : []);
  store.setSessions(Array.isArray(sessions) ? sessions : []);
  store.setOperations(Array.isArray(operations) ? operations : []);
  store.setOnline(true);
  for (const s of state.sessions) {
    if (before.get(s.id) === 'open' && s.status === 'closed') toast('Сессия ' + sessionName(s) + ' завершена.', true);
  }
  pruneAfterRefresh();
  return true;
}

function pruneAfterRefresh() {
  const known = new Set([...state.sessions.map((s) => s.id), ...state.localSessions.map((s) => s.id)]);
  pruneTabs();
  if (state.active && !known.has(state.active)) store.setActiveSession(null);
  forgetSessionData(known);
  const ops = new Set(state.operations.map((o) => o.id));
  for (const id of notifiedOperations) if (!ops.has(id)) notifiedOperations.delete(id);
  forgetOperationDetails(ops);
}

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
    $('runtime-status').textContent = 'Служба недоступна: ' + errorMessage(err);
  } finally {
    polling = false;
  }
}
