// The files view against a real runtime and the test sshd: listing (order, the start folder, a
// failed listing, hostile names), the editor's save flow with its diff confirmation and revision
// check, replies that were overtaken, pins, kept versions and the refresh after a transfer.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, settle, startSuite, waitFor, waitUntil } from './harness.mjs';

let suite;
let server, browser, driver, sshd;
let home;
let dir; // this suite's folder in the login's home
let owner;
let connectionId;

const hostile = '"><img src=x onerror=window.__kvHostile=1>.txt';
const quoteTab = "it's\ta.txt";
const longName = 'p'.repeat(140) + '.txt';

function put(name, content) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  fs.chownSync(file, owner.uid, owner.gid);
  return file;
}

before(async () => {
  suite = await startSuite('files', { sshd: true });
  ({ server, browser, driver, sshd } = suite);
  const entry = execFileSync('getent', ['passwd', sshd.env.PASSWORD_USER], { encoding: 'utf8' }).trim().split(':');
  owner = { uid: Number(entry[2]), gid: Number(entry[3]) };
  home = fs.realpathSync(entry[5]);
  dir = fs.mkdtempSync(path.join(home, 'kv-ui-files-'));
  fs.chownSync(dir, owner.uid, owner.gid);
  for (const sub of ['b-dir', 'A-dir']) {
    fs.mkdirSync(path.join(dir, sub));
    fs.chownSync(path.join(dir, sub), owner.uid, owner.gid);
  }
  put('z.txt', 'zeta\n');
  put('a.txt', 'alpha\nbeta\n');
  put('b.txt', 'bravo\n');
  put(hostile, '<img src=x onerror=window.__kvHostile=2>\n');
  put(quoteTab, 'tab\n');
  put(longName, 'long\n');
  fs.symlinkSync('a.txt', path.join(dir, 'link.txt'));
  fs.lchownSync(path.join(dir, 'link.txt'), owner.uid, owner.gid);
  connectionId = (await openSshSession(driver, sshd, 'Файловый')).connectionId;
});
after(async () => {
  await suite?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Runtime calls go to the driver; a method named in `held` waits until the test releases it.
const held = new Map();
function hold(method) {
  let release;
  held.set(method, new Promise((r) => (release = r)));
  return () => release();
}
const scripted = {
  runtime_request: async (args) => {
    const gate = held.get(args.method);
    if (gate) {
      held.delete(args.method);
      await gate;
    }
    const r = await driver.send('main', 'runtime_request', args);
    if (!r.ok) throw r.value;
    return r.value;
  },
};

// A page in the files view, in `folder` when one is given.
async function filesPage(folder) {
  const ui = await openPage(browser, server.origin, { driver, scripted });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.state.active);
  await ui.page.evaluate(() => __kvTest.navigate('files'));
  await waitFor(ui.page, () => __kvTest.fileWorkspace.directoryTarget !== null);
  if (folder) await goTo(ui.page, folder);
  return ui;
}

async function goTo(page, folder) {
  await page.fill('#file-path', folder);
  await page.press('#file-path', 'Enter');
  await waitFor(page, (d) => __kvTest.fileWorkspace.directoryTarget && __kvTest.fileWorkspace.directoryTarget.remoteDir === d, folder);
}

// Clicks the element of `selector` whose dataset `key` equals `value` (names may hold quotes).
async function clickBy(page, selector, key, value) {
  await page.evaluate(([s, k, v]) => [...document.querySelectorAll(s)].find((e) => e.dataset[k] === v).click(), [selector, key, value]);
}

async function openInEditor(page, name) {
  const file = path.join(dir, name);
  await clickBy(page, '#file-list .file-row', 'filePath', file);
  await waitFor(page, (f) => __kvTest.state.file && __kvTest.state.file.path === f && document.getElementById('file-content'), fs.realpathSync(file));
}

async function toasted(page, text) {
  await waitFor(page, (t) => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === t), text);
}

async function saveConfirmed(page) {
  await page.focus('#file-content');
  await page.keyboard.press('Control+s');
  await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Проверить и сохранить изменения');
  await page.click('#dialog [data-action="confirm-dialog"]');
}

const calls = (ui, method) => ui.commands('runtime_request').filter((c) => c.args.method === method);

