// The file jobs of this page: downloads to the computer, packing a folder into a ZIP on the server
// (then downloading it) and extracting an archive on the server, in one queue with its footer badge
// and panel. The desktop program carries download bytes and asks where to save; the runtime packs
// and extracts. Every job keeps a copy of the entry it was started for, so later changes of the
// view never retarget it. Jobs live only in this page.

import { invoke, rpc } from './bridge.js';
import { toast } from './dialogs.js';
import { failure } from './failure.js';
import { fwFolderFilled } from './file-folder.js';
import { isArchive, isOrdinary, validEntryName } from './file-names.js';
import { formatBytes } from './format.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { isolatedName, isolatedNames, visibleTitle } from './visible-text.js';

const codeTexts = {
  ARCHIVE_METADATA_LIMIT: 'Список файлов слишком большой для этой операции. Выберите меньшую папку.',
  ARCHIVE_LIMIT: 'Дождитесь завершения одного из архивов.',
  ARCHIVE_NOT_FOUND: 'Архив уже недоступен. Запустите обработку заново.',
  ARCHIVE_NOT_READY: 'Архив ещё не готов к скачиванию.',
  ARCHIVE_TOO_LARGE: 'Архив или распакованные данные превышают 1 ГиБ.',
  ARCHIVE_ENTRIES: 'В архиве больше 10 000 файлов и папок.',
  UNSAFE_ARCHIVE_ENTRY: 'В архиве есть небезопасные пути, повторяющиеся имена, ссылки или специальные файлы.',
  UNSAFE_FILE: 'Выберите обычный файл или папку. Символические ссылки не поддерживаются.',
  ARCHIVE_CHANGED: 'Файлы на сервере изменились во время обработки. Повторите действие.',
  ARCHIVE_CONFLICT: 'Папка уже существует или не удалось создать её. Выберите другое имя и проверьте права.',
  ARCHIVE_FORMAT: 'Поддерживаются архивы ZIP, TAR.GZ и TGZ.',
  ARCHIVE_ENCRYPTED: 'Архивы с паролем пока не поддерживаются.',
  INVALID_ARCHIVE: 'Не удалось прочитать архив: он повреждён или имеет неподдерживаемый формат.',
  INVALID_ARCHIVE_NAME: 'Укажите простое имя до 255 байт без косых черт.',
  ARCHIVE_FAILED: 'Не удалось обработать архив. Проверьте подключение и права доступа.',
  CANCELLED: 'Обработка отменена или превысила пять минут.',
};

// Status failures that end a job: the job (or its session) is gone for good. The desktop answers
// a download it no longer has with a text of its own and no code; it ends the job the same way.
const terminalCodes = new Set(['ARCHIVE_NOT_FOUND', 'DOWNLOAD_NOT_FOUND', 'SESSION_CLOSED', 'NOT_FOUND']);

const downloadGoneText = 'Передача не найдена';

const downloadStates = new Set(['downloading', 'cancelling', 'completed', 'cancelled', 'failed']);

const archiveStates = new Set(['working', 'cancelling', 'completed', 'cancelled', 'failed']);

const finishedStates = new Set(['completed', 'cancelled', 'failed']);

const maxText = 1400;

const maxUnfinished = 8;

const maxArchives = 2;

const keptFinished = 20;

export const jobs = [];

let serial = 0;

export let timer = null;

let jobPollRunning = false;

function cut(text) {
  const s = String(text);
  if (s.length <= maxText) return s;
  return Array.from(s).slice(0, maxText).join('');
}

// The text shown for an error: by its code when the table has it, else its message.
export function errorText(err) {
  let text = '';
  if (typeof err === 'string') text = err;
  else if (err && typeof err === 'object') {
    if (typeof err.code === 'string' && Object.prototype.hasOwnProperty.call(codeTexts, err.code)) text = codeTexts[err.code];
    else if (typeof err.message === 'string') text = err.message;
  }
  return cut(text || 'Не удалось выполнить действие с файлом.');
}

function endsJob(err) {
  if (typeof err === 'string') return err === downloadGoneText;
  if (!err || typeof err !== 'object') return false;
  if (typeof err.code === 'string' && terminalCodes.has(err.code)) return true;
  return !err.code && err.message === downloadGoneText;
}

export function isFinished(job) {
  return finishedStates.has(job.state);
}

export function pending() {
  return jobs.filter((j) => !isFinished(j));
}

function trim() {
  let finished = jobs.filter(isFinished).length;
  while (finished > keptFinished) {
    const i = jobs.findIndex(isFinished);
    jobs.splice(i, 1);
    finished -= 1;
  }
}

function copyTarget(entry) {
  return {
    sessionId: entry.sessionId,
    remoteDir: entry.remoteDir,
    path: entry.path,
    name: entry.name,
    isDir: entry.isDir === true,
    size: entry.size,
    mode: entry.mode,
    serverName: entry.serverName,
  };
}

function toastFailed(job) {
  toast(job.name + ': ' + job.error, true);
}

