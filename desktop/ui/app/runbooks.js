// Runbooks of a project: the "Сценарии" panel, the runbook editor with its parameter fields, the
// run editor with the prepared command, and the run itself through the hook object. These paint
// inside the projects view and work on its state (`projectsState`, its editors and saves); the
// view reaches them through `workspaceTools` (workspace-tools.js).

import { rpc } from './bridge.js';
import { confirmDialog, toast, toastError } from './dialogs.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { commandToConfirm } from './visible-text.js';
import { pjNodeTitle } from './projects-paint.js';
import { pjActive, pjByteError, pjCopy, pjOpenEditor, pjPersist, pjRepaint, pjStatusText, pjUUID, pjValueLimit,
  projectsState } from './projects-state.js';
import { state } from './store.js';

const wtPlaceholder = /\{\{([A-Za-z_][A-Za-z0-9_]*)\}\}/g;

// The distinct placeholder names of a command, in order of first appearance.
function wtPlaceholders(command) {
  const names = [];
  for (const m of String(command || '').matchAll(wtPlaceholder)) if (!names.includes(m[1])) names.push(m[1]);
  return names;
}

// One parameter per placeholder; names that remain keep their defaults.
function wtDeriveParameters(command, previous) {
  const known = new Map((Array.isArray(previous) ? previous : []).filter((p) => p && typeof p === 'object').map((p) => [p.name, p.defaultValue]));
  return wtPlaceholders(command).map((name) => ({ name, defaultValue: typeof known.get(name) === 'string' ? known.get(name) : '' }));
}

export function wtConnectionName(id) {
  const c = state.connections.find((x) => x.id === id);
  return c ? c.name : id;
}

// Server nodes of the project whose connection is in the catalogue.
export function wtCatalogueServers(project) {
  const seen = new Set();
  return (project.nodes || []).filter((n) => {
    if (n.kind !== 'server' || !n.connectionId || seen.has(n.connectionId) || !state.connections.some((c) => c.id === n.connectionId)) return false;
    seen.add(n.connectionId);
    return true;
  });
}

function wtRunbooksOf(project) {
  return (Array.isArray(project.runbooks) ? project.runbooks : []).filter((r) => r && typeof r === 'object');
}

// A stored runbook with every list present, as the editors work on it.
function wtRunbookValue(r) {
  return {
    id: String(r.id || ''),
    name: String(r.name || ''),
    description: String(r.description || ''),
    command: String(r.command || ''),
    connectionIds: Array.isArray(r.connectionIds) ? r.connectionIds.filter((id) => typeof id === 'string') : [],
    parameters: (Array.isArray(r.parameters) ? r.parameters : [])
      .filter((p) => p && typeof p === 'object')
      .map((p) => ({ name: String(p.name || ''), defaultValue: String(p.defaultValue || '') })),
  };
}

export function wtRunbooksPanel(project) {
  const list = wtRunbooksOf(project);
  const head = html`<div class="pj-panel-head"><div><h3>Сценарии проекта</h3><p>Повторяющиеся команды с параметрами и проверкой перед запуском.</p></div><button type="button" class="button small" data-project-action="add-runbook">${icon(
    'plus',
  )}Сценарий</button></div>`;
  if (!list.length) return html`${head}<p class="note wt-empty">Сохраните проверку сервиса, просмотр логов или команду деплоя. Ничего не запускается при открытии проекта.</p>`;
  return html`${head}<ul class="wt-runbooks">${list.map((raw) => {
    const r = wtRunbookValue(raw);
    const noServers = !r.connectionIds.length;
    return html`<li class="wt-runbook"><div class="wt-runbook-text"><strong>${r.name}</strong><p class="wt-runbook-about">${r.description || r.command}</p><small>${
      r.connectionIds.length + ' серверов · ' + r.parameters.length + ' параметров'
    }</small></div><div class="wt-runbook-actions"><button type="button" class="button small primary" data-project-action="runbook-preview" data-id="${r.id}"${attrs({
      disabled: noServers,
      title: noServers ? 'Выберите серверы в настройках сценария' : null,
    })}>Запустить</button><button type="button" class="icon-button" data-project-action="edit-runbook" data-id="${r.id}" aria-label="Редактировать сценарий" title="Редактировать сценарий">${icon('settings')}</button></div></li>`;
  })}</ul>`;
}

function wtDefaultFields(parameters) {
  return parameters.map(
    (p) =>
      html`<label class="field"><span>${'По умолчанию: ' + p.name}</span><input data-wt-default="${p.name}" maxlength="${pjValueLimit}" value="${p.defaultValue}" autocomplete="off" spellcheck="false"></label>`,
  );
}

