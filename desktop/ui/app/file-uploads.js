// The upload panel of the files view: local files picked in the desktop's dialog or dropped on the
// main window go into a queue, each bound to the server folder shown when it arrived, and upload
// one at a time. The desktop program holds the opened files and streams them; the page sees only
// selection ids, names, sizes and progress. Name conflicts are resolved here (replace, another
// name, skip). The queue lives only in this page and survives leaving the files view.

import { insideDesktop, invoke, listen } from './bridge.js';
import { dialogShown, toast, toastError } from './dialogs.js';
import { failure } from './failure.js';
import { fwFolderFilled, fwUploadTarget } from './file-folder.js';
import { validEntryName } from './file-names.js';
import { formatBytes } from './format.js';
import { dataClickHandlers } from './handlers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { navigate } from './render.js';
import { isDetached, state } from './store.js';
import { isolatedName, isolatedNames, visibleTitle } from './visible-text.js';

const uploadStates = new Set(['uploading', 'conflict', 'cancelling', 'completed', 'cancelled', 'failed']);
const finalStates = new Set(['completed', 'cancelled', 'failed']);
const activeStates = new Set(['uploading', 'conflict', 'cancelling']);
const maxUnfinished = 100;
const keptFinished = 25;
const maxSeen = 1000;
const maxSize = 17179869184; // 16 GiB
const dropHelp = 'Откройте «Файлы» подключённого сервера и нужную папку, затем перетащите файлы ещё раз.';

const jobs = [];
let serial = 0;
let active = null;
let timer = null;
let taking = Promise.resolve();
let selecting = false;
let initialized = false;
const seen = new Set(); // insertion order: the oldest is forgotten first
const renameDrafts = new Map(); // job key -> text typed into its rename field

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return 'Не удалось загрузить файл.';
}

function isFinal(job) {
  return finalStates.has(job.state);
}

function pending() {
  return jobs.filter((j) => !isFinal(j));
}

const validName = validEntryName;

function validSize(size) {
  return Number.isSafeInteger(size) && size >= 0 && size <= maxSize;
}

function suggestedName(name) {
  const text = String(name);
  const dot = text.lastIndexOf('.');
  return dot > 0 ? text.slice(0, dot) + ' (2)' + text.slice(dot) : text + ' (2)';
}

function remember(id) {
  seen.add(id);
  while (seen.size > maxSeen) seen.delete(seen.values().next().value);
}

function trim() {
  let finished = jobs.filter(isFinal).length;
  while (finished > keptFinished) {
    const i = jobs.findIndex(isFinal);
    renameDrafts.delete(jobs[i].key);
    jobs.splice(i, 1);
    finished -= 1;
  }
}

function discard(ids) {
  const list = ids.filter((id) => typeof id === 'string' && id);
  if (!list.length) return Promise.resolve();
  return invoke('uploads_discard', { ids: list });
}

// The folder files go to now: none while a dialog or the palette covers the view.
function currentTarget() {
  if (dialogShown()) return null;
  const t = fwUploadTarget();
  return t && typeof t === 'object' && t.sessionId && t.remoteDir ? { sessionId: t.sessionId, remoteDir: t.remoteDir, name: t.name } : null;
}

// ---- start-up and drops

async function init() {
  if (initialized || !insideDesktop()) return;
  // Only the main window's page takes drops; the desktop ignores drops on other windows.
  if (isDetached() || state.windowLabel !== 'main') return;
  initialized = true;
  await listen('kestrelvane-files-dropped', receivedDrop);
  // Whatever was dropped before this page was ready has no folder shown: it is released.
  const waiting = await invoke('uploads_take_pending');
  const files = waiting && Array.isArray(waiting.files) ? waiting.files : [];
  await discard(files.map((f) => f && f.id));
}

function receivedDrop(event) {
  const target = currentTarget();
  const batchId = event && typeof event === 'object' ? event.batchId : undefined;
  if (typeof batchId !== 'string' || !batchId) return taking;
  taking = taking
    .then(async () => {
      const batch = await invoke('uploads_take_pending', { batchId });
      await enqueue(batch, target);
    })
    .catch(toastError);
  return taking;
}

async function select() {
  if (selecting) return;
  const target = currentTarget();
  if (!target) {
    toast('Дождитесь загрузки папки подключённого сервера.', true);
    return;
  }
  selecting = true;
  render();
  try {
    const batch = await invoke('uploads_select');
    await enqueue(batch, target);
  } finally {
    selecting = false;
    render();
  }
}