// Ends a job here (a failure or a closed save dialog).
function finish(job, state, err) {
  job.state = state;
  job.error = err ? errorText(err) : '';
  trim();
  renderJobs();
  if (state === 'failed') toastFailed(job);
}

function applyDownload(job, status) {
  if (!status || typeof status !== 'object' || typeof status.id !== 'string' || !status.id || !downloadStates.has(status.state)) {
    throw failure('Неизвестное состояние скачивания.');
  }
  const was = isFinished(job);
  job.nativeId = status.id;
  job.state = status.state;
  job.total = Number.isSafeInteger(status.total) && status.total >= 0 ? status.total : 0;
  const bytes = typeof status.bytes === 'number' && Number.isFinite(status.bytes) && status.bytes > 0 ? Math.floor(status.bytes) : 0;
  job.bytes = Math.min(bytes, job.total);
  job.error = status.error ? errorText(status.error) : '';
  if (typeof status.name === 'string' && status.name) job.name = status.name;
  if (was || !isFinished(job)) return;
  trim();
  if (job.state === 'completed') toast('Сохранён ' + job.name);
  else if (job.state === 'failed') toastFailed(job);
}

async function startDownload(job, archiveId) {
  job.state = 'choosing';
  renderJobs();
  const args = { sessionId: job.target.sessionId, path: job.target.path };
  if (archiveId) args.archiveId = archiveId;
  const reply = await invoke('download_start', args);
  if (reply === null || reply === undefined) {
    finish(job, 'cancelled');
    return;
  }
  applyDownload(job, reply);
}

// A packed archive goes to the desktop; a start that fails dismisses it on the runtime's side.
// The poll waits for it, so that two archives finished at once ask for one save dialog each.
async function downloadPacked(job, archiveId) {
  try {
    await startDownload(job, archiveId);
  } catch (err) {
    finish(job, 'failed', err);
    rpc('files.archive.cancel', { sessionId: job.target.sessionId, jobId: job.archiveId }).catch(() => {});
  }
}

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

function applyArchive(job, status) {
  if (!status || typeof status !== 'object' || !archiveStates.has(status.state)) throw failure('Неизвестное состояние архива.');
  const was = isFinished(job);
  job.bytes = count(status.bytes);
  job.entries = count(status.entries);
  job.state = status.state;
  job.error =
    status.error === undefined || status.error === null ? '' : errorText({ code: status.errorCode, message: String(status.error) });
  job.warning = typeof status.warning === 'string' ? cut(status.warning) : '';
  job.resultPath = typeof status.path === 'string' ? status.path : '';
  if (job.state === 'completed' && job.type === 'pack') {
    if (typeof status.archiveId !== 'string' || !status.archiveId) throw failure('Архив не готов к скачиванию.');
    return downloadPacked(job, status.archiveId);
  }
  if (was || !isFinished(job)) return undefined;
  if (job.state === 'completed') {
    fwFolderFilled(job.target);
    toast('Архив распакован в новую папку.');
  } else if (job.state === 'failed') {
    toastFailed(job);
  }
  trim();
  return undefined;
}

async function beginArchive(job, name) {
  const params = { sessionId: job.target.sessionId, path: job.target.path, action: job.type };
  if (job.type === 'extract') params.name = name;
  const reply = await rpc('files.archive.begin', params);
  if (!reply || typeof reply.jobId !== 'string' || !reply.jobId) throw failure('Не удалось начать обработку архива.');
  job.archiveId = reply.jobId;
  job.state = 'working';
}

export function start(type, target, name) {
  if (!target || typeof target !== 'object' || !isOrdinary(target)) return false;
  if (type !== 'download' && type !== 'pack' && type !== 'extract') return false;
  if (type === 'pack' && !target.isDir) return false;
  if (type === 'download' && target.isDir) return false;
  if (type === 'extract' && (!isArchive(target) || !validEntryName(name))) return false;
  const unfinished = pending();
  if (unfinished.length >= maxUnfinished) {
    toast('Дождитесь завершения одной из передач файлов.', true);
    return false;
  }
  if (type !== 'download') {
    const archives = unfinished.filter((j) => (j.archiveId && !j.nativeId) || (j.type !== 'download' && j.state === 'starting'));
    if (archives.length >= maxArchives) {
      toast('Одновременно можно обрабатывать два архива.', true);
      return false;
    }
  }
  serial += 1;
  const job = {
    key: String(serial),
    target: copyTarget(target),
    type,
    name: target.name,
    state: 'starting',
    bytes: 0,
    total: 0,
    entries: 0,
    error: '',
    warning: '',
    resultPath: '',
    busy: false,
  };
  jobs.push(job);
  trim();
  renderJobs();
  const work = type === 'download' ? startDownload(job) : beginArchive(job, name);
  work
    .catch((err) => finish(job, 'failed', err))
    .finally(() => {
      renderJobs();
      schedule();
    });
  return true;
}

function schedule() {
  clearTimeout(timer);
  timer = null;
  const unfinished = pending();
  if (!unfinished.some((j) => j.state !== 'starting' && j.state !== 'choosing')) return;
  const wait = unfinished.some((j) => j.state === 'uncertain') ? 3000 : 600;
  timer = setTimeout(() => {
    timer = null;
    pollJobs();
  }, wait);
}

