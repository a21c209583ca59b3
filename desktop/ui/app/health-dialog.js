// The dialog "Проверки сервисов" of one server node: its checks edited as a copy, tested at once
// through the node's open SSH session, and saved into the project as it is stored now, unless
// another client changed the node's checks meanwhile. Targets and messages come from outside the
// page (another device, an agent) and reach it only as text.

import { rpc } from './bridge.js';
import { closeDialog, openDialog, toast } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { utf8Bytes } from './format.js';
import { dataClickHandlers, formHandlers } from './handlers.js';
import { hw, hwChecksOf, hwDispose, hwEnabled, hwHealthMap, hwLoadProjects, hwPublish, hwRequest,
  hwServerName, hwSessionStillOpen, hwStatusRank, hwSummarize, hwSuspend, hwSyncConfigurations, hwText,
  hwTick, hwTransition } from './health-checks.js';
import { errorMessage } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { pjCopy, pjSavedReply, pjUUID } from './projects-state.js';
import { projectWorkspace } from './projects-view.js';
import { openSessionOf } from './store.js';
import { setVisibleText } from './visible-text.js';

const hwMaxChecks = 12;
const hwTargetBytes = 2048;
const hwKinds = [
  { kind: 'service', label: 'Сервис systemd', hint: 'nginx.service' },
  { kind: 'docker', label: 'Docker', hint: 'api-container' },
  { kind: 'https', label: 'HTTPS', hint: 'https://example.com/health' },
  { kind: 'certificate', label: 'Сертификат TLS', hint: 'https://example.com' },
];
const hwExplanation =
  'Проверяем через открытую SSH-сессию по очереди, до двух серверов одновременно. Повторная проверка — не раньше чем через 30 секунд; при большой очереди или медленном ответе позже. Два сбоя подряд создают уведомление и запись в истории проекта. Проверки выполняются, пока окно приложения активно. Для сертификата предупреждаем за 14 дней.';
const hwToolsNote = 'Нужны systemctl, Docker или curl; для срока сертификата — openssl и timeout. Права сервера не меняются.';

function hwKindOf(kind) {
  return hwKinds.find((k) => k.kind === kind) || null;
}

function hwEditingShown(editing, form) {
  return hw.editing === editing && Boolean(form) && form.isConnected && $('health-form') === form && $('dialog').open;
}

function hwErrorLine(text) {
  const line = $('health-error');
  if (line) setVisibleText(line, text || '');
}

function hwRow(check, index, results) {
  const n = index + 1;
  const known = hwKindOf(check.kind);
  const options = hwKinds.map((k) => html`<option value="${k.kind}"${attrs({ selected: k.kind === check.kind })}>${k.label}</option>`);
  // A kind from another client that this page does not know stays selectable as it is.
  const foreign = known ? '' : html`<option value="${hwText(check.kind)}" selected>${hwText(check.kind)}</option>`;
  const result = results.find((r) => r && r.id === check.id);
  const status = result && hwStatusRank[result.status] !== undefined ? result.status : 'unknown';
  return html`<div class="health-row" data-check-id="${check.id}"><select data-health-kind="${index}" aria-label="${'Тип проверки ' + n}">${foreign}${options}</select><input data-health-target="${index}" aria-label="${
    'Цель проверки ' + n
  }" placeholder="${known ? known.hint : ''}" maxlength="${hwTargetBytes}" value="${hwText(check.target)}" autocomplete="off" spellcheck="false"><button type="button" class="icon-button" data-health-action="remove" data-index="${index}" aria-label="Удалить проверку" title="Удалить проверку">${icon(
    'close',
  )}</button>${result ? html`<p class="health-result ${status}">${hwText(result.message)}</p>` : ''}</div>`;
}

function hwPaintRows() {
  const e = hw.editing;
  const rows = $('health-rows');
  if (!e || !rows) return;
  const results = Array.isArray(e.results) ? e.results : [];
  setHTML(rows, e.checks.map((c, i) => hwRow(c, i, results)));
}

async function hwConfigure(project, node) {
  if (!project || !node || hw.disposed) return false;
  if (!(await guardDraft())) return false;
  const checks = pjCopy(hwChecksOf(node));
  hw.editing = {
    projectId: project.id,
    nodeId: node.id,
    connectionId: node.connectionId || '',
    original: JSON.stringify(checks),
    checks,
    results: [],
    testing: false,
  };
  openDialog(
    'Проверки сервисов',
    html`<form id="health-form" class="form health-form"><p class="health-server">${icon('server')}<strong>${hwServerName(node)}</strong></p><p class="help">${hwExplanation}</p><div id="health-rows" class="health-rows"></div><button type="button" class="button" data-health-action="add">${icon(
      'plus',
    )}Добавить проверку</button><p class="note">${hwToolsNote}</p><p id="health-error" class="form-error" role="alert"></p><div class="dialog-actions"><button type="button" class="button" id="health-test" data-health-action="test">Проверить сейчас</button><button type="submit" class="button primary" id="health-save">Сохранить проверки</button></div></form>`,
  );
  hwPaintRows();
  return true;
}

function hwAddCheck() {
  const e = hw.editing;
  if (!e) return;
  if (e.checks.length >= hwMaxChecks) {
    hwErrorLine('Не больше 12 проверок на сервер.');
    return;
  }
  e.checks.push({ id: 'check_' + pjUUID(), kind: 'service', target: '' });
  hwPaintRows();
  const fields = document.querySelectorAll('#health-rows [data-health-target]');
  if (fields.length) fields[fields.length - 1].focus();
}

