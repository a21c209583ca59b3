// The workspace tools: a project's saved working layout (capture, clean-up, restore through the
// connect flow), opening a pinned file or folder, the run of a prepared runbook on its servers, the
// "Рабочее место" panel. The runbook panel and editors are runbooks.js; the command palette is
// palette.js.

import { rpc } from './bridge.js';
import { authDialog, hostKeyDeclined, sessionConnected } from './connect.js';
import { refreshData } from './data.js';
import { toast, toastError } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { fileOpened, fwOpenFile } from './file-workspace.js';
import { utf8Bytes } from './format.js';
import { errorMessage } from './helpers.js';
import { icon } from './icons.js';
import { attrs, html } from './markup.js';
import { pjActive, pjCopy, pjGuardDraft, pjPersist, pjRepaint, projectsState } from './projects-state.js';
import { navigate, render, viewRendering } from './render.js';
import { wtCatalogueServers, wtConnectionName, wtEditorSpec, wtPrepareRunbook, wtRunbookActions, wtRunbooksPanel } from './runbooks.js';
import { current, openSessionOf, sessionRoutes, state, store } from './store.js';
import { setActiveSession } from './terminal.js';

const wtViewLabels = { terminal: 'Терминал', files: 'Файлы', monitor: 'Мониторинг', network: 'Сеть и порты' };
const wtMaxFiles = 100;

// For the page's lifetime: the last file opened per connection (re-opening moves it to the end),
// the last session view shown, and the restore or pin opening under way.
export const wtMemory = { recentFiles: new Map(), lastSessionView: 'terminal', pending: null };

function wtSessionView(view) {
  return sessionRoutes.includes(view) ? view : 'terminal';
}

// An absolute path the runtime takes into a workspace.
function wtAbsolute(path) {
  return typeof path === 'string' && path.startsWith('/') && !/[\0\r\n]/.test(path) && utf8Bytes(path) <= 4096;
}

function wtDistinct(list) {
  return [...new Set((Array.isArray(list) ? list : []).filter((x) => typeof x === 'string' && x))];
}

function wtInCatalogue(id) {
  return state.connections.some((c) => c.id === id);
}

function wtRememberView(view) {
  if (sessionRoutes.includes(view)) wtMemory.lastSessionView = view;
}

function wtRememberFile(file) {
  if (!file || typeof file.path !== 'string' || !file.path) return;
  const s = state.sessions.find((x) => x.id === file.sessionId);
  if (!s || !s.connectionId) return;
  wtMemory.recentFiles.delete(s.connectionId);
  wtMemory.recentFiles.set(s.connectionId, { connectionId: s.connectionId, path: file.path });
}

// The layout as the page has it now, before the projects view keeps what belongs to the project.
function wtCaptureWorkspace() {
  if (state.file) wtRememberFile(state.file);
  const connectionIds = [];
  for (const id of state.tabs) {
    const s = state.sessions.find((x) => x.id === id);
    if (s && s.connectionId && !connectionIds.includes(s.connectionId)) connectionIds.push(s.connectionId);
  }
  const active = current();
  return {
    connectionIds,
    activeConnectionId: active && active.connectionId ? active.connectionId : '',
    view: sessionRoutes.includes(state.view) ? state.view : wtMemory.lastSessionView,
    filePath: state.filePath || '.',
    files: [...wtMemory.recentFiles.values()].filter((f) => connectionIds.includes(f.connectionId)).map((f) => ({ ...f })),
  };
}

