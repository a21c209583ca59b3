// Service checks of project servers in the background: while the window is shown and the runtime
// answers, every server node with checks is checked through an open SSH session of its connection
// (at most two `health.get` calls at a time, one per session, a node again at the earliest after
// 30 s), the summaries go to the map, and two failed results in a row open an incident. Results,
// failure counts and incidents live only in this page.

import { rpc } from './bridge.js';
import { toast } from './dialogs.js';
import { failure } from './failure.js';
import { pjCopy } from './projects-state.js';
import { signal } from './signal.js';
import { openSessionOf, state } from './store.js';

const hwTiming = { inFlight: 2, recheckMs: 30000, freshMs: 90000, listMs: 30000 };
export const hwStatusRank = { failed: 0, stale: 1, unknown: 2, healthy: 3 };

export const hw = {
  records: new Map(), // node key -> {checks, checkedAt, at}
  failures: new Map(), // check key -> failed results in a row
  incidents: new Set(), // check keys with an open incident
  configurations: new Map(), // node key -> configuration signature
  projects: [],
  loadedAt: 0,
  busy: false,
  editing: null,
  loading: null, // the project list read under way
  generation: 0,
  configRevision: 0,
  disposed: false,
  pending: [],
  activeRequests: 0,
  activeSessions: new Set(),
};

export function hwEnabled() {
  return !hw.disposed && state.online && !document.hidden;
}

function hwNodeKey(project, node) {
  return project.id + '/' + node.id;
}

export function hwChecksOf(node) {
  return Array.isArray(node && node.checks) ? node.checks : [];
}

function hwSignature(node) {
  return JSON.stringify([node.connectionId || '', hwChecksOf(node)]);
}

function hwCheckedServers(project) {
  const nodes = project && Array.isArray(project.nodes) ? project.nodes : [];
  return nodes.filter((n) => n && n.kind === 'server' && n.connectionId && hwChecksOf(n).length > 0);
}

export function hwSessionStillOpen(sessionId, connectionId) {
  return state.sessions.some((s) => s.id === sessionId && s.connectionId === connectionId && s.status === 'open');
}

export function hwServerName(node) {
  if (node && node.title) return String(node.title);
  const c = node ? state.connections.find((x) => x.id === node.connectionId) : null;
  return c && c.name ? String(c.name) : 'Сервер';
}

export function hwText(value) {
  return value === null || value === undefined ? '' : String(value);
}

