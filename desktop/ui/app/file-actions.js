// File actions of the files view: the context menu of a listed entry, downloads to the computer,
// packing a folder into a ZIP on the server (then downloading it), extracting an archive into a new
// folder on the server, and the queue of those jobs with its footer badge. The desktop program
// carries download bytes and asks where to save; the runtime packs and extracts. Every job keeps a
// copy of the entry it was started for, so later changes of the view never retarget it. Jobs live
// only in this page. The menu is one element appended to the body (outside the view).

import { failure, invoke, rpc, utf8Bytes } from './bridge.js';
import { closeDialog, dialogShown, guardDraft, openDialog, toast } from './dialogs.js';
import { fileWorkspace } from './file-workspace.js';
import { dataClickHandlers, formHandlers } from './handlers.js';
import { formatBytes } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { navigate } from './render.js';
import { state } from './store.js';
import { setActiveSession } from './terminal.js';

// A name for one entry of a remote folder (a new folder, an uploaded file): not empty, not "." or
// "..", no slash, backslash or control character, at most 255 bytes of UTF-8.
export function validEntryName(name) {
  if (typeof name !== 'string' || !name || name === '.' || name === '..') return false;
  if (/[/\\\u0000-\u001f\u007f-\u009f]/.test(name)) return false;
  return utf8Bytes(name) <= 255;
}

