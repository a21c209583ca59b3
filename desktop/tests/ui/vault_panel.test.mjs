// The credential vault panel of the cloud view through a real runtime signed in to the fake cloud
// service, with gnome-keyring's Secret Service on a private session bus as the credential store,
// then with that store gone; a scripted vault status only for a device without any credential
// store, which the runtime here always has a helper for.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { Driver, assertClean, nextLine, openPage, startSuite, waitFor, waitUntil } from './harness.mjs';
import { startFakeCloud } from './fake_cloud_support.mjs';
import { runtimeExcept } from './views_support.mjs';

const vaultPassword = 'я'.repeat(64); // 128 bytes
const ruleText = 'Введите пароль хранилища (12–128 байт UTF-8).';
const differText = 'Введите два одинаковых пароля хранилища (12–128 байт UTF-8).';

let dir;
let children = [];
let suite;
let server, browser, driver;
let hooks = false;
let cloud;
let store; // the bus and the keyring daemon
// One page for the suite; `canned` holds the runtime answers a case replaces, while it lasts.
const canned = {};
let ui;

function child(cmd, args, env = process.env) {
  const p = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  children.push(p);
  return p;
}

async function firstLine(proc, what) {
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const r = await nextLine(lines, 20000, `${what} did not start`);
  if (r.done) throw new Error(`${what} ended`);
  return r.value.trim();
}

// A session bus of this suite's own with gnome-keyring's Secret Service, unlocked.
async function startCredentialStore() {
  const run = path.join(dir, 'run');
  fs.mkdirSync(run, { mode: 0o700 });
  process.env.XDG_RUNTIME_DIR = run;
  // The bus would start gnome-keyring again on demand: the store is gone only with the bus.
  const bus = child('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  process.env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus, 'the session bus');
  const daemon = child('sh', ['-c', 'printf pw | exec gnome-keyring-daemon --foreground --unlock --components=secrets']);
  daemon.stdout.resume();
  await waitUntil(() => {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], {
      encoding: 'utf8',
      timeout: 10000,
    });
    return r.stdout.includes('boolean true');
  }, 20000, 'the Secret Service');
  return [daemon, bus];
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-vault-'));
  cloud = await startFakeCloud(dir);
  // Chromium starts before the bus exists, so that it never holds on to it.
  suite = await startSuite('vault', { driver: false });
  ({ server, browser } = suite);
  store = await startCredentialStore();
  driver = new Driver(); // its runtime inherits the cloud address and the bus
  hooks = (await driver.rpc('cloud.status')).endpoint === process.env.KESTRELVANE_TEST_CLOUD_BASE;
  if (!hooks) return;
  await driver.rpc('cloud.register', { username: 'vault.ann', password: 'correct horse battery', deviceName: 'Стенд' });
  ui = await cloudPage(canned);
});

