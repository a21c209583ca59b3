// The MCP view: how far an agent may act on the active SSH session, the agents' commands with
// approval, interruption and their output, and the configuration that connects an agent host.

import { desktopHotkey, rpc } from './bridge.js';
import { renderChrome, sessionName } from './chrome.js';
import { dataRefreshed, refreshData } from './data.js';
import { confirmDialog, toast, toastError } from './dialogs.js';
import { metricText } from './format.js';
import { actions, changeHandlers, dataClickHandlers, viewPainters } from './handlers.js';
import { button, errorMessage, head } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { isFiniteNumber } from './numbers.js';
import { render } from './render.js';
import { current, state } from './store.js';
import { commandToConfirm, setVisibleText } from './visible-text.js';

export const operationDetails = new Map(); // operation id -> last operation.get reply, most recent last
const outputRequests = new Map(); // operation id -> the operation.get in flight
const operationDetailsBudget = 8 * 1024 * 1024; // bytes, two per character of output

const operationBadges = {
  pending: ['Ожидает решения', ''],
  running: ['Выполняется', ''],
  completed: ['Завершено', 'good'],
  failed: ['Ошибка', 'bad'],
  cancelled: ['Прервано', ''],
};

const sessionPolicies = [
  ['ask', 'Каждая команда с подтверждением'],
  ['auto', 'Разрешить самостоятельное выполнение'],
  ['denied', 'Запретить доступ'],
];

// Keeps the reply as the most recent entry, then drops every entry from the one at which the
// outputs, newest first, pass the budget.
export function cacheOperationDetail(id, reply) {
  operationDetails.delete(id);
  operationDetails.set(id, reply);
  let total = 0;
  for (const key of [...operationDetails.keys()].reverse()) {
    const output = operationDetails.get(key).output;
    total += (typeof output === 'string' ? output.length : 0) * 2;
    if (total > operationDetailsBudget) operationDetails.delete(key);
  }
}

// The data refresh forgets the details of operations no longer listed.
dataRefreshed.subscribe((_, listed) => {
  for (const id of [...operationDetails.keys()]) if (!listed.has(id)) operationDetails.delete(id);
});

function appInfoKnown() {
  const info = state.info;
  return Boolean(info) && typeof info.mcpPath === 'string' && info.mcpPath !== '' && typeof info.socketPath === 'string';
}

// The agent host's configuration, or null until the desktop told where its programs are.
function mcpConfig() {
  if (!appInfoKnown()) return null;
  return JSON.stringify({ mcpServers: { kestrelvane: { command: state.info.mcpPath, args: ['--socket', state.info.socketPath] } } }, null, 2);
}

function operationPane(id) {
  for (const pane of document.querySelectorAll('#operation-list details[data-output-pane]')) {
    if (pane.dataset.outputPane === id) return pane;
  }
  return null;
}

function operationOutputText(detail) {
  return typeof detail.output === 'string' && detail.output ? detail.output : 'Команда не вывела текст.';
}

const operationCommand = (command) => commandToConfirm(metricText(command), 'operation-command', 'Команда агента');

function operationEntry(o, open) {
  const session = state.sessions.find((s) => s.id === o.sessionId);
  const [label, tone] = operationBadges[o.status] || [metricText(o.status), ''];
  const detail = operationDetails.get(o.id);
  const truncated = detail ? detail.outputTruncated === true : o.outputTruncated === true;
  const title = 'Вывод' + (isFiniteNumber(o.exitCode) ? ' · код ' + o.exitCode : '');
  let actionsMarkup = '';
  if (o.status === 'pending') {
    actionsMarkup = html`<button type="button" class="button small" data-operation="${o.id}" data-allow="false">Отклонить</button><button type="button" class="button primary small" data-operation="${o.id}" data-allow="true">Разрешить один раз</button>`;
  } else if (o.status === 'running') {
    actionsMarkup = html`<button type="button" class="button danger small" data-interrupt-operation="${o.id}">Прервать</button>`;
  }
  return html`<li class="operation-entry" data-operation-id="${o.id}"><div class="operation-head"><strong>${
    session ? sessionName(session) : 'Сессия'
  }</strong><span class="${'badge' + (tone ? ' ' + tone : '')}">${label}</span></div>${operationCommand(o.command)}${
    o.error ? html`<p class="operation-error">${metricText(o.error)}</p>` : ''
  }${
    o.status === 'pending'
      ? ''
      : html`<details class="operation-output" data-output-pane="${o.id}"${attrs({ open })}><summary>${title}</summary><pre class="operation-output-text">${
          detail ? operationOutputText(detail) : 'Откройте для загрузки вывода'
        }</pre><p class="operation-truncated">${truncated ? 'Начало вывода больше не хранится.' : ''}</p></details>`
  }${actionsMarkup ? html`<div class="operation-actions">${actionsMarkup}</div>` : ''}</li>`;
}

