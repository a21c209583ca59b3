// The files view: one remote folder of the active SSH session, its pins and the editor.
//
// What the view gives the file actions and the upload panel:
// - it paints two empty sections right below the page head, `file-uploads` (aria-label "Загрузка
//   файлов на сервер") and `file-actions-queue` (aria-label "Скачивание и архивы"), which
//   `fileUploads.render()` and `fileActions.render()` fill; it calls both after painting the empty
//   view (no folder yet) and again after a listing succeeded, and `fileActions.closeMenu(false)`
//   first in every render;
// - the browser area is `.file-browser`; each listed entry is
//   `li.file-entry[data-entry-path]` (the right-click target) holding the row button
//   `.file-row[data-file-path][data-directory]` (a click opens it, handled here) and the "more"
//   button `.file-more[data-file-menu]` (its click and the context menu are the file actions');
// - the folder shown and its entries are kept in `fileFolder` (file-folder.js), where the modules
//   below read them (`fwUploadTarget()`, `fwContextEntry(path)`); they announce a transfer into a
//   folder (`folderFilled`) and an entry chosen to open (`entryChosen`), which this view follows.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { handled } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { entryChosen, fileActions } from './file-actions.js';
import { fwPreview } from './file-diff.js';
import { fileReadToken, fwRenderEditor, fwRevertFile, fwSaveFile, nextFileReadToken } from './file-editor.js';
import { fileFolder, folderFilled, fwContextEntry, fwUploadTarget } from './file-folder.js';
import { fwChangePin, fwConnectionId, fwDrawPins, fwLoadPins, fwRestoreDraft, fwShowHistory,
  fwTogglePinFile, fwUnpin } from './file-pins.js';
import { fileUploads } from './file-uploads.js';
import { formatBytes } from './format.js';
import { actions, dataClickHandlers, formHandlers, viewPainters } from './handlers.js';
import { button, errorNotice, head } from './helpers.js';
import { icon } from './icons.js';
import { fwDiffText, fwLineDiff } from './line-diff.js';
import { $, html, setHTML } from './markup.js';
import { navigate, render, viewEpoch } from './render.js';
import { signal } from './signal.js';
import { current, state, store } from './store.js';
import { isolatedName, visibleTitle } from './visible-text.js';

const fwCollator = new Intl.Collator();

function fwStale(epoch, sessionId) {
  return epoch !== viewEpoch || state.active !== sessionId || state.view !== 'files';
}

async function fwRender(epoch) {
  const fw = fileFolder;
  fw.directoryTarget = null;
  fw.directoryEntries = [];
  fw.directoryRequest += 1;
  fileActions.closeMenu(false);
  const session = current();
  if (!session) return;
  const sessionId = session.id;
  const connectionId = fwConnectionId();
  if (state.file && state.file.sessionId !== sessionId) store.setFile(null);
  if (fw.pinConnection !== connectionId) {
    fw.pins = [];
    fw.pinConnection = connectionId;
    fw.pinError = null;
  }
  setHTML(
    $('view'),
    html`${head('Файлы сервера', sessionName(session) + ' · SFTP', button(html`${icon('refresh')} Обновить`, 'refresh'))}<section id="file-uploads" class="file-uploads" aria-label="Загрузка файлов на сервер"></section><section id="file-actions-queue" class="file-actions-queue" aria-label="Скачивание и архивы"></section><div class="file-layout"><div class="file-browser"><section id="file-pins" class="file-pins"></section><form id="path-form" class="path-form"><button type="button" class="icon-button" data-action="parent-folder" aria-label="На уровень выше">${icon(
      'up',
    )}</button><input id="file-path" name="path" aria-label="Путь на сервере" autocomplete="off" spellcheck="false" value="${state.filePath}"><button type="submit" class="icon-button" aria-label="Открыть путь">${icon(
      'arrow',
    )}</button></form><ul id="file-list" class="file-list"><li class="muted">Загружаю папку…</li></ul></div><div id="file-editor" class="file-editor"></div></div>`,
  );
  fwDrawPins();
  fwRenderEditor();
  fileUploads.render();
  fileActions.render();
  const listing = rpc('files.list', { sessionId, path: state.filePath });
  listing.catch(() => {});
  const pins = connectionId ? fwLoadPins(connectionId) : Promise.resolve();
  await Promise.allSettled([listing, pins]);
  if (fwStale(epoch, sessionId)) return;
  let result;
  try {
    result = await listing;
  } catch (err) {
    setHTML($('file-list'), html`<li class="file-list-error">${errorNotice(err)}</li>`);
    return;
  }
  store.setFilePath(result.path);
  const input = $('file-path');
  if (input) input.value = result.path;
  fw.directoryTarget = { sessionId, remoteDir: result.path, name: sessionName(session) };
  fwDrawListing(result.entries);
  fileUploads.render();
  fileActions.render();
}

function fwSortEntries(entries) {
  return [...entries].sort((x, y) => {
    if (Boolean(x.isDir) !== Boolean(y.isDir)) return x.isDir ? -1 : 1;
    return fwCollator.compare(String(x.name), String(y.name));
  });
}

