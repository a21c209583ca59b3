// What the files view shows, as the modules below the view read it: the folder listed and its
// entries, and the pins of the active server. The view (file-workspace.js) fills it; the file
// actions, the upload panel and the editor read it here, and a finished transfer tells it here
// which folder the view should list again.

import { signal } from './signal.js';
import { current, state } from './store.js';

export const fileFolder = {
  pins: [],
  pinConnection: '',
  pinRequest: 0,
  pinError: null,
  historyRequest: 0,
  directoryTarget: null,
  directoryRequest: 0,
  directoryEntries: [],
};

// A transfer finished into this folder target ({sessionId, remoteDir}): the view lists it again.
const folderFilledSignal = signal();
export const folderFilled = folderFilledSignal.announcement;

// A transfer into target finished: announced once the caller's turn has ended, and what the
// view's listing throws stays with the view.
export function fwFolderFilled(target) {
  Promise.resolve()
    .then(() => folderFilledSignal.emit(target))
    .catch(() => {});
}

export function fwHasPin(path) {
  return fileFolder.pins.some((p) => p.path === path);
}

// The folder shown, as the upload panel and the file actions may use it, or null.
export function fwUploadTarget() {
  const target = fileFolder.directoryTarget;
  const session = current();
  if (state.view !== 'files' || !session || session.status !== 'open' || !target) return null;
  if (target.sessionId !== session.id || target.remoteDir !== state.filePath) return null;
  return { ...target };
}

export function fwContextEntry(path) {
  const target = fwUploadTarget();
  if (!target) return null;
  const e = fileFolder.directoryEntries.find((x) => x.path === path);
  if (!e) return null;
  return { ...target, path: e.path, name: e.name, isDir: e.isDir === true, size: e.size, mode: e.mode, serverName: target.name };
}
