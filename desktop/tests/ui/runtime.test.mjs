// The page inside the program: its bridge goes to the desktop's command driver and a real runtime.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, routeDriverOutput, settle, startSuite, waitFor, waitUntil } from './harness.mjs';

let suite;
let server, browser, driver;
before(async () => {
  suite = await startSuite('runtime');
  ({ server, browser, driver } = suite);
});
after(() => suite?.stop());

const runtimeMethods = (ui) => ui.commands('runtime_request').map((c) => c.args.method);

async function started(ui) {
  await waitFor(ui.page, () => __kvTest.state.online && document.querySelector('#view .page-head'));
  await pollArmed(ui);
}

// No poll in flight and the next one armed: the page's clock may be moved on.
async function pollArmed(ui) {
  await waitFor(ui.page, () => __kvTest.activitiesEnabled && !__kvTest.polling && Boolean(__kvTest.activityJobs.find((j) => j.name === 'poll').timer));
}

describe('inside the program', () => {
  test('start-up reads the catalogue and the footer and routes follow the runtime', async (t) => {
    const ui = await openPage(browser, server.origin, { driver });
    routeDriverOutput(driver, { main: ui });
    const { page } = ui;
    await started(ui);
    assert.equal(await page.textContent('#runtime-status'), 'Служба сессий работает · данные на этом устройстве');
    assert.match(await page.textContent('#app-version'), /^Kestrelvane \d+\.\d+\.\d+ · Linux$/);
    assert.equal(await page.textContent('#view h1'), 'Ваши серверы');
    const calls = ui.commands('runtime_request').map((c) => c.args);
    for (const want of [
      { method: 'connection.list', params: {} },
      { method: 'session.list', params: {} },
      { method: 'operation.list', params: { includeOutput: false } },
    ])
      assert.ok(calls.some((c) => JSON.stringify(c) === JSON.stringify(want)), JSON.stringify(want));
    for (const cmd of ['terminal_window_context', 'app_info', 'local_terminal_list']) assert.ok(ui.commands(cmd).length >= 1, cmd);
    const routes = await page.$$eval('#navigation .nav-item', (els) => els.map((e) => e.dataset.nav));
    assert.deepEqual(routes, ['servers', 'projects', 'presets', 'terminal', 'files', 'monitor', 'network', 'keys', 'mcp', 'settings']);
    for (const id of routes) {
      await page.click(`#navigation [data-nav="${id}"]`);
      await waitFor(page, (v) => __kvTest.state.view === v && document.querySelector(`#navigation .active[data-nav="${v}"]`), id);
    }
    await assertClean(t, ui);
    await ui.close();
  });

  test('the poll shows another client\'s entry, idles while hidden and runs at once when shown', async (t) => {
    const ui = await openPage(browser, server.origin, { driver });
    routeDriverOutput(driver, { main: ui });
    const { page } = ui;
    await started(ui);
    const name = 'Добавлен другим клиентом';
    await driver.rpc('connection.upsert', { name, host: '192.0.2.7', port: 22, user: 'ops', group: 'Внешние' });
    await page.clock.runFor(1800);
    await waitFor(page, (n) => [...document.querySelectorAll('#view .server-name')].some((e) => e.textContent === n), name, 10000);

    // Hidden: every timer is cleared and nothing reaches the runtime.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    // A short fixed wait: time for requests in flight to land before the count.
    await settle(300);
    const before = ui.commands('runtime_request').length;
    await page.clock.runFor(20000);
    // No request meanwhile.
    await settle(500);
    assert.equal(ui.commands('runtime_request').length, before);

    // Shown again: one poll at once, with no clock step.
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitUntil(() => ui.commands('runtime_request').length === before + 3, 10000, 'the poll on showing');
    assert.deepEqual(runtimeMethods(ui).slice(before).sort(), ['connection.list', 'operation.list', 'session.list']);
    // Then every 1800 ms from the end of the last run.
    await pollArmed(ui);
    await page.clock.runFor(1799);
    // No request before the interval has passed.
    await settle(300);
    assert.equal(ui.commands('runtime_request').length, before + 3);
    await page.clock.runFor(1);
    await waitUntil(() => ui.commands('runtime_request').length === before + 6, 10000, 'the next poll');
    await assertClean(t, ui);
    await ui.close();
  });

  test('a refresh overtaken by a newer one ends once the newer answer is stored', async (t) => {
    // The runtime calls pass through here. While held, the first three (the older refresh) are
    // answered at once and the next three (the newer one) only well after those went back.
    let held = null;
    const ui = await openPage(browser, server.origin, {
      driver,
      scripted: {
        runtime_request: async (args) => {
          const r = held ? await held(args) : await driver.send('main', 'runtime_request', args);
          if (!r.ok) throw new Error(JSON.stringify(r.value));
          return r.value;
        },
      },
    });
    const { page } = ui;
    await started(ui);
    const name = 'Добавлен во время обновления';
    await driver.rpc('connection.upsert', { name, host: '192.0.2.9', port: 22, user: 'ops', group: 'Внешние' });
    let seen = 0;
    let olderAnswered = 0;
    let releaseNewer;
    const newerMayAnswer = new Promise((resolve) => (releaseNewer = resolve));
    held = async (args) => {
      const older = seen++ < 3;
      if (!older) await newerMayAnswer;
      const r = await driver.send('main', 'runtime_request', args);
      if (older && ++olderAnswered === 3) setTimeout(releaseNewer, 500);
      return r;
    };
    const outcome = await page.evaluate(async (n) => {
      const older = __kvTest.refreshData();
      const newer = __kvTest.refreshData();
      const stored = await older;
      const listed = __kvTest.state.connections.some((c) => c.name === n);
      await newer;
      return { stored, listed };
    }, name);
    // The older answer is dropped, and its caller finds the newer one in the store.
    assert.deepEqual(outcome, { stored: false, listed: true });
    await assertClean(t, ui);
    await ui.close();
  });

  test('outside values from the runtime are shown as text', async (t) => {
    const bad = '<img src=x onerror="window.__pwned=1"> & «ё»';
    await driver.rpc('connection.upsert', { name: bad, host: '192.0.2.8', port: 2200, user: 'u<b>', group: '<i>g</i>' });
    // The list layout: a catalogue this small shows cards by default.
    const ui = await openPage(browser, server.origin, { driver, storage: { 'kestrelvane-catalog-layout': 'list' } });
    const { page } = ui;
    await started(ui);
    const rows = await page.$$eval('#view .server-row', (els) => els.map((e) => e.textContent));
    assert.ok(rows.some((r) => r.includes(bad) && r.includes('u<b>@192.0.2.8:2200') && r.includes('<i>g</i>')), JSON.stringify(rows));
    assert.equal(await page.evaluate(() => [window.__pwned, document.querySelectorAll('#view img, #view b, #view i').length]).then(JSON.stringify), '[null,0]');
    await assertClean(t, ui);
    await ui.close();
  });

  test('a slider drag sends one material update and a resize asks the window state once', async (t) => {
    const ui = await openPage(browser, server.origin, { driver });
    const { page } = ui;
    await started(ui);
    await page.click('#settings-button');
    await waitFor(page, () => document.getElementById('transparency'));
    await page.clock.runFor(1000);
    const materials = ui.commands('set_window_material').length;
    for (let v = 10; v <= 60; v += 5) {
      await page.evaluate((x) => {
        const el = document.getElementById('transparency');
        el.value = String(x);
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, v);
      await page.clock.runFor(100);
    }
    // Nothing is sent before the pause has passed.
    await settle(200);
    assert.equal(ui.commands('set_window_material').length, materials);
    await page.clock.runFor(50);
    await waitUntil(() => ui.commands('set_window_material').length === materials + 1, 5000, 'one material update');
    assert.deepEqual(ui.commands('set_window_material').at(-1).args, { transparency: 0.6, blur: 14, theme: 'light' });
    assert.equal(await page.textContent('#transparency-value'), '60%');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kestrelvane-native-appearance')));
    assert.deepEqual(stored, { theme: 'light', transparency: 0.6, blur: 14, collapsed: false });

    const states = () => ui.commands('window_action').filter((c) => c.args.action === 'state').length;
    const statesBefore = states();
    // Resize events come from the browser in real time: the fake clock is moved on only once the
    // page has seen each one, so the three land 50 ms apart on the page's clock.
    await page.evaluate(() => {
      window.kvLastResizeWidth = 0;
      addEventListener('resize', () => { window.kvLastResizeWidth = innerWidth; });
    });
    for (const width of [1000, 1100, 1200]) {
      await page.setViewportSize({ width, height: 800 });
      await waitFor(page, (w) => window.kvLastResizeWidth === w, width);
      await page.clock.runFor(50);
    }
    // Nothing is sent before the pause has passed.
    await settle(200);
    assert.equal(states(), statesBefore);
    await page.clock.runFor(100);
    await waitUntil(() => states() === statesBefore + 1, 5000, 'one window state');
    await assertClean(t, ui);
    await ui.close();
  });

  test('window buttons and the close request', async (t) => {
    let maximized = false;
    const ui = await openPage(browser, server.origin, {
      driver,
      scripted: {
        window_action: ({ action }) => {
          if (action === 'toggle-maximize') maximized = !maximized;
          return { maximized, fullscreen: false };
        },
      },
    });
    routeDriverOutput(driver, { main: ui });
    const { page } = ui;
    await started(ui);
    await page.click('#window-maximize');
    await waitFor(page, () => document.body.classList.contains('windows-maximized'));
    assert.equal(await page.getAttribute('#window-maximize', 'aria-label'), 'Восстановить размер окна');
    // A double press on free title-bar space maximises; a single one drags.
    const space = await page.$('.titlebar-drag-space');
    const box = await space.boundingBox();
    await page.mouse.click(box.x + 5, box.y + 5);
    await page.mouse.dblclick(box.x + 5, box.y + 5);
    await waitFor(page, () => !document.body.classList.contains('windows-maximized'));
    assert.ok(ui.commands('window_action').some((c) => c.args.action === 'drag'));
    await ui.deliverEvent('window-state-changed', { maximized: true, fullscreen: true });
    await waitFor(page, () => document.body.classList.contains('native-fullscreen') && __kvTest.state.windowMaximized);
    // Two close requests in quick succession run one flow.
    await Promise.all([ui.deliverEvent('window-close-requested'), ui.deliverEvent('window-close-requested')]);
    await page.click('#window-close');
    await waitUntil(() => ui.commands('window_action').some((c) => c.args.action === 'close'), 5000, 'close');
    // No further close meanwhile.
    await settle(300);
    assert.ok(ui.commands('window_action').filter((c) => c.args.action === 'close').length <= 2);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a detached terminal window shows its terminal only and never calls the runtime', async (t) => {
    const opened = await driver.send('main', 'local_terminal_open', { cols: 80, rows: 24 });
    assert.ok(opened.ok, JSON.stringify(opened));
    const id = opened.value.id;
    const moved = await driver.send('main', 'terminal_window_open', { sessionId: id });
    assert.ok(moved.ok, JSON.stringify(moved));
    const label = moved.value.windowLabel;
    assert.equal(label, `terminal-${id}`);
    const ui = await openPage(browser, server.origin, { driver, label, query: `?terminalSession=${id}` });
    const { page } = ui;
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.body.classList.contains('detached-terminal-window'));
    assert.equal(await page.evaluate(() => [__kvTest.state.windowLabel, __kvTest.state.terminalWindowSessionId, __kvTest.state.tabs.length].join(' ')), `${label} ${id} 1`);
    assert.equal(await page.textContent('#tabbar'), 'Этот компьютер');
    assert.equal(await page.isVisible('#sidebar'), false);
    await page.clock.runFor(10000);
    // No request meanwhile.
    await settle(300);
    assert.deepEqual(runtimeMethods(ui), []);
    assert.equal(ui.commands('take_pending_server_imports').length, 0);
    // Its shell gone, the window says so.
    await driver.send('main', 'local_terminal_close', { sessionId: id });
    await waitFor(page, () => Boolean(__kvTest.activityJobs.find((j) => j.name === 'local-list').timer));
    await page.clock.runFor(1800);
    await waitFor(page, () => document.querySelector('#view h1')?.textContent === 'Сессия завершена');
    await assertClean(t, ui);
    await ui.close();
  });
});
