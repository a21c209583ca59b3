// The projects view's frame (list, head, panel tabs, inspector, footer), the history panel, the
// frame's actions, the keys and pointer handling, and the `projectWorkspace` operations; the
// dispatch of the projects actions is projects-canvas.js.

import { dialogShown, handled, toast } from './dialogs.js';
import { formHandlers, viewPainters } from './handlers.js';
import { healthPublished } from './health-checks.js';
import { empty, errorNotice, head, pageTimeFormat } from './helpers.js';
import { icon } from './icons.js';
import { $, Markup, attrs, html, setHTML } from './markup.js';
import { pjCancelDrag, pjDragCancelled, pjDragEnd, pjDragMove, pjStartDrag } from './projects-drag.js';
import { pjMapEditor, pjSaveEditor } from './projects-editors.js';
import { PJC, pjBoundedPosition, pjEdgeGeometry, pjOffset } from './projects-geometry.js';
import { pjMapBoard, pjMeta, pjToolbar } from './projects-paint.js';
import { pjAlignSelection, pjFocusHandle, pjGroupSelection, pjMoveGroup, pjMoveNode, pjToggleSelection } from './projects-selection.js';
import { pjActive, pjAddComment, pjCloseEditor, pjCopy, pjDeleteProject, pjDirty, pjEditorFields, pjFocusAfterPaint,
  pjGuardDraft, pjLoad, pjLoadHistory, pjNewProject, pjOpenEditor, pjRestoreFromHistory, pjShown, pjStatusText,
  pjUndoRedo, pjUpdateProject, projectChanged, projectsState } from './projects-state.js';
import { render, viewEpoch } from './render.js';
import { isDetached, state, store } from './store.js';
import { workspaceTools } from './workspace-tools.js';
import { setVisibleText } from './visible-text.js';

const pjActivityLabels = {
  'cloud.sync': 'Синхронизация с облаком',
  created: 'Проект создан',
  updated: 'Карта обновлена',
  saved: 'Проект сохранён',
  'project.upsert': 'Проект сохранён',
  restored: 'Восстановлена версия карты',
  'project.restore': 'Восстановлена версия карты',
  comment: 'Комментарий',
  runbook: 'Сценарий запущен',
  'runbook.run': 'Сценарий запущен',
  'file.saved': 'Файл сохранён',
  'files.save': 'Файл сохранён',
  'workspace.open': 'Рабочее место открыто',
  'incident.open': 'Обнаружена проблема',
  'incident.resolved': 'Работа восстановлена',
  'operation.run': 'Выполнение команды',
};
const pjOperationStates = {
  pending: 'Ждёт подтверждения',
  running: 'Выполняется',
  completed: 'Выполнена',
  failed: 'Ошибка',
  cancelled: 'Отменена',
};
const pjAuthors = { human: 'Вы', mcp: 'ИИ через MCP', agent: 'ИИ через MCP', system: 'Kestrelvane' };
const pjQuietActions = new Set(['created', 'updated', 'saved', 'restored', 'project.upsert', 'project.restore', 'workspace.open']);
const pjOperationAction = /^operation\.(pending|running|completed|failed|cancelled)$/;
const pjOperationDetail = /^Operation (op_[A-Za-z0-9_-]{1,128}) · (pending|running|completed|failed|cancelled|approved and running)$/;
const pjRunbookDetail = /^Запущен сценарий ([A-Za-z0-9._-]+)$/;