async function enqueue(batch, target) {
  const files = batch && Array.isArray(batch.files) ? batch.files : [];
  const rejected = batch && Array.isArray(batch.rejected) ? batch.rejected : [];
  if (!target) {
    discard(files.map((f) => f && f.id)).catch(() => {});
    if (files.length || rejected.length) toast(dropHelp, true);
    return;
  }
  for (const r of rejected.slice(0, 10)) {
    const name = r && typeof r.name === 'string' && r.name ? r.name : 'Файл';
    toast(name + ': ' + errorText(r && r.error), true);
  }
  const overflow = [];
  let unfinished = pending().length;
  for (const f of files) {
    const id = f && typeof f.id === 'string' && f.id ? f.id : null;
    if (id && seen.has(id)) continue;
    if (!id || !validName(f.name) || !validSize(f.size)) {
      overflow.push(f);
      toast('Файл пропущен: недопустимое имя или размер больше 16 GB.', true);
      continue;
    }
    if (unfinished >= maxUnfinished) {
      overflow.push(f);
      continue;
    }
    remember(id);
    serial += 1;
    jobs.push({
      key: String(serial),
      selectionId: id,
      id: null,
      name: f.name,
      total: f.size,
      bytes: 0,
      state: 'queued',
      target: { ...target },
      error: '',
      canReplace: true,
      conflictReason: '',
      busy: false,
      pollErrors: 0,
    });
    unfinished += 1;
  }
  if (overflow.length) {
    discard(overflow.map((f) => f && f.id)).catch(() => {});
    toast('Пропущено файлов: ' + overflow.length + '. В очереди может быть до 100 файлов.', true);
  }
  trim();
  render();
  pump();
}

// ---- the one active upload

async function pump() {
  if (active) return;
  const job = jobs.find((j) => j.state === 'queued');
  if (!job) return;
  active = job;
  job.state = 'starting';
  render();
  try {
    const status = await invoke('upload_start', {
      selectionId: job.selectionId,
      sessionId: job.target.sessionId,
      remoteDir: job.target.remoteDir,
    });
    checked(status);
    apply(job, status);
  } catch (err) {
    job.state = 'failed';
    job.error = errorText(err);
    if (active === job) active = null;
    discard([job.selectionId]).catch(() => {});
    trim();
    render();
    toast(job.name + ': ' + job.error, true);
    pump();
  }
}

function checked(status) {
  if (!status || typeof status !== 'object' || typeof status.id !== 'string' || !status.id || !uploadStates.has(status.state)) {
    throw failure('Служба вернула неизвестное состояние загрузки.');
  }
  return status;
}

function progressLabel(job) {
  return formatBytes(job.bytes) + ' / ' + formatBytes(job.total) + ' · ' + percent(job) + '%';
}

function percent(job) {
  if (job.total > 0) return Math.min(100, Math.floor((job.bytes * 100) / job.total));
  return job.state === 'completed' ? 100 : 0;
}

// Progress alone changes two elements of the card, not the panel.
function paintProgress(job) {
  const card = [...document.querySelectorAll('#file-uploads [data-upload-key]')].find((c) => c.dataset.uploadKey === job.key);
  if (!card) return;
  const text = card.querySelector('.transfer-progress-line');
  if (text) text.textContent = job.state === 'cancelling' ? 'Отмена…' : progressLabel(job);
  const bar = card.querySelector('progress');
  if (bar) bar.value = percent(job);
}

function apply(job, status) {
  checked(status);
  const error = typeof status.error === 'string' ? status.error : status.error ? errorText(status.error) : '';
  const sameName = status.name === undefined || status.name === null || status.name === job.name;
  const progressOnly =
    ((job.state === 'uploading' && status.state === 'uploading') || (job.state === 'cancelling' && status.state === 'cancelling')) &&
    sameName &&
    error === job.error;
  const repeatedConflict = job.state === 'conflict' && status.state === 'conflict' && error === job.error;
  job.id = status.id;
  job.state = status.state;
  const bytes = typeof status.bytes === 'number' && Number.isFinite(status.bytes) ? status.bytes : 0;
  job.bytes = Math.max(0, Math.min(bytes, job.total));
  job.error = error;
  const conflict = status.conflict && typeof status.conflict === 'object' ? status.conflict : null;
  job.canReplace = !(conflict && conflict.canReplace === false);
  job.conflictReason = conflict && typeof conflict.reason === 'string' ? conflict.reason : '';
  if (typeof status.name === 'string' && status.name) job.name = status.name;
  if (isFinal(job)) {
    if (active === job) active = null;
    if (job.state === 'completed') {
      job.bytes = job.total;
      fwFolderFilled(job.target);
      toast('Загружен ' + job.name + ' · ' + (job.target.name || ''));
    } else if (job.state === 'failed') {
      toast(job.name + ': ' + (job.error || 'Загрузка не выполнена.'), true);
    }
    renameDrafts.delete(job.key);
    trim();
    render();
    pump();
    return;
  }
  if (progressOnly) paintProgress(job);
  else if (!repeatedConflict) render();
  schedule(job.state === 'conflict' ? 1200 : 350);
}

