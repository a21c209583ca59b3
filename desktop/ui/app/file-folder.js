// What the files view shows, as the modules below the view read it: the folder listed and its
// entries, and the pins of the active server. The view (file-workspace.js) fills it; the file
// actions, the upload panel and the editor read it here and announce what the view should follow.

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
export const folderFilled = signal();
// An entry chosen from its menu to open ({path, isDir}): the view opens it.
export const entryChosen = signal();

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