describe('browsing', () => {
  test('"." lists the home folder; folders first in locale order; "up" climbs to "/"; names stay text', async (t) => {
    const ui = await filesPage();
    const { page } = ui;
    assert.equal(await page.inputValue('#file-path'), home);
    assert.equal(await page.evaluate(() => __kvTest.state.filePath), home);
    assert.deepEqual(calls(ui, 'files.list')[0].args.params.path, '.');

    await goTo(page, dir);
    const rows = await page.$$eval('#file-list .file-entry', (els) =>
      els.map((e) => ({
        path: e.dataset.entryPath,
        name: e.querySelector('.file-entry-name').textContent,
        title: e.querySelector('.file-row').title,
        dir: e.querySelector('.file-row').dataset.directory,
        menu: e.querySelector('.file-more').getAttribute('aria-label'),
        menuTitle: e.querySelector('.file-more').title,
      })),
    );
    const names = rows.map((r) => r.name);
    const files = [hostile, quoteTab, longName, 'a.txt', 'b.txt', 'link.txt', 'z.txt'].sort(new Intl.Collator().compare);
    assert.deepEqual(names, ['A-dir', 'b-dir', ...files]);
    for (const r of rows) {
      assert.equal(r.path, path.join(dir, r.name));
      assert.equal(r.title, r.name);
      assert.equal(r.menu, 'Действия: ' + r.name);
      assert.equal(r.menuTitle, r.dir === 'true' ? 'Действия с папкой' : 'Действия с файлом');
    }
    assert.equal(await page.$$eval('#view img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__kvHostile), undefined);

    // The seam of the file actions: the folder shown and its entries, a link being no folder.
    const seam = await page.evaluate(([d, link]) => [__kvTest.fileWorkspace.uploadTarget(), __kvTest.fileWorkspace.contextEntry(link), __kvTest.fileWorkspace.contextEntry(d + '/missing')], [dir, path.join(dir, 'link.txt')]);
    assert.deepEqual(seam[0], { sessionId: await page.evaluate(() => __kvTest.state.active), remoteDir: dir, name: 'Файловый' });
    assert.equal(seam[1].isDir, false);
    assert.ok(!['d', '-'].includes(seam[1].mode[0]), seam[1].mode); // neither folder nor regular file
    assert.equal(seam[1].name, 'link.txt');
    assert.equal(seam[1].serverName, 'Файловый');
    assert.equal(seam[1].remoteDir, dir);
    assert.equal(seam[2], null);

    // A folder row opens the folder; "up" goes back; from "." it climbs to "/".
    await clickBy(page, '#file-list .file-row', 'filePath', path.join(dir, 'A-dir'));
    await waitFor(page, (d) => __kvTest.fileWorkspace.directoryTarget?.remoteDir === d, path.join(dir, 'A-dir'));
    assert.equal(await page.textContent('#file-list'), 'Папка пуста');
    await page.click('[data-action="parent-folder"]');
    await waitFor(page, (d) => __kvTest.fileWorkspace.directoryTarget?.remoteDir === d, dir);
    await page.evaluate(() => {
      __kvTest.state.filePath = '.';
      return __kvTest.actions['parent-folder']();
    });
    await waitFor(page, () => __kvTest.fileWorkspace.directoryTarget?.remoteDir === '/');
    assert.equal(calls(ui, 'files.list').at(-1).args.params.path, '/');
    await assertClean(t, ui);
    await ui.close();
  });

  test('a failed listing shows the runtime\'s error and offers no folder to uploads or menus', async (t) => {
    const ui = await filesPage();
    const { page } = ui;
    await page.fill('#file-path', path.join(dir, 'nowhere'));
    await page.press('#file-path', 'Enter');
    await waitFor(page, () => document.querySelector('#file-list .notice.error'));
    assert.ok((await page.textContent('#file-list .notice.error')).length > 0);
    assert.deepEqual(await page.evaluate((p) => [__kvTest.fileWorkspace.uploadTarget(), __kvTest.fileWorkspace.contextEntry(p), __kvTest.fileWorkspace.directoryTarget], path.join(dir, 'a.txt')), [null, null, null]);
    // The pins still load; the empty sections of the transfer panels are there.
    await waitFor(page, () => document.querySelector('#file-pins .file-pins-head'));
    assert.equal(await page.getAttribute('#file-uploads', 'aria-label'), 'Загрузка файлов на сервер');
    assert.equal(await page.getAttribute('#file-actions-queue', 'aria-label'), 'Скачивание и архивы');
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('editing', () => {
  test('save after the diff; a change on the server is refused and the draft stays dirty', async (t) => {
    const ui = await filesPage(dir);
    const { page } = ui;
    await openInEditor(page, 'a.txt');
    assert.equal(await page.inputValue('#file-content'), 'alpha\nbeta\n');
    assert.equal(await page.textContent('#file-save-state'), 'Сохранено');
    assert.ok(await page.isDisabled('#file-save'));
    assert.ok(await page.evaluate(() => document.querySelector('.file-entry.active .file-row').dataset.filePath.endsWith('/a.txt')));

    // Ctrl+S without changes asks nothing.
    await page.focus('#file-content');
    await page.keyboard.press('Control+s');
    // No dialog opens meanwhile.
    await settle(200);
    assert.equal(await page.evaluate(() => document.getElementById('dialog').open), false);

    await page.fill('#file-content', 'alpha\nBETA\n');
    assert.equal(await page.textContent('#file-dirty'), ' •');
    assert.equal(await page.textContent('#file-save-state'), 'Есть изменения');
    await page.focus('#file-content');
    await page.keyboard.press('Control+s');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Проверить и сохранить изменения');
    assert.equal(await page.textContent('#file-diff-preview'), '@@ строка 1 → 1 @@\n  alpha\n- beta\n+ BETA\n  ');
    assert.deepEqual(await page.$$eval('#dialog .file-diff-summary span', (els) => els.map((e) => e.textContent)), ['+1 строк', '−1 строк', 'Полные изменения · UTF-8']);
    assert.equal(await page.textContent('#dialog [data-action="confirm-dialog"]'), 'Сохранить на сервере');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await toasted(page, 'Файл сохранён на сервере.');
    assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'alpha\nBETA\n');
    assert.equal(await page.textContent('#file-save-state'), 'Сохранено');
    assert.ok(await page.isDisabled('#file-save'));

    // Another process changes the file: the write is refused with the runtime's message.
    put('a.txt', 'changed elsewhere\n');
    await page.fill('#file-content', 'alpha\nGAMMA\n');
    await saveConfirmed(page);
    await toasted(page, 'The remote file changed since it was opened. Reload it before saving.');
    assert.equal(fs.readFileSync(path.join(dir, 'a.txt'), 'utf8'), 'changed elsewhere\n');
    assert.equal(await page.textContent('#file-dirty'), ' •');
    assert.equal(await page.evaluate(() => __kvTest.state.file.content !== __kvTest.state.file.saved), true);

    // "Отменить" returns to the text as read.
    await page.click('[data-action="revert-file"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Отменить правки?');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => document.getElementById('file-content')?.value === 'alpha\nBETA\n' && !__kvTest.state.file.content.includes('GAMMA'));
    await assertClean(t, ui);
    await ui.close();
  });

  test('overtaken replies: typing drops a read under way; text typed during the write stays a draft', async (t) => {
    const ui = await filesPage(dir);
    const { page } = ui;
    await openInEditor(page, 'b.txt');

    const reads = calls(ui, 'files.read').length;
    const releaseRead = hold('files.read');
    await clickBy(page, '#file-list .file-row', 'filePath', path.join(dir, 'z.txt'));
    await waitUntil(() => calls(ui, 'files.read').length > reads, 20000, 'the held read');
    await page.fill('#file-content', 'bravo two\n');
    releaseRead();
    // The late answer of the read changes nothing meanwhile.
    await settle(400);
    assert.equal(await page.evaluate(() => __kvTest.state.file.path.endsWith('/b.txt')), true);
    assert.equal(await page.inputValue('#file-content'), 'bravo two\n');

    const releaseWrite = hold('files.write');
    await saveConfirmed(page);
    await waitUntil(() => calls(ui, 'files.write').length > 0, 20000, 'the held write');
    await page.fill('#file-content', 'bravo three\n');
    releaseWrite();
    await toasted(page, 'Файл сохранён на сервере.');
    assert.equal(calls(ui, 'files.write')[0].args.params.content, 'bravo two\n');
    assert.equal(fs.readFileSync(path.join(dir, 'b.txt'), 'utf8'), 'bravo two\n');
    assert.deepEqual(await page.evaluate(() => [__kvTest.state.file.saved, __kvTest.state.file.content]), ['bravo two\n', 'bravo three\n']);
    assert.equal(await page.textContent('#file-dirty'), ' •');
    assert.equal(await page.isDisabled('#file-save'), false);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a hostile file: its content is the text area\'s value and the diff a block of text', async (t) => {
    const ui = await filesPage(dir);
    const { page } = ui;
    await openInEditor(page, hostile);
    assert.equal(await page.inputValue('#file-content'), '<img src=x onerror=window.__kvHostile=2>\n');
    assert.equal(await page.getAttribute('.file-editor-title', 'title'), path.join(dir, hostile));
    assert.equal(await page.textContent('.file-editor-name'), hostile);
    await page.fill('#file-content', '<img src=y onerror=window.__kvHostile=3>\n');
    await page.focus('#file-content');
    await page.keyboard.press('Control+s');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Проверить и сохранить изменения');
    assert.equal(await page.textContent('#dialog .file-save-target'), path.join(dir, hostile) + ' · Файловый');
    assert.match(await page.textContent('#file-diff-preview'), /\+ <img src=y onerror=window.__kvHostile=3>/);
    assert.equal(await page.$$eval('#view img, #dialog img', (els) => els.length), 0);
    await page.click('#dialog [data-action="close-dialog"]:not(.icon-button)');
    assert.equal(await page.evaluate(() => window.__kvHostile), undefined);
    await assertClean(t, ui);
    await ui.close();
  });
  test('a name with a bidi override is isolated and shows the override; the diff shows it; the file gets what was typed', async (t) => {
    // "invoice", U+202E, "txt.exe" reads as "invoiceexe.txt" where the override is drawn as itself.
    const name = 'invoice\u202etxt.exe';
    const folder = fs.mkdtempSync(path.join(home, 'kv-ui-files-bidi-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    fs.chownSync(folder, owner.uid, owner.gid);
    const file = path.join(folder, name);
    fs.writeFileSync(file, 'MZ\n');
    fs.chownSync(file, owner.uid, owner.gid);
    const ui = await filesPage(folder);
    const { page } = ui;
    await waitFor(page, () => document.querySelector('#file-list .file-row'));
    const marked = (sel) =>
      page.$eval(sel, (e) => {
        const bdi = e.querySelector('bdi');
        return {
          isolated: Boolean(bdi) && getComputedStyle(bdi).unicodeBidi === 'isolate',
          text: e.textContent,
          marks: [...e.querySelectorAll('.unseen-char')].map((m) => m.textContent),
          // No character on screen turns the name around.
          raw: /[\u202a-\u202e\u2066-\u2069\u200e\u200f]/.test(e.textContent),
        };
      });
    const expected = { isolated: true, text: 'invoice<U+202E>txt.exe', marks: ['<U+202E>'], raw: false };
    assert.deepEqual(await marked('#file-list .file-entry-name'), expected);
    assert.equal(await page.getAttribute('#file-list .file-row', 'title'), 'invoice<U+202E>txt.exe');
    assert.equal(await page.getAttribute('#file-list .file-more', 'aria-label'), 'Действия: invoice<U+202E>txt.exe');
    // A transfer into the folder lists it again: the focused row keeps the keyboard.
    await page.focus('#file-list .file-row');
    const later = path.join(folder, 'z-later.txt');
    fs.writeFileSync(later, 'later\n');
    fs.chownSync(later, owner.uid, owner.gid);
    await page.evaluate(() => __kvTest.fileWorkspace.refreshUploaded(__kvTest.fileWorkspace.uploadTarget()));
    await waitFor(page, () => document.querySelectorAll('#file-list .file-row').length === 2);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.filePath), file);
    await page.click('#file-list .file-row');
    await waitFor(page, (f) => __kvTest.state.file && __kvTest.state.file.path === f && document.getElementById('file-content'), fs.realpathSync(file));
    assert.deepEqual(await marked('.file-editor-name'), expected);
    const typed = 'MZ\nrun \u2066me\u2069 \u200f\n';
    await page.fill('#file-content', typed);
    await page.focus('#file-content');
    await page.keyboard.press('Control+s');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Проверить и сохранить изменения');
    const target = await marked('#dialog .file-save-target');
    assert.equal(target.isolated, true);
    assert.deepEqual(target.marks, ['<U+202E>']);
    const diff = await page.$eval('#file-diff-preview', (e) => ({ text: e.textContent, marks: [...e.querySelectorAll('.unseen-char')].map((m) => m.textContent) }));
    assert.match(diff.text, /\+ run <U\+2066>me<U\+2069> <U\+200F>/);
    assert.deepEqual(diff.marks, ['<U+2066>', '<U+2069>', '<U+200F>']);
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitUntil(() => fs.readFileSync(file, 'utf8') === typed, 20000, 'the file written as typed');
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('pins, versions and refresh', () => {
  test('two saves give two versions; "В черновик" fills the draft only and the next save diffs against the file as read', async (t) => {
    put('c.txt', 'v1\n');
    const ui = await filesPage(dir);
    const { page } = ui;
    await openInEditor(page, 'c.txt');
    for (const text of ['v2\n', 'v1\n']) {
      await page.fill('#file-content', text);
      await saveConfirmed(page);
      await waitFor(page, (x) => __kvTest.state.file.saved === x && !document.getElementById('dialog').open, text);
    }
    const openHistory = async () => {
      await page.click('[data-file-action="history"]');
      await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Предыдущие версии файла' && document.querySelectorAll('#dialog .file-version').length === 2);
    };
    const restore = (index) => page.evaluate((i) => document.querySelectorAll('#dialog [data-file-action="restore-draft"]')[i].click(), index);
    const editor = () => page.evaluate(() => [document.getElementById('file-content').value, document.getElementById('file-dirty').textContent, document.getElementById('file-save').disabled]);

    await openHistory();
    assert.equal(await page.textContent('#dialog .file-history-path'), fs.realpathSync(path.join(dir, 'c.txt')));
    const versions = await driver.rpc('file.history.list', { sessionId: await page.evaluate(() => __kvTest.state.active), path: path.join(dir, 'c.txt') });
    assert.equal(versions.length, 2);
    assert.deepEqual(await page.$$eval('#dialog .file-version code', (els) => els.map((e) => e.textContent)), versions.map((v) => v.revision.slice(0, 12)));
    // Times read as everywhere else on the page: "16 дек., 22:20".
    for (const time of await page.$$eval('#dialog .file-version-time', (els) => els.map((e) => e.textContent))) {
      assert.match(time, /^\d{1,2} [а-я]{3,4}\.?, \d{2}:\d{2}$/);
    }

    // The newest kept version ("v2", kept by the second save) into a clean editor: no question.
    await restore(0);
    await toasted(page, 'Версия загружена в черновик. Проверьте изменения перед сохранением.');
    assert.deepEqual(await editor(), ['v2\n', ' •', false]);
    assert.equal(await page.evaluate(() => __kvTest.state.file.saved), 'v1\n');

    // The older one over a dirty draft asks first; it equals the saved text, so the file is clean.
    await openHistory();
    await restore(1);
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Заменить текущий черновик?');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => document.getElementById('file-content')?.value === 'v1\n');
    assert.deepEqual(await editor(), ['v1\n', '', true]);

    // A restored draft is saved like typed text: the diff is against the file as read.
    await openHistory();
    await restore(0);
    await waitFor(page, () => document.getElementById('file-content')?.value === 'v2\n');
    await page.focus('#file-content');
    await page.keyboard.press('Control+s');
    await waitFor(page, () => document.getElementById('file-diff-preview')?.textContent);
    assert.equal(await page.textContent('#file-diff-preview'), '@@ строка 1 → 1 @@\n- v1\n+ v2\n  ');
    await page.click('#dialog [data-action="close-dialog"]:not(.icon-button)');
    assert.equal(fs.readFileSync(path.join(dir, 'c.txt'), 'utf8'), 'v1\n');
    await assertClean(t, ui);
    await ui.close();
  });

  test('"+ Папка" pins the folder, the star pins and unpins the file, hostile labels stay text; a refresh leaves the draft', async (t) => {
    const ui = await filesPage(dir);
    const { page } = ui;
    const pinsOf = async () => (await driver.rpc('file.pin.list', { connectionId })).map((p) => [p.path, p.isDir, p.label]);

    await page.click('[data-file-action="pin-folder"]');
    await toasted(page, 'Путь закреплён для этого сервера.');
    assert.deepEqual(await pinsOf(), [[dir, true, path.basename(dir)]]);
    await waitFor(page, () => document.querySelectorAll('#file-pins .file-pin').length === 1);

    await openInEditor(page, hostile);
    assert.equal(await page.getAttribute('#file-pin-toggle', 'aria-label'), 'Закрепить файл');
    await page.click('#file-pin-toggle');
    await waitFor(page, () => document.getElementById('file-pin-toggle').getAttribute('aria-label') === 'Открепить файл');
    assert.deepEqual((await pinsOf())[1], [path.join(dir, hostile), false, hostile]);
    const shown = await page.$$eval('#file-pins .file-pin', (els) => els.map((e) => [e.querySelector('.file-pin-label').textContent, e.querySelector('[data-file-action="unpin"]').getAttribute('aria-label')]));
    assert.deepEqual(shown[1], [hostile, 'Открепить ' + hostile]);
    assert.equal(await page.$$eval('#view img', (els) => els.length), 0);
    await page.click('#file-pin-toggle');
    await waitFor(page, () => document.getElementById('file-pin-toggle').getAttribute('aria-label') === 'Закрепить файл');
    await toasted(page, 'Путь откреплён.');
    assert.equal((await pinsOf()).length, 1);

    // A label over 128 bytes is the runtime's to refuse; the page shows its message.
    await openInEditor(page, longName);
    await page.click('#file-pin-toggle');
    await waitFor(page, () => [...document.querySelectorAll('#toasts .toast.error')].some((e) => e.textContent === 'Pin an absolute path with a short label'));
    assert.equal((await pinsOf()).length, 1);
    await openInEditor(page, hostile);

    // A transfer into the folder lists it again; the dirty draft and the pins stay.
    await page.fill('#file-content', 'draft kept\n');
    put('fresh.txt', 'new\n');
    const lists = calls(ui, 'files.list').length;
    await page.evaluate(() => __kvTest.fileWorkspace.refreshUploaded({ ...__kvTest.fileWorkspace.uploadTarget(), remoteDir: '/elsewhere' }));
    assert.equal(calls(ui, 'files.list').length, lists);
    await page.evaluate(() => __kvTest.fileWorkspace.refreshUploaded(__kvTest.fileWorkspace.uploadTarget()));
    await waitFor(page, (p) => [...document.querySelectorAll('#file-list .file-entry')].some((e) => e.dataset.entryPath === p), path.join(dir, 'fresh.txt'));
    assert.equal(await page.inputValue('#file-content'), 'draft kept\n');
    assert.equal(await page.textContent('#file-dirty'), ' •');
    assert.ok(await page.evaluate(() => document.querySelector('.file-entry.active').dataset.entryPath.endsWith('.txt')));
    assert.equal(await page.$$eval('#file-pins .file-pin', (els) => els.length), 1);

    // The folder pin opens its folder from elsewhere (after the draft guard lets the draft go).
    await page.evaluate(() => {
      __kvTest.state.file.content = __kvTest.state.file.saved;
    });
    await goTo(page, '/');
    await clickBy(page, '#file-pins [data-file-action="open-pin"]', 'path', dir);
    await waitFor(page, (d) => __kvTest.fileWorkspace.directoryTarget?.remoteDir === d, dir);
    await clickBy(page, '#file-pins [data-file-action="unpin"]', 'path', dir);
    await waitFor(page, () => document.querySelector('#file-pins .muted')?.textContent === 'Закрепляйте конфиги, логи и папки этого сервера.');
    assert.deepEqual(await pinsOf(), []);
    await assertClean(t, ui);
    await ui.close();
  });
});
