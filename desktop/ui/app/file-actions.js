// File actions of the files view: the context menu of a listed entry (file-menu.js), downloads to
// the computer, packing a folder into a ZIP on the server (then downloading it) and extracting an
// archive into a new folder on the server, as jobs of one queue with its footer badge
// (file-jobs.js). Here: the extraction dialog, the commands of the menu, the queue and the badge,
// and the module object the files view and the updater use.

import { closeDialog, openDialog } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { cancel, errorText, isFinished, jobs, pending, pollJobs, renderJobs, start, timer } from './file-jobs.js';
import { closeMenu, menu, menuMarkup, showMenu } from './file-menu.js';
import { isArchive, isOrdinary, proposedFolder, validEntryName } from './file-names.js';
import { dataClickHandlers, formHandlers } from './handlers.js';
import { $, html } from './markup.js';
import { navigate } from './render.js';
import { signal } from './signal.js';
import { state, store } from './store.js';
import { setActiveSession } from './terminal.js';
import { isolatedNames } from './visible-text.js';

// An entry chosen from its menu to open ({path, isDir}): the files view opens it.
const entryChosenSignal = signal();
export const entryChosen = entryChosenSignal.announcement;

let extractTarget = null;

const validName = validEntryName;

// The extraction dialog.

function openExtract(entry) {
  extractTarget = { ...entry };
  openDialog(
    'Распаковать на сервере',
    html`<p class="help">${isolatedNames([entry.serverName, entry.path])}</p><form id="file-extract-form" class="form"><label class="field"><span>Новая папка рядом с архивом</span><input name="name" required maxlength="255" autocomplete="off" value="${proposedFolder(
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

// Commands of the menu, the queue and the badge.

async function openFirstJob() {
  if (!(await guardDraft())) return;
  const job = pending()[0];
  if (!job || !state.sessions.some((s) => s.id === job.target.sessionId)) return;
  setActiveSession(job.target.sessionId);
  store.addTab(job.target.sessionId);
  store.setFilePath(job.target.remoteDir);
  await navigate('files');
}

async function perform(action, key) {
  const entry = menu ? menu.entry : null;
  closeMenu(false);
  switch (action) {
    case 'entry-open':
      if (entry) entryChosenSignal.emit({ path: entry.path, isDir: entry.isDir });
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
      renderJobs();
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

dataClickHandlers.fileMenu = (path, target) => {
  const rect = target.getBoundingClientRect();
  showMenu(path, rect.right, rect.bottom, target);
};
dataClickHandlers.fileCommand = (command, target) => perform(command, target.dataset.fileJob);
formHandlers['file-extract-form'] = (form) => submitExtract(form);

// What the files view, the updater and the tests use.
export const fileActions = {
  jobs,
  render: renderJobs,
  pending,
  closeMenu,
  showMenu,
  menuMarkup,
  start,
  poll: pollJobs,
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