export async function pollJobs() {
  if (jobPollRunning) return;
  jobPollRunning = true;
  try {
    for (const job of jobs.slice()) {
      if (!jobs.includes(job) || isFinished(job) || job.busy || job.state === 'starting' || job.state === 'choosing') continue;
      if (!job.nativeId && !job.archiveId) continue;
      try {
        if (job.nativeId) {
          const status = await invoke('download_status', { id: job.nativeId });
          if (!job.busy) applyDownload(job, status);
        } else {
          const status = await rpc('files.archive.status', { sessionId: job.target.sessionId, jobId: job.archiveId });
          if (!job.busy) await applyArchive(job, status);
        }
      } catch (err) {
        if (job.busy || isFinished(job)) continue;
        if (endsJob(err)) {
          job.state = 'failed';
          job.error = errorText(err);
          trim();
          toastFailed(job);
        } else {
          job.state = 'uncertain';
          job.error = errorText(err);
        }
      }
    }
  } finally {
    jobPollRunning = false;
    renderJobs();
    schedule();
  }
}

export async function cancel(job) {
  if (!job || job.busy || isFinished(job) || ['starting', 'choosing', 'cancelling'].includes(job.state)) return;
  job.busy = true;
  renderJobs();
  try {
    if (job.nativeId) {
      applyDownload(job, await invoke('download_cancel', { id: job.nativeId }));
    } else if (job.archiveId) {
      await rpc('files.archive.cancel', { sessionId: job.target.sessionId, jobId: job.archiveId });
      job.state = 'cancelling';
      job.error = '';
    }
  } catch (err) {
    job.error = errorText(err);
  } finally {
    job.busy = false;
    renderJobs();
    schedule();
  }
}

const stateLabels = {
  starting: 'Подготовка…',
  choosing: 'Выберите, куда сохранить файл',
  downloading: 'Скачиваем…',
  cancelling: 'Отмена…',
  uncertain: 'Нет связи — проверяем состояние',
  cancelled: 'Отменено',
  failed: 'Не выполнено',
};

function stateLabel(job) {
  if (job.state === 'working') return job.type === 'extract' ? 'Распаковываем в новую папку…' : 'Собираем архив…';
  if (job.state === 'completed') return job.type === 'extract' ? 'Распаковано на сервере' : 'Сохранено на компьютере';
  return stateLabels[job.state] || 'Выполняется…';
}

function percent(job) {
  return job.total > 0 ? Math.min(100, Math.floor((job.bytes * 100) / job.total)) : 0;
}

function jobCard(job) {
  const unfinished = !isFinished(job);
  const cancelDisabled = job.busy || ['starting', 'choosing', 'cancelling'].includes(job.state);
  let progress = stateLabel(job);
  if (job.bytes || job.total) progress += ' · ' + formatBytes(job.bytes) + (job.total ? ' / ' + formatBytes(job.total) : '');
  if (job.entries) progress += ' · ' + job.entries + ' файлов';
  return html`<article class="transfer-card file-job" data-file-job-key="${job.key}" data-state="${job.state}"><div class="transfer-card-head">${icon(
    job.type === 'download' ? 'down' : 'package',
  )}<div class="transfer-names"><strong class="transfer-name" title="${visibleTitle(job.name)}">${isolatedName(job.name)}</strong><small class="transfer-where">${isolatedNames([job.target.serverName, job.target.path])}</small></div>${
    unfinished
      ? html`<button type="button" class="icon-button" data-file-command="cancel" data-file-job="${job.key}" aria-label="${'Отменить ' + visibleTitle(job.name)}"${attrs({
          disabled: cancelDisabled,
        })}>${icon('close')}</button>`
      : ''
  }</div><div class="transfer-progress-line">${progress}</div>${
    job.state === 'downloading' ? html`<progress class="transfer-bar" max="100" value="${percent(job)}"></progress>` : ''
  }${job.error ? html`<p class="transfer-error">${job.error}</p>` : ''}${job.warning ? html`<p class="transfer-warning">${job.warning}</p>` : ''}${
    job.resultPath ? html`<p class="transfer-result">${job.resultPath}</p>` : ''
  }</article>`;
}

export function renderJobs() {
  const unfinished = pending().length;
  const badge = $('download-activity');
  if (badge) {
    badge.hidden = unfinished === 0;
    badge.textContent = unfinished ? 'Скачивание и архивы: ' + unfinished : '';
  }
  const queue = $('file-actions-queue');
  if (!queue) return;
  queue.classList.toggle('has-jobs', jobs.length > 0);
  if (!jobs.length) {
    queue.replaceChildren();
    return;
  }
  const anyFinished = jobs.some(isFinished);
  setHTML(
    queue,
    html`<div class="transfer-head"><h2>Скачивание и архивы</h2><button type="button" class="button small" data-file-command="clear"${attrs({
      disabled: !anyFinished,
    })}>Убрать завершённые</button></div><div class="transfer-grid file-jobs">${jobs.map(jobCard)}</div>`,
  );
}