export const fileActions = (() => {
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

  const jobs = [];
  let serial = 0;
  let menu = null; // {element, entry, origin}
  let extractTarget = null;
  let timer = null;
  let polling = false;

  function cut(text) {
    const s = String(text);
    if (s.length <= maxText) return s;
    return Array.from(s).slice(0, maxText).join('');
  }

  // The text shown for an error: by its code when the table has it, else its message.
  function errorText(err) {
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

  function isFinished(job) {
    return finishedStates.has(job.state);
  }

  function pending() {
    return jobs.filter((j) => !isFinished(j));
  }

  function isOrdinary(entry) {
    const mode = entry && entry.mode;
    return typeof mode !== 'string' || mode === '' || mode[0] === 'd' || mode[0] === '-';
  }

  function isArchive(entry) {
    return Boolean(entry) && !entry.isDir && typeof entry.name === 'string' && /\.(zip|tar\.gz|tgz)$/i.test(entry.name);
  }

  const validName = validEntryName;

  function proposedFolder(name) {
    const base = String(name).replace(/(\.tar\.gz|\.tgz|\.zip)$/i, '');
    return base || 'files';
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

  // ---- the context menu

  function menuItems() {
    return menu ? [...menu.element.querySelectorAll('[role="menuitem"]:not([disabled])')] : [];
  }

  function menuMarkup(entry) {
    const ordinary = isOrdinary(entry);
    const item = (command, iconName, label, enabled) =>
      html`<button type="button" role="menuitem" class="file-menu-item" data-file-command="${command}"${attrs({
        disabled: !enabled,
      })}>${icon(iconName)}<span>${label}</span></button>`;
    // A link or special file may stand for a folder or a file: it shows all three, disabled.
    let actions;
    if (!ordinary) {
      actions = [
        item('download', 'down', 'Скачать на компьютер', false),
        item('pack', 'package', 'Архивировать и скачать', false),
        item('extract', 'package', 'Распаковать в новую папку', false),
      ];
    } else if (entry.isDir) {
      actions = item('pack', 'package', 'Архивировать и скачать', true);
    } else {
      actions = [
        item('download', 'down', 'Скачать на компьютер', true),
        isArchive(entry) ? item('extract', 'package', 'Распаковать в новую папку', true) : '',
      ];
    }
    return html`<div class="file-menu-title" title="${entry.name}">${entry.name}</div>${item(
      'entry-open',
      entry.isDir ? 'folder' : 'file',
      'Открыть',
      true,
    )}${actions}<div class="file-menu-note">${entry.isDir ? 'ZIP · до 1 ГиБ и 10 000 файлов' : 'Файл скачивается через SFTP'}</div>`;
  }

  function closeMenu(restoreFocus) {
    if (!menu) return;
    const { element, origin, entry } = menu;
    menu = null;
    element.remove();
    if (!restoreFocus) return;
    let back = origin && origin.isConnected ? origin : null;
    if (!back) {
      // The listing was drawn again: the same entry's row stands in for the old element.
      const row = [...document.querySelectorAll('.file-entry[data-entry-path]')].find((r) => r.dataset.entryPath === entry.path);
      back = row ? row.querySelector('.file-row') || row : null;
    }
    if (back && typeof back.focus === 'function') back.focus();
  }

  function showMenu(path, x, y, origin) {
    closeMenu(false);
    if (dialogShown()) return false;
    const entry = fileWorkspace.contextEntry(path);
    if (!entry) return false;
    const element = document.createElement('div');
    element.className = 'file-context-menu';
    element.setAttribute('role', 'menu');
    element.setAttribute('aria-label', 'Действия с ' + entry.name);
    element.tabIndex = -1;
    setHTML(element, menuMarkup(entry));
    const width = window.innerWidth;
    const height = window.innerHeight;
    element.style.maxWidth = Math.max(0, Math.min(310, width - 16)) + 'px';
    element.style.maxHeight = Math.max(0, height - 16) + 'px';
    element.style.left = '0px';
    element.style.top = '0px';
    document.body.append(element);
    menu = { element, entry: { ...entry }, origin: origin || null };
    const rect = element.getBoundingClientRect();
    const w = rect.width || 290;
    const h = rect.height || 200;
    element.style.left = Math.max(8, Math.min(Number(x) || 0, width - w - 8)) + 'px';
    element.style.top = Math.max(8, Math.min(Number(y) || 0, height - h - 8)) + 'px';
    const first = menuItems()[0];
    (first || element).focus();
    return true;
  }

  function moveInMenu(key) {
    const items = menuItems();
    if (!items.length) return;
    const at = items.indexOf(document.activeElement);
    let next = 0;
    if (key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
    else if (key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    else if (key === 'End') next = items.length - 1;
    items[next].focus();
  }

  function inMenu(node) {
    return Boolean(menu) && node instanceof Node && menu.element.contains(node);
  }

  function onContextMenu(event) {
    if (inMenu(event.target)) {
      event.preventDefault();
      return;
    }
    const area = event.target instanceof Element ? event.target.closest('.file-browser') : null;
    if (!area) return;
    event.preventDefault();
    const row = event.target.closest('[data-entry-path]');
    if (!row) {
      closeMenu(false);
      return;
    }
    showMenu(row.dataset.entryPath, event.clientX, event.clientY, row.querySelector('.file-row') || row);
  }

  function onKeyDown(event) {
    if (menu) {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        closeMenu(true);
      } else if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) {
        event.preventDefault();
        moveInMenu(event.key);
      } else if (event.key === 'Tab') {
        closeMenu(true);
      }
      return;
    }
    if (event.key !== 'ContextMenu' && !(event.shiftKey && event.key === 'F10')) return;
    const focused = document.activeElement;
    const row = focused instanceof Element && focused.closest('.file-browser') ? focused.closest('[data-entry-path]') : null;
    if (!row) return;
    event.preventDefault();
    const rect = row.getBoundingClientRect();
    showMenu(row.dataset.entryPath, rect.left, rect.bottom, focused);
  }

  function closeOutside(event) {
    if (menu && !inMenu(event.target)) closeMenu(false);
  }

  // ---- jobs

  function toastFailed(job) {
    toast(job.name + ': ' + job.error, true);
  }

  // Ends a job here (a failure or a closed save dialog).
  function finish(job, state, err) {
    job.state = state;
    job.error = err ? errorText(err) : '';
    trim();
    render();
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
    render();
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
      Promise.resolve()
        .then(() => fileWorkspace.refreshUploaded(job.target))
        .catch(() => {});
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

  function start(type, target, name) {
    if (!target || typeof target !== 'object' || !isOrdinary(target)) return false;
    if (type !== 'download' && type !== 'pack' && type !== 'extract') return false;
    if (type === 'pack' && !target.isDir) return false;
    if (type === 'download' && target.isDir) return false;
    if (type === 'extract' && (!isArchive(target) || !validName(name))) return false;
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
    render();
    const work = type === 'download' ? startDownload(job) : beginArchive(job, name);
    work
      .catch((err) => finish(job, 'failed', err))
      .finally(() => {
        render();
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
      poll();
    }, wait);
  }

  async function poll() {
    if (polling) return;
    polling = true;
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
      polling = false;
      render();
      schedule();
    }
  }

  async function cancel(job) {
    if (!job || job.busy || isFinished(job) || ['starting', 'choosing', 'cancelling'].includes(job.state)) return;
    job.busy = true;
    render();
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
      render();
      schedule();
    }
  }

  // ---- the extraction dialog

  function openExtract(entry) {
    extractTarget = { ...entry };
    openDialog(
      'Распаковать на сервере',
      html`<p class="help">${[entry.serverName, entry.path].filter(Boolean).join(' · ')}</p><form id="file-extract-form" class="form"><label class="field"><span>Новая папка рядом с архивом</span><input name="name" required maxlength="255" autocomplete="off" value="${proposedFolder(
        entry.name,
      )}"></label><p class="note">Исходный архив сохранится. Существующие папки и файлы не заменяются. ZIP и TAR.GZ: до 1 ГиБ и 10 000 файлов; ссылки и небезопасные пути не допускаются.</p><p id="file-extract-error" class="form-error" role="alert"></p><div class="dialog-actions"><button type="button" class="button" data-file-command="cancel-extract">Отмена</button><button type="submit" class="button primary">Распаковать</button></div></form>`,
    );
    const field = document.querySelector('#file-extract-form [name="name"]');
    if (field) field.select();
  }

  function submitExtract(form) {
    const target = extractTarget;
    const field = form.querySelector('[name="name"]');
    const name = field ? field.value.trim() : '';
    if (!validName(name)) {
      const line = $('file-extract-error');
      if (line) line.textContent = 'Укажите имя папки до 255 байт, без косых черт и управляющих символов.';
      return;
    }
    extractTarget = null;
    closeDialog('no');
    if (target) start('extract', target, name);
  }

  // ---- commands of the menu, the queue and the badge

  async function openFirstJob() {
    if (!(await guardDraft())) return;
    const job = pending()[0];
    if (!job || !state.sessions.some((s) => s.id === job.target.sessionId)) return;
    setActiveSession(job.target.sessionId);
    if (!state.tabs.includes(job.target.sessionId)) state.tabs.push(job.target.sessionId);
    state.filePath = job.target.remoteDir;
    await navigate('files');
  }

  async function perform(action, key) {
    const entry = menu ? menu.entry : null;
    closeMenu(false);
    switch (action) {
      case 'entry-open':
        if (entry) await fileWorkspace.openFile(entry.path, entry.isDir);
        return;
      case 'download':
        if (entry && !entry.isDir) start('download', entry);
        return;
      case 'pack':
        if (entry && entry.isDir) start('pack', entry);
        return;
      case 'extract':
        if (entry && isArchive(entry) && isOrdinary(entry)) openExtract(entry);
        return;
      case 'cancel':
        await cancel(jobs.find((j) => j.key === key));
        return;
      case 'clear':
        for (let i = jobs.length - 1; i >= 0; i -= 1) if (isFinished(jobs[i])) jobs.splice(i, 1);
        render();
        return;
      case 'cancel-extract':
        extractTarget = null;
        closeDialog('no');
        return;
      case 'open':
        await openFirstJob();
        return;
      default:
        return;
    }
  }

  // ---- painting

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
    )}<div class="transfer-names"><strong class="transfer-name" title="${job.name}">${job.name}</strong><small class="transfer-where">${
      [job.target.serverName, job.target.path].filter(Boolean).join(' · ')
    }</small></div>${
      unfinished
        ? html`<button type="button" class="icon-button" data-file-command="cancel" data-file-job="${job.key}" aria-label="${'Отменить ' + job.name}"${attrs({
            disabled: cancelDisabled,
          })}>${icon('close')}</button>`
        : ''
    }</div><div class="transfer-progress-line">${progress}</div>${
      job.state === 'downloading' ? html`<progress class="transfer-bar" max="100" value="${percent(job)}"></progress>` : ''
    }${job.error ? html`<p class="transfer-error">${job.error}</p>` : ''}${job.warning ? html`<p class="transfer-warning">${job.warning}</p>` : ''}${
      job.resultPath ? html`<p class="transfer-result">${job.resultPath}</p>` : ''
    }</article>`;
  }

  function render() {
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

  dataClickHandlers.fileMenu = (path, target) => {
    const rect = target.getBoundingClientRect();
    showMenu(path, rect.right, rect.bottom, target);
  };
  dataClickHandlers.fileCommand = (command, target) => perform(command, target.dataset.fileJob);
  formHandlers['file-extract-form'] = (form) => submitExtract(form);

  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('mousedown', closeOutside, true);
  document.addEventListener('scroll', closeOutside, true);
  window.addEventListener('blur', () => closeMenu(false));
  window.addEventListener('resize', () => closeMenu(false));

  return {
    jobs,
    render,
    pending,
    closeMenu,
    showMenu,
    menuMarkup,
    start,
    poll,
    cancel,
    perform,
    submitExtract,
    isArchive,
    validName,
    errorText,
    proposedFolder,
    get menuTarget() {
      return menu ? menu.entry : null;
    },
    get extractTarget() {
      return extractTarget;
    },
    get timerArmed() {
      return timer !== null;
    },
  };
})();
