// The servers view inside the program with a real runtime: the effective layout, search, filters,
// paging, the picker, the connection form and hostile names kept as text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, startSuite, waitFor } from './harness.mjs';

let suite;
let server, browser, driver;
before(async () => {
  suite = await startSuite('catalog');
  ({ server, browser, driver } = suite);
});
after(() => suite?.stop());

async function resetCatalog(entries) {
  for (const c of await driver.rpc('connection.list')) await driver.rpc('connection.delete', { id: c.id });
  const saved = [];
  for (const e of entries) saved.push(await driver.rpc('connection.upsert', { port: 22, user: 'ops', ...e }));
  return saved;
}

const numbered = (n, extra = () => ({})) =>
  Array.from({ length: n }, (_, i) => ({ name: 'srv-' + String(i).padStart(3, '0'), host: `10.0.${Math.floor(i / 200)}.${i % 200 + 1}`, group: 'Прод', ...extra(i) }));

async function opened(storage) {
  const ui = await openPage(browser, server.origin, { driver, storage });
  await waitFor(ui.page, () => __kvTest.state.online && document.getElementById('server-results'));
  return ui;
}

const pressed = (page) => page.$eval('[data-action="catalog-layout"][aria-pressed="true"]', (b) => b.dataset.layout);
const pagerStatus = (page) => page.$eval('#server-results .pager-status', (e) => e.textContent);
const shownNames = (page) => page.$$eval('#server-results .server-name', (els) => els.map((e) => e.textContent));

