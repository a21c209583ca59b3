// The cloud view through a real runtime pointed at the fake cloud service: sign-in rules, the
// download after signing in to an empty device, the confirmed first synchronisation, conflicts,
// the periodic step, devices, sign-out and the password change. The runtime always runs its own
// background loop; only the case of a page that synchronises by itself flips that one flag.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, startSuite, waitFor, waitUntil } from './harness.mjs';
import { startFakeCloud } from './fake_cloud_support.mjs';
import { countToasts, runtimeExcept, toastsSaying } from './views_support.mjs';

const cyr12 = 'ж'.repeat(12); // 24 bytes
const password = 'пароль-облака-1'; // 27 bytes

// Texts that would become markup if a view took them as such.
const hostile = [
  '<img src=x onerror="window.__kvPwned=1">',
  '"><script>window.__kvPwned=1</script>',
  '&lt;b&gt;entity&amp;',
  "' onmouseover='window.__kvPwned=1",
];

let dir;
let cloud;
let suite;
let server, browser, driver;
let hooks = false;

function request(mod, options, body) {
  const data = body === undefined ? '' : JSON.stringify(body);
  const headers = { ...options.headers, 'content-length': Buffer.byteLength(data) };
  return new Promise((resolve, reject) => {
    const req = mod.request({ ...options, headers, timeout: 20000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : null }));
    });
    req.on('timeout', () => req.destroy(new Error('fake cloud request timed out')));
    req.on('error', reject);
    req.end(data);
  });
}

