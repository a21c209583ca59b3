// File actions in the files view with the desktop's driver, a real runtime and the fixture sshd:
// the context menu (kinds of entries, keyboard, placement, hostile names), downloads through the
// desktop's save dialog, a folder packed and downloaded, an archive extracted on the server, and
// the page's limits, a runtime that stops answering and a download the desktop no longer has.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, nextFrames, settle, waitFor, waitUntil } from './harness.mjs';
import { entryRow, filesPage, startPeers, toastShown, toasts } from './file_actions_peers.mjs';

const hostile = '"><img src=x onerror=window.__kvPwned=1>.txt';
const quoteTab = 'a"b\tc.txt';

let peers;
let dir;
before(async () => {
  peers = await startPeers('fa');
  dir = peers.remote;
  peers.put('notes.txt', 'первая строка\n');
  peers.put('site/index.html', '<p>hello</p>');
  peers.put('site2/a.txt', 'a');
  peers.put('.zip', 'not really a zip');
  peers.put(hostile, 'x');
  peers.put(quoteTab, 'y');
  const src = path.join(peers.tmp, 'tarsrc');
  fs.mkdirSync(path.join(src, 'inner'), { recursive: true });
  fs.writeFileSync(path.join(src, 'inner/readme.txt'), 'из архива');
  execFileSync('tar', ['czf', path.join(peers.tmp, 'backup.tgz'), '-C', src, 'inner']);
  peers.put('backup.TAR.GZ', fs.readFileSync(path.join(peers.tmp, 'backup.tgz')));
  fs.symlinkSync(path.join(dir, 'notes.txt'), path.join(dir, 'link.txt'));
});
after(() => peers?.stop());

const at = (name) => path.join(dir, name);

// The open menu's items as [command, enabled] and its title.
function menuShown(page) {
  return page.evaluate(() => {
    const m = document.querySelector('.file-context-menu');
    if (!m) return null;
    return {
      label: m.getAttribute('aria-label'),
      title: m.querySelector('.file-menu-title').textContent,
      items: [...m.querySelectorAll('[role="menuitem"]')].map((b) => [b.dataset.fileCommand, !b.disabled]),
      note: m.querySelector('.file-menu-note').textContent,
      focused: document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.fileCommand || null : null,
    };
  });
}

// The row is scrolled into view first: a scroll that lands after the menu opened would close it.
async function openMenu(page, name) {
  const more = await entryRow(page, at(name), '.file-more');
  await more.scrollIntoViewIfNeeded();
  await nextFrames(page); // the scroll's event has come
  await more.click();
  await waitFor(page, () => document.querySelector('.file-context-menu'));
}

function job(page, index) {
  return page.evaluate((i) => {
    const j = __kvTest.fileActions.jobs.at(i);
    if (!j) return null;
    const card = [...document.querySelectorAll('#file-actions-queue [data-file-job-key]')].find((c) => c.dataset.fileJobKey === j.key);
    return {
      key: j.key,
      type: j.type,
      state: j.state,
      name: j.name,
      error: j.error,
      archiveId: j.archiveId || null,
      nativeId: j.nativeId || null,
      resultPath: j.resultPath,
      label: card ? card.querySelector('.transfer-progress-line').textContent : null,
      icon: card ? card.querySelector('.transfer-card-head svg').innerHTML : null,
    };
  }, index);
}

function jobState(page, index, states) {
  return waitFor(page, ([i, s]) => {
    const j = __kvTest.fileActions.jobs.at(i);
    return j && s.includes(j.state) && j.state;
  }, [index, states], 60000);
}

