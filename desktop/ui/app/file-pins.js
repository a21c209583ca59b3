// Pinned paths of the active server and the versions of the open file that this computer keeps.
// Only the newest answer of each kind is applied (`pinRequest`, `historyRequest`).

import { rpc } from './bridge.js';
import { closeDialog, confirmDialog, openDialog, toast } from './dialogs.js';
import { fwBaseName, fwFileDirty, fwRenderEditor, fwShowPinToggle, nextFileReadToken } from './file-editor.js';
import { fileFolder, fwHasPin } from './file-folder.js';
import { formatBytes } from './format.js';
import { errorMessage, pageTimeFormat } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { connection, current, state } from './store.js';
import { isolatedName, visibleTitle } from './visible-text.js';

// The saved server of the active SSH session.
export function fwConnectionId() {
  const s = current();
  return s && typeof s.connectionId === 'string' ? s.connectionId : '';
}

// The last non-empty component of a path, "/" for the root.
function fwPinLabel(path) {
  return fwBaseName(path);
}

export function fwDrawPins() {
  const box = $('file-pins');
  if (!box) return;
  const fw = fileFolder;
  if (fw.pinError !== null) {
    setHTML(box, html`<p class="notice error">${'Не удалось загрузить закреплённое: ' + fw.pinError}</p>`);
    return;
  }
  const rows = fw.pins.map(
    (p) =>
      html`<li class="file-pin"><button type="button" class="file-pin-open" data-file-action="open-pin" data-path="${p.path}" data-is-dir="${
        p.isDir ? 'true' : 'false'
      }" title="${visibleTitle(p.path)}">${icon(p.isDir ? 'folder' : 'file')}<span class="file-pin-text"><span class="file-pin-label">${isolatedName(p.label)}</span><small>${isolatedName(
        p.path,
      )}</small></span></button><button type="button" class="icon-button" data-file-action="unpin" data-path="${
        p.path
      }" aria-label="${'Открепить ' + visibleTitle(p.label)}" title="Открепить">${icon('close')}</button></li>`,
  );
  setHTML(
    box,
    html`<div class="file-pins-head"><span class="file-pins-title">${icon('star')} Закреплено</span><button type="button" class="button small" data-file-action="pin-folder" title="Закрепить текущую папку">+ Папка</button></div>${
      rows.length ? html`<ul class="file-pin-list">${rows}</ul>` : html`<p class="muted">Закрепляйте конфиги, логи и папки этого сервера.</p>`
    }`,
  );
}

// Loads the pins of a connection; a newer load or a change of connection makes the answer void.
export async function fwLoadPins(connectionId) {
  const fw = fileFolder;
  fw.pinRequest += 1;
  const request = fw.pinRequest;
  const stillAsked = () => request === fw.pinRequest && fwConnectionId() === connectionId;
  try {
    const list = await rpc('file.pin.list', { connectionId });
    if (!stillAsked()) return;
    fw.pins = Array.isArray(list) ? list : [];
    fw.pinConnection = connectionId;
    fw.pinError = null;
  } catch (err) {
    if (!stillAsked()) return;
    fw.pinError = errorMessage(err);
  }
  fwDrawPins();
}

export async function fwChangePin(remove, path, isDir) {
  const connectionId = fwConnectionId();
  if (!connectionId || !connection()) return;
  const pin = { connectionId, path, isDir, label: fwPinLabel(path) };
  await rpc(remove ? 'file.pin.delete' : 'file.pin.upsert', pin);
  await fwLoadPins(connectionId);
  if (state.file && state.file.path === path && state.view === 'files') fwShowPinToggle();
  toast(remove ? 'Путь откреплён.' : 'Путь закреплён для этого сервера.');
}

export function fwUnpin(path) {
  const pin = fileFolder.pins.find((p) => p.path === path);
  return fwChangePin(true, path, pin ? pin.isDir === true : false);
}

export function fwTogglePinFile() {
  if (!state.file) return undefined;
  const path = state.file.path;
  return fwChangePin(fwHasPin(path), path, false);
}

function fwShownRecord(record) {
  return state.file === record && state.view === 'files';
}

function fwVersionTime(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text) : pageTimeFormat.format(d);
}

export async function fwShowHistory() {
  const record = state.file;
  if (!record) return;
  const fw = fileFolder;
  fw.historyRequest += 1;
  const request = fw.historyRequest;
  const versions = await rpc('file.history.list', { sessionId: record.sessionId, path: record.path });
  if (request !== fw.historyRequest || !fwShownRecord(record)) return;
  const list = Array.isArray(versions) ? versions : [];
  const rows = list.map(
    (v) =>
      html`<li class="file-version"><span class="file-version-time">${fwVersionTime(v.createdAt)}</span><span>${formatBytes(v.size)}</span><code>${String(
        v.revision || '',
      ).slice(0, 12)}</code><button type="button" class="button small" data-file-action="restore-draft" data-version-id="${v.id}">В черновик</button></li>`,
  );
  openDialog(
    'Предыдущие версии файла',
    html`<p class="file-history-path">${isolatedName(record.path)}</p><p class="note">До 10 версий файла, 100 версий и 8 MB на этом компьютере. Выбор версии заполняет черновик; для записи нужно проверить изменения и сохранить.</p>${
      rows.length
        ? html`<ul class="file-history-list">${rows}</ul>`
        : html`<p class="muted">Предыдущих версий пока нет. Они появятся после успешного сохранения изменений.</p>`
    }`,
  );
}

// A kept version fills the draft only: the saved text and revision stay those of the file as
// read, so the next save diffs against it and is checked against its revision.
export async function fwRestoreDraft(id) {
  const record = state.file;
  if (!record) return;
  const fw = fileFolder;
  const draft = record.content;
  fw.historyRequest += 1;
  const request = fw.historyRequest;
  const version = await rpc('file.history.read', { sessionId: record.sessionId, path: record.path, id });
  if (request !== fw.historyRequest || !fwShownRecord(record) || record.content !== draft) return;
  closeDialog('no');
  if (fwFileDirty(record)) {
    const yes = await confirmDialog(
      'Заменить текущий черновик?',
      html`<p>Несохранённые правки будут заменены выбранной локальной версией.</p>`,
      'Заменить черновик',
      true,
    );
    if (!yes || !fwShownRecord(record) || record.content !== draft) return;
  }
  record.content = String(version && typeof version.content === 'string' ? version.content : '');
  nextFileReadToken();
  fwRenderEditor();
  toast('Версия загружена в черновик. Проверьте изменения перед сохранением.');
}
