// The upload panel with the desktop's driver, a real runtime and the fixture sshd: files picked in
// the desktop's open dialog (the 128-file and 16 GiB bounds of the desktop, the page's 100-file
// queue), one upload at a time into the folder shown when the files came, name conflicts, drops on
// the main window and what happens to drops that have no folder to go to.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, settle, waitFor, waitUntil } from './harness.mjs';
import { filesPage, showFolder, startPeers, toastShown } from './file_actions_peers.mjs';

let peers;
let dir;
before(async () => {
  peers = await startPeers('up');
  dir = peers.remote;
  peers.put('sub', null);
  peers.put('report.txt', 'на сервере\n');
  // Past 32 MiB the runtime cannot check the existing file, so it may not be replaced.
  const big = peers.put('big.bin', '');
  fs.truncateSync(big, 33 * 1024 * 1024);
});
after(() => peers?.stop());

function local(name, data = 'x') {
  const p = path.join(peers.local, name);
  fs.writeFileSync(p, data);
  return p;
}

const states = (page) => page.evaluate(() => __kvTest.fileUploads.jobs.map((j) => j.state));
const unfinishedStates = ['queued', 'starting', 'uploading', 'conflict', 'cancelling', 'uncertain'];

function card(page, key) {
  return page.evaluate((k) => {
    const j = __kvTest.fileUploads.jobs.find((x) => x.key === k);
    const c = [...document.querySelectorAll('#file-uploads [data-upload-key]')].find((e) => e.dataset.uploadKey === k);
    if (!j) return null;
    const button = (action) => c && c.querySelector(`[data-upload-action="${action}"]`);
    return {
      state: j.state,
      name: j.name,
      total: j.total,
      label: c ? c.querySelector('.transfer-progress-line').textContent : null,
      title: c ? c.querySelector('.transfer-name').textContent : null,
      where: c ? c.querySelector('.transfer-where').textContent : null,
      reason: c ? c.querySelector('.upload-conflict-reason')?.textContent ?? null : null,
      replaceEnabled: button('replace') ? !button('replace').disabled : null,
      renameField: c ? c.querySelector('input[id^="upload-name-"]')?.value ?? null : null,
    };
  }, key);
}

function settled(page, key, wanted = ['completed', 'failed', 'cancelled']) {
  return waitFor(page, ([k, w]) => {
    const j = __kvTest.fileUploads.jobs.find((x) => x.key === k);
    return j && w.includes(j.state) && j.state;
  }, [key, wanted], 60000);
}

const lastKey = (page) => page.evaluate(() => __kvTest.fileUploads.jobs.at(-1).key);

