// Quitting from the main window with real SSH sessions on the test sshd: the confirmation counts
// them, "Отмена" sends nothing, and with none open the quit goes at once. Without a tray host the
// question leaves the tray out, and the window's × reaches it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, settle, startSuite, waitFor, waitUntil } from './harness.mjs';

let suite;
let server, browser, driver, sshd;
before(async () => {
  suite = await startSuite('quit', { sshd: true });
  ({ server, browser, driver, sshd } = suite);
});
after(() => suite?.stop());

const quits = (ui) => ui.commands('window_action').filter((c) => c.args.action === 'quit');

async function started(ui) {
  await waitFor(ui.page, () => __kvTest.state.online && document.querySelector('#view .page-head'));
}

async function askQuit(ui) {
  await ui.deliverEvent('window-quit-requested');
}

describe('quitting', () => {
  test('with no session open the quit goes at once', async (t) => {
    const ui = await openPage(browser, server.origin, { driver });
    await started(ui);
    await askQuit(ui);
    await waitUntil(() => quits(ui).length === 1, 10000, 'quit');
    assert.equal(await ui.page.evaluate(() => document.getElementById('dialog').open), false);
    await assertClean(t, ui);
    await ui.close();
  });

  test('two open SSH sessions are counted; "Отмена" sends nothing; "Выйти" quits', async (t) => {
    const a = await openSshSession(driver, sshd, 'Первый');
    const b = await openSshSession(driver, sshd, 'Второй');
    assert.equal(a.status, 'open');
    assert.equal(b.status, 'open');
    const ui = await openPage(browser, server.origin, { driver });
    const { page } = ui;
    await started(ui);
    assert.equal(await page.evaluate(() => __kvTest.state.tabs.length), 2);
    // Two quick requests run one flow.
    await Promise.all([askQuit(ui), askQuit(ui)]);
    await waitFor(page, () => document.getElementById('dialog').open);
    assert.equal(await page.textContent('#dialog h2'), 'Выйти из Kestrelvane?');
    const paragraphs = await page.$$eval('#dialog .dialog-body p', (ps) => ps.map((p) => p.textContent));
    assert.deepEqual(paragraphs, [
      'Открыто SSH-сессий: 2. Полный выход может завершить локальную службу и эти подключения.',
      'Чтобы сохранить работу, закройте только окно кнопкой ×: приложение продолжит работать. Открыть его можно через значок Kestrelvane в системном трее.',
    ]);
    assert.equal(ui.commands('runtime_request').filter((c) => c.args.method === 'session.list').length >= 2, true);
    await page.click('#dialog button:has-text("Отмена")');
    // No quit meanwhile.
    await settle(500);
    assert.equal(quits(ui).length, 0);
    assert.equal(ui.commands('window_action').filter((c) => c.args.action !== 'state').length, 0);

    await askQuit(ui);
    await waitFor(page, () => document.getElementById('dialog').open);
    await page.click('#dialog button.danger');
    await waitUntil(() => quits(ui).length === 1, 10000, 'quit');
    await assertClean(t, ui);
    await ui.close();
    for (const s of [a, b]) await driver.rpc('session.close', { sessionId: s.id });
  });

  test('a local terminal is counted too, and an unreadable session list says so', async (t) => {
    const local = await driver.send('main', 'local_terminal_open', { cols: 80, rows: 24 });
    assert.ok(local.ok);
    // The one scripted failure: session.list of the quit flow cannot be read.
    let failSessions = false;
    const ui = await openPage(browser, server.origin, {
      driver,
      scripted: {
        runtime_request: async (args) => {
          if (failSessions && args.method === 'session.list') throw 'Local service unavailable: connection refused';
          const r = await driver.send('main', 'runtime_request', args);
          if (!r.ok) throw r.value;
          return r.value;
        },
      },
    });
    const { page } = ui;
    await started(ui);
    failSessions = true;
    await askQuit(ui);
    await waitFor(page, () => document.getElementById('dialog').open);
    assert.equal(
      await page.textContent('#dialog .dialog-body p'),
      'Не удалось проверить состояние SSH-сессий. Локальных терминалов: 1. Их оболочки и процессы будут завершены. Полный выход может завершить локальную службу и эти подключения.',
    );
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.getElementById('dialog').open);
    // No quit meanwhile.
    await settle(300);
    assert.equal(quits(ui).length, 0);
    await assertClean(t, ui);
    await ui.close();
    await driver.send('main', 'local_terminal_close', { sessionId: local.value.id });
  });

  test('without a tray host the × asks the question, which leaves the tray out', async (t) => {
    const local = await driver.send('main', 'local_terminal_open', { cols: 80, rows: 24 });
    assert.ok(local.ok);
    // As the program answers the close of "main" where no tray host shows the icon: the quit
    // question reaches the page before the close's reply does.
    let ui = null;
    ui = await openPage(browser, server.origin, {
      driver,
      scripted: {
        window_action: async (args) => {
          if (args.action === 'close') await ui.deliverEvent('window-quit-requested', { trayHost: false });
          return { maximized: false, fullscreen: false };
        },
      },
    });
    const { page } = ui;
    await started(ui);
    // The driver shows no tray icon: the × makes no promise that the sessions stay open.
    const closeTitle = () => page.getAttribute('#window-close', 'title');
    assert.equal(await closeTitle(), 'Закрыть окно');
    await page.click('#window-close');
    await waitFor(page, () => document.getElementById('dialog').open);
    const paragraphs = await page.$$eval('#dialog .dialog-body p', (ps) => ps.map((p) => p.textContent));
    assert.deepEqual(paragraphs, [
      'Открыто SSH-сессий: 0. Локальных терминалов: 1. Их оболочки и процессы будут завершены. Полный выход может завершить локальную службу и эти подключения.',
    ]);
    await page.click('#dialog button.danger');
    await waitUntil(() => quits(ui).length === 1, 10000, 'quit');
    assert.deepEqual(ui.commands('window_action').filter((c) => c.args.action !== 'state').map((c) => c.args.action), ['close', 'quit']);
    // A tray host that comes (or goes) later is told, and the × says so.
    await ui.deliverEvent('tray-host-changed', { trayHost: true });
    await waitUntil(async () => (await closeTitle()) === 'Закрыть окно · сессии останутся открыты', 10000, 'the title with a tray host');
    await ui.deliverEvent('tray-host-changed', { trayHost: false });
    await waitUntil(async () => (await closeTitle()) === 'Закрыть окно', 10000, 'the title without one');
    await assertClean(t, ui);
    await ui.close();
    await driver.send('main', 'local_terminal_close', { sessionId: local.value.id });
  });
});
