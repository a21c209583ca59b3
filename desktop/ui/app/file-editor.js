// The text editor of the files view: its area, the keystrokes that update it in place, the save
// flow (diff confirmation, then a write checked against the revision read) and reverting a draft.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { confirmDialog, toast, toastError } from './dialogs.js';
import { failure } from './failure.js';
import { fwPreview } from './file-diff.js';
import { fwHasPin } from './file-folder.js';
import { button, empty } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { current, state, store } from './store.js';
import { isolatedName, setVisibleText, visibleTitle } from './visible-text.js';

// Counter of the editor's reads: every keystroke, open, session change and restored draft moves
// it on, so a read that was overtaken is dropped.
export let fileReadToken = 0;

// A file read still running when this is called drops its answer; gives the new token.
export function nextFileReadToken() {
  fileReadToken += 1;
  return fileReadToken;
}
let fileSaveBusy = false;

export function fwFileDirty(record) {
  return Boolean(record) && record.content !== record.saved;
}

export function fwBaseName(path) {
  const parts = String(path).split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '/';
}

function fwPinToggleLabel(path) {
  return fwHasPin(path) ? 'Открепить файл' : 'Закрепить файл';
}

export function fwRenderEditor() {
  const box = $('file-editor');
  if (!box) return;
  const record = state.file;
  if (!record) {
    setHTML(
      box,
      empty(
        'Выберите файл',
        'Текстовые файлы до 1 MB. Перед записью покажем изменения и проверим актуальность файла. Предыдущие версии сохраняются на этом компьютере; файлы учётных данных исключены.',
        '',
        'file',
      ),
    );
    return;
  }
  const dirty = fwFileDirty(record);
  const pinLabel = fwPinToggleLabel(record.path);
  setHTML(
    box,
    html`<div class="file-editor-head"><div class="file-editor-title" title="${visibleTitle(record.path)}">${icon('file')}<strong class="file-editor-name">${isolatedName(
      fwBaseName(record.path),
    )}</strong><span id="file-dirty" class="file-dirty">${dirty ? ' •' : ''}</span></div><div class="file-editor-actions"><button type="button" id="file-pin-toggle" class="icon-button" data-file-action="pin-file" aria-label="${pinLabel}" title="${pinLabel}">${icon(
      'star',
    )}</button><button type="button" class="button small" data-file-action="history">История</button>${button('Отменить', 'revert-file', 'small')}${button(
      html`${icon('save')} Сохранить`,
      'save-file',
      'primary small',
      { id: 'file-save', disabled: !dirty },
    )}</div></div><textarea id="file-content" class="file-content" aria-label="Содержимое файла" spellcheck="false" wrap="off" autocomplete="off"></textarea><div class="file-editor-foot"><span>UTF-8 · SFTP</span><span id="file-save-state">${
      dirty ? 'Есть изменения' : 'Сохранено'
    }</span></div>`,
  );
  $('file-content').value = record.content;
}

// The dirty mark, the save state and the save button, from the open file as it is now.
function fwShowDirty() {
  const dirty = fwFileDirty(state.file);
  const mark = $('file-dirty');
  if (mark) mark.textContent = dirty ? ' •' : '';
  const saveState = $('file-save-state');
  if (saveState) saveState.textContent = dirty ? 'Есть изменения' : 'Сохранено';
  const save = $('file-save');
  if (save) save.disabled = !dirty;
}

export function fwShowPinToggle() {
  const toggle = $('file-pin-toggle');
  if (!toggle || !state.file) return;
  const label = fwPinToggleLabel(state.file.path);
  toggle.setAttribute('aria-label', label);
  toggle.title = label;
}

function fwOnEditorInput(event) {
  const area = event.target;
  if (!(area instanceof HTMLTextAreaElement) || area.id !== 'file-content' || !state.file) return;
  fileReadToken += 1;
  store.setFileContent(area.value);
  fwShowDirty();
}

export async function fwSaveFile() {
  const record = state.file;
  if (fileSaveBusy || !record || !fwFileDirty(record)) return;
  const session = current();
  if (!session || session.id !== record.sessionId) throw failure('Файл относится к другой сессии. Откройте его заново.');
  fileSaveBusy = true;
  try {
    await fwSaveTaken(record, session);
  } finally {
    fileSaveBusy = false;
  }
}

// The save of the text as it was when the user asked: typing during the confirmation or the
// write stays a draft.
async function fwSaveTaken(record, session) {
  const content = record.content;
  const revision = record.revision;
  const before = record.saved;
  const shown = fwPreview(before, content);
  const answer = confirmDialog(
    'Проверить и сохранить изменения',
    html`<p class="file-save-target">${isolatedName(record.path)} · ${sessionName(session)}</p>${shown.markup}<p class="note">Запись через SFTP с проверкой версии. Изменение файла другим процессом остановит сохранение.</p>`,
    'Сохранить на сервере',
  );
  const block = $('file-diff-preview');
  if (block) setVisibleText(block, shown.text);
  if (!(await answer)) return;
  if (state.view !== 'files' || state.file !== record || state.active !== record.sessionId || record.revision !== revision) {
    toast('Открытый файл изменился. Повторите просмотр изменений.', true);
    return;
  }
  let reply;
  try {
    reply = await rpc('files.write', { sessionId: record.sessionId, path: record.path, content, revision });
  } catch (err) {
    toastError(err);
    return;
  }
  record.saved = content;
  record.revision = reply && typeof reply.revision === 'string' ? reply.revision : revision;
  if (state.file === record) fwShowDirty();
  if (reply && typeof reply.historyWarning === 'string' && reply.historyWarning) toast(reply.historyWarning, true);
  else toast('Файл сохранён на сервере.');
}

export async function fwRevertFile() {
  const record = state.file;
  if (!fwFileDirty(record)) return;
  const yes = await confirmDialog('Отменить правки?', html`<p>Вернуть загруженное содержимое файла ${isolatedName(record.path)}?</p>`, 'Отменить правки', true);
  if (!yes || state.file !== record) return;
  record.content = record.saved;
  fwRenderEditor();
}

// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installFileEditorListeners() {
  document.addEventListener('input', fwOnEditorInput);
}