function wtRunbookForm(project, value) {
  const servers = wtCatalogueServers(project);
  return html`<label class="field"><span>Название</span><input name="name" maxlength="100" required value="${value.name}" placeholder="Проверить сервис"></label><label class="field"><span>Описание</span><textarea name="description" rows="3">${
    value.description
  }</textarea></label><label class="field"><span>Команда</span><textarea name="command" rows="5" required spellcheck="false" class="wt-command">${
    value.command
  }</textarea></label><p class="note">Параметры: <code>{{service}}</code>. Значения безопасно заключаются в shell-кавычки. Пароли в сценариях не сохраняйте.</p><fieldset class="wt-servers"><legend>Серверы проекта</legend>${
    servers.length
      ? servers.map(
          (n) =>
            html`<label class="check"><input type="checkbox" name="wt-server" value="${n.connectionId}"${attrs({ checked: value.connectionIds.includes(n.connectionId) })}> ${pjNodeTitle(n)}</label>`,
        )
      : html`<p class="note">Сначала добавьте сервер на карту.</p>`
  }</fieldset><div id="wt-runbook-defaults" class="wt-defaults">${wtDefaultFields(value.parameters)}</div>`;
}

// The part of the run editor below its fields: the prepared command, or the way to prepare it.
function wtRunPreview(editor) {
  const s = projectsState;
  const p = s.preview;
  if (p && p.runbookId === editor.value.id && p.projectId === s.activeId) {
    return html`<div class="wt-preview"><h3>Команда</h3>${commandToConfirm(p.command, 'wt-command-box', 'Команда сценария')}<h3>На серверах</h3><ul class="wt-preview-servers">${p.connectionIds.map(
      (id) => html`<li>${wtConnectionName(id)}</li>`,
    )}</ul><button type="button" class="button primary" data-project-action="execute-runbook"${attrs({ disabled: s.busy })}>${
      s.busy ? 'Выполняем…' : 'Выполнить на этих серверах'
    }</button></div>`;
  }
  const prepare = html`<button type="button" class="button primary" data-project-action="prepare-runbook">Показать команду</button>`;
  if (wtRun.stale && wtRun.editor === editor) return html`<p class="notice wt-stale" role="status">Параметры изменились. Проверьте новую команду.</p>${prepare}`;
  return prepare;
}

function wtRunView(editor) {
  const v = editor.value;
  return html`<div class="wt-run"><p class="wt-run-name"><strong>${v.name}</strong></p><p class="note">${v.description || 'Проверьте команду и серверы перед выполнением.'}</p>${v.parameters.map(
    (p, i) =>
      html`<label class="field"><span>${p.name}</span><input data-wt-value="${i}" maxlength="${pjValueLimit}" value="${p.defaultValue}" autocomplete="off" spellcheck="false"></label>`,
  )}<div id="wt-run-preview">${wtRunPreview(editor)}</div></div>`;
}

// The inspector's title and body for the runbook kinds, as the projects view draws editors.
export function wtEditorSpec(project, editor) {
  if (!editor || !project) return undefined;
  if (editor.kind === 'runbook') {
    return {
      title: editor.isNew ? 'Новый сценарий' : 'Сценарий',
      fields: wtRunbookForm(project, editor.value),
      remove: editor.isNew ? null : ['Удалить сценарий', 'delete-runbook', editor.value.id],
    };
  }
  if (editor.kind === 'run') return { title: 'Запуск сценария', view: wtRunView(editor) };
  return undefined;
}

// What saving the runbook editor stores: parameters derived once more, servers of the map only.
export function wtPrepareRunbook(value, project) {
  const shown = project || pjActive();
  const on = new Set(shown ? shown.nodes.filter((n) => n.kind === 'server' && n.connectionId).map((n) => n.connectionId) : []);
  const r = wtRunbookValue(value);
  r.parameters = wtDeriveParameters(r.command, r.parameters);
  r.connectionIds = [...new Set(r.connectionIds)].filter((id) => on.has(id));
  return r;
}

// ---- the run ----

// The run editor a preview was asked for, and whether its values changed after the last preview.
const wtRun = { editor: null, stale: false };