// What the project stores: its catalogued server nodes only, absolute paths, at most 100 files.
function wtCleanWorkspace(raw, project) {
  const servers = new Set(wtCatalogueServers(project).map((n) => n.connectionId));
  const connectionIds = wtDistinct(raw.connectionIds).filter((id) => servers.has(id));
  const activeConnectionId = connectionIds.includes(raw.activeConnectionId) ? raw.activeConnectionId : '';
  const files = [];
  const seen = new Set();
  for (const f of Array.isArray(raw.files) ? raw.files : []) {
    if (files.length >= wtMaxFiles) break;
    if (!f || !connectionIds.includes(f.connectionId) || !wtAbsolute(f.path)) continue;
    const key = JSON.stringify([f.connectionId, f.path]);
    if (seen.has(key)) continue;
    seen.add(key);
    files.push({ connectionId: f.connectionId, path: f.path });
  }
  return { connectionIds, activeConnectionId, view: wtSessionView(raw.view), filePath: wtAbsolute(raw.filePath) ? raw.filePath : '', files };
}

function wtSavedServers(project) {
  const w = project && project.workspace;
  return w && typeof w === 'object' ? wtDistinct(w.connectionIds) : [];
}

// ---- restoring ----

// The saved servers' open sessions first, in saved order, then the other tabs as they were.
function wtOrderTabs(ids) {
  const first = ids.map((id) => openSessionOf(id)).filter(Boolean).map((s) => s.id);
  store.setTabs([...first, ...state.tabs.filter((t) => !first.includes(t))]);
}

async function wtShowWorkspace(w) {
  const shown = openSessionOf(w.activeConnectionId) || w.connectionIds.map((id) => openSessionOf(id)).find(Boolean);
  if (!shown) {
    await navigate('projects');
    return;
  }
  setActiveSession(shown.id);
  store.addTab(shown.id);
  // The saved folder belongs to the saved active server.
  store.setFilePath(shown.connectionId === w.activeConnectionId && w.filePath ? w.filePath : '.');
  store.setView(wtSessionView(w.view));
  await render();
  if (state.view !== 'files' || state.active !== shown.id) return;
  const file = (w.files || []).find((f) => f.connectionId === shown.connectionId);
  if (file) await fwOpenFile(file.path, false);
}

// Starts the connect flow for the next saved server without a session, or ends the restore.
async function wtNextConnection() {
  const p = wtMemory.pending;
  if (!p || !p.workspace) return;
  while (p.ids.length) {
    const id = p.ids.shift();
    if (openSessionOf(id) || !wtInCatalogue(id)) continue;
    p.waiting = id;
    await authDialog(id);
    return;
  }
  wtMemory.pending = null;
  wtOrderTabs(p.workspace.connectionIds);
  await wtShowWorkspace(p.workspace);
}

async function wtRestoreWorkspace(workspace, project) {
  if (!workspace || typeof workspace !== 'object' || !(await guardDraft())) return;
  const ids = wtDistinct(workspace.connectionIds).filter(wtInCatalogue);
  if (!ids.length) {
    toast('В рабочем месте пока нет доступных серверов. Откройте вкладки и сохраните его.');
    return;
  }
  const w = {
    connectionIds: ids,
    activeConnectionId: ids.includes(workspace.activeConnectionId) ? workspace.activeConnectionId : '',
    view: wtSessionView(workspace.view),
    filePath: wtAbsolute(workspace.filePath) ? workspace.filePath : '',
    files: (Array.isArray(workspace.files) ? workspace.files : []).filter((f) => f && ids.includes(f.connectionId) && wtAbsolute(f.path)),
  };
  wtOrderTabs(ids);
  wtMemory.pending = { workspace: w, ids: ids.filter((id) => !openSessionOf(id)), waiting: null, file: null };
  if (project && project.id) {
    rpc('project.activity.append', { id: project.id, action: 'workspace.open', detail: 'Открыто рабочее место проекта' }).catch(() => {});
  }
  await wtShowWorkspace(w);
  await wtNextConnection();
}

// The connect flow that just connected a server is still winding down when it reports the
// session; the next one may start only after it, so the next step waits for a later task.
function wtAfterConnectFlow() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