describe('upload panel', () => {
  test('picked files: the desktop hands over 128, the page queues 100 and uploads one at a time into the folder of the pick', async (t) => {
    const ui = await filesPage(peers, dir);
    const { page } = ui;
    assert.equal(
      await page.textContent('#file-uploads .upload-title p'),
      'Перетащите файлы из файлового менеджера в эту папку. Папки пока загружайте архивом.',
    );
    const names = Array.from({ length: 150 }, (_, i) => `f${String(i + 1).padStart(3, '0')}.txt`);
    await peers.driver.dialog({ open: names.map((n) => local(n, n)) });
    await page.click('#file-uploads [data-upload-action="select"]');
    await waitFor(page, () => __kvTest.fileUploads.jobs.length === 100);
    await toastShown(page, 'error: Пропущено файлов: 28. В очереди может быть до 100 файлов.');
    await toastShown(page, 'error: f129.txt: В очереди может быть не более 128 файлов');
    assert.deepEqual(await page.evaluate(() => __kvTest.fileUploads.jobs.map((j) => j.name)), names.slice(0, 100));
    const sel = ui.commands('uploads_select').length;
    assert.equal(sel, 1);

    // The view moves on to another folder; the queue keeps its destination.
    await showFolder(ui, peers.session.id, path.join(dir, 'sub'));
    const end = Date.now() + 3000;
    while (Date.now() < end) {
      const running = (await states(page)).filter((s) => ['starting', 'uploading', 'conflict', 'cancelling'].includes(s));
      assert.ok(running.length <= 1, JSON.stringify(running));
      await settle(40);
    }
    await waitFor(page, () => __kvTest.fileUploads.jobs.filter((j) => j.state === 'completed').length >= 2, undefined, 30000);

    // Cancelling queued files releases them without asking the desktop to cancel an upload.
    const cancelsBefore = ui.commands('upload_cancel').length;
    await page.evaluate(async () => {
      for (const j of __kvTest.fileUploads.jobs.filter((x) => x.state === 'queued')) await __kvTest.fileUploads.cancel(j);
    });
    assert.equal(ui.commands('upload_cancel').length, cancelsBefore);
    await waitFor(page, () => __kvTest.fileUploads.pending().length === 0, undefined, 30000);
    const started = ui.commands('upload_start').map((c) => c.args);
    assert.ok(started.length >= 2 && started.every((a) => a.remoteDir === dir && a.sessionId === peers.session.id), JSON.stringify(started.slice(0, 3)));
    const done = (await page.evaluate(() => __kvTest.fileUploads.jobs.filter((j) => j.state === 'completed').map((j) => j.name))).sort();
    for (const n of done) assert.equal(fs.readFileSync(path.join(dir, n), 'utf8'), n);
    assert.deepEqual(fs.readdirSync(path.join(dir, 'sub')), []);
    assert.equal(await page.evaluate(() => __kvTest.$('upload-activity').hidden), true);
    for (const n of done) fs.rmSync(path.join(dir, n));

    // 16 GiB is within bounds and queued; one byte more is the desktop's rejection.
    await showFolder(ui, peers.session.id, dir);
    const exact = local('exact.bin', '');
    fs.truncateSync(exact, 17179869184);
    const over = local('over.bin', '');
    fs.truncateSync(over, 17179869185);
    await peers.driver.dialog({ open: [exact, over] });
    await page.click('#file-uploads [data-upload-action="select"]');
    await toastShown(page, 'error: over.bin: Максимальный размер файла — 16 ГиБ');
    await waitFor(page, () => __kvTest.fileUploads.jobs.at(-1)?.name === 'exact.bin');
    const key = await lastKey(page);
    assert.equal((await card(page, key)).total, 17179869184);
    // It is not sent whole: cancelled as soon as the desktop has it.
    await waitFor(page, (k) => ['uploading', 'failed', 'completed'].includes(__kvTest.fileUploads.jobs.find((j) => j.key === k).state), key, 30000);
    if ((await card(page, key)).state === 'uploading') {
      await page.evaluate((k) => __kvTest.fileUploads.cancel(__kvTest.fileUploads.jobs.find((j) => j.key === k)), key);
    }
    assert.ok(['cancelled', 'failed'].includes(await settled(page, key)));
    await assertClean(t, ui);
    await ui.close();
  });

  test('a batch of 150 valid files from the desktop queues 100 and releases 50', async (t) => {
    const files = Array.from({ length: 150 }, (_, i) => ({ id: `file_1_${i + 1}`, name: `b${i + 1}.txt`, size: 1 }));
    const ui = await filesPage(peers, dir, { scripted: { uploads_select: () => ({ files, rejected: [] }) } });
    const { page } = ui;
    await page.click('#file-uploads [data-upload-action="select"]');
    await toastShown(page, 'error: Пропущено файлов: 50. В очереди может быть до 100 файлов.');
    const released = ui.commands('uploads_discard')[0].args.ids;
    assert.deepEqual(released, files.slice(100).map((f) => f.id));
    // The desktop never had these ids: each start is refused and the next one goes.
    await waitFor(page, () => __kvTest.fileUploads.pending().length === 0, undefined, 60000);
    assert.deepEqual(ui.commands('upload_start').map((c) => c.args.selectionId), files.slice(0, 100).map((f) => f.id));
    await toastShown(page, 'error: b100.txt: Выберите файл заново');
    assert.equal(await page.evaluate(() => __kvTest.fileUploads.jobs.length), 25);
    await assertClean(t, ui);
    await ui.close();
  });

  test('conflicts: another name (typed text kept across repaints), a file that cannot be replaced, skip', async (t) => {
    const ui = await filesPage(peers, dir);
    const { page } = ui;
    // A folder whose listing fails offers no upload.
    await page.evaluate(async (d) => {
      __kvTest.state.filePath = d;
      await __kvTest.navigate('files');
    }, path.join(dir, 'missing'));
    await waitFor(page, () => document.querySelector('#file-list .notice.error'));
    assert.equal(await page.$eval('#file-uploads [data-upload-action="select"]', (b) => b.disabled), true);
    await page.evaluate(() => __kvTest.fileUploads.select());
    await toastShown(page, 'error: Дождитесь загрузки папки подключённого сервера.');
    await showFolder(ui, peers.session.id, dir);
    assert.equal(await page.$eval('#file-uploads [data-upload-action="select"]', (b) => b.disabled), false);
    await peers.driver.dialog({ open: [local('report.txt', 'с компьютера\n')] });
    await page.click('#file-uploads [data-upload-action="select"]');
    await waitFor(page, () => __kvTest.fileUploads.jobs.at(-1)?.state === 'conflict', undefined, 30000);
    const key = await lastKey(page);
    let shown = await card(page, key);
    assert.deepEqual([shown.label, shown.replaceEnabled, shown.renameField], ['Файл с таким именем уже есть', true, 'report (2).txt']);

    const resolves = () => ui.commands('upload_resolve').length;
    await page.fill(`#upload-name-${key}`, 'a/b');
    await page.evaluate(() => __kvTest.fileUploads.render());
    assert.equal((await card(page, key)).renameField, 'a/b');
    await page.click(`#file-uploads [data-upload-action="rename"][data-upload-id="${key}"]`);
    await toastShown(page, 'error: Введите имя до 255 байт без слешей и перевода строки.');
    assert.equal(resolves(), 0);
    await page.fill(`#upload-name-${key}`, '  report-2.txt ');
    await page.click(`#file-uploads [data-upload-action="rename"][data-upload-id="${key}"]`);
    assert.equal(await settled(page, key), 'completed');
    assert.deepEqual(ui.commands('upload_resolve').at(-1).args, { id: await page.evaluate((k) => __kvTest.fileUploads.jobs.find((j) => j.key === k).id, key), choice: 'rename', name: 'report-2.txt' });
    shown = await card(page, key);
    assert.equal(shown.name, 'report-2.txt');
    assert.equal(shown.where, 'Файловый · ' + dir);
    await toastShown(page, 'Загружен report-2.txt · Файловый');
    assert.equal(fs.readFileSync(path.join(dir, 'report-2.txt'), 'utf8'), 'с компьютера\n');
    assert.equal(fs.readFileSync(path.join(dir, 'report.txt'), 'utf8'), 'на сервере\n');

    await peers.driver.dialog({ open: [local('big.bin', 'small')] });
    await page.click('#file-uploads [data-upload-action="select"]');
    await waitFor(page, () => __kvTest.fileUploads.jobs.at(-1)?.state === 'conflict' && __kvTest.fileUploads.jobs.at(-1).name === 'big.bin', undefined, 30000);
    const bigKey = await lastKey(page);
    shown = await card(page, bigKey);
    assert.equal(shown.replaceEnabled, false);
    assert.equal(shown.reason, 'Для замены файла больше 32 МиБ нужна отдельная проверка. Сохраните под другим именем.');
    await page.click(`#file-uploads .upload-conflict [data-upload-action="cancel"][data-upload-id="${bigKey}"]`);
    assert.equal(await settled(page, bigKey), 'cancelled');
    assert.equal((await card(page, bigKey)).label, 'Пропущено / отменено');
    assert.equal(fs.statSync(path.join(dir, 'big.bin')).size, 33 * 1024 * 1024);
    assert.equal(resolves(), 1);
    await assertClean(t, ui);
    await ui.close();
  });

  test('drops: waiting ones released at start-up, taken into the folder shown, released without one, ignored on other windows', async (t) => {
    const early = local('early.txt', 'early');
    peers.driver.drop('main', [early]);
    // A short fixed wait: time for the desktop to hold the drop before the page starts.
    await settle(500);
    const hostile = '"><img src=x onerror=window.__kvPwned=1>.txt';
    const ui = await filesPage(peers, dir);
    const { page } = ui;
    await waitUntil(() => ui.commands('uploads_discard').length >= 1, 20000, 'the early drop released');
    assert.deepEqual(ui.commands('uploads_take_pending')[0].args, {});
    assert.equal(ui.commands('uploads_discard')[0].args.ids.length, 1);

    // A drop goes into the folder shown; the listing is redrawn and an unsaved draft stays.
    await page.evaluate((p) => __kvTest.fileWorkspace.openFile(p, false), path.join(dir, 'report.txt'));
    await waitFor(page, () => document.getElementById('file-content'));
    await page.fill('#file-content', 'черновик');
    await waitFor(page, () => __kvTest.state.file && __kvTest.state.file.content === 'черновик');
    peers.driver.drop('main', [local(hostile, 'hostile'), local('tab\there.txt')]);
    await waitFor(page, (n) => __kvTest.fileUploads.jobs.at(-1)?.name === n, hostile, 30000);
    const key = await lastKey(page);
    assert.equal(await settled(page, key), 'completed');
    await toastShown(page, 'error: tab\there.txt: Недопустимое имя файла');
    const shown = await card(page, key);
    assert.deepEqual([shown.title, shown.label.startsWith('Загружено')], [hostile, true]);
    assert.equal(fs.readFileSync(path.join(dir, hostile), 'utf8'), 'hostile');
    await waitFor(page, (p) => [...document.querySelectorAll('.file-entry')].some((e) => e.dataset.entryPath === p), path.join(dir, hostile));
    assert.deepEqual(await page.evaluate(() => [__kvTest.state.file.content, __kvTest.state.file.saved, __kvTest.$('file-content').value]), ['черновик', 'на сервере\n', 'черновик']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img:not([src$="harrowmerle.svg"])').length), 0);
    assert.equal(await page.evaluate(() => window.__kvPwned), undefined);

    // While the palette covers the view the drop has no folder: released, with the hint.
    const discards = ui.commands('uploads_discard').length;
    await page.evaluate(() => __kvTest.$('command-palette').showModal());
    peers.driver.drop('main', [local('covered.txt')]);
    await toastShown(page, 'error: Откройте «Файлы» подключённого сервера и нужную папку, затем перетащите файлы ещё раз.');
    await waitUntil(() => ui.commands('uploads_discard').length === discards + 1, 20000, 'the covered drop released');
    await page.evaluate(() => __kvTest.$('command-palette').close());
    assert.equal(fs.existsSync(path.join(dir, 'covered.txt')), false);

    // Only the main window takes drops.
    const takes = ui.commands('uploads_take_pending').length;
    const jobs = (await states(page)).length;
    peers.driver.drop('terminal-local-1-2-3', [local('elsewhere.txt')]);
    // Nothing is taken meanwhile.
    await settle(1000);
    assert.equal(ui.commands('uploads_take_pending').length, takes);
    assert.equal((await states(page)).length, jobs);
    assert.ok((await states(page)).every((s) => !unfinishedStates.includes(s)));
    await assertClean(t, ui);
    await ui.close();
  });

  test('a start under way is not cancelled; three failed polls make the upload uncertain and the queue waits for its cancel', async (t) => {
    // The page's bridge still goes to the driver; the suite holds a start back or lets status polls fail.
    const gate = { holdStart: false, held: null, statusDown: false };
    const forward = async (cmd, args) => {
      const r = await peers.driver.send('main', cmd, args);
      if (!r.ok) throw r.value;
      return r.value;
    };
    const scripted = {
      upload_start: async (args) => {
        if (gate.holdStart) await new Promise((r) => (gate.held = r));
        return forward('upload_start', args);
      },
      upload_status: async (args) => {
        if (gate.statusDown) throw 'Очередь недоступна';
        return forward('upload_status', args);
      },
    };
    const ui = await filesPage(peers, dir, { scripted });
    const { page } = ui;
    const large = local('large.bin', '');
    fs.truncateSync(large, 1024 * 1024 * 1024);
    gate.holdStart = true;
    await peers.driver.dialog({ open: [large, local('after.txt', 'after')] });
    await page.click('#file-uploads [data-upload-action="select"]');
    await waitUntil(() => gate.held, 20000, 'the held start');
    const [first, second] = await page.evaluate(() => __kvTest.fileUploads.jobs.slice(-2).map((j) => j.key));
    assert.deepEqual([(await card(page, first)).state, (await card(page, second)).state], ['starting', 'queued']);
    await page.click(`#file-uploads .transfer-card-head [data-upload-action="cancel"][data-upload-id="${first}"]`);
    await toastShown(page, 'Подготовка загрузки ещё выполняется. Отмените через секунду.');
    assert.equal((await card(page, first)).state, 'starting');

    gate.statusDown = true;
    gate.holdStart = false;
    gate.held();
    assert.equal(await settled(page, first, ['uncertain', 'completed', 'failed', 'cancelled']), 'uncertain');
    const shown = await card(page, first);
    assert.equal(shown.label, 'Нет связи со службой');
    assert.equal(await page.evaluate((k) => __kvTest.fileUploads.jobs.find((j) => j.key === k).error, first), 'Связь со службой прервана. Отмените передачу и повторите после восстановления.');
    assert.equal(ui.commands('upload_status').length, 3);
    // No further status read meanwhile.
    await settle(1000);
    assert.equal(ui.commands('upload_status').length, 3);
    assert.equal((await card(page, second)).state, 'queued');

    // The desktop still answers a cancel: the upload ends and the next file goes.
    gate.statusDown = false;
    await page.click(`#file-uploads .transfer-card-head [data-upload-action="cancel"][data-upload-id="${first}"]`);
    assert.equal(await settled(page, first), 'cancelled');
    assert.equal(await settled(page, second), 'completed');
    assert.equal(fs.existsSync(path.join(dir, 'large.bin')), false);
    assert.equal(fs.readFileSync(path.join(dir, 'after.txt'), 'utf8'), 'after');
    await assertClean(t, ui);
    await ui.close();
  });
});
