// The updates panel of the settings view: the desktop's updater through the command driver against
// a signed HTTPS feed on 127.0.0.1:443 (the suite runs in a network namespace of its own, see
// desktop/tests/CMakeLists.txt), the install checks against the real runtime, the test sshd and a
// real local terminal; scripted statuses only for what the feed cannot produce.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { assertClean, nextLine, openPage, openSshSession, routeDriverOutput, startSuite, waitFor, waitUntil } from './harness.mjs';
import { runtimeExcept } from './views_support.mjs';

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const fixtures = path.join(source, 'tests/fixtures');
const VERSION = '0.2.0';
const PKG_PATH = `/downloads/v/${VERSION}/Kestrelvane_${VERSION}_x64-setup.exe`;

// The feed fixture in a child Python: each line {path, status, body (base64)} sets one route.
const feedProgram = `
import base64, json, sys
sys.path.insert(0, sys.argv[1])
from update_feed import UpdateFeed
feed = UpdateFeed(sys.argv[2])
print("ready", flush=True)
for line in sys.stdin:
    r = json.loads(line)
    feed.routes[r["path"]] = (r["status"], {}, base64.b64decode(r["body"]))
    print("ok", flush=True)
feed.close()
`;

function startFeed(certs) {
  const proc = spawn('python3', ['-c', feedProgram, fixtures, certs], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const r = await nextLine(lines, 60000, 'the feed fixture did not answer');
    if (r.done) throw new Error('the feed fixture ended');
    return r.value;
  };
  return {
    ready: next(),
    async route(pathName, body, status = 200) {
      proc.stdin.write(JSON.stringify({ path: pathName, status, body: Buffer.from(body).toString('base64') }) + '\n');
      assert.equal(await next(), 'ok');
    },
    stop() {
      proc.stdin.end();
      setTimeout(() => proc.kill('SIGKILL'), 5000).unref();
    },
  };
}

function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000, ...options });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r;
}

let dir;
let feed;
let suite;
let sshd, server, browser, driver;
let keyBase64;
const packageBytes = Buffer.from('#!/bin/sh\necho installed\n'.repeat(50));
// Release notes from the feed: outside text, shown only as preformatted text.
const hostileNotes = 'Исправления:\n<img src=x onerror="window.__pwned=1">\n<script>window.__pwned=2</script>\n  «отступ» & "кавычки" </pre>';

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-updates-'));
  run(path.join(fixtures, 'fake_cloud_certs.sh'), [path.join(dir, 'certs')]);
  run('minisign', ['-G', '-W', '-p', path.join(dir, 'k.pub'), '-s', path.join(dir, 'k.key')]);
  keyBase64 = fs.readFileSync(path.join(dir, 'k.pub')).toString('base64');
  fs.writeFileSync(path.join(dir, 'pkg'), packageBytes);
  run('minisign', ['-S', '-s', path.join(dir, 'k.key'), '-m', path.join(dir, 'pkg'), '-x', path.join(dir, 'pkg.sig'), '-t', `timestamp:1\tfile:pkg\tversion:${VERSION}`]);
  feed = startFeed(path.join(dir, 'certs'));
  assert.equal(await feed.ready, 'ready');
  const signature = fs.readFileSync(path.join(dir, 'pkg.sig')).toString('base64');
  await feed.route(
    '/updates/stable.json',
    JSON.stringify({ version: VERSION, notes: hostileNotes, downloads: { 'linux-x86_64': { url: `https://127.0.0.1${PKG_PATH}`, signature } } }),
  );
  await feed.route(PKG_PATH, packageBytes);
  suite = await startSuite('updates', { sshd: true, driver: { options: ['--update-host', '127.0.0.1', '--update-key', keyBase64, '--update-ca', path.join(dir, 'certs', 'ca.pem')] } });
  ({ sshd, server, browser, driver } = suite);
  driver.proc.stdin.on('error', () => {}); // the driver ends by itself after the install
  // No automatic check of its own while the cases run.
  const r = await driver.send('main', 'update_configure', { automatic: false });
  assert.ok(r.ok, JSON.stringify(r));
});

