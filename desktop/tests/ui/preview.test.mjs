// The page outside the program (no bridge): it paints every view, explains that it is a preview,
// and its shell's helpers (markup, toasts, tabs, stored appearance) behave as the page relies on.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, startSuite, waitFor } from './harness.mjs';

let suite;
let server, browser;
before(async () => {
  suite = await startSuite('preview', { driver: false });
  ({ server, browser } = suite);
});
after(() => suite?.stop());

const hostile = [
  '<img src=x onerror="window.__pwned=1">',
  '"><svg onload=window.__pwned=1>',
  "' autofocus onfocus='window.__pwned=1",
  '&lt;b&gt;escaped already&lt;/b&gt;',
  '<script>window.__pwned=1</script>',
  '</li></ul><h1 id="injected">x</h1>',
];

describe('outside the program', () => {
  test('every route paints the preview without policy violation or page error', async (t) => {
    const ui = await openPage(browser, server.origin);
    const { page } = ui;
    await waitFor(page, () => document.querySelector('#view .notice'));
    assert.equal(
      await page.textContent('#view .notice'),
      'Открыт предпросмотр интерфейса. Реальные функции доступны в настольном приложении.',
    );
    const titles = await page.$$eval('#navigation .nav-item', (els) => els.map((e) => [e.dataset.nav, e.textContent]));
    assert.deepEqual(titles, [
      ['servers', 'Серверы'], ['projects', 'Проекты'], ['presets', 'Пресеты'], ['terminal', 'Терминал'],
      ['files', 'Файлы'], ['monitor', 'Мониторинг'], ['network', 'Сеть и порты'], ['keys', 'Доступ и ключи'],
      ['mcp', 'MCP и агенты'], ['settings', 'Настройки'],
    ]);
    for (const [id] of titles) {
      await page.click(`#navigation [data-nav="${id}"]`);
      await waitFor(page, (v) => __kvTest.state.view === v && document.querySelector(`#navigation .active[data-nav="${v}"]`), id);
      assert.ok((await page.textContent('#view h1')).length > 0, id);
    }
    await page.click('#cloud-button');
    await waitFor(page, () => __kvTest.state.view === 'cloud');
    assert.equal(await page.textContent('#runtime-status'), 'Служба сессий недоступна');
    await assertClean(t, ui);
    await ui.close();
  });

  test('an action that needs the program says so', async (t) => {
    const ui = await openPage(browser, server.origin);
    const { page } = ui;
    await page.click('#navigation [data-nav="terminal"]');
    await page.click('#view [data-action="local-terminal"]');
    await waitFor(page, () => document.querySelector('#toasts .toast.error'));
    assert.equal(await page.textContent('#toasts .toast.error'), 'Эта функция доступна в приложении Kestrelvane.');
    await assertClean(t, ui);
    await ui.close();
  });

  test('the page holds no inline script or handler and every reference resolves', async (t) => {
    const ui = await openPage(browser, server.origin, { query: '?terminalSession=local-1-2-3' });
    const { page } = ui;
    const text = await (await fetch(`${server.origin}/index.html`)).text();
    const withQuery = await (await fetch(`${server.origin}/index.html?terminalSession=local-1-2-3`)).text();
    assert.equal(withQuery, text);
    assert.doesNotMatch(text, /<script(?![^>]*\bsrc=)[^>]*>/i);
    assert.doesNotMatch(text, /\son[a-z]+\s*=/i);
    const refs = await page.$$eval('[src], [href]', (els) => els.map((e) => e.getAttribute('src') || e.getAttribute('href')));
    assert.ok(refs.length >= 6);
    for (const ref of refs) {
      assert.doesNotMatch(ref, /^[a-z]+:|^\/\//i, `${ref} is not relative`);
      // connect-src 'none' keeps the page itself from fetching: resolve against its address here.
      const r = await fetch(new URL(ref, page.url()));
      assert.equal(r.status, 200, ref);
    }
    const handlers = await page.$$eval('*', (els) => els.flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)));
    assert.deepEqual(handlers, []);
    // The page's own script files carry one place where markup enters the document.
    const app = await (await fetch(`${server.origin}/app.js`)).text();
    assert.equal((app.match(/innerHTML|outerHTML|insertAdjacentHTML|document\.write/g) || []).length, 1);
    await assertClean(t, ui);
    await ui.close();
  });

  test('outside values reach every view as text', async (t) => {
    // The list layout: a catalogue this small shows cards by default.
    const ui = await openPage(browser, server.origin, { storage: { 'kestrelvane-catalog-layout': 'list' } });
    const { page } = ui;
    await waitFor(page, () => document.querySelector('#view .notice'));
    for (const bad of hostile) {
      await page.evaluate(async (s) => {
        __kvTest.state.connections = [{ id: 'conn_1', name: s, host: s, port: 22, user: s, group: s }];
        __kvTest.state.sessions = [{ id: 'session_1', connectionId: 'conn_1', name: s, status: 'open', control: 'human', policy: 'ask' }];
        __kvTest.state.localSessions = [{ id: 'local-1-2-3', name: s, kind: 'local', status: 'open' }];
        __kvTest.state.tabs = ['session_1', 'local-1-2-3'];
        __kvTest.state.active = 'session_1';
        __kvTest.state.view = 'servers';
        await __kvTest.render();
        __kvTest.toast(s, true);
        __kvTest.toast(s);
        __kvTest.errorNotice(s);
        __kvTest.openDialog(s, s, __kvTest.button(s, 'close-dialog'));
      }, bad);
      const views = {
        servers: await page.textContent('#view .server-list'),
        tabs: await page.textContent('#tabbar'),
        toast: await page.textContent('#toasts'),
        dialog: await page.textContent('#dialog'),
      };
      for (const [where, shown] of Object.entries(views)) assert.ok(shown.includes(bad), `${where}: ${shown}`);
      await page.evaluate(async () => {
        __kvTest.closeDialog();
        __kvTest.state.view = 'files';
        await __kvTest.render();
      });
      assert.ok((await page.textContent('#session-tools')).includes(bad));
      await page.evaluate(async (s) => {
        __kvTest.state.file = { path: s, content: 'a', saved: 'b' };
        __kvTest.guardDraft();
      }, bad);
      assert.ok((await page.textContent('#dialog')).includes(bad));
      await page.evaluate(() => {
        __kvTest.closeDialog();
        __kvTest.state.file = null;
      });
      const injected = await page.evaluate(() => ({
        pwned: window.__pwned === 1,
        extra: document.querySelectorAll('#view img, #tabbar img, #dialog img, #toasts img, script:not([src]), #injected, #view svg[onload]').length,
      }));
      assert.deepEqual(injected, { pwned: false, extra: 0 }, bad);
    }
    await assertClean(t, ui);
    await ui.close();
  });

  test('identical toasts merge and a fourth removes the oldest', async (t) => {
    const ui = await openPage(browser, server.origin);
    const { page } = ui;
    await waitFor(page, () => document.querySelector('#view .notice'));
    const shown = () => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
    await page.evaluate(() => __kvTest.toast('Одно', true));
    await page.clock.runFor(4000);
    await page.evaluate(() => __kvTest.toast('Одно', true));
    assert.deepEqual(await shown(), ['Одно']);
    await page.clock.runFor(6000); // 10 s after the first, 6 s after the second
    assert.deepEqual(await shown(), ['Одно']);
    await page.clock.runFor(600);
    assert.deepEqual(await shown(), []);
    await page.evaluate(() => ['A', 'B', 'C', 'D'].forEach((m) => __kvTest.toast(m)));
    assert.deepEqual(await shown(), ['B', 'C', 'D']);
    await page.evaluate(() => __kvTest.toast('B', true)); // another key: the error flag counts
    assert.deepEqual(await shown(), ['C', 'D', 'B']);
    await assertClean(t, ui);
    await ui.close();
  });

  test('the tab bar shows twelve tabs around the active one', async (t) => {
    const ui = await openPage(browser, server.origin);
    const { page } = ui;
    await waitFor(page, () => document.querySelector('#view .notice'));
    const window = (activeIndex) =>
      page.evaluate(async (i) => {
        __kvTest.state.sessions = Array.from({ length: 20 }, (_, n) => ({ id: `session_${n + 1}`, name: `s${n + 1}`, status: 'open', connectionId: 'c' }));
        __kvTest.state.tabs = __kvTest.state.sessions.map((s) => s.id);
        __kvTest.state.active = i === null ? null : `session_${i}`;
        __kvTest.state.view = 'terminal';
        __kvTest.renderChrome();
        return [...document.querySelectorAll('#tabbar [data-session]')].map((b) => Number(b.dataset.session.slice(8)));
      }, activeIndex);
    const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
    assert.deepEqual(await window(10), range(5, 16));
    assert.deepEqual(await window(15), range(9, 20));
    assert.deepEqual(await window(2), range(1, 12));
    assert.deepEqual(await window(null), range(1, 12));
    assert.equal(await page.getAttribute('#session-switcher', 'title'), 'Все сессии · 20');
    await assertClean(t, ui);
    await ui.close();
  });

  test('a stored appearance is read by its rules', async (t) => {
    const cases = [
      [{ theme: 'Dark', transparency: 2, blur: 'x' }, ['light', 0.8, 14, false]],
      [{ theme: 'dark', transparency: -1, blur: 30, collapsed: true }, ['dark', 0, 24, true]],
      [{ theme: 'dark', transparency: null, blur: 3.5, collapsed: 'yes' }, ['dark', 0.12, 3.5, false]],
    ];
    for (const [record, want] of cases) {
      const ui = await openPage(browser, server.origin, { storage: { 'kestrelvane-native-appearance': JSON.stringify(record) } });
      await waitFor(ui.page, () => document.querySelector('#view h1'));
      const got = await ui.page.evaluate(() => [__kvTest.state.theme, __kvTest.state.transparency, __kvTest.state.blur, __kvTest.state.collapsed]);
      assert.deepEqual(got, want, JSON.stringify(record));
      assert.equal(await ui.page.evaluate(() => document.body.classList.contains('dark')), want[0] === 'dark');
      await assertClean(t, ui);
      await ui.close();
    }
    const broken = await openPage(browser, server.origin, { storage: { 'kestrelvane-native-appearance': '{not json' } });
    await waitFor(broken.page, () => document.querySelector('#view h1'));
    assert.deepEqual(await broken.page.evaluate(() => [__kvTest.state.theme, __kvTest.state.transparency, __kvTest.state.blur]), ['light', 0.12, 14]);
    await broken.close();
  });

  test('sizes are UTF-8 bytes and byte counts read as the views show them', async () => {
    const ui = await openPage(browser, server.origin);
    const got = await ui.page.evaluate(() => ({
      bytes: ['', 'abc', 'ё', 'Сервер', '😀', '\ud800', null].map(__kvTest.utf8Bytes),
      sizes: [5, 512, 1536, 12582912, NaN, 1024 ** 5 * 3].map(__kvTest.formatBytes),
      esc: __kvTest.esc(`&<>"'`),
      unknownIcon: __kvTest.icon('no-such-icon').text === __kvTest.icon('server').text,
    }));
    assert.deepEqual(got.bytes, [0, 3, 2, 12, 4, 3, 0]);
    assert.deepEqual(got.sizes, ['5.0 B', '512 B', '1.5 KB', '12 MB', '—', '3072 TB']);
    assert.equal(got.esc, '&amp;&lt;&gt;&quot;&#39;');
    assert.equal(got.unknownIcon, true);
    await ui.close();
  });
});
