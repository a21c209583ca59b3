// The terminals' keyboard and a reloaded page, with the desktop's driver, a real runtime and the
// test sshd: in an SSH and a local terminal every key goes to the shell except the one way out,
// which the shell never gets and after which Ctrl+K opens the palette; the terminal's input is
// labelled and described in Russian; a page that ended and was loaded again reopens the tabs of the
// sessions that still run and the view that was shown.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, routeDriverOutput, settle, waitFor, waitUntil } from './harness.mjs';
import { startPeers } from './file_actions_peers.mjs';

let peers;
let browser;
let driver;
let session;
before(async () => {
  peers = await startPeers('terminal-session');
  ({ browser, driver, session } = peers);
});
after(() => peers?.stop());

async function mainPage(options = {}) {
  const ui = await openPage(browser, peers.server.origin, { driver, clock: false, ...options });
  routeDriverOutput(driver, { main: ui });
  driver.onChannel = (id, message) => ui.deliverFrame(id, message).catch(() => {});
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  return ui;
}

// The terminal of a session shown and holding the keyboard.
async function focusTerminal(page, id) {
  await page.evaluate((x) => __kvTest.refreshData().then(() => __kvTest.activateSession(x)), id);
  await waitFor(page, (x) => {
    const rec = __kvTest.terminals.get(x);
    return rec && rec.opened && (rec.stream ? rec.stream.subscriptionId : true);
  }, id);
  await page.click('#terminal-mount .xterm');
  await waitFor(page, () => document.activeElement?.classList.contains('xterm-helper-textarea'));
}

// What the page sent a terminal's shell since `from`, joined.
function sentSince(ui, local, from) {
  const calls = local ? ui.commands('local_terminal_write') : ui.commands('runtime_request').filter((c) => c.args.method === 'session.write');
  return calls.slice(from).map((c) => (local ? c.args.data : c.args.params.data)).join('');
}

const sentCount = (ui, local) => (local ? ui.commands('local_terminal_write') : ui.commands('runtime_request').filter((c) => c.args.method === 'session.write')).length;

async function paletteOpen(page) {
  return page.evaluate(() => document.getElementById('command-palette').open);
}

describe('the terminal keyboard', () => {
  for (const kind of ['ssh', 'local']) {
    test(`${kind}: Tab, Escape and Ctrl+K stay the shell's; Ctrl+Shift+M leaves the terminal, never reaches the shell, and then Ctrl+K opens the palette`, async (t) => {
      const ui = await mainPage();
      const { page } = ui;
      const local = kind === 'local';
      let id = session.id;
      if (local) {
        await page.evaluate(() => __kvTest.openLocalTerminal());
        id = await waitFor(page, () => __kvTest.activeIsLocal() && __kvTest.state.active);
      }
      await focusTerminal(page, id);

      // The widget's input is named and described in Russian, the way out included.
      const input = await page.$eval('#terminal-mount .xterm-helper-textarea', (e) => ({
        label: e.getAttribute('aria-label'),
        description: (e.getAttribute('aria-describedby') || '').split(' ').map((x) => document.getElementById(x)?.textContent).join(' '),
      }));
      assert.equal(input.label, 'Ввод терминала');
      assert.match(input.description, /Ctrl\+Shift\+M переводит фокус к инструментам сессии/);

      // The keys a shell needs go to the shell, the palette stays shut.
      let from = sentCount(ui, local);
      for (const key of ['Tab', 'Escape', 'Control+KeyK', 'F6']) await page.keyboard.press(key);
      const shellKeys = '\t\x1b\x0b\x1b[17~';
      await waitUntil(() => sentSince(ui, local, from) === shellKeys, 10000, 'the keys to reach the shell').catch(() => {});
      assert.equal(sentSince(ui, local, from), shellKeys);
      assert.equal(await paletteOpen(page), false);

      // The way out: the keyboard goes to the session's tools (the shown view's button), the
      // shell gets nothing of it.
      from = sentCount(ui, local);
      await page.keyboard.press('Control+Shift+KeyM');
      const focused = await waitFor(page, () => {
        const e = document.activeElement;
        return e && !e.closest('.xterm') && e !== document.body && (e.closest('#session-tools') ? 'tools' : e.closest('#tabbar') ? 'tab' : e.className);
      });
      assert.equal(focused, local ? 'tab' : 'tools');
      if (!local) {
        assert.equal(await page.evaluate(() => document.activeElement.dataset.nav), 'terminal');
        // What a screen reader reads of the tools: the way back and the arrows between them.
        const hint = await page.$eval('#session-tools', (n) => n.getAttribute('aria-describedby').split(' ').map((x) => document.getElementById(x).textContent));
        assert.deepEqual(hint, ['Ctrl+Shift+M — выйти из терминала к инструментам сессии', 'Стрелки влево и вправо, Home и End переходят между инструментами сессии.']);
      } else {
        assert.equal(await page.evaluate(() => document.activeElement.dataset.session), id);
      }
      // Tab walks on from there as anywhere on the page.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('.xterm'))), false);
      await page.keyboard.press('Control+KeyK');
      await waitFor(page, () => document.getElementById('command-palette').open);
      // Nothing reaches the shell meanwhile.
      await settle(500);
      assert.equal(sentSince(ui, local, from), '');
      await page.keyboard.press('Escape');
      await waitFor(page, () => !document.getElementById('command-palette').open);
      if (local) await driver.send('main', 'local_terminal_close', { sessionId: id });
      await assertClean(t, ui);
      await ui.close();
    });
  }
});