async function wtOnConnected(session) {
  const p = wtMemory.pending;
  if (!p || !session || !p.waiting || p.waiting !== session.connectionId) return;
  p.waiting = null;
  if (p.file) {
    wtMemory.pending = null;
    await wtOpenPinIn(openSessionOf(session.connectionId) || session, p.file);
    return;
  }
  await wtAfterConnectFlow();
  if (wtMemory.pending === p) await wtNextConnection();
}

function wtCancelPending() {
  wtMemory.pending = null;
}

// ---- pinned files ----

function wtParentFolder(path) {
  const trimmed = String(path).replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut > 0 ? trimmed.slice(0, cut) : '/';
}

async function wtOpenPinIn(session, pin) {
  setActiveSession(session.id);
  store.addTab(session.id);
  store.setView('files');
  store.setFilePath(wtParentFolder(pin.path));
  await render();
  if (state.active === session.id && state.view === 'files') await fwOpenFile(pin.path, pin.isDir === true);
}

async function wtOpenPinned(pin) {
  if (!pin || typeof pin.path !== 'string' || !pin.path || !pin.connectionId || !(await guardDraft())) return;
  const session = openSessionOf(pin.connectionId);
  if (session) {
    await wtOpenPinIn(session, pin);
    return;
  }
  wtMemory.pending = { workspace: null, ids: null, waiting: pin.connectionId, file: { ...pin } };
  await authDialog(pin.connectionId);
}

// ---- the run of a prepared runbook ----

async function wtExecuteRunbook(prepared) {
  const ids = wtDistinct(prepared && prepared.connectionIds);
  if (!ids.length) throw failure('Выберите серверы сценария.');
  const missing = ids.filter((id) => !openSessionOf(id));
  if (missing.length) throw failure('Сначала подключите все серверы сценария: ' + missing.map(wtConnectionName).join(', '));
  const sessions = ids.map((id) => openSessionOf(id));
  const results = await Promise.allSettled(
    sessions.map(async (session) => {
      await rpc('operation.run', {
        sessionId: session.id,
        command: prepared.command,
        timeoutSeconds: 120,
        projectId: prepared.projectId,
        runbookId: prepared.runbookId,
        parameters: prepared.parameters || {},
      });
      await rpc('project.activity.append', {
        id: prepared.projectId,
        action: 'runbook.run',
        detail: 'Запущен сценарий ' + prepared.runbookId,
        connectionId: session.connectionId,
      }).catch(() => {});
    }),
  );
  await refreshData().catch(() => {});
  await navigate('mcp');
  const failed = results.filter((r) => r.status === 'rejected');
  if (failed.length) {
    toast('Запущено ' + (ids.length - failed.length) + ' из ' + ids.length + '. ' + failed.map((r) => errorMessage(r.reason)).join(' · '), true);
  } else toast('Сценарий запущен на ' + ids.length + ' серверах. Вывод — в списке операций.');
}

// ---- the "Рабочее место" panel ----

function wtWorkspacePanel(project) {
  const w = project.workspace && typeof project.workspace === 'object' ? project.workspace : null;
  const servers = wtSavedServers(project);
  const files = w && Array.isArray(w.files) ? w.files.filter((f) => f && typeof f === 'object') : [];
  const name = (id) => {
    const c = state.connections.find((x) => x.id === id);
    return c ? c.name : '';
  };
  const saved = w
    ? html`<ul class="wt-saved-servers">${servers.map(
        (id) =>
          html`<li>${icon('server')}<span>${name(id) || 'Подключение удалено'}</span>${id === w.activeConnectionId ? html`<span class="badge good">Активная вкладка</span>` : ''}</li>`,
      )}</ul><p class="wt-saved-view">${'Раздел: ' + (wtViewLabels[w.view] || 'Терминал')}</p>${
        files.length
          ? html`<h4>Файлы</h4><ul class="wt-saved-files">${files.map((f) => html`<li><span>${name(f.connectionId) || 'Сервер'}</span><code>${String(f.path || '')}</code></li>`)}</ul>`
          : ''
      }`
    : html`<p class="note wt-empty">Рабочее место ещё не сохранено. Откройте нужные вкладки, затем вернитесь сюда.</p>`;
  return html`<div class="pj-panel-head"><div><h3>Вернуться к работе</h3><p>Сохраните открытые вкладки серверов этого проекта, активный раздел и пути к файлам. При открытии будут использованы текущие SSH-сессии.</p></div></div>${saved}<div class="wt-workspace-actions"><button type="button" class="button primary" data-project-action="restore-workspace"${attrs(
    { disabled: !servers.length },
  )}>Открыть рабочее место</button><button type="button" class="button" data-project-action="save-workspace">${
    w ? 'Обновить из открытых вкладок' : 'Сохранить открытые вкладки'
  }</button></div><p class="note">Для закрытых подключений приложение запросит вход. Пароли и содержимое файлов в рабочее место не записываются.</p>`;
}