async function wtPrepare() {
  const s = projectsState;
  const editor = s.editor;
  const project = pjActive();
  if (!editor || editor.kind !== 'run' || !project) return;
  const tooLong = pjByteError('run', editor.value);
  if (tooLong) {
    toast(tooLong, true);
    return;
  }
  const signature = JSON.stringify(editor.value.parameters);
  const parameters = {};
  for (const p of editor.value.parameters) parameters[p.name] = String(p.defaultValue || '');
  let reply;
  try {
    reply = await rpc('project.runbook.prepare', { id: project.id, runbookId: editor.value.id, parameters });
  } catch (err) {
    toastError(err);
    return;
  }
  if (s.editor !== editor || s.activeId !== project.id || JSON.stringify(editor.value.parameters) !== signature) return;
  const r = reply && typeof reply === 'object' ? reply : {};
  s.preview = {
    projectId: String(r.projectId || project.id),
    runbookId: String(r.runbookId || editor.value.id),
    command: String(r.command === undefined || r.command === null ? '' : r.command),
    connectionIds: Array.isArray(r.connectionIds) ? r.connectionIds.filter((id) => typeof id === 'string') : [],
    // The values it was prepared with: the run hands them back, so that the runtime prepares the
    // same command itself and knows which values no agent may read.
    parameters,
  };
  wtRun.editor = editor;
  wtRun.stale = false;
  pjRepaint();
}

// ---- actions of the panel and the editors ----

async function wtDeleteRunbook(id) {
  const yes = await confirmDialog('Удалить сценарий?', html`<p>Сценарий будет удалён из проекта.</p>`, 'Удалить', true);
  const shown = pjActive();
  if (!yes || !shown || projectsState.saving) return;
  const next = pjCopy(shown);
  next.runbooks = wtRunbooksOf(next).filter((r) => r.id !== id);
  await pjPersist(next);
}

export const wtRunbookActions = {
  'add-runbook': (project) =>
    pjOpenEditor(
      'runbook',
      { id: 'runbook_' + pjUUID(), name: '', description: '', command: '', connectionIds: wtCatalogueServers(project).map((n) => n.connectionId), parameters: [] },
      true,
    ),
  'edit-runbook': (project, id) => {
    const r = wtRunbooksOf(project).find((x) => x.id === id);
    return r ? pjOpenEditor('runbook', wtRunbookValue(r), false) : undefined;
  },
  'delete-runbook': (_, id) => wtDeleteRunbook(id),
  'runbook-preview': async (project, id) => {
    const r = wtRunbooksOf(project).find((x) => x.id === id);
    if (!r) return;
    projectsState.preview = null;
    wtRun.editor = null;
    wtRun.stale = false;
    await pjOpenEditor('run', wtRunbookValue(r), false);
  },
  'prepare-runbook': () => wtPrepare(),
};

// ---- typing in the editors ----

function wtMarkDirty() {
  const status = $('pj-status');
  if (status) status.textContent = pjStatusText();
}

// The runbook editor: the command rebuilds the default fields, defaults and servers go into the
// draft. The plain fields (name, description, command) are written by the projects view itself.
function wtRunbookInput(event, editor) {
  const el = event.target;
  const v = editor.value;
  if (el.name === 'command' && event.type === 'input') {
    const before = JSON.stringify(v.parameters);
    v.parameters = wtDeriveParameters(v.command, v.parameters);
    if (JSON.stringify(v.parameters) !== before) setHTML($('wt-runbook-defaults'), wtDefaultFields(v.parameters));
  } else if (el.dataset && el.dataset.wtDefault !== undefined && event.type === 'input') {
    const p = v.parameters.find((x) => x.name === el.dataset.wtDefault);
    if (p) p.defaultValue = String(el.value);
  } else if (el.name === 'wt-server' && event.type === 'change') {
    const id = String(el.value);
    v.connectionIds = v.connectionIds.filter((x) => x !== id);
    if (el.checked) v.connectionIds.push(id);
  } else return;
  wtMarkDirty();
}

// The run editor: every edit of a value drops the prepared command at once.
function wtRunInput(event, editor) {
  const el = event.target;
  if (event.type !== 'input' || !el.dataset || el.dataset.wtValue === undefined) return;
  const p = editor.value.parameters[Number(el.dataset.wtValue)];
  if (!p) return;
  p.defaultValue = String(el.value);
  const s = projectsState;
  if (s.preview || wtRun.stale) {
    s.preview = null;
    wtRun.editor = editor;
    wtRun.stale = true;
  }
  setHTML($('wt-run-preview'), wtRunPreview(editor));
}

function wtEditorInput(event) {
  const el = event.target;
  if (!(el instanceof Element)) return;
  const s = projectsState;
  const editor = s.editor;
  if (!editor || s.saving) return;
  if (editor.kind === 'runbook' && el.closest('#pj-editor-form')) wtRunbookInput(event, editor);
  else if (editor.kind === 'run' && el.closest('.wt-run')) wtRunInput(event, editor);
}

// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installRunbooksListeners() {
  document.addEventListener('input', wtEditorInput);
  document.addEventListener('change', wtEditorInput);
}