describe('a page loaded again', () => {
  test('the page reopens the tabs of the running sessions, the active one and the view', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.openLocalTerminal());
    const localId = await waitFor(page, () => __kvTest.activeIsLocal() && __kvTest.state.active);
    // A second local terminal whose tab is closed: it runs on, but its tab stays closed.
    await page.evaluate(() => __kvTest.openLocalTerminal());
    const closedTab = await waitFor(page, (x) => __kvTest.state.active !== x && __kvTest.activeIsLocal() && __kvTest.state.active, localId);
    await page.click(`[data-close-tab="${closedTab}"]`);
    await waitFor(page, (x) => !__kvTest.state.tabs.includes(x), closedTab);
    await page.evaluate((x) => __kvTest.activateSession(x), session.id);
    await page.evaluate(() => __kvTest.navigate('files'));
    await waitFor(page, () => __kvTest.state.view === 'files' && document.querySelector('#view .page-head'));
    const before = await page.evaluate(() => ({ tabs: __kvTest.state.tabs.slice(), active: __kvTest.state.active, view: __kvTest.state.view }));
    assert.deepEqual([[...before.tabs].sort(), before.active, before.view], [[localId, session.id].sort(), session.id, 'files']);

    // The page is loaded again in the same window, as the shell does when the window's web process
    // ended (the window's session storage outlives the process there, as it does here).
    await page.reload();
    await waitFor(page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
    const after = await page.evaluate(() => ({ tabs: __kvTest.state.tabs.slice(), active: __kvTest.state.active, view: __kvTest.state.view }));
    assert.deepEqual(after, before);
    await waitFor(page, () => document.querySelectorAll('#tabbar [data-session]').length === 2 && document.querySelector('#view .page-head h1')?.textContent === 'Файлы сервера');

    // The local terminal's tab shows its shell, which still runs.
    await page.click(`#tabbar [data-session="${localId}"]`);
    await waitFor(page, (x) => __kvTest.terminals.get(x)?.stream?.subscriptionId, localId);
    await page.click('#terminal-mount .xterm');
    await page.keyboard.type("echo kv-after-''reload");
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('kv-after-reload'));
    for (const x of [localId, closedTab]) await driver.send('main', 'local_terminal_close', { sessionId: x });
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('a session that ends on screen', () => {
  test('the shell of the shown terminal exits: the toast says the session ended, in the live region', async (t) => {
    const ending = await openSshSession(driver, peers.sshd, 'Уходящий');
    // The refreshes' session lists wait while `listGate` is set, so the terminal's own read sees the
    // end first, as it does when the session ends on screen.
    let listGate = null;
    const scripted = {
      runtime_request: async (args) => {
        if (args.method === 'session.list' && listGate) await listGate.promise;
        const r = await driver.send('main', 'runtime_request', args);
        if (!r.ok) throw r.value;
        return r.value;
      },
    };
    const ui = await mainPage({ scripted });
    const { page } = ui;
    await focusTerminal(page, ending.id);
    listGate = {};
    listGate.promise = new Promise((r) => (listGate.open = r));
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await waitFor(page, (x) => __kvTest.terminals.get(x)?.finished && __kvTest.state.sessions.find((s) => s.id === x)?.status === 'closed', ending.id);
    listGate.open();
    listGate = null;
    const told = await waitFor(page, () => {
      const region = document.getElementById('toasts');
      const toast = [...region.querySelectorAll('.toast.error')].find((e) => e.textContent === 'Сессия Уходящий завершена.');
      return toast && [region.getAttribute('role'), region.getAttribute('aria-live'), toast.textContent];
    });
    assert.deepEqual(told, ['status', 'polite', 'Сессия Уходящий завершена.']);
    assert.equal(await page.evaluate(() => __kvTest.state.view), 'terminal');
    await assertClean(t, ui);
    await ui.close();
  });
});
