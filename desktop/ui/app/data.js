// The data refresh: the catalogue, sessions and operations read again into the store. The poll
// (poll.js) runs it on a timer; the views that change what the runtime holds run it at once.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { toast } from './dialogs.js';
import { forgetSessionData } from './session-data.js';
import { signal } from './signal.js';
import { state, store } from './store.js';

let dataRequest = 0;
// The newest refresh still running. One that is overtaken waits for it, so that whoever awaits a
// refresh finds in the store an answer asked after its call, not the one before it.
let newestRefresh = null;

// After a refresh stored its answer: the ids of the sessions (SSH and local) and of the operations
// still listed, for those who keep something per session or operation to forget the rest. The
// terminal tabs are pruned here, before a session no longer known stops being the active one.
const dataRefreshedSignal = signal();
export const dataRefreshed = dataRefreshedSignal.announcement;

// A refresh still running when this is called drops its answer.
export function dropDataRequest() {
  dataRequest += 1;
  newestRefresh = null;
}

// Session id -> its status in the last refresh's reply.
let polledStatus = new Map();

// True when this call's answer was stored; false when a newer refresh overtook it, which has then
// ended (stored or failed) too.
export function refreshData() {
  dataRequest += 1;
  const run = fetchAndStore(dataRequest);
  newestRefresh = run;
  return run;
}

async function fetchAndStore(request) {
  const [connections, sessions, operations] = await Promise.all([
    rpc('connection.list'),
    rpc('session.list'),
    rpc('operation.list', { includeOutput: false }),
  ]);
  if (request !== dataRequest) {
    // the newer refresh's own caller hears of its failure
    if (newestRefresh) await newestRefresh.catch(() => {});
    return false;
  }
  // The status each session had at the last refresh: a terminal's read writes a status it saw into
  // the shown record before, so the record alone would hide the end of the session on screen.
  const before = new Map(state.sessions.map((s) => [s.id, polledStatus.has(s.id) ? polledStatus.get(s.id) : s.status]));
  store.setConnections(Array.isArray(connections) ? connections : []);
  store.setSessions(Array.isArray(sessions) ? sessions : []);
  polledStatus = new Map(state.sessions.map((s) => [s.id, s.status]));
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
  const ops = new Set(state.operations.map((o) => o.id));
  dataRefreshedSignal.emit(known, ops);
  if (state.active && !known.has(state.active)) store.setActiveSession(null);
  forgetSessionData(known);
}