// The poll's hook: the list, oldest first, with the panes that were open kept open.
export function renderOperationList() {
  const box = $('operation-list');
  if (!box) return;
  const open = new Set([...box.querySelectorAll('details[data-output-pane]')].filter((d) => d.open).map((d) => d.dataset.outputPane));
  const ops = [...state.operations].reverse();
  setHTML(
    box,
    ops.length
      ? html`<ul class="operation-list">${ops.map((o) => operationEntry(o, open.has(o.id)))}</ul>`
      : html`<p class="muted">Запросов пока нет. Подключите MCP-клиент и попросите агента проверить сервер.</p>`,
  );
  refreshOutputPanes();
}

function showOperationOutput(id, reply) {
  const pane = operationPane(id);
  if (!pane || !pane.open) return;
  setVisibleText(pane.querySelector('.operation-output-text'), operationOutputText(reply));
  pane.querySelector('.operation-truncated').textContent = reply.outputTruncated === true ? 'Начало вывода больше не хранится.' : '';
}

// One operation.get per operation at a time, shared by openings and polls.
function loadOperationOutput(id) {
  const pane = operationPane(id);
  if (!pane || !pane.open) return Promise.resolve();
  let request = outputRequests.get(id);
  if (request) return request;
  request = rpc('operation.get', { operationId: id })
    .then(
      (reply) => {
        if (!reply || typeof reply !== 'object') return;
        if (state.operations.some((o) => o.id === id)) cacheOperationDetail(id, reply);
        showOperationOutput(id, reply);
      },
      (err) => {
        const shown = operationPane(id);
        if (shown && shown.open) shown.querySelector('.operation-output-text').textContent = errorMessage(err);
      },
    )
    .finally(() => outputRequests.delete(id));
  outputRequests.set(id, request);
  return request;
}

function paneNeedsLoad(id) {
  const listed = state.operations.find((o) => o.id === id);
  if (!listed) return false;
  const detail = operationDetails.get(id);
  return !detail || detail.status !== listed.status || listed.status === 'running';
}

// The poll's hook: open panes whose operation runs or changed since its output was read.
export async function refreshOutputPanes() {
  if (state.view !== 'mcp' || document.hidden) return;
  const loads = [];
  for (const pane of document.querySelectorAll('#operation-list details[data-output-pane]')) {
    const id = pane.dataset.outputPane;
    if (pane.open && paneNeedsLoad(id)) loads.push(loadOperationOutput(id));
  }
  await Promise.all(loads);
}

// A pane opened by the user (or painted open) loads what it does not show yet.
// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installMcpViewListeners() {
  document.addEventListener(
    'toggle',
    (event) => {
      const pane = event.target;
      if (!(pane instanceof HTMLDetailsElement) || pane.dataset.outputPane === undefined || !pane.open) return;
      if (paneNeedsLoad(pane.dataset.outputPane)) loadOperationOutput(pane.dataset.outputPane);
    },
    true,
  );
}