// RFC 3339 in whole seconds, as the runtime writes `checkedAt`.
function hwStamp(ms) {
  return new Date(ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// The request queue of every `health.get`. A task is taken while fewer than two calls are in
// flight; its validity is tested right before it is sent, and a task no longer valid is refused.
export function hwRequest(params, valid) {
  return new Promise((resolve, reject) => {
    hw.pending.push({ params, valid, resolve, reject });
    hwPump();
  });
}

function hwPump() {
  while (hw.activeRequests < hwTiming.inFlight && hw.pending.length) {
    const task = hw.pending.shift();
    let ok = false;
    try {
      ok = Boolean(task.valid());
    } catch (_) {
      ok = false;
    }
    if (!ok) {
      task.reject(failure('Проверка отменена.', { code: 'CANCELLED' }));
      continue;
    }
    hw.activeRequests += 1;
    rpc('health.get', task.params)
      .then(task.resolve, task.reject)
      .finally(() => {
        hw.activeRequests -= 1;
        hwPump();
      });
  }
}

// A node's record, failure counts and incidents go when its configuration changed or it is gone.
function hwForgetNode(key) {
  hw.records.delete(key);
  const prefix = key + '/';
  for (const k of [...hw.failures.keys()]) if (k.startsWith(prefix)) hw.failures.delete(k);
  for (const k of [...hw.incidents]) if (k.startsWith(prefix)) hw.incidents.delete(k);
}

export function hwSyncConfigurations(list) {
  const projects = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object' && typeof p.id === 'string') : [];
  const next = new Map();
  for (const p of projects) {
    for (const n of Array.isArray(p.nodes) ? p.nodes : []) if (n && typeof n.id === 'string') next.set(hwNodeKey(p, n), hwSignature(n));
  }
  const known = new Set([...hw.configurations.keys(), ...hw.records.keys()]);
  for (const key of known) if (next.get(key) !== hw.configurations.get(key)) hwForgetNode(key);
  hw.configurations = next;
  hw.projects = projects;
  hw.configRevision += 1;
  hw.loadedAt = Date.now();
}

// The project list, read at most every 30 s unless forced; a forced read during another waits for
// it and reads again. A reply is taken only while nothing changed meanwhile.
export async function hwLoadProjects(force) {
  const fresh = () => Date.now() - hw.loadedAt < hwTiming.listMs;
  if (!hwEnabled() || (!force && fresh())) return;
  while (hw.loading) await hw.loading.catch(() => {});
  if (!hwEnabled() || (!force && fresh())) return;
  const generation = hw.generation;
  const revision = hw.configRevision;
  const read = rpc('project.list').then((reply) => {
    if (hwEnabled() && generation === hw.generation && revision === hw.configRevision && Array.isArray(reply)) hwSyncConfigurations(reply);
  });
  hw.loading = read;
  try {
    await read;
  } finally {
    if (hw.loading === read) hw.loading = null;
  }
}

export function hwSummarize(results) {
  const list = Array.isArray(results) ? results.filter((r) => r && typeof r === 'object') : [];
  if (!list.length) return { status: 'unknown', label: 'Проверки не настроены' };
  const failed = list.filter((r) => r.status === 'failed');
  if (failed.length) return { status: 'failed', label: failed.length + ' проблем: ' + failed.map((r) => hwText(r.target)).join(', ') };
  if (list.some((r) => r.status !== 'healthy')) return { status: 'unknown', label: 'Часть проверок не дала результата' };
  return { status: 'healthy', label: 'Все проверки пройдены' };
}

// Connection id -> the worst summary of its nodes over every listed project.
export function hwHealthMap(t) {
  const now = t === undefined ? Date.now() : t;
  const map = {};
  for (const project of hw.projects) {
    for (const node of hwCheckedServers(project)) {
      const record = hw.records.get(hwNodeKey(project, node));
      const checkedAt = record ? record.checkedAt : '';
      let summary;
      if (!openSessionOf(node.connectionId)) summary = { status: 'unknown', label: 'Нет SSH-сессии для проверки' };
      else if (record && now - record.at < hwTiming.freshMs) summary = hwSummarize(record.checks);
      else if (record) summary = { status: 'stale', label: 'Измерения устарели' };
      else summary = { status: 'unknown', label: 'Ожидаем проверку' };
      summary.checkedAt = checkedAt;
      const kept = map[node.connectionId];
      if (!kept || hwStatusRank[summary.status] < hwStatusRank[kept.status]) map[node.connectionId] = summary;
    }
  }
  return map;
}

// The health of every server on the maps (connection id -> summary), each time it is published:
// the projects view shows it on its nodes.
const healthPublishedSignal = signal();
export const healthPublished = healthPublishedSignal.announcement;

export function hwPublish() {
  healthPublishedSignal.emit(hwHealthMap());
}

// Failure streaks per check: the second failed result in a row opens an incident, a healthy one
// closes it; any other result ends the streak and leaves an open incident open.
export async function hwTransition(project, node, results) {
  const nodeKey = hwNodeKey(project, node);
  const appends = [];
  const journal = (action, detail) =>
    appends.push(rpc('project.activity.append', { id: project.id, action, detail, connectionId: node.connectionId }));
  for (const r of Array.isArray(results) ? results : []) {
    if (!r || typeof r !== 'object') continue;
    const key = nodeKey + '/' + hwText(r.id);
    if (r.status === 'failed') {
      const count = (hw.failures.get(key) || 0) + 1;
      hw.failures.set(key, count);
      if (count >= 2 && !hw.incidents.has(key)) {
        hw.incidents.add(key);
        const detail = hwServerName(node) + ': ' + hwText(r.target) + ' — ' + hwText(r.message);
        toast(detail, true);
        journal('incident.open', detail);
      }
    } else if (r.status === 'healthy') {
      hw.failures.delete(key);
      if (hw.incidents.delete(key)) {
        const detail = hwText(r.target) + ': работа восстановлена';
        toast(detail);
        journal('incident.resolved', detail);
      }
    } else {
      hw.failures.delete(key);
    }
  }
  await Promise.allSettled(appends);
}

function hwStore(project, node, reply) {
  const record = { checks: reply.checks, checkedAt: hwText(reply.checkedAt), at: Date.now() };
  hw.records.set(hwNodeKey(project, node), record);
  return record;
}

// One node through the first open SSH session of its connection; gives its record.
async function hwCheckNode(project, node) {
  const key = hwNodeKey(project, node);
  const session = openSessionOf(node.connectionId);
  if (!session) return hw.records.get(key);
  const generation = hw.generation;
  const signature = hwSignature(node);
  const valid = () =>
    hwEnabled() && generation === hw.generation && hw.configurations.get(key) === signature && hwSessionStillOpen(session.id, node.connectionId);
  const old = hw.records.get(key);
  if (!valid() || hw.activeSessions.has(session.id) || (old && Date.now() - old.at < hwTiming.recheckMs)) return old;
  hw.activeSessions.add(session.id);
  try {
    let reply;
    try {
      reply = await hwRequest({ sessionId: session.id, checks: pjCopy(hwChecksOf(node)) }, valid);
      if (valid() && (!reply || typeof reply !== 'object' || !Array.isArray(reply.checks))) throw failure('Нет результатов проверки');
    } catch (err) {
      const code = err && err.code;
      if (code === 'COLLECTOR_BUSY' || code === 'CANCELLED' || !valid()) return hw.records.get(key);
      const now = Date.now();
      const checkedAt = hwStamp(now);
      const checks = hwChecksOf(node).map((c) => ({ id: c.id, kind: c.kind, target: c.target, status: 'unknown', message: 'Проверка недоступна', checkedAt }));
      const record = hwStore(project, node, { checks, checkedAt });
      await hwTransition(project, node, checks);
      if (valid()) hwPublish();
      return record;
    }
    if (!valid()) return hw.records.get(key);
    const record = hwStore(project, node, reply);
    await hwTransition(project, node, record.checks);
    if (valid()) hwPublish();
    return record;
  } finally {
    hw.activeSessions.delete(session.id);
  }
}

// The nodes due now: checked servers with an open session whose record is missing or 30 s old,
// those never checked first, then the oldest record first.
function hwDueNodes() {
  const now = Date.now();
  const due = [];
  for (const project of hw.projects) {
    for (const node of hwCheckedServers(project)) {
      if (!openSessionOf(node.connectionId)) continue;
      const record = hw.records.get(hwNodeKey(project, node));
      if (record && now - record.at < hwTiming.recheckMs) continue;
      due.push({ project, node, at: record ? record.at : -Infinity });
    }
  }
  return due.sort((a, b) => a.at - b.at);
}

export async function hwTick() {
  if (hw.busy || !hwEnabled()) return;
  hw.busy = true;
  const generation = hw.generation;
  const roundValid = () => hwEnabled() && generation === hw.generation;
  try {
    await hwLoadProjects(false);
    const due = hwDueNodes();
    let next = 0;
    const worker = async () => {
      while (next < due.length && roundValid()) {
        const item = due[next];
        next += 1;
        await hwLoadProjects(false);
        await hwCheckNode(item.project, item.node);
      }
    };
    await Promise.allSettled([worker(), worker()]);
    if (roundValid()) hwPublish();
  } catch (_) {
    // a failed round ends; the next one starts afresh
  } finally {
    hw.busy = false;
  }
}

// Hidden: queued tasks are refused, checks in flight discarded, the list read anew next time.
export function hwSuspend() {
  hw.generation += 1;
  hw.loadedAt = 0;
}

export function hwDispose() {
  hw.disposed = true;
  hw.generation += 1;
  hw.editing = null;
}

// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installHealthChecksListeners() {
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) hwSuspend();
  });
  window.addEventListener('pagehide', () => hwDispose());
}