after(async () => {
  await suite?.stop(); // the driver may have ended by itself after the install
  feed?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function settingsPage(scripted = {}) {
  const ui = await openPage(browser, server.origin, { driver, scripted });
  routeDriverOutput(driver, { main: ui });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled && __kvTest.updaterWorkspace.state.initialized);
  await ui.page.evaluate(() => __kvTest.navigate('settings'));
  await waitFor(ui.page, () => __kvTest.updaterWorkspace.state.status && !__kvTest.updaterWorkspace.state.loading && document.querySelector('#app-updates .update-state'));
  return ui;
}

const panelText = (page, selector) => page.$eval(`#app-updates ${selector}`, (e) => e.textContent.trim()).catch(() => null);
const title = (page) => panelText(page, '.update-state strong');
const errorLine = (page) => panelText(page, '[role="alert"]');
const shownTime = (ms) => new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(new Date(ms));

describe('statuses the feed cannot produce', { timeout: 120000 }, () => {
  let ui;
  let scriptedStatus;
  let releaseCheck = null;
  let installAnswer = null;
  const base = { state: 'ready', automatic: true, currentVersion: '0.1.19', latestVersion: VERSION, checkedAt: Date.UTC(2026, 0, 5, 8, 30), downloadedBytes: 10, totalBytes: 10 };
  before(async () => {
    scriptedStatus = base;
    ui = await settingsPage({
      update_status: () => scriptedStatus,
      update_check: () =>
        new Promise((resolve) => {
          releaseCheck = () => resolve({ state: 'checking', automatic: true, currentVersion: '0.1.19' });
        }),
      update_install: () => installAnswer(),
    });
  });
  after(() => ui?.close());
  const event = (payload) => ui.deliverEvent('kestrelvane-update-status', payload);

  test('a status that does not normalise is refused whole and the previous one stays shown', async () => {
    const { page } = ui;
    assert.equal(await title(page), 'Обновление готово к установке');
    assert.equal(await panelText(page, '.update-actions .muted'), 'Проверено ' + shownTime(base.checkedAt));
    for (const bad of [{ ...base, state: 'paused' }, { state: 'idle', currentVersion: '0.1.19' }, { ...base, automatic: 'yes' }, null]) {
      scriptedStatus = bad;
      await page.evaluate(() => __kvTest.updaterWorkspace.refresh());
      assert.equal(await errorLine(page), 'Служба вернула неизвестное состояние обновления.', JSON.stringify(bad));
      assert.equal(await title(page), 'Обновление готово к установке');
    }
    await event({ ...base, state: 'paused' });
    assert.equal(await errorLine(page), 'Не удалось прочитать состояние обновления.');
    assert.equal(await title(page), 'Обновление готово к установке');
    scriptedStatus = base;
  });

  test('a failed read shows its text and keeps the status; a read overtaken by an event is dropped', async () => {
    const { page } = ui;
    await event(base);
    scriptedStatus = Promise.reject(new Error('Служба обновлений не ответила.'));
    scriptedStatus.catch(() => {});
    assert.equal(await page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }).then((s) => s.state)), 'ready');
    assert.equal(await errorLine(page), 'Служба обновлений не ответила.');
    assert.equal(await title(page), 'Обновление готово к установке');
    assert.equal(await page.evaluate(() => __kvTest.updaterWorkspace.state.loading), false);

    let answer;
    scriptedStatus = new Promise((resolve) => {
      answer = resolve;
    });
    await page.evaluate(() => {
      window.__lateRead = __kvTest.updaterWorkspace.refresh({ quiet: true });
    });
    await waitFor(page, () => __kvTest.updaterWorkspace.state.loading);
    await event({ state: 'idle', automatic: true, currentVersion: VERSION, checkedAt: 5 });
    answer(base);
    assert.equal(await page.evaluate(() => window.__lateRead.then((s) => s.state)), 'idle');
    assert.equal(await title(page), 'Установлена актуальная версия');
    assert.equal(await errorLine(page), null);
    scriptedStatus = base;
    await event(base);

    // A read whose first paint throws fails, and the next read is not refused as still loading.
    const outcome = await page.evaluate(async () => {
      const kept = __kvTest.updaterWorkspace.state.paintedElement;
      __kvTest.updaterWorkspace.state.paintedElement = {
        get isConnected() {
          throw new Error('paint failed');
        },
      };
      const first = await __kvTest.updaterWorkspace.refresh().then(() => 'resolved', (e) => e.message);
      __kvTest.updaterWorkspace.state.paintedElement = kept;
      return { first, loading: __kvTest.updaterWorkspace.state.loading };
    });
    assert.deepEqual(outcome, { first: 'paint failed', loading: false });
    const reads = ui.commands('update_status').length;
    assert.equal(await page.evaluate(() => __kvTest.updaterWorkspace.refresh().then((s) => s.state)), 'ready');
    assert.equal(ui.commands('update_status').length, reads + 1);
  });

  test('check time, progress and the cuts of long texts', async () => {
    const { page } = ui;
    const idle = { state: 'idle', automatic: true, currentVersion: '0.1.19' };
    const checks = [
      [0, null, 'Проверка новой версии'],
      [-5, null, 'Проверка новой версии'],
      [8640000000000000, null, 'Проверка новой версии'],
      [1.5, null, 'Проверка новой версии'],
      ['2026-01-05T08:00:00Z', 'Проверено ' + shownTime(Date.UTC(2026, 0, 5, 8)), 'Установлена актуальная версия'],
      [Date.UTC(2026, 0, 4, 23, 5), 'Проверено ' + shownTime(Date.UTC(2026, 0, 4, 23, 5)), 'Установлена актуальная версия'],
    ];
    for (const [checkedAt, shown, expectTitle] of checks) {
      await event({ ...idle, checkedAt });
      assert.equal(await panelText(page, '.update-actions .muted'), shown, String(checkedAt));
      assert.equal(await title(page), expectTitle, String(checkedAt));
    }
    assert.equal(await panelText(page, '.update-state p'), 'Обновления для Linux приходят с Harrowmerle Cloud.');

    const bars = [
      [{ downloadedBytes: 1024 }, null, '1.0 KB'],
      [{ downloadedBytes: 1024, totalBytes: 2048 }, '50', '1.0 KB / 2.0 KB · 50%'],
      [{ downloadedBytes: 4096, totalBytes: 2048 }, '100', '2.0 KB / 2.0 KB · 100%'],
      [{ downloadedBytes: -1, totalBytes: 'x' }, null, '0.0 B'],
    ];
    for (const [fields, value, sizes] of bars) {
      await event({ state: 'downloading', automatic: true, ...fields });
      assert.equal(await page.$eval('#app-updates progress', (p) => p.getAttribute('value')), value, JSON.stringify(fields));
      assert.equal(await panelText(page, '.update-sizes'), sizes);
      assert.equal(await page.$$eval('#app-updates [data-update-action]', (b) => b.length), 0);
    }

    await event({ ...base, currentVersion: 'v'.repeat(300), latestVersion: 7, releaseNotes: 'ж'.repeat(25000) });
    assert.equal(await panelText(page, '.update-head + .muted'), 'Установлено: ' + 'v'.repeat(200) + ' · Linux');
    assert.equal(await panelText(page, '.update-state p'), 'Приложение перезапустится после установки.');
    assert.equal((await panelText(page, '.update-notes-text')).length, 20000);
    assert.equal(await panelText(page, '.update-notes summary'), 'Что нового');
  });

  test('error codes map to the panel texts; other errors show their own text', async () => {
    const { page } = ui;
    const table = [
      ['UPDATE_SIGNATURE', 'Подпись обновления не прошла проверку. Установка отменена. Повторите проверку позже.'],
      ['UPDATE_NETWORK', 'Не удалось связаться с сервером обновлений. Проверьте подключение и попробуйте снова.'],
      ['UPDATE_LOCAL_TERMINALS_ACTIVE', 'Сначала завершите локальные терминалы. Обновление не закрывает их автоматически.'],
      ['UPDATE_SESSIONS_ACTIVE', 'Сначала завершите открытые SSH-сессии. Обновление не будет закрывать их автоматически.'],
      ['UPDATE_TRANSFERS_ACTIVE', 'Дождитесь завершения загрузок файлов или отмените их.'],
      ['UPDATE_NOT_READY', 'Сначала загрузите и проверьте обновление.'],
      ['UPDATE_UNAVAILABLE', 'Для этой системы пока нет подходящего обновления.'],
      ['UPDATE_UNSUPPORTED', 'Для этой системы пока нет подходящего обновления.'],
      ['UPDATE_CHECK_FAILED', 'Не удалось проверить обновления'],
      ['UPDATE_DOWNLOAD_FAILED', 'Не удалось выполнить обновление. Попробуйте ещё раз.', ''],
      ['toString', 'Не удалось выполнить обновление. Попробуйте ещё раз.', ''],
      ['UPDATE_X', 'ю'.repeat(1200), 'ю'.repeat(1500)],
    ];
    for (const [code, text, message = text] of table) {
      await event({ state: 'error', automatic: true, error: { code, message } });
      assert.equal(await errorLine(page), text, code);
      assert.equal(await title(page), 'Обновление не выполнено');
    }
  });

  test('the automatic check box: usable during the desktop\'s own check, not during a panel action', async () => {
    const { page } = ui;
    const box = () => page.$eval('#update-automatic', (b) => ({ checked: b.checked, disabled: b.disabled }));
    await event({ state: 'checking', automatic: true });
    assert.deepEqual(await box(), { checked: true, disabled: false });
    assert.equal(await panelText(page, '[data-update-action="check"]'), 'Проверяем…');
    await event({ state: 'idle', automatic: true, checkedAt: 5 });
    await page.click('[data-update-action="check"]');
    await waitFor(page, () => __kvTest.updaterWorkspace.state.busy === 'check');
    assert.deepEqual(await box(), { checked: true, disabled: true });
    assert.equal(await page.$eval('[data-update-action="check"]', (b) => b.disabled && b.textContent), 'Проверяем…');
    // A second action while one runs is refused.
    assert.equal(await page.evaluate(() => __kvTest.updaterWorkspace.perform('automatic', false)), false);
    releaseCheck();
    await waitFor(page, () => !__kvTest.updaterWorkspace.state.busy);
    assert.equal(ui.commands('update_configure').length, 0);
    // The switch itself goes to the desktop, which keeps the setting.
    await page.click('#update-automatic');
    await waitFor(page, () => !__kvTest.updaterWorkspace.state.busy && __kvTest.updaterWorkspace.state.status.automatic === false);
    assert.deepEqual(ui.commands('update_configure').map((c) => c.args), [{ automatic: false }]);
    assert.deepEqual(await box(), { checked: false, disabled: false });
  });

  test('a quiet refresh with an unchanged status changes nothing in the document', async (t) => {
    const { page } = ui;
    scriptedStatus = { ...base, releaseNotes: 'Новое' };
    await page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }));
    await page.click('#app-updates .update-notes summary');
    const changes = await page.evaluate(async () => {
      const panel = document.getElementById('app-updates');
      let n = 0;
      const observer = new MutationObserver((list) => (n += list.length));
      observer.observe(panel, { subtree: true, childList: true, attributes: true, characterData: true });
      for (let i = 0; i < 3; i += 1) await __kvTest.updaterWorkspace.refresh({ quiet: true });
      await Promise.resolve(); // observer records are delivered as microtasks
      const quiet = n;
      await __kvTest.updaterWorkspace.apply({ state: 'ready', automatic: true, latestVersion: '0.2.1', releaseNotes: 'Новое' });
      await Promise.resolve(); // observer records are delivered as microtasks
      observer.disconnect();
      return { quiet, changed: n, open: panel.querySelector('.update-notes').open };
    });
    assert.equal(changes.quiet, 0);
    assert.ok(changes.changed > 0);
    assert.equal(changes.open, true, 'the open release notes stay open across a repaint');
    await assertClean(t, ui);
  });

  test('an install refused before anything stops stays shown until the user acts or the phase changes', async () => {
    const { page } = ui;
    const systemWide = 'Kestrelvane установлен для всей системы, и обновлять его здесь нельзя. Обновите его через системные пакеты или обратитесь к администратору компьютера.';
    const refusal = () => {
      throw { code: 'UPDATE_INSTALL_FAILED', message: systemWide };
    };
    installAnswer = refusal;
    scriptedStatus = base;
    await event(base);
    const refused = async () => {
      assert.equal(await page.evaluate(() => __kvTest.updaterWorkspace.install()), false);
      assert.equal(await errorLine(page), systemWide);
    };
    await refused();
    // Quiet refreshes and events of the same phase keep it, and the button stays.
    for (let i = 0; i < 3; i += 1) await page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }));
    await event({ ...base, checkedAt: base.checkedAt + 60000 });
    assert.equal(await errorLine(page), systemWide);
    assert.equal(await page.$eval('[data-update-action="install"]', (b) => b.textContent), 'Установить и перезапустить');
    // Another phase takes it away.
    await event({ ...base, state: 'available' });
    assert.equal(await errorLine(page), null);
    // So does the user's next action: the line is empty while the new attempt runs.
    await event(base);
    await refused();
    let answer;
    installAnswer = () =>
      new Promise((_, no) => {
        answer = no;
      });
    await page.click('[data-update-action="install"]');
    await waitUntil(() => answer, 20000, 'the second install request');
    assert.equal(await errorLine(page), null);
    answer({ code: 'UPDATE_INSTALL_FAILED', message: systemWide });
    await waitFor(page, () => !__kvTest.updaterWorkspace.state.busy);
    assert.equal(await errorLine(page), systemWide);
    installAnswer = refusal;
    scriptedStatus = base;
    await event({ ...base, state: 'idle' });
    await event(base);
  });
});