function mcpAccessPanel(session) {
  if (!session) {
    return html`<section class="panel"><h2>Доступ к сессии</h2><p>Сначала откройте SSH-сессию, затем разрешите агенту работать с ней.</p>${button('Открыть сервер', 'new-tab', 'primary')}</section>`;
  }
  return html`<section class="panel"><h2>Доступ к сессии</h2><p><strong>${sessionName(session)}</strong></p><label class="field"><span>Команды агента</span><select id="session-policy">${sessionPolicies.map(
    ([value, label]) => html`<option value="${value}"${attrs({ selected: session.policy === value })}>${label}</option>`,
  )}</select></label><label class="check"><input id="read-permission" type="checkbox"${attrs({
    checked: session.readAllowed === true,
    disabled: session.policy === 'denied',
  })}><span>Разрешить чтение вывода и файлов</span></label><p class="note">Содержимое разрешённой сессии доступно подключённым локальным MCP-клиентам.</p>${button(
    'Перехватить и запретить',
    'takeover-deny',
    'danger small',
  )}</section>`;
}

function renderMcp() {
  const session = current();
  const config = mcpConfig();
  setHTML(
    $('view'),
    html`${head('MCP и агенты', 'Проекты, заметки и карты доступны агенту. Команды и файлы используют разрешения SSH-сессии.')}<div class="mcp-layout"><section class="panel"><h2>Запросы на выполнение</h2><p class="note">Команда агента выполняется в отдельном SSH-канале и выводится в терминале выбранной сессии. Текущий каталог и переменные интерактивной оболочки не переносятся.</p><div id="operation-list"></div></section><div class="mcp-side">${mcpAccessPanel(
      session,
    )}<section class="panel"><h2>Подключить MCP</h2><p>Добавьте эту конфигурацию в ваш MCP-клиент. Приложение и служба должны быть запущены. Пароли и приватные ключи через инструменты не передаются.</p><pre id="mcp-config" class="mcp-config">${
      config === null ? '—' : config
    }</pre>${button(html`${icon('copy')} Копировать`, 'copy-mcp', 'small', { disabled: config === null })}</section></div></div>`,
  );
  renderOperationList();
}

async function copyMcpConfig() {
  const text = mcpConfig();
  if (text === null) return;
  try {
    await navigator.clipboard.writeText(text);
    toast('Конфигурация MCP скопирована.');
  } catch (_) {
    const shown = $('mcp-config');
    if (shown) {
      const range = document.createRange();
      range.selectNodeContents(shown);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
    toast('Конфигурация выделена. Нажмите ' + desktopHotkey('C') + '.');
  }
}

async function changeSessionPolicy() {
  const session = current();
  if (!session) return;
  const policy = $('session-policy') ? $('session-policy').value : session.policy;
  const readAllowed = $('read-permission') ? $('read-permission').checked : session.readAllowed === true;
  if (policy === 'auto' && session.policy !== 'auto') {
    const yes = await confirmDialog(
      'Разрешить самостоятельные команды?',
      html`<p>Подключённые локальные MCP-клиенты смогут выполнять команды на <strong>${sessionName(session)}</strong> без отдельного подтверждения. Вы сможете перехватить управление и запретить доступ.</p>`,
      'Разрешить',
    );
    if (!yes) {
      await render();
      return;
    }
  }
  try {
    await rpc('session.policy', { sessionId: session.id, policy, readAllowed });
  } catch (err) {
    toastError(err);
  }
  await refreshData().catch(toastError);
  await render();
}

async function afterOperationChange() {
  await refreshData().catch(toastError);
  renderOperationList();
  renderChrome();
}

async function decideOperation(id, allow) {
  try {
    await rpc('operation.approve', { operationId: id, allow });
  } finally {
    await afterOperationChange();
  }
}

async function interruptOperation(id) {
  try {
    await rpc('operation.interrupt', { operationId: id });
  } finally {
    await afterOperationChange();
  }
}

Object.assign(actions, { 'copy-mcp': copyMcpConfig });
Object.assign(dataClickHandlers, {
  operation: (id, target) => decideOperation(id, target.dataset.allow === 'true'),
  interruptOperation: (id) => interruptOperation(id),
});
Object.assign(changeHandlers, {
  'session-policy': changeSessionPolicy,
  'read-permission': changeSessionPolicy,
});

viewPainters.mcp = () => renderMcp();