describe('the catalogue', () => {
  test('the layout follows the count unless a stored choice wins', async (t) => {
    for (const [count, storage, want] of [
      [49, null, 'cards'],
      [50, null, 'list'],
      [50, { 'kestrelvane-catalog-layout': 'cards' }, 'cards'],
    ]) {
      await resetCatalog(numbered(count));
      const ui = await opened(storage);
      assert.equal(await pressed(ui.page), want, `${count} ${JSON.stringify(storage)}`);
      assert.equal(await ui.page.$$eval(want === 'cards' ? '.server-card' : '.server-row', (e) => e.length), want === 'cards' ? 24 : 50);
      await assertClean(t, ui);
      await ui.close();
    }
    const ui = await opened(null);
    await ui.page.click('[data-action="catalog-layout"][data-layout="cards"]');
    assert.equal(await ui.page.evaluate(() => localStorage.getItem('kestrelvane-catalog-layout')), 'cards');
    assert.equal(await pressed(ui.page), 'cards');
    await ui.close();
  });

  test('search words match across fields in any order; paging, narrowing and the personal group', async (t) => {
    await resetCatalog([
      ...numbered(30, (i) => ({ user: i % 2 ? 'deploy' : 'ops', group: 'Прод' })),
      ...numbered(12, () => ({ group: 'Тест' })).map((e, i) => ({ ...e, name: 'qa-' + i })),
      { name: 'Без группы', host: '192.0.2.9', group: '' },
    ]);
    const ui = await opened({ 'kestrelvane-catalog-layout': 'cards' });
    const { page } = ui;
    await page.fill('#server-search', 'ПРОД srv');
    assert.equal(await pagerStatus(page), '1–24 из 30');
    await page.click('#server-results [data-pager="servers"] [aria-label="Следующая страница"]');
    assert.equal(await pagerStatus(page), '25–30 из 30');
    assert.equal(await page.$eval('#server-results [aria-label="Следующая страница"]', (b) => b.disabled), true);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Предыдущая страница');
    // Words in another order, one of them the user: the odd entries only.
    await page.fill('#server-search', 'deploy srv-00');
    assert.deepEqual(await shownNames(page), ['srv-001', 'srv-003', 'srv-005', 'srv-007', 'srv-009']);
    assert.equal(await pagerStatus(page), '1–5 из 5');
    await page.fill('#server-search', '');
    await page.selectOption('#group-filter', 'Личные');
    assert.deepEqual(await shownNames(page), ['Без группы']);
    assert.equal(await page.$eval('.server-card .server-group', (e) => e.textContent), 'Личные');
    await page.fill('#server-search', 'нет-такого');
    assert.equal(await page.$eval('#server-results h2', (e) => e.textContent), 'Ничего не найдено');
    await page.click('[data-action="catalog-reset"]');
    assert.equal(await pagerStatus(page), '1–24 из 43');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'server-search');
    await assertClean(t, ui);
    await ui.close();
  });

  test('hostile names stay text in cards, rows, the picker and the form', async (t) => {
    const hostile = ['<img src=x onerror="window.__kvPwned=1">', '"><b>x</b>', "' onmouseover='x", '&amp; &lt;'];
    await resetCatalog(hostile.map((name, i) => ({ name, host: 'h' + i + '.example.org', user: 'u' + i, group: name })));
    for (const layout of ['cards', 'list']) {
      const ui = await opened({ 'kestrelvane-catalog-layout': layout });
      const { page } = ui;
      assert.deepEqual((await shownNames(page)).sort(), [...hostile].sort());
      assert.deepEqual((await page.$$eval('#server-results .server-group', (els) => els.map((e) => e.textContent))).sort(), [...hostile].sort());
      const options = await page.$$eval('#group-filter option', (els) => els.map((e) => e.textContent));
      for (const h of hostile) assert.ok(options.includes(h), h);
      await page.click('[data-action="new-tab"]');
      await waitFor(page, () => document.querySelectorAll('#picker-results .picker-row').length >= 4);
      assert.deepEqual((await page.$$eval('#picker-results .picker-row strong', (els) => els.map((e) => e.textContent))).sort(), [...hostile].sort());
      await page.keyboard.press('Escape');
      await page.click(`[data-edit-connection]`);
      const name = await page.$eval('#connection-form [name="name"]', (e) => e.value);
      assert.ok(hostile.includes(name));
      assert.equal(await page.evaluate(() => document.querySelectorAll('#app img[src="x"], #dialog img, #view b').length), 0);
      assert.equal(await page.evaluate(() => window.__kvPwned), undefined);
      await assertClean(t, ui);
      await ui.close();
    }
  });

  test('the form keeps the key path, counts name bytes and shows the runtime refusal', async (t) => {
    const [saved] = await resetCatalog([{ name: 'С ключом', host: '192.0.2.20', keyPath: '/home/ops/.ssh/id_test', group: 'Прод' }]);
    const ui = await opened(null);
    const { page } = ui;
    await page.click(`[data-edit-connection="${saved.id}"]`);
    assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Настройки сервера');
    assert.equal(await page.$eval('#connection-form [name="host"]', (e) => e.readOnly), false);
    await page.fill('#connection-form [name="group"]', 'Стенд');
    await page.click('#connection-form button[type="submit"]');
    await waitFor(page, () => !document.getElementById('dialog').open);
    const [after] = await driver.rpc('connection.list');
    assert.equal(after.group, 'Стенд');
    assert.equal(after.keyPath, '/home/ops/.ssh/id_test');
    const upserts = ui.commands('runtime_request').filter((c) => c.args.method === 'connection.upsert');
    assert.equal(upserts.length, 1);

    // 80 Cyrillic letters fit the field and are 160 bytes: refused on the page, nothing sent.
    await page.click(`[data-edit-connection="${saved.id}"]`);
    await page.fill('#connection-form [name="name"]', 'Ж'.repeat(80));
    await page.click('#connection-form button[type="submit"]');
    await waitFor(page, () => document.querySelector('#connection-form .form-error').textContent);
    assert.equal(
      await page.$eval('#connection-form .form-error', (e) => e.textContent),
      'Название: не больше 100 байт UTF-8. Русские буквы занимают больше одного байта.',
    );
    assert.equal(ui.commands('runtime_request').filter((c) => c.args.method === 'connection.upsert').length, 1);
    // A host the runtime refuses: its message in the error line.
    await page.fill('#connection-form [name="name"]', 'С ключом');
    await page.fill('#connection-form [name="host"]', 'ssh://bad');
    await page.click('#connection-form button[type="submit"]');
    // The name-bytes message stands in the line until the runtime's answer replaces it.
    await waitFor(page, () => !document.querySelector('#connection-form .form-error').textContent.startsWith('Название:'));
    assert.equal(await page.$eval('#connection-form .form-error', (e) => e.textContent), 'Enter a hostname or IP address without a scheme');

    // Deleting after the confirmation.
    await page.click('#connection-form [data-action="delete-connection"]');
    await page.click('[data-action="confirm-dialog"]');
    await waitFor(page, () => __kvTest.state.connections.length === 0);
    assert.deepEqual(await driver.rpc('connection.list'), []);
    await assertClean(t, ui);
    await ui.close();
  });
});
