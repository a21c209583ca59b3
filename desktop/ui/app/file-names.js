// What the file actions accept of a remote entry and its name. No DOM.

import { utf8Bytes } from './format.js';

// A name for one entry of a remote folder (a new folder, an uploaded file): not empty, not "." or
// "..", no slash, backslash or control character, at most 255 bytes of UTF-8.
export function validEntryName(name) {
  if (typeof name !== 'string' || !name || name === '.' || name === '..') return false;
  if (/[/\\\u0000-\u001f\u007f-\u009f]/.test(name)) return false;
  return utf8Bytes(name) <= 255;
}

export function isOrdinary(entry) {
  const mode = entry && entry.mode;
  return typeof mode !== 'string' || mode === '' || mode[0] === 'd' || mode[0] === '-';
}

export function isArchive(entry) {
  return Boolean(entry) && !entry.isDir && typeof entry.name === 'string' && /\.(zip|tar\.gz|tgz)$/i.test(entry.name);
}

export function proposedFolder(name) {
  const base = String(name).replace(/(\.tar\.gz|\.tgz|\.zip)$/i, '');
  return base || 'files';
}