function schedule(wait) {
  clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    poll();
  }, wait === undefined ? 350 : wait);
}

async function poll() {
  const job = active;
  if (!job || job.busy || !activeStates.has(job.state)) return;
  let status;
  try {
    status = checked(await invoke('upload_status', { id: job.id }));
  } catch (err) {
    if (active !== job || job.busy) return;
    job.pollErrors += 1;
    if (job.pollErrors >= 3) {
      job.state = 'uncertain';
      job.error = 'Связь со службой прервана. Отмените передачу и повторите после восстановления.';
      render();
      return;
    }
    job.error = 'Проверяем состояние передачи…';
    render();
    schedule(350);
    return;
  }
  if (active !== job || job.busy) return;
  job.pollErrors = 0;
  apply(job, status);
}

function afterRequest() {
  if (active && activeStates.has(active.state) && !active.busy) schedule(350);
}

async function cancel(job) {
  if (!job || job.busy || job.state === 'cancelling' || isFinal(job)) return;
  if (job.state === 'starting') {
    toast('Подготовка загрузки ещё выполняется. Отмените через секунду.');
    return;
  }
  job.busy = true;
  clearTimeout(timer);
  timer = null;
  try {
    if (!job.id) {
      discard([job.selectionId]).catch(() => {});
      job.state = 'cancelled';
      trim();
    } else {
      const status = await invoke('upload_cancel', { id: job.id });
      job.busy = false;
      job.pollErrors = 0;
      apply(job, status);
    }
  } catch (err) {
    toastError(err);
  } finally {
    job.busy = false;
    render();
    afterRequest();
  }
}

async function resolve(job, choice) {
  if (!job || job.state !== 'conflict' || job.busy || !job.id) return;
  if (choice !== 'replace' && choice !== 'rename') return;
  if (choice === 'replace' && !job.canReplace) return;
  const args = { id: job.id, choice };
  if (choice === 'rename') {
    const field = $('upload-name-' + job.key);
    const typed = field ? field.value : renameDrafts.has(job.key) ? renameDrafts.get(job.key) : suggestedName(job.name);
    const name = typed.trim();
    if (!validName(name)) {
      toast('Введите имя до 255 байт без слешей и перевода строки.', true);
      return;
    }
    args.name = name;
  }
  job.busy = true;
  render();
  try {
    const status = await invoke('upload_resolve', args);
    job.busy = false;
    apply(job, status);
  } catch (err) {
    toastError(err);
  } finally {
    job.busy = false;
    render();
    afterRequest();
  }
}

// ---- painting

const stateLabels = {
  queued: 'В очереди',
  starting: 'Подготовка…',
  conflict: 'Файл с таким именем уже есть',
  completed: 'Загружено',
  cancelling: 'Отмена…',
  cancelled: 'Пропущено / отменено',
  failed: 'Не загружено',
  uncertain: 'Нет связи со службой',
};

function stateLabel(job) {
  if (job.state === 'uploading') return progressLabel(job);
  return stateLabels[job.state] || 'Подготовка…';
}

function conflictBlock(job) {
  const typed = renameDrafts.has(job.key) ? renameDrafts.get(job.key) : suggestedName(job.name);
  return html`<div class="upload-conflict"><p>Заменить существующий файл или сохранить под другим именем? Автоматической замены нет.</p>${
    job.conflictReason ? html`<p class="upload-conflict-reason">${job.conflictReason}</p>` : ''
  }<div class="upload-conflict-actions"><button type="button" class="button small" data-upload-action="replace" data-upload-id="${job.key}"${attrs({
    disabled: job.busy || !job.canReplace,
  })}>Заменить</button><button type="button" class="button small" data-upload-action="cancel" data-upload-id="${job.key}"${attrs({
    disabled: job.busy,
  })}>Пропустить</button></div><label class="upload-rename"><span>Другое имя</span><input id="${'upload-name-' + job.key}" aria-label="Новое имя файла" autocomplete="off" value="${typed}"></label><button type="button" class="button small" data-upload-action="rename" data-upload-id="${job.key}"${attrs(
    { disabled: job.busy },
  )}>Сохранить отдельно</button></div>`;
}