describe('file actions', () => {
  test('the menu: entry kinds, keyboard and placement, extraction names, names as text', async (t) => {
    const ui = await filesPage(peers, dir);
    const { page } = ui;

    // The rules for names, archives, proposals and error texts.
    const rules = await page.evaluate(() => ({
      names: ['a', '.', '..', 'a/b', 'a\\b', 'a\tb', 'a\u0085b', 'я'.repeat(127) + 'z', 'я'.repeat(128)].map(__kvTest.fileActions.validName),
      archives: ['a.zip', 'B.TGZ', 'c.tar.gz', 'd.gz', 'e.tar', 'zip'].map((name) => __kvTest.fileActions.isArchive({ name, isDir: false })),
      folders: ['backup.TAR.GZ', 'x.tgz', '.zip', 'a.b.zip'].map(__kvTest.fileActions.proposedFolder),
      suggested: ['report.txt', 'archive.tar.gz', '.env', 'plain'].map(__kvTest.fileUploads.suggestedName),
      texts: [{ code: 'ARCHIVE_LIMIT', message: 'busy' }, { code: 'OTHER', message: 'Runtime words' }, 'a text', {}, { message: 'я'.repeat(1500) }].map(
        (e) => __kvTest.fileActions.errorText(e),
      ),
    }));
    assert.deepEqual(rules.names, [true, false, false, false, false, false, false, true, false]);
    assert.deepEqual(rules.archives, [true, true, true, false, false, false]);
    assert.deepEqual(rules.folders, ['backup', 'x', 'files', 'a.b']);
    assert.deepEqual(rules.suggested, ['report (2).txt', 'archive.tar (2).gz', '.env (2)', 'plain (2)']);
    assert.deepEqual(rules.texts.slice(0, 4), ['Дождитесь завершения одного из архивов.', 'Runtime words', 'a text', 'Не удалось выполнить действие с файлом.']);
    assert.equal(rules.texts[4], 'я'.repeat(1400));

    // A symbolic link: "Открыть" works, the actions do not.
    await (await entryRow(page, at('link.txt'))).click({ button: 'right' });
    await waitFor(page, () => document.querySelector('.file-context-menu'));
    assert.deepEqual((await menuShown(page)).items, [['entry-open', true], ['download', false], ['pack', false], ['extract', false]]);
    await page.keyboard.press('Escape');
    assert.equal(await menuShown(page), null);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.file-entry')?.dataset.entryPath), at('link.txt'));

    // An archive of a differently cased name; arrows wrap over the enabled items.
    await openMenu(page, 'backup.TAR.GZ');
    let shown = await menuShown(page);
    assert.equal(shown.label, 'Действия с backup.TAR.GZ');
    assert.deepEqual(shown.items, [['entry-open', true], ['download', true], ['extract', true]]);
    assert.equal(shown.note, 'Файл скачивается через SFTP');
    const focusAfter = async (key) => {
      await page.keyboard.press(key);
      return (await menuShown(page)).focused;
    };
    assert.equal(shown.focused, 'entry-open');
    assert.deepEqual(
      [await focusAfter('ArrowUp'), await focusAfter('ArrowDown'), await focusAfter('ArrowDown'), await focusAfter('Home'), await focusAfter('End')],
      ['extract', 'entry-open', 'download', 'entry-open', 'extract'],
    );
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.getElementById('file-extract-form'));
    assert.equal(await page.$eval('#file-extract-form [name="name"]', (e) => e.value), 'backup');
    assert.equal(await page.textContent('#dialog .help'), 'Файловый · ' + at('backup.TAR.GZ'));
    await page.fill('#file-extract-form [name="name"]', 'a/b');
    await page.click('#file-extract-form button[type="submit"]');
    await waitFor(page, () => document.getElementById('file-extract-error').textContent);
    assert.equal(await page.textContent('#file-extract-error'), 'Укажите имя папки до 255 байт, без косых черт и управляющих символов.');
    assert.ok(await page.evaluate(() => __kvTest.$('dialog').open));
    await page.click('[data-file-command="cancel-extract"]');
    assert.equal(await page.evaluate(() => __kvTest.$('dialog').open), false);

    // A name that is only the ending proposes "files"; a folder offers packing.
    await openMenu(page, '.zip');
    await page.click('.file-context-menu [data-file-command="extract"]');
    await waitFor(page, () => document.getElementById('file-extract-form'));
    assert.equal(await page.$eval('#file-extract-form [name="name"]', (e) => e.value), 'files');
    await page.click('[data-file-command="cancel-extract"]');
    await openMenu(page, 'site');
    shown = await menuShown(page);
    assert.deepEqual(shown.items, [['entry-open', true], ['pack', true]]);
    assert.equal(shown.note, 'ZIP · до 1 ГиБ и 10 000 файлов');

    // Shift+F10 on a focused row opens at the row's lower left corner; a click outside closes.
    await page.click('#view h1');
    assert.equal(await menuShown(page), null);
    const focusRow = await entryRow(page, at('notes.txt'), '.file-row');
    await focusRow.scrollIntoViewIfNeeded();
    await nextFrames(page);
    await focusRow.focus();
    await page.keyboard.press('Shift+F10');
    await waitFor(page, () => document.querySelector('.file-context-menu'));
    const [menuBox, wanted] = await page.evaluate((p) => {
      const row = [...document.querySelectorAll('.file-entry')].find((e) => e.dataset.entryPath === p);
      const r = row.getBoundingClientRect();
      const m = document.querySelector('.file-context-menu').getBoundingClientRect();
      const inside = (v, size, room) => Math.max(8, Math.min(v, room - size - 8));
      return [[m.left, m.top], [inside(r.left, m.width, innerWidth), inside(r.bottom, m.height, innerHeight)]];
    }, at('notes.txt'));
    assert.deepEqual(menuBox.map(Math.round), wanted.map(Math.round));

    // Near the corner of the window the menu stays 8 px inside it.
    const inside = await page.evaluate((p) => {
      __kvTest.fileActions.showMenu(p, window.innerWidth - 2, window.innerHeight - 2, null);
      const m = document.querySelector('.file-context-menu').getBoundingClientRect();
      return [window.innerWidth - m.right, window.innerHeight - m.bottom];
    }, at('notes.txt'));
    assert.ok(inside[0] >= 7.5 && inside[1] >= 7.5, JSON.stringify(inside));

    // Names from the server are text in the menu and in the queue.
    for (const name of [hostile, quoteTab]) {
      await openMenu(page, name);
      shown = await menuShown(page);
      assert.equal(shown.title, name);
      assert.equal(shown.label, 'Действия с ' + name);
      await page.keyboard.press('Escape');
    }
    await page.evaluate((p) => __kvTest.fileActions.start('download', __kvTest.fileWorkspace.contextEntry(p)), at(quoteTab));
    await jobState(page, -1, ['failed', 'cancelled', 'completed']);
    assert.equal(await page.$eval('#file-actions-queue .file-job:last-child .transfer-name', (e) => e.textContent), quoteTab);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img:not([src$="harrowmerle.svg"])').length), 0);
    assert.equal(await page.evaluate(() => window.__kvPwned), undefined);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a download is saved; closing the save dialog ends it as cancelled without a toast', async (t) => {
    const ui = await filesPage(peers, dir);
    const { page } = ui;
    const target = path.join(peers.local, 'notes-copy.txt');
    await peers.driver.dialog({ save: target });
    await openMenu(page, 'notes.txt');
    await page.click('.file-context-menu [data-file-command="download"]');
    assert.equal(await jobState(page, -1, ['completed', 'failed', 'cancelled']), 'completed');
    const size = await page.evaluate((n) => __kvTest.formatBytes(n), Buffer.byteLength('первая строка\n'));
    assert.equal((await job(page, -1)).label, `Сохранено на компьютере · ${size} / ${size}`);
    await toastShown(page, 'Сохранён notes.txt');
    assert.equal(fs.readFileSync(target, 'utf8'), 'первая строка\n');
    assert.deepEqual(ui.commands('download_start').at(-1).args, { sessionId: peers.session.id, path: at('notes.txt') });

    const before = (await toasts(page)).length;
    await openMenu(page, 'notes.txt');
    await page.click('.file-context-menu [data-file-command="download"]');
    assert.equal(await jobState(page, -1, ['completed', 'failed', 'cancelled']), 'cancelled');
    const cancelled = await job(page, -1);
    assert.equal(cancelled.label, 'Отменено');
    assert.equal(cancelled.error, '');
    assert.equal((await toasts(page)).length, before);
    assert.equal(await page.textContent('#download-activity'), '');
    assert.ok(await page.evaluate(() => __kvTest.$('download-activity').hidden));
    await assertClean(t, ui);
    await ui.close();
  });

  test('a packed folder downloads under its archive id; an extraction refreshes the listing', async (t) => {
    const ui = await filesPage(peers, dir);
    const { page } = ui;
    const zip = path.join(peers.local, 'site.zip');
    await peers.driver.dialog({ save: zip });
    await openMenu(page, 'site');
    await page.click('.file-context-menu [data-file-command="pack"]');
    await waitFor(page, () => __kvTest.fileActions.jobs.at(-1).archiveId);
    const packed = await job(page, -1);
    assert.ok(['Собираем архив…', 'Выберите, куда сохранить файл', 'Скачиваем…', 'Сохранено на компьютере'].includes(packed.label.split(' · ')[0]), packed.label);
    assert.equal(await jobState(page, -1, ['completed', 'failed', 'cancelled']), 'completed');
    await waitFor(page, () => __kvTest.fileActions.jobs.at(-1).nativeId && __kvTest.fileActions.jobs.at(-1).state === 'completed');
    const done = await job(page, -1);
    assert.deepEqual(ui.commands('download_start').at(-1).args, { sessionId: peers.session.id, path: at('site'), archiveId: done.archiveId });
    assert.match(done.archiveId, /^archive_[0-9a-f]{24}$/);
    assert.equal(done.label.split(' · ')[0], 'Сохранено на компьютере');
    assert.equal(done.icon, await page.evaluate(() => {
      const d = document.createElement('div');
      __kvTest.setHTML(d, __kvTest.icon('package'));
      return d.querySelector('svg').innerHTML;
    }));
    const names = execFileSync('python3', ['-c', 'import sys,zipfile;print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', zip], { encoding: 'utf8' });
    assert.match(names, /index\.html/);

    // Extraction into a new folder next to the archive, then the same name again.
    const beforeRefresh = await page.evaluate(() => __kvTest.fileWorkspace.directoryEntries.length);
    await openMenu(page, 'backup.TAR.GZ');
    await page.click('.file-context-menu [data-file-command="extract"]');
    await waitFor(page, () => document.getElementById('file-extract-form'));
    await page.click('#file-extract-form button[type="submit"]');
    assert.equal(await jobState(page, -1, ['completed', 'failed', 'cancelled']), 'completed');
    const extracted = await job(page, -1);
    assert.equal(extracted.label.split(' · ')[0], 'Распаковано на сервере');
    assert.equal(extracted.resultPath, at('backup'));
    await toastShown(page, 'Архив распакован в новую папку.');
    assert.equal(fs.readFileSync(at('backup/inner/readme.txt'), 'utf8'), 'из архива');
    await waitFor(page, (p) => [...document.querySelectorAll('.file-entry')].some((e) => e.dataset.entryPath === p), at('backup'));
    assert.ok((await page.evaluate(() => __kvTest.fileWorkspace.directoryEntries.length)) > beforeRefresh);

    await openMenu(page, 'backup.TAR.GZ');
    await page.click('.file-context-menu [data-file-command="extract"]');
    await waitFor(page, () => document.getElementById('file-extract-form'));
    await page.click('#file-extract-form button[type="submit"]');
    assert.equal(await jobState(page, -1, ['completed', 'failed', 'cancelled']), 'failed');
    const conflict = 'Папка уже существует или не удалось создать её. Выберите другое имя и проверьте права.';
    assert.equal((await job(page, -1)).error, conflict);
    await toastShown(page, 'error: backup.TAR.GZ: ' + conflict);
    await assertClean(t, ui);
    await ui.close();
  });

  test('limits of the queue, a runtime that stops answering, a download the desktop no longer has', async (t) => {
    // The page's bridge still goes to the driver; the suite holds calls back or makes the runtime
    // unreachable for a while.
    const gate = { hold: new Set(), held: [], down: false, downAfterBegin: false, statusTimes: [] };
    const forward = async (cmd, args) => {
      const r = await peers.driver.send('main', cmd, args);
      if (!r.ok) throw r.value;
      return r.value;
    };
    const held = (name) => (gate.hold.has(name) ? new Promise((r) => gate.held.push({ name, go: r })) : null);
    const release = (name) => {
      const i = gate.held.findIndex((h) => h.name === name);
      const [h] = gate.held.splice(i, 1);
      h.go();
    };
    const scripted = {
      runtime_request: async (args) => {
        if (args.method === 'files.archive.status') gate.statusTimes.push(Date.now());
        if (gate.down) throw 'Служба сессий недоступна';
        await held(args.method);
        const reply = await forward('runtime_request', args);
        if (args.method === 'files.archive.begin' && gate.downAfterBegin) gate.down = true;
        return reply;
      },
      download_start: async (args) => {
        await held('download_start');
        return forward('download_start', args);
      },
    };
    const ui = await filesPage(peers, dir, { scripted });
    const { page } = ui;
    const start = (type, name) => page.evaluate(([ty, p]) => __kvTest.fileActions.start(ty, __kvTest.fileWorkspace.contextEntry(p)), [type, at(name)]);

    gate.hold.add('files.archive.begin');
    assert.equal(await start('pack', 'site'), true);
    assert.equal(await start('pack', 'site2'), true);
    assert.equal(await start('pack', 'site'), false);
    await toastShown(page, 'error: Одновременно можно обрабатывать два архива.');
    gate.hold.add('download_start');
    for (let i = 0; i < 6; i += 1) assert.equal(await start('download', 'notes.txt'), true);
    await waitUntil(() => gate.held.length === 8, 20000, 'eight held starts');
    assert.equal(await start('download', 'notes.txt'), false);
    await toastShown(page, 'error: Дождитесь завершения одной из передач файлов.');
    assert.equal(await page.textContent('#download-activity'), 'Скачивание и архивы: 8');
    // The badge leads back to the folder of the first unfinished job, where the queue shows again.
    await page.evaluate(() => __kvTest.navigate('servers'));
    await page.click('#download-activity');
    await waitFor(page, (d) => __kvTest.state.view === 'files' && __kvTest.fileWorkspace.uploadTarget()?.remoteDir === d, dir);
    assert.equal(await page.$$eval('#file-actions-queue .file-job', (els) => els.length), 8);
    assert.deepEqual(await page.evaluate(() => __kvTest.fileActions.jobs.map((j) => j.state)), ['starting', 'starting', ...Array(6).fill('choosing')]);

    // The held downloads reach the desktop one by one; no save path is queued, so each is closed.
    gate.hold.delete('download_start');
    for (let i = 0; i < 6; i += 1) {
      release('download_start');
      await jobState(page, 2 + i, ['cancelled', 'failed']);
    }
    assert.deepEqual(await page.evaluate(() => __kvTest.fileActions.jobs.slice(2).map((j) => j.state)), Array(6).fill('cancelled'));

    // The packs begin, then the runtime is out of reach: both jobs wait as uncertain, asked every 3 s.
    gate.downAfterBegin = true;
    gate.hold.delete('files.archive.begin');
    release('files.archive.begin');
    release('files.archive.begin');
    await jobState(page, 0, ['uncertain']);
    await jobState(page, 1, ['uncertain']);
    assert.equal((await job(page, 0)).label, 'Нет связи — проверяем состояние');
    assert.equal((await job(page, 0)).error, 'Служба сессий недоступна');
    const seen = gate.statusTimes.length;
    await waitUntil(() => gate.statusTimes.length >= seen + 4, 20000, 'two more polls');
    const gaps = gate.statusTimes.slice(seen).map((x, i, all) => (i ? x - all[i - 1] : null)).filter((x) => x !== null);
    assert.ok(Math.max(...gaps) >= 2900, JSON.stringify(gaps));

    // It answers again: the jobs return and each packed archive gets its own save dialog.
    const zips = [path.join(peers.local, 'one.zip'), path.join(peers.local, 'two.zip')];
    await peers.driver.dialog({ save: zips[0] });
    await peers.driver.dialog({ save: zips[1] });
    gate.downAfterBegin = false;
    gate.down = false;
    assert.equal(await jobState(page, 0, ['completed', 'failed', 'cancelled']), 'completed');
    assert.equal(await jobState(page, 1, ['completed', 'failed', 'cancelled']), 'completed');
    await waitFor(page, () => __kvTest.fileActions.jobs.slice(0, 2).every((j) => j.nativeId && j.state === 'completed'));
    assert.ok(zips.every((z) => fs.statSync(z).size > 0));

    // A download id the desktop does not know (any more) ends the job instead of polling it forever.
    await page.evaluate(() => {
      __kvTest.fileActions.jobs.push({ ...__kvTest.fileActions.jobs[2], key: 'gone', state: 'downloading', nativeId: 'download_999', error: '', busy: false });
      return __kvTest.fileActions.poll();
    });
    await jobState(page, -1, ['failed']);
    const gone = await job(page, -1);
    assert.deepEqual([gone.state, gone.error, gone.label], ['failed', 'Передача не найдена', 'Не выполнено']);
    await toastShown(page, 'error: notes.txt: Передача не найдена');
    // Nothing arms the timer again meanwhile.
    await settle(200);
    assert.equal(await page.evaluate(() => __kvTest.fileActions.timerArmed), false);

    // Past 20 finished jobs the oldest finished ones go; an unfinished job stays wherever it is.
    gate.hold.add('files.archive.begin');
    assert.equal(await start('pack', 'site'), true);
    const keys = async () => page.evaluate(() => __kvTest.fileActions.jobs.map((j) => [j.key, j.state]));
    const finishedBefore = (await keys()).filter(([, st]) => st !== 'starting').map(([k]) => k);
    const added = [];
    for (let i = 0; i < 13; i += 1) {
      assert.equal(await start('download', 'notes.txt'), true);
      assert.equal(await jobState(page, -1, ['cancelled', 'failed', 'completed']), 'cancelled');
      added.push((await keys()).at(-1)[0]);
    }
    const left = await keys();
    assert.deepEqual(left.filter(([, st]) => st !== 'starting').map(([k]) => k), [...finishedBefore, ...added].slice(-20));
    assert.equal(left.filter(([, st]) => st === 'starting').length, 1);
    const packKey = left.find(([, st]) => st === 'starting')[0];
    gate.hold.delete('files.archive.begin');
    release('files.archive.begin');
    // Packed, then its save dialog is closed.
    await waitFor(page, (k) => __kvTest.fileActions.jobs.find((j) => j.key === k)?.state === 'cancelled', packKey, 60000);

    // "Убрать завершённые" empties the queue of finished jobs.
    await page.click('#file-actions-queue [data-file-command="clear"]');
    assert.equal(await page.evaluate(() => __kvTest.fileActions.jobs.length), 0);
    assert.equal(await page.evaluate(() => __kvTest.$('file-actions-queue').children.length), 0);
    await assertClean(t, ui);
    await ui.close();
  });
});