export function pjHas(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

function pjLabel(action) {
  return pjHas(pjActivityLabels, action) ? pjActivityLabels[action] : 'Событие проекта';
}

function pjAuthor(actor) {
  return pjHas(pjAuthors, actor) ? pjAuthors[actor] : 'Неизвестный автор';
}

function pjTime(text) {
  const t = Date.parse(String(text || ''));
  return Number.isFinite(t) ? pageTimeFormat.format(new Date(t)) : '';
}

// The operation state of an entry, and its operation id when the detail has the generated form.
function pjOperationOf(entry) {
  const action = pjOperationAction.exec(String(entry.action || ''));
  if (!action) return null;
  const detail = pjOperationDetail.exec(String(entry.detail || ''));
  const agrees = detail && (detail[2] === action[1] || (detail[2] === 'approved and running' && action[1] === 'running'));
  return { state: action[1], id: agrees ? detail[1] : '' };
}

// Entries (newest first) grouped into rows: the steps of one operation by one actor on one server
// share a row, every other entry has its own.
function pjActivityRows(entries) {
  const rows = [];
  for (const entry of entries) {
    if (!entry || typeof entry !== 'object') continue;
    const op = pjOperationOf(entry);
    const connectionId = entry.connectionId || '';
    if (op && op.id) {
      const row = rows.find((r) => r.operationId === op.id && r.connectionId === connectionId && r.actor === entry.actor);
      if (row) {
        row.entries.push(entry);
        continue;
      }
    }
    rows.push({ operation: Boolean(op), operationId: op ? op.id : '', connectionId, actor: entry.actor, entries: [entry] });
  }
  return rows;
}

function pjRowServer(project, row) {
  if (!row.connectionId) return row.operation ? 'Сервер не указан' : '';
  const c = state.connections.find((x) => x.id === row.connectionId);
  if (c) return c.name;
  const node = project.nodes.find((n) => n.kind === 'server' && n.connectionId === row.connectionId);
  return node && node.title ? node.title : 'Сервер удалён из каталога';
}

function pjRowDescription(project, row) {
  if (row.operation) return '';
  const e = row.entries[0];
  const action = String(e.action || '');
  if (pjQuietActions.has(action)) return '';
  if (action === 'runbook.run') {
    const m = pjRunbookDetail.exec(String(e.detail || ''));
    const r = m ? (project.runbooks || []).find((x) => x.id === m[1]) : null;
    return r ? r.name : '';
  }
  return pjHas(pjActivityLabels, action) ? String(e.detail || '') : '';
}

function pjFields(pairs) {
  const shown = pairs.filter(([, v]) => v !== undefined && v !== null && v !== '');
  return shown.length ? html`<dl class="pj-fields">${shown.map(([k, v]) => html`<dt>${k}</dt><dd>${String(v)}</dd>`)}</dl>` : '';
}

function pjActivityRow(project, row) {
  const first = row.entries[0];
  const op = row.operation ? pjOperationOf(first) : null;
  const steps = row.entries.length;
  const oldestFirst = [...row.entries].reverse();
  const description = pjRowDescription(project, row);
  const server = pjRowServer(project, row);
  return html`<li class="pj-activity${row.operation ? ' operation' : ''}"><div class="pj-activity-head"><strong>${row.operation ? 'Выполнение команды' : pjLabel(first.action)}</strong>${
    op ? html`<span class="badge pj-state ${op.state}">${pjOperationStates[op.state]}</span>` : ''
  }<time>${pjTime(first.at)}</time></div><div class="pj-activity-meta"><span>${pjAuthor(first.actor)}</span>${server ? html`<span>${server}</span>` : ''}</div>${
    description ? html`<p class="pj-activity-text">${description}</p>` : ''
  }<details><summary>${'Подробности' + (steps > 1 ? ' · этапов: ' + steps : '')}</summary>${pjFields([
    ['Автор', first.actor],
    ['Сервер', row.connectionId],
    ['Операция', row.operationId],
  ])}<ol class="pj-steps">${oldestFirst.map((e) => {
    const eop = pjOperationOf(e);
    return html`<li><div class="pj-step-head"><span>${eop ? pjOperationStates[eop.state] : pjLabel(e.action)}</span><time>${pjTime(e.at)}</time></div>${pjFields([
      ['Тип события', e.action],
      ['Запись', e.id],
      ['Описание', e.detail],
      ['Ревизия карты', Number.isFinite(e.revision) ? e.revision : ''],
    ])}</li>`;
  })}</ol></details></li>`;
}

function pjHistoryPanel(project) {
  const s = projectsState;
  const head = html`<div class="pj-panel-head"><div><h2>История проекта</h2><p>Изменения карты, работа с файлами и действия человека или агента.</p></div><button type="button" class="button small" data-project-action="refresh-history"${attrs(
    { disabled: s.panelLoading },
  )}>${icon('refresh')}Обновить</button></div>`;
  if (s.panelLoading) return html`${head}<p class="busy"><span class="spinner"></span>Загружаем историю…</p>`;
  const rows = pjActivityRows(s.activity);
  const versions = s.versions.filter((v) => v && typeof v === 'object');
  return html`${head}<form id="pj-comment-form" class="form pj-comment"><label class="field"><span>Комментарий</span><textarea name="comment" rows="2" maxlength="4096" required placeholder="Что изменилось и на что обратить внимание"></textarea></label><button type="submit" class="button primary small">Добавить в историю</button></form><div class="pj-history"><section class="pj-history-events"><h3>События</h3>${
    rows.length
      ? html`<ul class="pj-activity-list">${rows.map((r) => pjActivityRow(project, r))}</ul>`
      : html`<p class="note">События появятся при следующем изменении проекта.</p>`
  }</section><section class="pj-history-versions"><h3>Версии карты</h3><p class="note">До 20 сохранений. Восстановление создаёт новую версию.</p>${
    versions.length
      ? html`<ul class="pj-versions">${versions.map(
          (v) =>
            html`<li><div><strong>${'Версия ' + v.revision}</strong><small>${[pjTime(v.updatedAt), pjAuthor(v.actor)].filter(Boolean).join(' · ')}</small></div>${
              v.revision === project.revision
                ? html`<span class="badge good">Текущая</span>`
                : html`<button type="button" class="button small" data-project-action="restore-version" data-id="${v.revision}">Вернуть</button>`
            }</li>`,
        )}</ul>`
      : html`<p class="note">Предыдущих версий пока нет.</p>`
  }</section></div>`;
}

function pjProjectForm(value) {
  return html`<label class="field"><span>Название</span><input name="name" maxlength="100" required value="${value.name || ''}" placeholder="Например, интернет-магазин"></label><label class="field"><span>Заметки проекта</span><textarea name="description" rows="10">${
    value.description || ''
  }</textarea></label>`;
}

function pjInspector(project) {
  const s = projectsState;
  const e = s.editor;
  if (!e) return '';
  let spec;
  if (e.kind === 'project') {
    spec = {
      title: e.isNew ? 'Новый проект' : 'О проекте',
      fields: pjProjectForm(e.value),
      remove: e.isNew ? null : ['Удалить проект', 'delete-project', ''],
    };
  } else if (project) spec = pjMapEditor(project, e);
  // The runbook and run editors are drawn by the workspace tools.
  if (!spec && project) spec = workspaceTools.editorSpec(project, e);
  if (!spec) spec = { title: 'Редактор', view: '' };
  const closeButton = html`<button type="button" class="icon-button" data-project-action="close-editor" aria-label="Закрыть редактор" title="Закрыть редактор">${icon('close')}</button>`;
  const body = spec.view !== undefined
    ? html`<div class="pj-inspector-body">${spec.view}<p class="form-error pj-error" role="alert">${s.error}</p></div>`
    : html`<form id="pj-editor-form" class="form pj-inspector-body"><fieldset class="pj-fieldset"${attrs({ disabled: s.saving })}>${spec.fields}</fieldset><p class="form-error pj-error" role="alert">${
        s.error
      }</p><div class="pj-form-actions"><button type="submit" class="button primary"${attrs({ disabled: s.saving })}>${s.saving ? 'Сохраняем…' : 'Сохранить'}</button><button type="button" class="button" data-project-action="close-editor">Отмена</button></div></form>${
        spec.remove
          ? html`<div class="pj-danger"><button type="button" class="button danger" data-project-action="${spec.remove[1]}" data-id="${spec.remove[2]}"${attrs({ disabled: s.saving })}>${spec.remove[0]}</button></div>`
          : ''
      }`;
  return html`<aside class="pj-inspector" aria-label="${spec.title}"><div class="pj-inspector-head"><h2>${spec.title}</h2>${closeButton}</div>${body}</aside>`;
}

function pjCounts(project) {
  const servers = project.nodes.filter((n) => n.kind === 'server').length;
  return servers + ' серверов · ' + (project.nodes.length - servers) + ' заметок';
}

function pjProjectList() {
  const s = projectsState;
  return html`<nav class="pj-list" aria-label="Проекты"><div class="pj-list-head"><span>Проекты <span class="pj-count">${s.items.length}</span></span><button type="button" class="icon-button" data-project-action="new-project" aria-label="Создать проект" title="Создать проект">${icon(
    'plus',
  )}</button></div>${
    s.items.length
      ? html`<ul class="pj-list-items">${s.items.map(
          (p) =>
            html`<li><button type="button" class="pj-list-item${p.id === s.activeId ? ' current' : ''}" data-project-action="select-project" data-id="${p.id}"${attrs({
              'aria-current': p.id === s.activeId ? 'true' : null,
            })}><strong>${p.name}</strong><small>${pjCounts(p)}</small></button></li>`,
        )}</ul>`
      : html`<p class="note pj-list-empty">Каждый проект — своя карта серверов и заметок.</p>`
  }</nav>`;
}

const pjPanels = [
  ['map', 'Карта'],
  ['workspace', 'Рабочее место'],
  ['runbooks', 'Сценарии'],
  ['history', 'История'],
];

function pjPanelBoard(project) {
  const s = projectsState;
  if (s.panel === 'map') return pjMapBoard(project);
  if (s.panel === 'history') return html`<div class="pj-panel">${pjHistoryPanel(project)}</div>`;
  const title = s.panel === 'workspace' ? 'Рабочее место' : 'Сценарии';
  const painted = workspaceTools.projectPanel(s.panel, pjCopy(project));
  return html`<div class="pj-panel"><h2>${title}</h2>${painted instanceof Markup ? painted : ''}</div>`;
}

function pjShownProject(project) {
  const s = projectsState;
  const editorOpen = Boolean(s.editor);
  return html`<div class="pj-project-head"><div><h2>${project.name}</h2><p>${project.description || 'Серверы, роли и связи вашего проекта.'}</p></div><button type="button" class="button small" data-project-action="edit-project">О проекте</button></div><div class="pj-tabs" role="tablist" aria-label="Раздел проекта">${pjPanels.map(
    ([id, label]) =>
      html`<button type="button" role="tab" class="pj-tab${s.panel === id ? ' active' : ''}" data-project-action="panel" data-id="${id}" aria-selected="${s.panel === id ? 'true' : 'false'}">${label}</button>`,
  )}</div>${s.panel === 'map' ? pjToolbar(project) : ''}${s.error && !editorOpen ? errorNotice(s.error) : ''}<div class="pj-board-wrap${
    editorOpen ? ' with-inspector' : ''
  }${s.panel === 'map' ? ' beside-map' : ''}"><div class="pj-board">${pjPanelBoard(project)}</div>${pjInspector(project)}</div><div class="pj-footer"><span id="pj-status" class="pj-status">${pjStatusText()}</span>${
    s.panel === 'map' ? html`<span class="pj-hint">Shift + нажатие — выбор узлов · Ctrl+Z — отмена</span>` : ''
  }</div>`;
}

function pjEmptyView() {
  const s = projectsState;
  if (s.editor) return html`<div class="pj-board-wrap with-inspector alone">${pjInspector(null)}</div>`;
  if (s.loading) return html`<p class="busy pj-loading"><span class="spinner"></span>Загружаем проекты…</p>`;
  return html`${empty(
    'Ваш проект целиком',
    'Соберите бэкенд, API, фронтенд и бота на одной карте. Разместите заметки рядом с нужными серверами.',
    html`${s.error ? errorNotice(s.error) : ''}<button type="button" class="button primary" data-project-action="new-project">Создать проект</button>`,
    'network',
  )}`;
}

// Paints the view from the state; the map keeps its scroll and a drag under way ends.
export function pjDraw() {
  if (!pjShown()) return;
  pjCancelDrag(false);
  const s = projectsState;
  const shown = pjActive();
  if (shown) {
    const present = new Set(shown.nodes.map((n) => n.id));
    s.selection = s.selection.filter((id) => present.has(id));
    if (s.selected && !present.has(s.selected)) s.selected = null;
  }
  const canvas = $('pj-canvas');
  const scroll = canvas ? [canvas.scrollLeft, canvas.scrollTop] : null;
  const focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest('[data-pj-handle]') : null;
  const refocus = focused ? [focused.dataset.pjHandle, focused.dataset.id] : null;
  setHTML(
    $('view'),
    html`<div class="pj-view">${head(
      'Проекты',
      'Карта инфраструктуры и заметки — в одном месте.',
      html`<button type="button" class="button" data-project-action="reload"${attrs({ disabled: s.saving })}>${icon('refresh')}Обновить</button>`,
    )}<div class="pj-layout">${pjProjectList()}<section class="pj-main">${shown ? pjShownProject(shown) : pjEmptyView()}</section></div></div>`,
  );
  const again = $('pj-canvas');
  if (again && scroll) {
    again.scrollLeft = scroll[0];
    again.scrollTop = scroll[1];
  }
  if (refocus) pjFocusHandle(refocus[0], refocus[1]);
}

// ---- actions ----

export const pjZoomActions = new Set(['zoom-in', 'zoom-out', 'fit']);

export const pjFrameActions = {
  'new-project': async () => {
    projectsState.panel = 'map';
    await pjOpenEditor('project', pjNewProject(), true);
  },
  'select-project': async (id) => {
    if (!(await pjGuardDraft())) return;
    const s = projectsState;
    if (!s.items.some((p) => p.id === id)) return;
    s.activeId = id;
    s.editor = null;
    s.selection = [];
    s.selected = null;
    s.linkSource = null;
    s.error = '';
    s.panel = 'map';
    pjDraw();
  },
  'edit-project': async () => {
    const shown = pjActive();
    if (shown) await pjOpenEditor('project', shown, false);
  },
  'delete-project': () => pjDeleteProject(),
  'close-editor': async () => {
    if (!(await pjGuardDraft())) return;
    pjCloseEditor();
    pjDraw();
  },
  reload: async () => {
    if (!(await pjGuardDraft())) return;
    pjCloseEditor();
    await pjLoad();
  },
  panel: async (id) => {
    if (!pjPanels.some(([p]) => p === id) || !pjActive()) return;
    if (!(await pjGuardDraft())) return;
    const s = projectsState;
    s.editor = null;
    s.panel = id;
    s.error = '';
    s.preview = null;
    pjDraw();
    if (id === 'history') await pjLoadHistory();
  },
  'refresh-history': () => pjLoadHistory(),
  'restore-version': (id) => pjRestoreFromHistory(id),
  undo: () => pjUndoRedo(false),
  redo: () => pjUndoRedo(true),
};

formHandlers['pj-editor-form'] = () => pjSaveEditor();
formHandlers['pj-comment-form'] = (form) => pjAddComment(form);

function pjEditorInput(event) {
  const el = event.target;
  const form = el && el.closest ? el.closest('#pj-editor-form') : null;
  const s = projectsState;
  if (!form || !s.editor || s.saving || !pjEditorFields.includes(el.name)) return;
  if (event.type === 'change' && !(el instanceof HTMLSelectElement)) return;
  s.editor.value[el.name] = String(el.value);
  const status = $('pj-status');
  if (status) status.textContent = pjStatusText();
}

function pjTyping(target) {
  return target instanceof Element && Boolean(target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}

function pjKeyDown(event) {
  if (!pjShown() || isDetached() || dialogShown()) return;
  const s = projectsState;
  const mod = event.ctrlKey || event.metaKey;
  const key = event.key;
  if (mod && (key === 'z' || key === 'Z') && !pjTyping(event.target)) {
    event.preventDefault();
    handled(pjUndoRedo(event.shiftKey));
    return;
  }
  if (mod && (key === 's' || key === 'S') && s.editor) {
    event.preventDefault();
    handled(pjSaveEditor());
    return;
  }
  if (key === 'Escape' && s.linkSource) {
    event.preventDefault();
    s.linkSource = null;
    pjDraw();
    return;
  }
  const handle = event.target instanceof Element ? event.target.closest('[data-pj-handle]') : null;
  if (!handle) return;
  const id = handle.dataset.id;
  if (handle.dataset.pjHandle === 'node' && event.shiftKey && (key === 'Enter' || key === ' ')) {
    event.preventDefault();
    pjToggleSelection(id);
    return;
  }
  const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  if (!pjHas(moves, key)) return;
  event.preventDefault();
  const step = event.shiftKey ? PJC.FINE_STEP : PJC.STEP;
  const [mx, my] = moves[key];
  if (handle.dataset.pjHandle === 'group') {
    handled(pjMoveGroup(id, mx * step, my * step));
    return;
  }
  const shown = pjActive();
  const node = shown ? shown.nodes.find((n) => n.id === id) : null;
  if (node) handled(pjMoveNode(id, node.x + mx * step, node.y + my * step));
}

// Shift with a click anywhere on a card picks the card instead of running the clicked button.
function pjShiftClick(event) {
  if (!event.shiftKey || !pjShown() || !(event.target instanceof Element)) return;
  const card = event.target.closest('.pj-node');
  if (!card) return;
  event.preventDefault();
  event.stopImmediatePropagation();
  pjToggleSelection(card.dataset.nodeId);
}

function pjPointerDown(event) {
  if (event.button !== 0 || event.shiftKey || !pjShown() || !(event.target instanceof Element)) return;
  const handle = event.target.closest('[data-pj-handle]');
  if (!handle) return;
  event.preventDefault();
  handle.focus({ preventScroll: true });
  pjStartDrag(event, handle);
}

// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installProjectsViewListeners() {
  window.addEventListener('click', pjShiftClick, true);
  document.addEventListener('input', pjEditorInput);
  document.addEventListener('change', pjEditorInput);
  document.addEventListener('keydown', pjKeyDown);
  document.addEventListener('pointerdown', pjPointerDown);
  document.addEventListener('pointermove', pjDragMove);
  document.addEventListener('pointerup', (event) => handled(pjDragEnd(event)));
  document.addEventListener('pointercancel', pjDragCancelled);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) pjDragCancelled();
  });
  window.addEventListener('pagehide', () => pjDragCancelled());
}