function jobCard(job) {
  const unfinished = !isFinal(job);
  const iconName = job.state === 'completed' ? 'check' : job.state === 'failed' ? 'warning' : 'file';
  const showBar = ['starting', 'uploading', 'cancelling'].includes(job.state);
  return html`<article class="transfer-card upload-job" data-upload-key="${job.key}" data-state="${job.state}"><div class="transfer-card-head">${icon(
    iconName,
  )}<div class="transfer-names"><strong class="transfer-name" title="${visibleTitle(job.name)}">${isolatedName(job.name)}</strong><small class="transfer-where">${isolatedNames([job.target.name, job.target.remoteDir])}</small></div>${
    unfinished
      ? html`<button type="button" class="icon-button" data-upload-action="cancel" data-upload-id="${job.key}" aria-label="${'Отменить загрузку ' + visibleTitle(job.name)}"${attrs({
          disabled: job.busy || job.state === 'cancelling',
        })}>${icon('close')}</button>`
      : ''
  }</div><div class="transfer-progress-line">${stateLabel(job)}${job.state === 'completed' ? ' · ' + formatBytes(job.total) : ''}</div>${
    showBar ? html`<progress class="transfer-bar" max="100" value="${percent(job)}"></progress>` : ''
  }${job.error ? html`<p class="transfer-error">${job.error}</p>` : ''}${job.state === 'conflict' ? conflictBlock(job) : ''}</article>`;
}

function render() {
  const unfinished = pending().length;
  const badge = $('upload-activity');
  if (badge) {
    badge.hidden = unfinished === 0;
    badge.textContent = unfinished ? 'Загрузка файлов: ' + unfinished : '';
  }
  const panel = $('file-uploads');
  if (!panel) return;
  const focused = document.activeElement;
  let focusKey = null;
  let selection = null;
  for (const field of panel.querySelectorAll('input[id^="upload-name-"]')) {
    const key = field.id.slice('upload-name-'.length);
    renameDrafts.set(key, field.value);
    if (field === focused) {
      focusKey = key;
      selection = [field.selectionStart, field.selectionEnd];
    }
  }
  const anyFinal = jobs.some(isFinal);
  setHTML(
    panel,
    html`<div class="upload-toolbar"><div class="upload-title"><h2>${icon('up')} Загрузка на сервер</h2><p>Перетащите файлы из файлового менеджера в эту папку. Папки пока загружайте архивом.</p></div><button type="button" class="button primary" data-upload-action="select"${attrs(
      { disabled: selecting || !currentTarget() },
    )}>Выбрать файлы</button></div>${
      jobs.length
        ? html`<div class="transfer-head"><h3>${'Очередь · ' + jobs.length}</h3><button type="button" class="button small" data-upload-action="clear"${attrs({
            disabled: !anyFinal,
          })}>Убрать завершённые</button></div><div class="transfer-grid upload-jobs">${jobs.map(jobCard)}</div>`
        : ''
    }`,
  );
  if (focusKey !== null) {
    const again = $('upload-name-' + focusKey);
    if (again) {
      again.focus();
      if (selection) again.setSelectionRange(selection[0], selection[1]);
    }
  }
}

function perform(action, key) {
  const job = jobs.find((j) => j.key === key);
  switch (action) {
    case 'select':
      return select();
    case 'open':
      return navigate('files');
    case 'clear':
      for (let i = jobs.length - 1; i >= 0; i -= 1) {
        if (isFinal(jobs[i])) {
          renameDrafts.delete(jobs[i].key);
          jobs.splice(i, 1);
        }
      }
      render();
      return undefined;
    case 'cancel':
      return cancel(job);
    case 'replace':
      return resolve(job, 'replace');
    case 'rename':
      return resolve(job, 'rename');
    default:
      return undefined;
  }
}

dataClickHandlers.uploadAction = (action, target) => perform(action, target.dataset.uploadId);

// Files dragged over the page never make the web view navigate to them; the upload itself
// starts only from the desktop's drop event.
function carriesFiles(event) {
  const types = event.dataTransfer && event.dataTransfer.types;
  return Boolean(types) && Array.from(types).includes('Files');
}

// This module's listeners on the document; main.js installs every module's listeners in one fixed
// order.
export function installFileUploadsListeners() {
  document.addEventListener('dragover', (event) => {
    if (carriesFiles(event)) event.preventDefault();
  });
  document.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    if (!insideDesktop()) toast('Перетаскивание работает в приложении Kestrelvane.', true);
  });
}

export const fileUploads = {
  jobs,
  init,
  render,
  pending,
  receivedDrop,
  enqueue,
  select,
  poll,
  cancel,
  resolve,
  validName,
  suggestedName,
  get active() {
    return active;
  },
  get selecting() {
    return selecting;
  },
};
