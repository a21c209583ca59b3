// Server links handed over by the browser: a known endpoint is only reported, a new one is saved
// with exactly its five fields after the user agreed, and the consent never replaces a dialog.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, routeDriverOutput, settle, startSuite, waitFor, waitUntil } from './harness.mjs';

let suite;
let server, browser, driver;
let ui;
const link = (fields) => 'kestrelvane://add-server?' + new URLSearchParams({ v: '1', ...fields }).toString();

before(async () => {
  // A link on the first start's command line waits for the page's start-up.
  suite = await startSuite('links', { driver: [link({ name: 'Со старта', host: 'boot.example', user: 'root', group: 'Старт' })] });
  ({ server, browser, driver } = suite);
});
after(async () => {
  await ui?.close();
  await suite?.stop();
});

const upserts = () => ui.commands('runtime_request').filter((c) => c.args.method === 'connection.upsert');
const dialogTitle = () => ui.page.evaluate(() => (document.getElementById('dialog').open ? document.querySelector('#dialog h2').textContent : null));
const toasts = () => ui.page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));

async function consent() {
  await waitFor(ui.page, () => document.querySelector('#dialog h2')?.textContent === 'Добавить сервер из ссылки?');
  return ui.page.$$eval('#dialog .dialog-body p', (ps) => ps.map((p) => p.textContent));
}

describe('server links', () => {
  test('a link of the first start is offered once start-up has finished', async (t) => {
    ui = await openPage(browser, server.origin, { driver });
    routeDriverOutput(driver, { main: ui });
    await waitFor(ui.page, () => __kvTest.state.online);
    assert.deepEqual(await consent(), [
      '«Со старта»',
      'root@boot.example:22 · Старт',
      'Ссылку передал браузер. Добавьте сервер, только если сами нажали кнопку на сайте.',
    ]);
    assert.deepEqual(
      await ui.page.$$eval('#dialog .dialog-actions button', (bs) => bs.map((b) => b.textContent)),
      ['Отмена', 'Добавить'],
    );
    await ui.page.click('#dialog button:has-text("Отмена")');
    // Nothing is stored or shown meanwhile.
    await settle(500);
    assert.equal(upserts().length, 0);
    assert.deepEqual(await toasts(), []);
    assert.equal((await driver.rpc('connection.list')).length, 0);
    await assertClean(t, ui);
  });

  test('a bracketed upper-case IPv6 host without port matches the catalogue entry', async () => {
    await driver.rpc('connection.upsert', { name: 'Шестая', host: '2001:db8::1', port: 22, user: 'admin', group: 'v6' });
    await driver.secondStart([link({ name: 'Шестая по ссылке', host: '[2001:DB8::1]', user: 'admin' })]);
    await waitFor(ui.page, () => document.querySelector('#toasts .toast'));
    assert.deepEqual(await toasts(), ['«Шестая по ссылке» уже есть в каталоге.']);
    assert.equal(await dialogTitle(), null);
    assert.equal(upserts().length, 0);
    assert.equal((await driver.rpc('connection.list')).length, 1);
  });

  test('a new server is saved with exactly its five fields after "Добавить"', async (t) => {
    await driver.secondStart([link({ name: '<b>Новый</b>', host: 'new.example', port: '2222', user: 'deploy', group: 'Сайт' })]);
    assert.deepEqual(await consent(), [
      '«<b>Новый</b>»',
      'deploy@new.example:2222 · Сайт',
      'Ссылку передал браузер. Добавьте сервер, только если сами нажали кнопку на сайте.',
    ]);
    assert.equal(upserts().length, 0);
    await ui.page.click('#dialog button:has-text("Добавить")');
    await waitUntil(() => upserts().length === 1, 10000, 'the save');
    assert.deepEqual(upserts()[0].args.params, { name: '<b>Новый</b>', host: 'new.example', port: 2222, user: 'deploy', group: 'Сайт' });
    await waitFor(ui.page, () => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === '«<b>Новый</b>» добавлен в каталог.'));
    await waitFor(ui.page, () => [...document.querySelectorAll('#view .server-name')].some((e) => e.textContent === '<b>Новый</b>'));
    const saved = (await driver.rpc('connection.list')).find((c) => c.host === 'new.example');
    assert.deepEqual(Object.keys(saved).sort(), ['group', 'host', 'id', 'name', 'port', 'user']);
    assert.equal(await ui.page.evaluate(() => document.querySelectorAll('#view b').length), 0);
    await assertClean(t, ui);
  });

  test('the consent waits while another dialog is open; events during a drain make one more round', async (t) => {
    const takes = () => ui.commands('take_pending_server_imports').length;
    await ui.page.evaluate(() => __kvTest.openDialog('Своя работа', 'Форма пользователя'));
    const before = takes();
    await driver.secondStart([link({ name: 'Ждёт', host: 'wait.example', user: 'u' })]);
    await waitUntil(() => takes() === before + 1, 10000, 'the drain');
    // Two more links arrive while the drain waits for the dialog.
    await driver.secondStart(['kestrelvane://add-server?v=9&name=x&host=h&user=u']);
    await driver.secondStart(['kestrelvane://add-server?v=1&name=y&host=h&user=u&port=0']);
    // The dialog stays and nothing more is stored meanwhile.
    await settle(800);
    assert.equal(await dialogTitle(), 'Своя работа');
    assert.equal(upserts().length, 1);
    assert.equal(takes(), before + 1);
    await ui.page.click('#dialog [data-action="close-dialog"]');
    await consent();
    await ui.page.click('#dialog button:has-text("Добавить")');
    await waitUntil(() => upserts().length === 2, 10000, 'the second save');
    await waitFor(ui.page, () => document.querySelectorAll('#toasts .toast.error').length >= 2);
    const shown = await toasts();
    assert.ok(shown.includes('Эта версия ссылки не поддерживается.'), JSON.stringify(shown));
    assert.ok(shown.includes('Порт должен быть числом от 1 до 65535.'), JSON.stringify(shown));
    // No more takes meanwhile.
    await settle(500);
    assert.equal(takes(), before + 2);
    await assertClean(t, ui);
  });
});