async function wtSaveWorkspace() {
  if (!(await pjGuardDraft())) return;
  const shown = pjActive();
  if (!shown) return;
  const workspace = wtCleanWorkspace(workspaceTools.captureWorkspace(), shown);
  if (!workspace.connectionIds.length) {
    toast('Откройте вкладки серверов, добавленных на карту этого проекта.');
    return;
  }
  const next = pjCopy(shown);
  next.workspace = workspace;
  await pjPersist(next);
}

async function wtOpenSavedWorkspace(project) {
  if (!wtSavedServers(project).length) {
    toast('Сначала сохраните рабочее место.');
    return;
  }
  if (!(await pjGuardDraft())) return;
  await workspaceTools.restoreWorkspace(pjCopy(project.workspace), pjCopy(project));
}

// The run editor's execute button: the prepared preview on its servers.
async function wtExecutePreview() {
  const s = projectsState;
  if (s.busy) return;
  if (!s.preview || !s.preview.connectionIds.length) {
    toast('Сначала обновите просмотр команды.');
    return;
  }
  s.busy = true;
  pjRepaint();
  try {
    await wtExecuteRunbook(pjCopy(s.preview));
  } catch (err) {
    toastError(err);
  } finally {
    s.busy = false;
    s.preview = null;
    pjRepaint();
  }
}

const wtProjectActions = {
  ...wtRunbookActions,
  'execute-runbook': () => wtExecutePreview(),
  'save-workspace': () => wtSaveWorkspace(),
  'restore-workspace': (project) => wtOpenSavedWorkspace(project),
};

export const workspaceTools = {
  rememberView: wtRememberView,
  rememberFile: wtRememberFile,
  captureWorkspace: wtCaptureWorkspace,
  restoreWorkspace: wtRestoreWorkspace,
  onConnected: wtOnConnected,
  cancelPending: wtCancelPending,
  executeRunbook: wtExecuteRunbook,
  openPinned: wtOpenPinned,
  // The projects view's panels, editors and actions that are served here.
  projectPanel: (panel, project) => {
    if (!project) return undefined;
    if (panel === 'workspace') return wtWorkspacePanel(project);
    if (panel === 'runbooks') return wtRunbooksPanel(project);
    return undefined;
  },
  projectAction: (name, id, project) => (Object.prototype.hasOwnProperty.call(wtProjectActions, name) ? wtProjectActions[name](project, id) : undefined),
  editorSpec: (project, editor) => wtEditorSpec(project, editor),
  prepareRunbook: (value) => wtPrepareRunbook(value),
};
// What the page tells the workspace: the view painted, the file opened, the connect flow's end.
viewRendering.subscribe((view) => wtRememberView(view));
fileOpened.subscribe((file) => wtRememberFile(file));
sessionConnected.subscribe((session) => {
  wtOnConnected(session);
});
hostKeyDeclined.subscribe(() => wtCancelPending());