after(async () => {
  await ui?.close();
  await driver?.stop();
  await suite?.stop();
  for (const p of children.reverse()) if (p.exitCode === null) p.kill('SIGTERM');
  cloud?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function cloudPage(canned = {}) {
  const ui = await openPage(browser, server.origin, { driver, scripted: { runtime_request: runtimeExcept(driver, canned) } });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  await ui.page.evaluate(() => __kvTest.navigate('cloud'));
  await settled(ui.page);
  return ui;
}

const settled = (page) =>
  waitFor(page, () => {
    const st = __kvTest.cloudWorkspace.state;
    return st.status && !st.busy && !st.loading && !st.vaultLoading && st.vault && document.querySelector('#cloud-vault .vault-head');
  });
const vaultCalls = (ui) => ui.commands('runtime_request').map((c) => c.args.method).filter((m) => m.startsWith('cloud.vault.') && m !== 'cloud.vault.status');
const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim()).catch(() => null);
const box = (page) => page.$eval('#cloud-vault-enabled', (b) => ({ checked: b.checked, disabled: b.disabled }));
const dialogOpen = (page) => page.evaluate(() => document.getElementById('dialog').open);

async function submitVault(page, password, repeat) {
  await page.fill('#cloud-vault-form [name="password"]', password);
  if (repeat !== undefined) await page.fill('#cloud-vault-form [name="repeat"]', repeat);
  await page.click('#cloud-vault-form [type="submit"]');
  await waitFor(page, () => !__kvTest.cloudWorkspace.state.busy && !document.querySelector('#cloud-vault-form[data-submitting]'));
}

// The connect dialog's offer to remember credentials, for a saved server opened by hand.
async function connectOffer(page, connectionId) {
  await page.evaluate((id) => {
    __kvTest.authDialog(id, { manual: true });
  }, connectionId);
  await waitFor(page, () => document.getElementById('auth-form'));
  const offered = await page.$$eval('#auth-form [name="rememberCredentials"]', (e) => e.length === 1);
  await page.click('#dialog [data-action="close-dialog"]');
  return offered;
}


describe('the vault panel with a credential store', { timeout: 240000 }, () => {
  test('make, lock, unlock and switch the vault; the connect dialog follows it', async (t) => {
    if (!hooks) return t.skip('the runtime was built without KV_TEST_HOOKS');
    const conn = await driver.rpc('connection.upsert', { name: 'Хранилищный', host: '127.0.0.1', port: 1, user: 'nobody', group: 'Тест' });
    // What the page still holds of a password while its request is on the way.
    const fieldsAtSend = [];
    const watched = (method) => async (params) => {
      fieldsAtSend.push(await ui.page.$$eval('#cloud-vault-form input', (f) => f.map((x) => x.value)));
      return (await driver.send('main', 'runtime_request', { method, params })).value;
    };
    canned['cloud.vault.enable'] = watched('cloud.vault.enable');
    canned['cloud.vault.unlock'] = watched('cloud.vault.unlock');
    const { page } = ui;
    await page.evaluate(() => __kvTest.refreshData());
    assert.equal(await text(page, '#cloud-vault .vault-head h2'), 'Пароли и SSH-ключи');
    assert.equal(await page.$$eval('#cloud-vault .vault-head .badge', (b) => b.length), 0);
    assert.deepEqual(await box(page), { checked: false, disabled: false });
    assert.equal(await page.$$eval('#cloud-vault [data-cloud-action]', (b) => b.length), 0);
    assert.equal(await connectOffer(page, conn.id), false);

    // No vault anywhere: switching on asks for a new password twice.
    await page.click('#cloud-vault-enabled');
    await waitFor(page, () => document.getElementById('cloud-vault-form'));
    assert.equal(await text(page, '#dialog h2'), 'Включить синхронизацию доступов');
    assert.equal(await page.$$eval('#cloud-vault-form input[type="password"]', (f) => f.map((x) => x.maxLength).join()), '128,128');
    assert.equal(await text(page, '#cloud-vault-form [type="submit"]'), 'Включить синхронизацию');
    assert.deepEqual(await box(page), { checked: false, disabled: false });
    const refused = [
      ['abcdefghijk', 'abcdefghijk', ruleText], // 11 bytes
      ['я'.repeat(64) + 'a', 'я'.repeat(64) + 'a', ruleText], // 129 bytes
      ['abcdefghijkl\0', 'abcdefghijkl\0', ruleText],
      [vaultPassword, 'я'.repeat(63) + 'ю', differText],
    ];
    for (const [password, repeat, expected] of refused) {
      await submitVault(page, password, repeat);
      assert.equal(await text(page, '#cloud-vault-form .form-error'), expected, JSON.stringify(password));
      assert.deepEqual(await page.$$eval('#cloud-vault-form input', (f) => f.map((x) => x.value)), ['', '']);
    }
    assert.deepEqual(vaultCalls(ui), []);

    await submitVault(page, vaultPassword, vaultPassword);
    assert.deepEqual(fieldsAtSend, [['', '']]);
    assert.deepEqual(vaultCalls(ui), ['cloud.vault.enable']);
    assert.equal(ui.commands('runtime_request').find((c) => c.args.method === 'cloud.vault.enable').args.params.password, vaultPassword);
    assert.equal(await dialogOpen(page), false);
    await settled(page);
    assert.equal(await text(page, '.cloud-notice'), 'Хранилище открыто. Ключи и сохранённые пароли доступны на этом устройстве.');
    assert.equal(await text(page, '#cloud-vault .vault-head .badge'), 'Разблокировано');
    assert.deepEqual(await box(page), { checked: true, disabled: false });
    assert.match(await text(page, '#cloud-vault .vault-facts span'), /^0 сохранённых доступов · /);
    const buttons = () => page.$$eval('#cloud-vault [data-cloud-action]', (b) => b.map((x) => `${x.dataset.cloudAction}:${x.disabled}`));
    assert.deepEqual(await buttons(), ['vault-sync:false', 'vault-lock:false']);
    assert.equal(await connectOffer(page, conn.id), true);

    await page.click('[data-cloud-action="vault-sync"]');
    await settled(page);
    assert.equal(await text(page, '#cloud-vault .vault-error'), null);
    assert.notEqual(await text(page, '#cloud-vault .vault-facts span'), '0 сохранённых доступов · Ещё не было');

    // Synchronisation off: the vault stays open, "Синхронизировать" is disabled, nothing is remembered.
    await page.click('#cloud-vault-enabled');
    await settled(page);
    assert.deepEqual(await box(page), { checked: false, disabled: false });
    assert.deepEqual(await buttons(), ['vault-sync:true', 'vault-lock:false']);
    assert.equal(await connectOffer(page, conn.id), false);
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.syncVault()), false);

    await page.click('[data-cloud-action="vault-lock"]');
    await settled(page);
    assert.equal(await text(page, '#cloud-vault .vault-head .badge'), 'Заблокировано');
    assert.deepEqual(await buttons(), ['vault-unlock:false']);

    // Switching on while locked opens the dialog in unlock mode and leaves the box off.
    await page.click('#cloud-vault-enabled');
    await waitFor(page, () => document.getElementById('cloud-vault-form'));
    assert.deepEqual(await box(page), { checked: false, disabled: false });
    assert.equal(await text(page, '#dialog h2'), 'Разблокировать доступы');
    assert.equal(await page.$$eval('#cloud-vault-form input', (f) => f.length), 1);
    assert.equal(await text(page, '#cloud-vault-form [type="submit"]'), 'Разблокировать и включить');
    await submitVault(page, 'другой пароль хранилища');
    assert.equal(await text(page, '#cloud-vault-form .form-error'), 'Не удалось открыть хранилище. Проверьте пароль хранилища.');
    await submitVault(page, vaultPassword);
    assert.equal(await dialogOpen(page), false);
    await settled(page);
    assert.equal(await text(page, '#cloud-vault .vault-head .badge'), 'Разблокировано');
    assert.deepEqual(await box(page), { checked: true, disabled: false });
    assert.equal(await connectOffer(page, conn.id), true);
    assert.deepEqual(fieldsAtSend.slice(1), [[''], ['']]);
    delete canned['cloud.vault.enable'];
    delete canned['cloud.vault.unlock'];
    await assertClean(t, ui);
  });

  test('a vault read started before an action is not applied after it', async (t) => {
    if (!hooks) return t.skip('the runtime was built without KV_TEST_HOOKS');
    let release;
    const held = new Promise((r) => (release = r));
    canned['cloud.vault.status'] = async () => {
      await held;
      return { result: { available: true, enabled: true, unlocked: true, exists: true, hasSavedKey: true, records: 0, revision: 1 } };
    };
    const { page } = ui;
    const late = page.evaluate(() => __kvTest.cloudWorkspace.refreshVault({ quiet: true }));
    await waitFor(page, () => __kvTest.cloudWorkspace.state.vaultLoading);
    await page.click('[data-cloud-action="vault-lock"]');
    await waitFor(page, () => !__kvTest.cloudWorkspace.state.busy);
    release();
    assert.equal(await late, false);
    delete canned['cloud.vault.status'];
    await page.evaluate(() => __kvTest.cloudWorkspace.paint());
    assert.equal(await text(page, '#cloud-vault .vault-head .badge'), 'Заблокировано');
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.canRemember()), false);
    await assertClean(t, ui);
  });
});