describe('the signed feed, the download and the install checks', { timeout: 180000 }, () => {
  let ui;
  const canned = {}; // runtime answers of a step that must fail
  before(async () => {
    ui = await settingsPage({ runtime_request: runtimeExcept(driver, canned) });
  });
  after(() => ui?.close());

  test('check, download and install, one step at a time, refusing while work would be cut off', async (t) => {
    const { page } = ui;
    // Release notes come from outside: text only.
    assert.equal(await title(page), 'Проверка новой версии');
    assert.equal(await panelText(page, '.update-head + .muted'), 'Установлено: 0.1.19 · Linux');
    assert.equal(await panelText(page, '.update-source'), 'Источник: updates.harrowmerle.com · Проверка цифровой подписи');
    assert.equal(await panelText(page, '.update-head .badge'), 'Harrowmerle Cloud');
    await page.click('[data-update-action="check"]');
    await waitFor(page, () => __kvTest.updaterWorkspace.state.status.state === 'available' && !__kvTest.updaterWorkspace.state.busy);
    assert.equal(await title(page), 'Доступно обновление');
    assert.equal(await panelText(page, '.update-state p'), 'Версия 0.2.0');
    assert.equal(await panelText(page, '.update-head .badge'), 'Новая версия');
    assert.match(await panelText(page, '.update-actions .muted'), /^Проверено \d/);
    assert.equal(await panelText(page, '.update-notes summary'), 'Что нового в 0.2.0');
    assert.equal(await page.$eval('#app-updates .update-notes-text', (e) => e.tagName + ':' + e.textContent), 'PRE:' + hostileNotes);
    assert.equal(await page.$$eval('#app-updates img, #app-updates script, #app-updates b', (e) => e.length), 0);
    await page.click('#app-updates .update-notes summary');

    await page.click('[data-update-action="download"]');
    await waitFor(page, () => __kvTest.updaterWorkspace.state.status.state === 'ready');
    assert.equal(await title(page), 'Обновление готово к установке');
    assert.equal(await panelText(page, '.update-state p'), 'Версия 0.2.0 загружена. Приложение перезапустится после установки.');
    assert.equal(await panelText(page, '.update-head .badge.good'), 'Готово');
    assert.equal(await page.$eval('#app-updates .update-notes', (d) => d.open), true);
    const installButton = () => page.$eval('[data-update-action="install"]', (b) => ({ text: b.textContent, disabled: b.disabled }));
    assert.deepEqual(await installButton(), { text: 'Установить и перезапустить', disabled: false });

    // One open SSH session and one unfinished upload in the page's queue.
    const session = await openSshSession(driver, sshd, 'Обновляемый');
    await page.evaluate(() => {
      __kvTest.fileUploads.jobs.push({ key: 'held-upload', id: 'held-upload', name: 'большой.bin', size: 1, state: 'uploading', bytes: 0 });
      return __kvTest.poll();
    });
    await page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }));
    assert.deepEqual(await installButton(), { text: 'Установить и перезапустить', disabled: true });
    assert.equal(
      await panelText(page, '.update-warning'),
      'Завершите SSH-сессии (1), чтобы установить обновление. Дождитесь передачи файлов (1) или отмените её. Приложение не завершает их автоматически.',
    );

    // install() itself stops at the first check that fails and never asks the desktop.
    const install = async () => {
      const done = await page.evaluate(() => __kvTest.updaterWorkspace.install());
      return { done, error: await errorLine(page) };
    };
    assert.deepEqual(await install(), { done: false, error: 'Дождитесь завершения загрузок файлов или отмените их.' });
    await page.evaluate(() => __kvTest.fileUploads.jobs.splice(__kvTest.fileUploads.jobs.findIndex((j) => j.key === 'held-upload'), 1));
    assert.deepEqual(await install(), { done: false, error: 'Сначала завершите открытые SSH-сессии. Обновление не закрывает их автоматически.' });
    await driver.rpc('session.close', { sessionId: session.id });
    await page.evaluate(() => __kvTest.poll());
    // Sessions that cannot be listed count as open.
    for (const answer of [{ error: { code: 'RUNTIME_ERROR', message: 'pipe closed' } }, { result: { sessions: [] } }]) {
      canned['session.list'] = () => answer;
      assert.deepEqual(await install(), { done: false, error: 'Не удалось проверить SSH-сессии. Восстановите связь со службой и попробуйте ещё раз.' });
    }
    delete canned['session.list'];

    const terminal = await driver.send('main', 'local_terminal_open', { cols: 80, rows: 24 });
    assert.ok(terminal.ok, JSON.stringify(terminal));
    await page.evaluate(() => __kvTest.refreshLocalSessions());
    await page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }));
    assert.equal(await panelText(page, '.update-warning'), 'Завершите локальные терминалы (1), чтобы установить обновление. Приложение не завершает их автоматически.');
    assert.deepEqual(await install(), { done: false, error: 'Сначала завершите локальные терминалы. Обновление не закрывает их автоматически.' });
    const closed = await driver.send('main', 'local_terminal_close', { sessionId: terminal.value.id });
    assert.ok(closed.ok, JSON.stringify(closed));
    await page.evaluate(() => __kvTest.refreshLocalSessions());

    // An unsaved file: the guard asks, and "Отмена" stops without a word.
    await page.evaluate(() => {
      __kvTest.state.file = { path: '/srv/app.conf', content: 'правка', saved: 'было' };
    });
    const guarded = page.evaluate(() => __kvTest.updaterWorkspace.install());
    await waitFor(page, () => document.getElementById('dialog').open);
    await page.click('#dialog [data-action="close-dialog"]');
    assert.equal(await guarded, false);
    assert.equal(await errorLine(page), null);
    await page.evaluate(() => {
      __kvTest.state.file = null;
    });
    assert.equal(ui.commands('update_install').length, 0);
    await assertClean(t, ui);

    // Nothing blocks: the desktop installs and the driver hands over and ends.
    await page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }));
    assert.deepEqual(await installButton(), { text: 'Установить и перезапустить', disabled: false });
    await page.click('[data-update-action="install"]');
    await waitFor(page, () => __kvTest.updaterWorkspace.state.status.state === 'installing');
    assert.equal(ui.commands('update_install').length, 1);
    assert.equal(await title(page), 'Устанавливаем обновление…');
    assert.equal(await page.$$eval('#app-updates [data-update-action]', (b) => b.length), 0);
    assert.equal(await page.$eval('#update-automatic', (b) => b.disabled), true);
    await waitUntil(() => driver.proc.exitCode !== null, 40000, 'the driver to end after the hand-over');
    assert.equal(driver.proc.exitCode, 0);
  });
});
