// The projects view's state and its work with the runtime: the list, whole-project saves with
// revision checks, deletion, undo and redo over stored revisions, restores and the history panel.
// The map itself is projects-canvas.js, the frame and the actions projects-view.js.

import { rpc } from './bridge.js';
import { confirmDialog, toast, toastError } from './dialogs.js';
import { failure } from './failure.js';
import { utf8Bytes } from './format.js';
import { html } from './markup.js';
import { signal } from './signal.js';
import { state } from './store.js';

// The shown project's state changed: the projects view paints its map again.
const projectChangedSignal = signal();
export const projectChanged = projectChangedSignal.announcement;
// A node of the shown map to scroll into view (its id), after a frame has painted it.
const nodeFocusWantedSignal = signal();
export const nodeFocusWanted = nodeFocusWantedSignal.announcement;

export const projectsState = {
  items: [],
  activeId: null,
  selected: null,
  editor: null,
  loading: false,
  saving: false,
  error: '',
  zoom: 1,
  linkSource: null,
  request: 0,
  drag: null,
  selection: [],
  panel: 'map',
  histories: {},
  activity: [],
  versions: [],
  health: {},
  panelLoading: false,
  preview: null,
  busy: false,
};

// "links" and "run" only show things; every other kind edits a draft.
export const pjViewKinds = new Set(['links', 'run']);
export const pjEditorFields = [
  'name', 'description', 'connectionId', 'title', 'role', 'notes', 'x', 'y',
  'from', 'to', 'label', 'groupId', 'color', 'width', 'height', 'command',
];
const pjUndoDepth = 20;
export const pjWaitText = 'Дождитесь сохранения проекта.';

export function pjCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