describe('the vault panel without a credential store', { timeout: 180000 }, () => {
  test('the store gone: unlocking fails with the store text and nothing is remembered', async (t) => {
    if (!hooks) return t.skip('the runtime was built without KV_TEST_HOOKS');
    for (const p of store) p.kill('SIGTERM');
    await waitUntil(() => store.every((p) => p.exitCode !== null || p.signalCode !== null), 15000, 'the bus and gnome-keyring to end');
    const { page } = ui;
    assert.equal(await text(page, '#cloud-vault .vault-head .badge'), 'Заблокировано');
    await page.click('[data-cloud-action="vault-unlock"]');
    await waitFor(page, () => document.getElementById('cloud-vault-form'));
    await submitVault(page, vaultPassword);
    assert.equal(await text(page, '#cloud-vault-form .form-error'), 'Хранилище недоступно: проверьте доступ Kestrelvane к системному хранилищу учётных данных.');
    assert.equal(await page.$eval('#cloud-vault-form [name="password"]', (f) => f.value), '');
    await page.click('#dialog [data-action="close-dialog"]');
    await page.evaluate(() => __kvTest.cloudWorkspace.refreshVault());
    await settled(page);
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.canRemember()), false);
    await assertClean(t, ui);
  });

  test('a device with no credential store at all: the check box is disabled and no dialog opens', async (t) => {
    if (!hooks) return t.skip('the runtime was built without KV_TEST_HOOKS');
    const none = { available: false, enabled: false, unlocked: false, exists: true, hasSavedKey: false, records: 3, revision: 2 };
    canned['cloud.vault.status'] = () => ({ result: none });
    const { page } = ui;
    const before = vaultCalls(ui).length;
    await page.evaluate(() => __kvTest.cloudWorkspace.refreshVault());
    await settled(page);
    assert.deepEqual(await box(page), { checked: false, disabled: true });
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.toggleVault(true)), false);
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.openVaultDialog('unlock')), false);
    assert.equal(await dialogOpen(page), false);
    assert.equal(await text(page, '#cloud-vault .vault-facts span'), '3 сохранённых доступа · Ещё не было');
    assert.equal(await page.evaluate(() => __kvTest.cloudWorkspace.canRemember()), false);
    assert.equal(vaultCalls(ui).length, before);
    await assertClean(t, ui);
  });
});