// Repaints only the meta lines of server cards whose health summary changed.
function pjUpdateHealth(map) {
  const s = projectsState;
  const before = s.health;
  s.health = map && typeof map === 'object' ? { ...map } : {};
  const shown = pjActive();
  if (!pjShown() || !shown) return;
  for (const node of shown.nodes) {
    if (node.kind !== 'server' || !node.connectionId) continue;
    const a = before[node.connectionId];
    const b = s.health[node.connectionId];
    if (JSON.stringify(a && [a.status, a.label]) === JSON.stringify(b && [b.status, b.label])) continue;
    const el = document.querySelector(`.pj-node[data-node-id="${CSS.escape(node.id)}"] .pj-meta`);
    if (!el) continue;
    const meta = pjMeta(node);
    setVisibleText(el, meta.text);
    el.className = 'pj-meta' + (meta.status ? ' ' + meta.status : '');
    el.title = b ? meta.tip : '';
  }
}

async function pjOpen(projectId, nodeId) {
  const s = projectsState;
  if (!(await pjGuardDraft())) return false;
  if (!s.items.some((p) => p.id === projectId)) {
    await pjLoad();
    if (!s.items.some((p) => p.id === projectId)) return false;
  }
  s.activeId = projectId;
  s.panel = 'map';
  s.editor = null;
  s.linkSource = null;
  const shown = pjActive();
  const node = nodeId ? shown.nodes.find((n) => n.id === nodeId) : null;
  if (node) {
    s.selection = [node.id];
    s.selected = node.id;
    const group = node.groupId ? (shown.groups || []).find((g) => g.id === node.groupId) : null;
    if (group && group.collapsed) {
      s.selection = [];
      toast('Узел находится в свёрнутой группе «' + group.title + '».');
    }
  }
  if (state.view !== 'projects') {
    store.setView('projects');
    await render();
  } else pjDraw();
  if (node) pjFocusAfterPaint(node.id);
  return true;
}