function hwRemoveCheck(index) {
  const e = hw.editing;
  const i = Number(index);
  if (!e || !Number.isInteger(i) || i < 0 || i >= e.checks.length) return;
  e.checks.splice(i, 1);
  hwPaintRows();
}

async function hwTestNow() {
  const e = hw.editing;
  const form = $('health-form');
  if (!e || !form || e.testing) return;
  hwErrorLine('');
  const session = openSessionOf(e.connectionId);
  if (!session) {
    hwErrorLine('Сначала откройте SSH-сессию этого сервера.');
    return;
  }
  const generation = hw.generation;
  const sent = JSON.stringify(e.checks);
  const valid = () =>
    hwEnabled() && generation === hw.generation && hwEditingShown(e, form) && JSON.stringify(e.checks) === sent && hwSessionStillOpen(session.id, e.connectionId);
  const buttonOf = () => (hwEditingShown(e, form) ? $('health-test') : null);
  e.testing = true;
  if (buttonOf()) buttonOf().disabled = true;
  try {
    const reply = await hwRequest({ sessionId: session.id, checks: pjCopy(e.checks) }, valid);
    if (!valid()) return;
    if (!reply || typeof reply !== 'object' || !Array.isArray(reply.checks)) throw failure('Нет результатов проверки');
    e.results = reply.checks;
    hwPaintRows();
  } catch (err) {
    if (hwEditingShown(e, form)) hwErrorLine(errorMessage(err));
  } finally {
    e.testing = false;
    if (buttonOf()) buttonOf().disabled = false;
  }
}

// The runtime counts the target's limit in bytes of UTF-8 while the field counts characters.
function hwTargetTooLong(checks) {
  for (let i = 0; i < checks.length; i += 1) {
    if (utf8Bytes(checks[i].target) > hwTargetBytes) {
      return `Цель проверки ${i + 1}: не больше ${hwTargetBytes} байт UTF-8. Русские буквы занимают больше одного байта.`;
    }
  }
  return '';
}

async function hwSave(form) {
  const e = hw.editing;
  if (!e || !hwEditingShown(e, form)) return;
  hwErrorLine('');
  const submit = $('health-save');
  if (submit) submit.disabled = true;
  try {
    const checks = e.checks.map((c) => ({ id: c.id, kind: c.kind, target: hwText(c.target).trim() }));
    const tooLong = hwTargetTooLong(checks);
    if (tooLong) throw failure(tooLong);
    const list = await rpc('project.list');
    const project = Array.isArray(list) ? list.find((p) => p && p.id === e.projectId) : null;
    const node = project && Array.isArray(project.nodes) ? project.nodes.find((n) => n && n.id === e.nodeId) : null;
    // A refusal hands the project as it is stored now to the map, so that opening the dialog
    // again starts from the current checks.
    if (!node) {
      if (project) projectWorkspace.updateProject(project);
      throw failure('Сервер убран из проекта. Откройте карту заново.');
    }
    if (JSON.stringify(hwChecksOf(node)) !== e.original) {
      projectWorkspace.updateProject(pjCopy(project));
      throw failure('Проверки изменены другим клиентом. Откройте этот диалог заново.');
    }
    node.checks = checks;
    const saved = pjSavedReply(await rpc('project.upsert', project), 'Служба не подтвердила сохранение проекта.');
    if (hwEditingShown(e, form)) {
      hw.editing = null;
      closeDialog('no');
    }
    const previous = hw.projects.some((p) => p.id === saved.id) ? hw.projects.map((p) => (p.id === saved.id ? saved : p)) : [...hw.projects, saved];
    hwSyncConfigurations(previous);
    hwLoadProjects(true).catch(() => {});
    projectWorkspace.updateProject(saved);
    hwPublish();
    toast('Проверки сохранены.');
    hwTick();
  } finally {
    if (submit && submit.isConnected) submit.disabled = false;
  }
}

function hwFieldEdit(event) {
  const el = event.target;
  const e = hw.editing;
  if (!e || !(el instanceof Element) || !el.closest('#health-form')) return;
  if (el.dataset.healthTarget !== undefined && event.type === 'input') {
    const c = e.checks[Number(el.dataset.healthTarget)];
    if (c) c.target = String(el.value);
  } else if (el.dataset.healthKind !== undefined && event.type === 'change') {
    const index = Number(el.dataset.healthKind);
    const c = e.checks[index];
    if (!c) return;
    c.kind = String(el.value);
    hwPaintRows();
    const again = document.querySelector(`#health-rows [data-health-kind="${index}"]`);
    if (again) again.focus();
  }
}

const hwActions = {
  add: () => hwAddCheck(),
  remove: (target) => hwRemoveCheck(target.dataset.index),
  test: () => hwTestNow(),
};

dataClickHandlers.healthAction = (name, target) => (Object.prototype.hasOwnProperty.call(hwActions, name) ? hwActions[name](target) : undefined);
formHandlers['health-form'] = (form) => hwSave(form);
// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installHealthDialogListeners() {
  document.addEventListener('input', hwFieldEdit);
  document.addEventListener('change', hwFieldEdit);
}

export const healthWorkspace = {
  tick: () => hwTick(),
  configure: (project, node) => hwConfigure(project, node),
  syncConfigurations: (list) => hwSyncConfigurations(list),
  healthMap: (t) => hwHealthMap(t),
  summarize: (results) => hwSummarize(results),
  transition: (project, node, results) => hwTransition(project, node, results),
  suspend: () => hwSuspend(),
  dispose: () => hwDispose(),
  records: () => hw.records,
};
