// What the file actions accept of a remote entry and its name, in node, from the page's module as
// it stands.
import assert from 'node:assert/strict';
import test from 'node:test';
import { isArchive, isOrdinary, proposedFolder, validEntryName } from '../../../ui/app/file-names.js';

test('an entry name: not empty, not a dot name, no slash or control character, at most 255 bytes', () => {
  const cases = [
    ['report.txt', true],
    ['.hidden', true],
    ['...', true],
    ['я'.repeat(127), true], // 254 bytes
    ['я'.repeat(128), false], // 256 bytes
    ['a'.repeat(255), true],
    ['a'.repeat(256), false],
    ['', false],
    ['.', false],
    ['..', false],
    ['a/b', false],
    ['a\\b', false],
    ['tab\there', false],
    ['del\u007f', false],
    ['c1\u0085', false],
    [null, false],
    [42, false],
  ];
  for (const [name, ok] of cases) assert.equal(validEntryName(name), ok, JSON.stringify(name));
});

test('archives by name, ordinary entries by mode, and the folder an archive unpacks into', () => {
  assert.deepEqual(
    ['a.zip', 'A.TAR.GZ', 'b.tgz', 'c.tar', 'zip', 'd.zip.txt'].map((name) => isArchive({ name, isDir: false })),
    [true, true, true, false, false, false],
  );
  assert.equal(isArchive({ name: 'dir.zip', isDir: true }), false);
  assert.equal(isArchive(null), false);
  assert.deepEqual(
    ['-rw-r--r--', 'drwxr-xr-x', 'lrwxrwxrwx', 'crw-------', '', undefined].map((mode) => isOrdinary({ mode })),
    [true, true, false, false, true, true],
  );
  assert.deepEqual(['site.tar.gz', 'site.TGZ', 'site.zip', '.zip', 'notes'].map(proposedFolder), ['site', 'site', 'site', 'files', 'notes']);
});