export const projectWorkspace = {
  render: (epoch) => pjLoad(epoch === undefined || epoch === null ? null : () => epoch === viewEpoch),
  draw: () => pjDraw(),
  guardDraft: () => pjGuardDraft(),
  dirty: () => pjDirty(),
  saveEditor: () => pjSaveEditor(),
  open: (projectId, nodeId) => pjOpen(projectId, nodeId),
  listItems: () => pjCopy(projectsState.items),
  activeProject: () => pjCopy(pjActive()) || null,
  updateProject: (project) => pjUpdateProject(project),
  updateHealth: (map) => pjUpdateHealth(map),
  captureWorkspace: (...args) => workspaceTools.captureWorkspace(...args),
  restoreWorkspace: (...args) => workspaceTools.restoreWorkspace(...args),
  moveNode: (id, x, y) => pjMoveNode(id, x, y),
  boundedPosition: (x, y) => pjBoundedPosition(x, y),
  edgeGeometry: (from, to, label, obstacles) => pjEdgeGeometry(from, to, label, obstacles),
  offset: (project) => pjOffset(project || pjActive() || pjNewProject()),
  alignSelection: (mode) => pjAlignSelection(mode),
  groupSelection: () => pjGroupSelection(),
  toggleSelection: (id) => pjToggleSelection(id),
  undoRedo: (redo) => pjUndoRedo(Boolean(redo)),
};

viewPainters.projects = (epoch) => projectWorkspace.render(epoch);
projectChanged.subscribe(() => pjDraw());
healthPublished.subscribe((map) => pjUpdateHealth(map));