export function pjUUID() {
  if (window.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function pjNewProject() {
  return { id: '', name: '', description: '', revision: 0, nodes: [], edges: [], groups: [], runbooks: [] };
}

// The shown project as it is in `items` (the same object, not a copy).
export function pjActive() {
  const s = projectsState;
  return s.items.find((p) => p.id === s.activeId) || null;
}

function pjHistoryOf(id) {
  const all = projectsState.histories;
  if (!Object.prototype.hasOwnProperty.call(all, id)) all[id] = { undo: [], redo: [], initialized: false };
  return all[id];
}

export function pjDirty() {
  const e = projectsState.editor;
  return Boolean(e) && !pjViewKinds.has(e.kind) && JSON.stringify(e.value) !== e.original;
}

function pjTranslate(err) {
  const code = err && typeof err === 'object' ? err.code : undefined;
  if (code === 'CONFLICT') {
    return 'Проект изменился в другом окне. Ваш текст остался в редакторе. Скопируйте его и нажмите «Обновить», чтобы загрузить актуальную карту.';
  }
  if (code === 'METHOD_NOT_FOUND') {
    return 'Для проектов нужна новая служба сессий. Завершите SSH-сессии и перезапустите службу после обновления Kestrelvane.';
  }
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return String(err);
}

export function pjShown() {
  return state.view === 'projects';
}

export function pjRepaint() {
  if (pjShown()) projectChangedSignal.emit();
}

// Asks the map to scroll node id into view once the next frame has painted it.
export function pjFocusAfterPaint(id) {
  requestAnimationFrame(() => nodeFocusWantedSignal.emit(id));
}

function pjSortItems() {
  // Array.prototype.sort is stable: equal names keep their order.
  projectsState.items.sort((a, b) => String(a.name).localeCompare(String(b.name), 'ru'));
}

export function pjSavedReply(reply, text) {
  if (!reply || typeof reply !== 'object' || typeof reply.id !== 'string' || !reply.id || !Number.isInteger(reply.revision)) {
    throw failure(text);
  }
  return reply;
}

function pjReplaceItem(project) {
  const s = projectsState;
  const i = s.items.findIndex((p) => p.id === project.id);
  if (i >= 0) s.items[i] = project;
  else s.items.push(project);
}

// The list, loaded whenever the view is routed to, unless an editor or a save holds it. A caller
// that paints for one view passes stillShown, false once that view has been left.
export async function pjLoad(stillShown) {
  const s = projectsState;
  if (s.editor || s.saving) {
    pjRepaint();
    return;
  }
  s.request += 1;
  const request = s.request;
  s.loading = true;
  s.error = '';
  pjRepaint();
  try {
    const reply = await rpc('project.list');
    if (!Array.isArray(reply)) throw failure('Служба не вернула список проектов.');
    if (request !== s.request) return;
    s.items = reply;
    if (!pjActive()) s.activeId = s.items.length ? s.items[0].id : null;
  } catch (err) {
    if (request === s.request) s.error = pjTranslate(err);
  } finally {
    if (request === s.request) {
      s.loading = false;
      if (pjShown() && (!stillShown || stillShown())) projectChangedSignal.emit();
    }
  }
}

// The footer's word on the shown project's text.
export function pjStatusText() {
  const s = projectsState;
  if (s.saving) return 'Сохраняем…';
  if (s.error) return 'Не сохранено';
  if (pjDirty()) return 'Есть несохранённый текст';
  return 'Сохранено на этом компьютере';
}

export async function pjGuardDraft() {
  const s = projectsState;
  if (s.saving) {
    toast(pjWaitText);
    return false;
  }
  if (!pjDirty()) return true;
  const yes = await confirmDialog(
    'Сохранить изменения в проекте?',
    html`<p>Есть несохранённый текст. Можно вернуться к редактору и сохранить его или отменить правки.</p>`,
    'Отменить правки',
    true,
  );
  if (!yes) return false;
  s.editor = null;
  s.error = '';
  return true;
}

export async function pjOpenEditor(kind, value, isNew) {
  if (!(await pjGuardDraft())) return false;
  const s = projectsState;
  s.request += 1;
  s.loading = false;
  s.editor = { kind, value: pjCopy(value), original: JSON.stringify(value), isNew: Boolean(isNew) };
  s.error = '';
  projectChangedSignal.emit();
  requestAnimationFrame(() => {
    const first = document.querySelector('#pj-editor-form input:not([type="hidden"]), #pj-editor-form textarea, #pj-editor-form select');
    if (first) first.focus();
  });
  return true;
}

export function pjCloseEditor() {
  projectsState.editor = null;
  projectsState.error = '';
}

// The runtime counts these limits in bytes of UTF-8 while the fields count characters.
function pjByteLimits(kind, value) {
  if (kind === 'project') return [['Название', String(value.name || '').trim(), 100], ['Заметки проекта', value.description, 32768]];
  if (kind === 'node') {
    return [
      [value.kind === 'note' ? 'Заголовок' : 'Название на карте', value.title, 100],
      ['Роль', value.role, 64],
      ['Заметки', value.notes, 32768],
    ];
  }
  if (kind === 'edge') return [['Подпись', value.label, 100]];
  if (kind === 'group') return [['Название', value.title, 100]];
  // The runbook fields and the values of a run.
  if (kind === 'runbook' || kind === 'run') return pjRunbookLimits(kind, value);
  return [];
}

// The byte limits of the runtime for the runbook fields and the values of a run; a value of a run or
// a parameter's default is at most pjValueLimit.
export const pjValueLimit = 4096;

function pjRunbookLimits(kind, value) {
  const parameters = Array.isArray(value.parameters) ? value.parameters : [];
  if (kind === 'run') return parameters.map((p) => [p.name, p.defaultValue, pjValueLimit]);
  return [
    ['Название', value.name, 100],
    ['Описание', value.description, 4096],
    ['Команда', value.command, 16384],
    ...parameters.map((p) => ['По умолчанию: ' + p.name, p.defaultValue, pjValueLimit]),
  ];
}

export function pjByteError(kind, value) {
  for (const [field, text, limit] of pjByteLimits(kind, value)) {
    if (utf8Bytes(text) > limit) return `${field}: не больше ${limit} байт UTF-8. Русские буквы занимают больше одного байта.`;
  }
  return '';
}

// Workspace and runbook references to servers that are no longer on the map are dropped.
export function pjPruneReferences(project) {
  const on = new Set(project.nodes.filter((n) => n.kind === 'server' && n.connectionId).map((n) => n.connectionId));
  const w = project.workspace;
  if (w && typeof w === 'object') {
    if (Array.isArray(w.connectionIds)) w.connectionIds = w.connectionIds.filter((id) => on.has(id));
    if (!Array.isArray(w.connectionIds) || !w.connectionIds.includes(w.activeConnectionId)) {
      w.activeConnectionId = '';
      w.filePath = '';
    }
    if (Array.isArray(w.files)) w.files = w.files.filter((f) => on.has(f.connectionId));
  }
  for (const r of Array.isArray(project.runbooks) ? project.runbooks : []) {
    if (Array.isArray(r.connectionIds)) r.connectionIds = r.connectionIds.filter((id) => on.has(id));
  }
  return project;
}

// One whole-project save. The map keeps painting the stored project until the runtime answers.
export async function pjPersist(project, newNodeId) {
  const s = projectsState;
  if (s.saving) return false;
  const before = project.id ? s.items.find((p) => p.id === project.id) : null;
  s.request += 1;
  s.loading = false;
  s.saving = true;
  s.error = '';
  projectChangedSignal.emit();
  let saved = null;
  try {
    saved = pjSavedReply(await rpc('project.upsert', pjCopy(project)), 'Служба не подтвердила сохранение проекта.');
    if (before) {
      const h = pjHistoryOf(before.id);
      h.undo.push(before.revision);
      h.undo = h.undo.slice(-pjUndoDepth);
      h.redo = [];
    }
    pjReplaceItem(saved);
    pjSortItems();
    s.activeId = saved.id;
    s.editor = null;
    if (newNodeId) {
      s.selected = newNodeId;
      s.selection = [newNodeId];
    }
  } catch (err) {
    saved = null;
    s.error = pjTranslate(err);
  } finally {
    s.saving = false;
    pjRepaint();
    if (saved && newNodeId && pjShown()) pjFocusAfterPaint(newNodeId);
  }
  return Boolean(saved);
}

export async function pjDeleteProject() {
  const s = projectsState;
  const shown = pjActive();
  if (s.saving || !shown) return;
  const yes = await confirmDialog(
    'Удалить проект?',
    html`<p>Удалятся карта и заметки проекта. Серверы в каталоге и SSH-сессии сохранятся.</p>`,
    'Удалить',
    true,
  );
  if (!yes || s.saving) return;
  s.request += 1;
  s.loading = false;
  s.saving = true;
  projectChangedSignal.emit();
  try {
    await rpc('project.delete', { id: shown.id, revision: shown.revision });
    s.items = s.items.filter((p) => p.id !== shown.id);
    delete s.histories[shown.id];
    s.activeId = s.items.length ? s.items[0].id : null;
    s.editor = null;
    s.selection = [];
    s.selected = null;
    s.error = '';
  } catch (err) {
    s.error = pjTranslate(err);
  } finally {
    s.saving = false;
    pjRepaint();
  }
}

// Restores a stored revision of the shown project as a new revision.
async function pjRestoreVersion(target) {
  const s = projectsState;
  const shown = pjActive();
  if (!shown || s.saving) return false;
  if (!(await pjGuardDraft())) return false;
  s.saving = true;
  s.error = '';
  projectChangedSignal.emit();
  let ok = false;
  try {
    const saved = pjSavedReply(
      await rpc('project.restore', { id: shown.id, revision: shown.revision, targetRevision: target }),
      'Не удалось восстановить версию.',
    );
    pjReplaceItem(saved);
    s.editor = null;
    s.selection = [];
    s.selected = null;
    ok = true;
  } catch (err) {
    s.error = pjTranslate(err);
  } finally {
    s.saving = false;
    pjRepaint();
  }
  return ok;
}

// One step back (or forward) over stored revisions; each step is a restore.
export async function pjUndoRedo(redo) {
  const s = projectsState;
  const shown = pjActive();
  if (!shown || s.saving || s.busy || pjDirty()) return false;
  const h = pjHistoryOf(shown.id);
  if (!redo && !h.initialized) {
    const revision = shown.revision;
    s.busy = true;
    try {
      const reply = await rpc('project.history', { id: shown.id });
      const list = Array.isArray(reply) ? reply : reply && Array.isArray(reply.versions) ? reply.versions : [];
      const older = [...new Set(list.map((v) => v && v.revision).filter((r) => Number.isInteger(r) && r < revision))].sort((a, b) => a - b);
      h.undo = [...older, ...h.undo.filter((r, i) => !older.includes(r) && h.undo.indexOf(r) === i)];
      h.initialized = true;
      const now = pjActive();
      if (!now || now.id !== shown.id || now.revision !== revision || pjDirty()) return false;
    } catch (err) {
      toast(pjTranslate(err), true);
      return false;
    } finally {
      s.busy = false;
    }
  }
  const from = redo ? h.redo : h.undo;
  if (!from.length) {
    toast(redo ? 'Нет изменений для повтора.' : 'Нет предыдущих изменений.');
    return false;
  }
  const target = from[from.length - 1];
  const current = pjActive().revision;
  if (!(await pjRestoreVersion(target))) return false;
  const i = from.lastIndexOf(target);
  if (i >= 0) from.splice(i, 1);
  (redo ? h.undo : h.redo).push(current);
  if (h.undo.length > pjUndoDepth) h.undo = h.undo.slice(-pjUndoDepth);
  pjRepaint();
  return true;
}

export async function pjRestoreFromHistory(revision) {
  const target = Number(revision);
  const shown = pjActive();
  if (!shown || !Number.isInteger(target)) return;
  const yes = await confirmDialog(
    'Восстановить версию ' + target + '?',
    html`<p>Карта, заметки, группы и сценарии будут восстановлены. Серверы и SSH-сессии не изменятся. Текущая версия останется в истории.</p>`,
    'Восстановить',
    false,
  );
  if (!yes) return;
  const current = shown.revision;
  const id = shown.id;
  if (!(await pjRestoreVersion(target))) return;
  const all = projectsState.histories;
  if (!Object.prototype.hasOwnProperty.call(all, id)) all[id] = { undo: [], redo: [], initialized: true };
  all[id].undo.push(current);
  all[id].undo = all[id].undo.slice(-pjUndoDepth);
  all[id].redo = [];
  await pjLoadHistory();
}

function pjListReply(reply, field) {
  if (Array.isArray(reply)) return reply;
  return reply && Array.isArray(reply[field]) ? reply[field] : [];
}

export async function pjLoadHistory() {
  const s = projectsState;
  const id = s.activeId;
  if (!id) return;
  s.request += 1;
  const request = s.request;
  s.panelLoading = true;
  s.error = '';
  pjRepaint();
  const fresh = () => request === s.request && id === s.activeId;
  try {
    const [activity, versions] = await Promise.all([rpc('project.activity', { id }), rpc('project.history', { id })]);
    if (!fresh()) return;
    s.activity = pjListReply(activity, 'activity');
    s.versions = pjListReply(versions, 'versions');
  } catch (err) {
    if (fresh()) s.error = pjTranslate(err);
  } finally {
    if (fresh()) {
      s.panelLoading = false;
      pjRepaint();
    }
  }
}

export async function pjAddComment(form) {
  const s = projectsState;
  const field = form.querySelector('[name="comment"]');
  const detail = field ? field.value.trim() : '';
  const shown = pjActive();
  if (!detail || s.busy || !shown) return;
  const submit = form.querySelector('button[type="submit"]');
  s.busy = true;
  if (submit) submit.disabled = true;
  try {
    await rpc('project.activity.append', { id: shown.id, detail });
    await pjLoadHistory();
  } catch (err) {
    toastError(err);
  } finally {
    s.busy = false;
    if (submit && submit.isConnected) submit.disabled = false;
  }
}

// A project saved elsewhere (the health dialog) comes into the list.
export function pjUpdateProject(project) {
  const s = projectsState;
  if (!project || typeof project !== 'object' || !project.id) return;
  const known = s.items.some((p) => p.id === project.id);
  if (!known) s.items.push(pjCopy(project));
  else if (project.id === s.activeId && pjDirty()) {
    s.error = 'Проект изменился. Сохраните или скопируйте текущий текст перед обновлением.';
  } else {
    pjReplaceItem(pjCopy(project));
    delete s.histories[project.id];
  }
  pjRepaint();
}

// The map's shared constants: a new group's colour, the colours accepted, the refusal while a text
// is unsaved.
export const pjGroupColour = '#58b7a8';
export const pjColourPattern = /^#[0-9a-fA-F]{6}$/;
export const pjDirtyText = 'Сначала сохраните текст или отмените правки.';