function fwEntryRow(e, openPath) {
  const active = e.path === openPath;
  return html`<li class="${'file-entry' + (active ? ' active' : '')}" data-entry-path="${e.path}"><button type="button" class="${
    'file-row' + (active ? ' active' : '')
  }" data-file-path="${e.path}" data-directory="${e.isDir ? 'true' : 'false'}" title="${visibleTitle(e.name)}">${icon(e.isDir ? 'folder' : 'file')}<span class="file-entry-name">${isolatedName(e.name)}</span><small>${e.isDir ? 'папка' : formatBytes(e.size)}</small></button><button type="button" class="icon-button file-more" data-file-menu="${e.path}" aria-label="${
    'Действия: ' + visibleTitle(e.name)
  }" title="${e.isDir ? 'Действия с папкой' : 'Действия с файлом'}">${icon('more')}</button></li>`;
}

function fwDrawListing(entries) {
  const list = $('file-list');
  const sorted = fwSortEntries(Array.isArray(entries) ? entries.filter((e) => e && typeof e === 'object') : []);
  fileFolder.directoryEntries = sorted;
  if (!list) return;
  if (!sorted.length) {
    setHTML(list, html`<li class="muted">Папка пуста</li>`);
    return;
  }
  const openPath = state.file ? state.file.path : null;
  setHTML(list, sorted.map((e) => fwEntryRow(e, openPath)));
}

// Marks the row of the open file without redrawing the listing.
function fwMarkOpenRow() {
  const openPath = state.file ? state.file.path : null;
  for (const li of document.querySelectorAll('#file-list .file-entry')) {
    const active = li.dataset.entryPath === openPath;
    li.classList.toggle('active', active);
    const row = li.querySelector('.file-row');
    if (row) row.classList.toggle('active', active);
  }
}

// A file read into the editor (the record of state.file), for the workspace to remember.
const fileOpenedSignal = signal();
export const fileOpened = fileOpenedSignal.announcement;

export async function fwOpenFile(path, isDir) {
  if (!(await guardDraft())) return;
  const token = nextFileReadToken();
  if (isDir) {
    store.setFilePath(path);
    store.setFile(null);
    await navigate('files');
    return;
  }
  const session = current();
  if (!session) return;
  const sessionId = session.id;
  const epoch = viewEpoch;
  const reply = await rpc('files.read', { sessionId, path });
  if (token !== fileReadToken || fwStale(epoch, sessionId)) return;
  store.setFile({ sessionId, path: reply.path, content: reply.content, saved: reply.content, revision: reply.revision });
  fileOpenedSignal.emit(state.file);
  fwRenderEditor();
  fwMarkOpenRow();
}

function fwSameFolder(a, b) {
  return Boolean(a && b) && a.sessionId === b.sessionId && a.remoteDir === b.remoteDir;
}

// Lists the folder again after a transfer into it, leaving editor, draft and pins alone.
async function fwRefreshUploaded(target) {
  if (!fwSameFolder(fwUploadTarget(), target)) return;
  const fw = fileFolder;
  fw.directoryRequest += 1;
  const request = fw.directoryRequest;
  const epoch = viewEpoch;
  const result = await rpc('files.list', { sessionId: target.sessionId, path: target.remoteDir });
  if (request !== fw.directoryRequest || epoch !== viewEpoch || !fwSameFolder(fwUploadTarget(), target)) return;
  fwDrawListing(result.entries);
}

// The parent of a folder path; "." (the start folder) climbs to "/".
function fwParentFolder(path) {
  if (path === '/') return '/';
  const trimmed = String(path).replace(/\/$/, '');
  const cut = trimmed.lastIndexOf('/');
  const parent = cut >= 0 ? trimmed.slice(0, cut) : '';
  return parent || '/';
}

async function fwLeaveFolder(folder) {
  if (!(await guardDraft())) return;
  store.setFilePath(folder);
  store.setFile(null);
  await render();
}

export const fileWorkspace = {
  render: fwRender,
  renderEditor: fwRenderEditor,
  openFile: fwOpenFile,
  saveFile: fwSaveFile,
  contextEntry: fwContextEntry,
  uploadTarget: fwUploadTarget,
  refreshUploaded: fwRefreshUploaded,
  pinnedPaths: (connectionId) => rpc('file.pin.list', { connectionId }),
  lineDiff: fwLineDiff,
  diffText: fwDiffText,
  preview: fwPreview,
};

// The view's own clicks (`data-file-action`), its row buttons, the path form and the shell actions.
const fwClickActions = {
  'open-pin': (el) => fwOpenFile(el.dataset.path, el.dataset.isDir === 'true'),
  unpin: (el) => fwUnpin(el.dataset.path),
  'pin-folder': () => fwChangePin(false, state.filePath, true),
  'pin-file': () => fwTogglePinFile(),
  history: () => fwShowHistory(),
  'restore-draft': (el) => fwRestoreDraft(el.dataset.versionId),
};

dataClickHandlers.fileAction = (name, el) => (fwClickActions[name] ? fwClickActions[name](el) : undefined);
dataClickHandlers.filePath = (path, el) => fwOpenFile(path, el.dataset.directory === 'true');

formHandlers['path-form'] = async (form) => {
  const field = form.elements.namedItem('path');
  const folder = field && typeof field.value === 'string' ? field.value.trim() : '';
  await fwLeaveFolder(folder || '.');
};

Object.assign(actions, {
  'save-file': () => fwSaveFile(),
  'revert-file': () => fwRevertFile(),
  'parent-folder': () => fwLeaveFolder(fwParentFolder(state.filePath)),
});

viewPainters.files = (epoch) => fileWorkspace.render(epoch);
folderFilled.subscribe((target) => {
  fwRefreshUploaded(target).catch(() => {});
});
entryChosen.subscribe(({ path, isDir }) => handled(fwOpenFile(path, isDir)));