// The fake cloud service with its control port and its API (spoken to as another device would).
async function fakeCloud(folder) {
  const service = await startFakeCloud(folder);
  const port = Number(fs.readFileSync(path.join(folder, 'port'), 'utf8'));
  const controlPort = Number(fs.readFileSync(path.join(folder, 'control-port'), 'utf8'));
  const ca = fs.readFileSync(path.join(folder, 'certs', 'ca.pem'));
  const json = { 'content-type': 'application/json' };
  return {
    ...service,
    async control(method, p, body) {
      const r = await request(http, { host: '127.0.0.1', port: controlPort, path: p, method, headers: json }, body);
      if (r.status !== 200) throw new Error(`control ${method} ${p}: ${r.status}`);
      return r.body;
    },
    api(method, p, body) {
      return request(https, { host: '127.0.0.1', port, path: p, method, headers: json, ca }, body);
    },
  };
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-cloud-'));
  cloud = await fakeCloud(dir);
  suite = await startSuite('cloud');
  ({ server, browser, driver } = suite);
  hooks = (await driver.rpc('cloud.status')).endpoint === cloud.base;
});
after(async () => {
  await suite?.stop();
  cloud?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The runtime reads the test cloud address only in a build with the test hooks (scripts/test.sh).
function needHooks(t) {
  if (!hooks) t.skip('the runtime was built without KV_TEST_HOOKS');
  return !hooks;
}

async function cloudPage(options = {}) {
  const ui = await openPage(browser, server.origin, { driver, ...options });
  // Once the start-up read is done, the view's whole render (status, devices, vault) is awaited.
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled && __kvTest.cloudWorkspace.state.status && !__kvTest.cloudWorkspace.state.loading);
  await ui.page.evaluate(() => __kvTest.navigate('cloud'));
  await waitFor(ui.page, () => !__kvTest.cloudWorkspace.state.busy && document.querySelector('.cloud-view'));
  return ui;
}

const calls = (ui, method) => ui.commands('runtime_request').filter((c) => c.args.method === method).map((c) => c.args.params);
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const idle = (page) => waitFor(page, () => !__kvTest.cloudWorkspace.state.busy && !__kvTest.cloudWorkspace.state.loading && !__kvTest.cloudWorkspace.state.devicesLoading);

// Fills the sign-in form and keeps the typed-into password field as window.__kvTyped.
async function fillAuth(page, username, pass, device) {
  await page.evaluate(([u, p, d]) => {
    const f = document.getElementById('cloud-auth-form').elements;
    f.username.value = u;
    f.password.value = p;
    f.deviceName.value = d;
    window.__kvTyped = f.password;
  }, [username, pass, device]);
}

async function submitAuth(page) {
  await page.click('#cloud-auth-form [type="submit"]');
  await idle(page);
}

async function deleteAllConnections() {
  for (const c of await driver.rpc('connection.list')) await driver.rpc('connection.delete', { id: c.id });
}

async function signOutThroughRuntime() {
  if ((await driver.rpc('cloud.status')).connected) await driver.rpc('cloud.logout').catch(() => {});
}

async function confirmShown(page) {
  await waitFor(page, () => document.getElementById('dialog').open && document.querySelector('[data-action="confirm-dialog"]'));
}

describe('the cloud view against the fake cloud service', () => {
  test('sign-in rules in their order send nothing; an empty device downloads the cloud catalogue and offers automatic mode', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    await cloud.control('POST', '/reset');
    assert.equal((await cloud.api('POST', '/v1/auth/register', { username: 'kv.user', password: cyr12, deviceName: 'Ноутбук' })).status, 200);
    const remote = { id: 'conn_' + 'a1'.repeat(12), name: 'из облака', host: 'cloud-only.example', port: 22, user: 'ops', group: '' };
    await cloud.control('PUT', '/users/kv.user/workspace', { revision: 3, snapshot: { connections: [remote], projects: [] } });
    // The password field the user typed into (the view repaints a fresh form), as it is when the
    // sign-in request leaves the page.
    const fieldAtSend = [];
    let page;
    const bridge = async (args) => {
      if (args.method === 'cloud.login') fieldAtSend.push(await page.evaluate(() => window.__kvTyped.value));
      return runtimeExcept(driver, {})(args);
    };
    const ui = await cloudPage({ scripted: { runtime_request: bridge } });
    page = ui.page;
    assert.equal(await page.$eval('#cloud-auth-form [type="submit"]', (b) => b.textContent), 'Войти');

    const nameRule = 'Имя: 3–64 латинских символа, цифры, точка, дефис или подчёркивание. Первый символ — буква или цифра.';
    const passwordRule = 'Пароль: от 12 до 72 байт UTF-8, без нулевых символов. Русские буквы занимают больше одного байта.';
    const deviceRule = 'Укажите имя устройства до 100 байт UTF-8, без управляющих символов.';
    const refused = [
      ['Ab', cyr12, 'Ноутбук', nameRule],
      ['_lead', cyr12, 'Ноутбук', nameRule],
      ['Ab', 'ж'.repeat(40), '', nameRule], // the first failing rule is the one shown
      ['kv.user', 'ж'.repeat(40), 'Ноутбук', passwordRule], // 80 bytes
      ['kv.user', 'abc\u0000defghijklm', 'Ноутбук', passwordRule],
      ['kv.user', 'ж'.repeat(5), 'Ноутбук', passwordRule], // 10 bytes
      ['kv.user', cyr12, '   ', deviceRule],
      ['kv.user', cyr12, 'bad\u0007name', deviceRule],
      ['kv.user', cyr12, 'я'.repeat(51), deviceRule], // 102 bytes
    ];
    for (const [username, pass, device, rule] of refused) {
      await fillAuth(page, username, pass, device);
      await submitAuth(page);
      assert.equal(await text(page, '.cloud-error span'), rule, `${username} / ${pass.length} / ${JSON.stringify(device)}`);
      assert.equal(await page.evaluate(() => window.__kvTyped.value), '');
    }
    assert.equal(calls(ui, 'cloud.login').length + calls(ui, 'cloud.register').length, 0);

    // A wrong password: the service's 401 shows the table's text, never the runtime's message.
    await fillAuth(page, 'kv.user', 'не-тот-пароль-вовсе', 'Ноутбук');
    await submitAuth(page);
    assert.equal(await text(page, '.cloud-error span'), 'Не удалось подтвердить вход. Проверьте имя пользователя и пароль или войдите снова.');

    await fillAuth(page, '  Kv.User ', cyr12, ' Рабочий <ноутбук> ');
    await page.click('#cloud-auth-form [type="submit"]');
    await waitFor(page, () => __kvTest.cloudWorkspace.connected() && !__kvTest.cloudWorkspace.state.busy && document.getElementById('cloud-auto-offer'));
    assert.deepEqual(calls(ui, 'cloud.login').at(-1), { username: 'kv.user', password: cyr12, deviceName: 'Рабочий <ноутбук>' });
    assert.deepEqual(fieldAtSend, ['', '']);
    assert.deepEqual(calls(ui, 'cloud.sync'), [{ downloadOnly: true }]);
    assert.equal(await page.$eval('#cloud-auto-offer', (b) => b.checked), true);
    assert.equal(await text(page, '.cloud-notice'), 'Каталог из Cloud получен. Если вы включали синхронизацию доступов, разблокируйте хранилище на этом устройстве.');
    assert.deepEqual(await page.evaluate(() => __kvTest.state.connections.map((c) => c.host)), ['cloud-only.example']);
    assert.equal(await text(page, '.cloud-user'), 'kv.user');
    assert.equal(await text(page, '.cloud-endpoint'), cloud.base);
    assert.equal(await page.$eval('#cloud-button', (b) => b.title), 'Harrowmerle Cloud · kv.user');
    assert.deepEqual(await page.$$eval('.cloud-counts span', (l) => l.map((x) => x.textContent)), ['1 сервер', '0 проектов']);
    // The device list names this device with its badge.
    await waitFor(page, () => document.querySelector('.cloud-device .badge'));
    assert.equal(await page.$eval('.cloud-device .badge', (b) => b.closest('li').querySelector('.cloud-device-name').textContent), 'Рабочий <ноутбук>');
    await assertClean(t, ui);
    await ui.close();
  });

  test('with local data signing in only asks for a manual sync; the first one confirms naming the endpoint, later ones do not', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    await signOutThroughRuntime();
    await deleteAllConnections();
    await driver.rpc('connection.upsert', { name: 'местный', host: 'local.example', port: 22, user: 'root', group: '' });
    const ui = await cloudPage();
    const { page } = ui;
    await page.click('[data-cloud-action="register-mode"]');
    assert.equal(await text(page, '.cloud-auth h2'), 'Бесплатный аккаунт Harrowmerle');
    await fillAuth(page, 'ann', password, 'Стол');
    await submitAuth(page);
    await waitFor(page, () => __kvTest.cloudWorkspace.connected());
    assert.equal(calls(ui, 'cloud.register').length, 1);
    assert.equal(calls(ui, 'cloud.sync').length, 0);
    assert.equal(await text(page, '.cloud-notice'), 'Вы вошли. Для объединения местных записей с Cloud запустите синхронизацию.');
    assert.equal(await text(page, '.cloud-sync h2'), 'Готово к первой синхронизации');
    assert.equal(await page.$eval('#cloud-auto-sync', (b) => b.disabled), true);

    // Refused: nothing is sent.
    await page.click('[data-cloud-action="sync"]');
    await confirmShown(page);
    assert.equal(await text(page, '.dialog-head h2'), 'Синхронизировать пространство?');
    assert.equal(await text(page, '.dialog-body .cloud-endpoint'), cloud.base);
    await page.click('.dialog-actions [data-action="close-dialog"]');
    await idle(page);
    assert.equal(calls(ui, 'cloud.sync').length, 0);

    await page.click('[data-cloud-action="sync"]');
    await confirmShown(page);
    await page.click('[data-action="confirm-dialog"]');
    await waitFor(page, () => !__kvTest.cloudWorkspace.state.busy && document.getElementById('cloud-auto-offer'));
    assert.deepEqual(calls(ui, 'cloud.sync'), [{}]);
    assert.equal(await text(page, '.cloud-notice'), 'Каталог и проекты синхронизированы.');
    assert.equal(await text(page, '.cloud-sync h2'), 'Синхронизация пространства');
    assert.equal((await cloud.control('GET', '/users/ann/workspace')).snapshot.connections[0].host, 'local.example');

    await page.click('[data-cloud-action="sync"]');
    await waitUntil(() => calls(ui, 'cloud.sync').length === 2, 20000, 'the second sync');
    await idle(page);
    assert.equal(await page.evaluate(() => document.getElementById('dialog').open), false);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a conflict opens the choice at once; keeping this device\'s changes resolves it; conflict names stay text', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    const [local] = await driver.rpc('connection.list');
    const ws = await cloud.control('GET', '/users/ann/workspace');
    ws.snapshot.connections[0].name = 'переименован в облаке';
    await cloud.control('PUT', '/users/ann/workspace', { revision: ws.revision + 1, snapshot: ws.snapshot });
    await driver.rpc('connection.upsert', { id: local.id, name: hostile[0], host: local.host, port: local.port, user: local.user, group: local.group });
    const ui = await cloudPage();
    const { page } = ui;
    await page.click('[data-cloud-action="sync"]');
    await waitFor(page, () => document.getElementById('cloud-conflict-form'));
    assert.equal(await text(page, '.dialog-head h2'), 'Выберите изменения');
    assert.deepEqual(await page.$$eval('.cloud-conflicts li', (l) => l.map((x) => [x.querySelector('.badge').textContent, x.querySelector('.cloud-conflict-name').textContent])), [
      ['Сервер', hostile[0]],
    ]);
    assert.equal(await page.$('.cloud-conflicts img'), null);
    assert.equal(await page.$eval('#cloud-button', (b) => [b.classList.contains('attention-dot'), b.title].join(' ')), 'true Harrowmerle Cloud · есть конфликт');
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.state.autoBlocked), true);

    await page.check('#cloud-conflict-form input[value="local"]');
    assert.equal(await page.$eval('#cloud-conflict-form input[value="local"]', (i) => i.closest('label').querySelector('strong').textContent), 'Изменения этого устройства');
    await page.click('#cloud-conflict-form [type="submit"]');
    await waitFor(page, () => !document.getElementById('dialog').open && !__kvTest.cloudWorkspace.state.busy && __kvTest.cloudWorkspace.state.conflicts.length === 0);
    assert.deepEqual(calls(ui, 'cloud.sync').at(-1), { resolution: 'local' });
    assert.equal((await cloud.control('GET', '/users/ann/workspace')).snapshot.connections[0].name, hostile[0]);
    assert.equal(await page.$eval('#cloud-button', (b) => b.classList.contains('attention-dot')), false);
    assert.equal(await page.evaluate(() => window.__kvPwned), undefined);
    await assertClean(t, ui);
    await ui.close();
  });

  test('with the background loop the tick follows the stamp: quiet ticks change nothing, a draft holds the reload back', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    const ui = await cloudPage();
    const { page } = ui;
    await waitFor(page, () => __kvTest.cloudWorkspace.state.status.backgroundSync && __kvTest.cloudWorkspace.autoEnabled());
    const statusReads = () => calls(ui, 'cloud.status').length;
    const tick = async () => {
      const n = statusReads();
      await page.clock.runFor(5000);
      await waitUntil(() => statusReads() > n, 20000, 'a cloud tick');
      await waitFor(page, () => !__kvTest.cloudWorkspace.state.loading && !__kvTest.activityJobs.find((j) => j.name === 'cloud').running);
    };
    // A quiet tick on the shown view: no change to the page at all.
    await page.evaluate(() => {
      window.__kvMutations = 0;
      new MutationObserver((m) => (window.__kvMutations += m.length)).observe(document.getElementById('view'), { subtree: true, childList: true, attributes: true, characterData: true });
      new MutationObserver((m) => (window.__kvMutations += m.length)).observe(document.getElementById('cloud-button'), { attributes: true });
    });
    await tick();
    await tick();
    assert.equal(await page.evaluate(() => window.__kvMutations), 0);

    // A synchronisation outside the page moves the stamp; while a file holds unsaved text the page
    // does not reload, once it is saved the next tick does.
    const stampBefore = await page.evaluate(() => __kvTest.cloudWorkspace.state.appliedSync);
    await page.evaluate(() => {
      __kvTest.state.file = { path: '/etc/motd', content: 'edited', saved: 'original' };
    });
    await driver.rpc('connection.upsert', { name: 'второй', host: 'second.example', port: 22, user: 'root', group: '' });
    await driver.rpc('cloud.sync');
    await tick();
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.state.appliedSync), stampBefore);
    assert.notEqual(await page.evaluate(() => __kvTest.cloudWorkspace.stamp(__kvTest.cloudWorkspace.state.status)), stampBefore);
    await page.evaluate(() => {
      __kvTest.state.file.saved = __kvTest.state.file.content;
    });
    await tick();
    await waitFor(page, () => __kvTest.cloudWorkspace.state.appliedSync === __kvTest.cloudWorkspace.stamp(__kvTest.cloudWorkspace.state.status));
    assert.notEqual(await page.evaluate(() => __kvTest.cloudWorkspace.state.appliedSync), stampBefore);
    assert.equal(calls(ui, 'cloud.sync').length, 0, 'the page never starts a sync itself here');
    await assertClean(t, ui);
    await ui.close();
  });

  test('without the background loop an automatic run that meets a conflict only toasts and pauses', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    const noLoop = async (args) => {
      const r = await driver.send('main', 'runtime_request', args);
      if (!r.ok) throw r.value;
      const v = r.value;
      if (v && v.result && typeof v.result === 'object' && 'backgroundSync' in v.result) v.result.backgroundSync = false;
      return v;
    };
    const ui = await cloudPage({ scripted: { runtime_request: noLoop } });
    const { page } = ui;
    await countToasts(page);
    await page.check('#cloud-auto-sync');
    await waitFor(page, () => __kvTest.cloudWorkspace.state.status.autoSync && !__kvTest.cloudWorkspace.state.busy);
    assert.deepEqual(calls(ui, 'cloud.configure').at(-1), { autoSync: true });
    // Switched on, the runtime's own loop must not win the race: turn it off behind the page.
    await driver.rpc('cloud.configure', { autoSync: false });
    const ws = await cloud.control('GET', '/users/ann/workspace');
    const remoteOne = ws.snapshot.connections.find((c) => c.host === 'second.example');
    remoteOne.name = 'в облаке иначе';
    await cloud.control('PUT', '/users/ann/workspace', { revision: ws.revision + 1, snapshot: ws.snapshot });
    const localOne = (await driver.rpc('connection.list')).find((c) => c.host === 'second.example');
    await driver.rpc('connection.upsert', { id: localOne.id, name: 'здесь иначе', host: localOne.host, port: localOne.port, user: localOne.user, group: localOne.group });

    const syncs = calls(ui, 'cloud.sync').length;
    await page.clock.runFor(60000);
    await waitUntil(() => calls(ui, 'cloud.sync').length > syncs, 20000, 'the automatic run');
    await waitFor(page, () => !__kvTest.cloudWorkspace.state.busy && __kvTest.cloudWorkspace.state.autoBlocked);
    assert.deepEqual(calls(ui, 'cloud.sync').at(-1), {});
    assert.equal(await toastsSaying(page, 'В Cloud есть конфликт. Откройте облако и выберите изменения.'), 1);
    assert.equal(await page.evaluate(() => document.getElementById('dialog').open), false);
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.autoEnabled()), false);
    assert.equal(await text(page, '.cloud-sync-state'), 'Автосинхронизация приостановлена');
    // Paused: a minute later nothing runs.
    await page.clock.runFor(60000);
    assert.equal(calls(ui, 'cloud.sync').length, syncs + 1);
    // The button opens the known conflicts; choosing the cloud's version ends the pause.
    await page.click('[data-cloud-action="conflicts"]');
    await waitFor(page, () => document.getElementById('cloud-conflict-form'));
    await page.check('#cloud-conflict-form input[value="remote"]');
    await page.click('#cloud-conflict-form [type="submit"]');
    await waitFor(page, () => !__kvTest.cloudWorkspace.state.busy && !__kvTest.cloudWorkspace.state.autoBlocked && __kvTest.cloudWorkspace.state.conflicts.length === 0);
    assert.deepEqual(calls(ui, 'cloud.sync').at(-1), { resolution: 'remote' });
    assert.equal((await driver.rpc('connection.list')).find((c) => c.host === 'second.example').name, 'в облаке иначе');
    await assertClean(t, ui);
    await ui.close();
  });

  test('devices: names stay text, another device is revoked from the list, revoking this one signs out', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    for (const name of hostile) assert.equal((await cloud.api('POST', '/v1/auth/login', { username: 'ann', password, deviceName: name })).status, 200);
    const ui = await cloudPage();
    const { page } = ui;
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.state.devicesError), '');
    const names = await page.$$eval('.cloud-device-name', (l) => l.map((x) => x.textContent));
    assert.deepEqual([...names].sort(), ['Стол', ...hostile].sort());
    assert.equal(await page.$('.cloud-devices img, .cloud-devices script'), null);
    assert.equal(await page.$$eval('.cloud-device .badge', (l) => l.map((b) => b.closest('li').querySelector('.cloud-device-name').textContent)).then((x) => x.join()), 'Стол');

    // Another device: the confirmation names it as text, and it leaves the list.
    const victim = hostile[1];
    const id = await page.evaluate((n) => __kvTest.cloudWorkspace.state.devices.find((d) => d.name === n).id, victim);
    await page.click(`[data-cloud-action="revoke"][data-id="${id}"]`);
    await confirmShown(page);
    assert.equal(await text(page, '.dialog-body .cloud-device-name'), victim);
    await page.click('[data-action="confirm-dialog"]');
    await idle(page);
    assert.deepEqual(calls(ui, 'cloud.revoke').at(-1), { deviceId: id });
    assert.equal(await text(page, '.cloud-notice'), 'Доступ устройства отозван.');
    assert.equal(await page.evaluate((n) => __kvTest.cloudWorkspace.state.devices.some((d) => d.name === n), victim), false);
    assert.equal(await page.evaluate(() => window.__kvPwned), undefined);

    const own = await page.evaluate(() => __kvTest.cloudWorkspace.state.status.deviceId);
    // This device has a badge, not a button: the action itself, as a button of it would run it.
    await page.evaluate((x) => {
      __kvTest.cloudWorkspace.perform('revoke', x);
    }, own);
    await confirmShown(page);
    await page.click('[data-action="confirm-dialog"]');
    await waitFor(page, () => document.getElementById('cloud-auth-form') && !__kvTest.cloudWorkspace.state.busy);
    assert.deepEqual(await page.evaluate(() => [__kvTest.cloudWorkspace.state.devices.length, __kvTest.cloudWorkspace.state.vault]), [0, null]);
    assert.equal(await page.$eval('#cloud-button', (b) => b.title), 'Harrowmerle Cloud');
    assert.equal((await driver.rpc('cloud.status')).connected, false);
    await assertClean(t, ui);
    await ui.close();
  });

  test('password change and sign-out: rules before sending, local-only sign-out, a late status never revives the account', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    // A status read held back until the test lets it through.
    let release;
    let hold = false;
    const held = new Promise((r) => (release = r));
    const bridge = async (args) => {
      if (hold && args.method === 'cloud.status') {
        const answer = await driver.send('main', 'runtime_request', args);
        await held;
        return answer.value;
      }
      return runtimeExcept(driver, {})(args);
    };
    const ui = await cloudPage({ scripted: { runtime_request: bridge } });
    const { page } = ui;
    await fillAuth(page, 'ann', password, 'Стол');
    await submitAuth(page);
    await waitFor(page, () => __kvTest.cloudWorkspace.connected());

    await page.click('[data-cloud-action="password"]');
    await waitFor(page, () => document.getElementById('cloud-password-form'));
    const fillPasswords = async (a, b, c) => {
      await page.fill('#cloud-password-form [name="currentPassword"]', a);
      await page.fill('#cloud-password-form [name="newPassword"]', b);
      await page.fill('#cloud-password-form [name="repeatPassword"]', c);
      await page.click('#cloud-password-form [type="submit"]');
      await idle(page);
    };
    const rule = 'Введите текущий пароль и два одинаковых новых пароля (12–72 байта UTF-8).';
    for (const [a, b, c] of [
      [password, 'новый-пароль-1', 'новый-пароль-2'],
      [password, 'short', 'short'],
      ['x', 'новый-пароль-1', 'новый-пароль-1'],
    ]) {
      await fillPasswords(a, b, c);
      assert.equal(await text(page, '#cloud-password-form .form-error'), rule);
      assert.deepEqual(await page.$$eval('#cloud-password-form input', (l) => l.map((i) => i.value)), ['', '', '']);
    }
    assert.equal(calls(ui, 'cloud.password').length, 0);
    await fillPasswords('не-тот-пароль-совсем', 'новый-пароль-1', 'новый-пароль-1');
    assert.equal(await text(page, '#cloud-password-form .form-error'), 'Проверьте заполненные поля. Возможно, имя пользователя уже занято.');
    await fillPasswords(password, 'новый-пароль-1', 'новый-пароль-1');
    await waitFor(page, () => !document.getElementById('dialog').open);
    assert.deepEqual(calls(ui, 'cloud.password').at(-1), { currentPassword: password, newPassword: 'новый-пароль-1' });
    assert.equal(await text(page, '.cloud-notice'), 'Пароль изменён. Доступ остальных устройств отозван.');

    // A status read is out when the user signs out; its late answer is dropped.
    hold = true;
    const reads = calls(ui, 'cloud.status').length;
    await page.evaluate(() => {
      window.__kvLateRead = __kvTest.cloudWorkspace.refreshStatus({ quiet: true });
    });
    await waitUntil(() => calls(ui, 'cloud.status').length > reads, 20000, 'the held status read');
    await cloud.control('POST', '/faults', { match: { method: 'POST', path: '/v1/auth/logout' }, status: 503, body: '{}' });
    await page.click('[data-cloud-action="logout"]');
    await confirmShown(page);
    assert.equal(await text(page, '.dialog-head h2'), 'Выйти из Cloud на этом устройстве?');
    hold = false;
    await page.click('[data-action="confirm-dialog"]');
    await waitFor(page, () => document.getElementById('cloud-auth-form') && !__kvTest.cloudWorkspace.state.busy);
    assert.equal(
      await text(page, '.cloud-error span'),
      'Вы вышли на этом устройстве. Сервер не подтвердил отзыв — отзовите устройство с другого авторизованного устройства.',
    );
    release();
    assert.equal(await page.evaluate(() => window.__kvLateRead), false, 'the late read is dropped');
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.connected()), false);
    assert.ok(await page.$('#cloud-auth-form'));
    await assertClean(t, ui);
    await ui.close();
  });

  test('a user name the cloud returns is text in the account row and in the cloud button\'s title', { timeout: 120000 }, async (t) => {
    if (needHooks(t)) return;
    await cloud.control('POST', '/faults', { match: { method: 'POST', path: '/v1/auth/login' }, merge: { user: { username: hostile[0] } } });
    const ui = await cloudPage();
    const { page } = ui;
    await fillAuth(page, 'ann', 'новый-пароль-1', 'Стол');
    await submitAuth(page);
    await waitFor(page, () => __kvTest.cloudWorkspace.connected());
    assert.equal(await text(page, '.cloud-user'), hostile[0]);
    assert.equal(await page.$('.cloud-account img'), null);
    assert.equal(await page.$eval('#cloud-button', (b) => b.title), 'Harrowmerle Cloud · ' + hostile[0]);
    assert.equal(await page.evaluate(() => window.__kvPwned), undefined);
    await assertClean(t, ui);
    await ui.close();
    await signOutThroughRuntime();
  });

  test('every code of the table has its own text; anything else gets the default, never the runtime message', async () => {
    const ui = await cloudPage();
    const { page } = ui;
    const texts = await page.evaluate(() => {
      const codes = Object.keys(__kvTest.cloudErrorTexts);
      return {
        count: codes.length,
        mapped: codes.filter((c) => __kvTest.cloudWorkspace.errorText({ code: c, message: 'raw runtime text' }) === __kvTest.cloudErrorTexts[c]).length,
        unknown: [{ code: 'NOT_A_CODE', message: 'raw runtime text' }, { message: 'raw' }, 'toString', '__proto__', null].map((e) => __kvTest.cloudWorkspace.errorText(e)),
      };
    });
    assert.equal(texts.count, 32);
    assert.equal(texts.mapped, 32);
    assert.deepEqual(new Set(texts.unknown), new Set(['Не удалось выполнить действие в Cloud. Попробуйте ещё раз.']));
    await ui.close();
  });
});
