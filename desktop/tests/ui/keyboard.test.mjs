// The keyboard's place through a real runtime and the test sshd: after a view change, a repaint by
// the poll, a closed palette and the terminal's key to the session tools the focus stands on a
// control of the page (the same one where it is still there) and Tab reaches the view within three
// presses; every palette option has a name in the accessibility tree; the sign-in dialog keeps a
// long host and user inside its box. The page's clock is the fake one: each poll runs when a case
// moves it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, startSuite, waitFor, waitUntil } from './harness.mjs';
import { agentRequest, runtimeExcept } from './views_support.mjs';

let suite;
let server, browser, driver, sshd, session;
let spare; // a second session: one command at a time waits on a session
let info;
before(async () => {
  suite = await startSuite('keyboard', { sshd: true, session: 'Клавиатурный' });
  ({ server, browser, driver, sshd, session } = suite);
  spare = await openSshSession(driver, sshd, 'Клавиатурный запасной');
  info = (await driver.send('main', 'app_info', {})).value;
});
after(() => suite?.stop());

const agent = (command, on = session) => agentRequest(info.socketPath, 'operation.run', { sessionId: on.id, command, timeoutSeconds: 30 });

async function keyboardPage(canned = {}) {
  const ui = await openPage(browser, server.origin, { driver, scripted: { runtime_request: runtimeExcept(driver, canned) } });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled && __kvTest.state.sessions.length >= 2);
  return ui;
}

async function poll(page) {
  await page.clock.runFor(1800);
  await waitFor(page, () => !__kvTest.polling);
}

// Where the focus stands: a description of the focused element, and whether it is in the view.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    const onPage = Boolean(e) && e !== document.body && e !== document.documentElement && e.isConnected;
    return {
      onPage,
      inView: onPage && document.getElementById('view').contains(e),
      tag: e ? e.tagName : null,
      data: e ? { ...e.dataset } : null,
      id: e ? e.id : null,
    };
  });

// Presses Tab until the focus is in the view; the number of presses, or null after three.
async function tabsToView(page) {
  for (let n = 0; n <= 3; n += 1) {
    if ((await focused(page)).inView) return n;
    await page.keyboard.press('Tab');
  }
  return null;
}

async function assertPlaced(page, what) {
  const f = await focused(page);
  assert.ok(f.onPage, `${what}: the focus fell to the document`);
  assert.notEqual(await tabsToView(page), null, `${what}: Tab does not reach the view within 3 presses from ${JSON.stringify(f)}`);
}

// The palette closed and the focus gone out of it (the dialog gives it back once it has closed).
const paletteLeft = () => {
  const palette = document.getElementById('command-palette');
  return !palette.open && !palette.contains(document.activeElement) && document.activeElement !== document.body;
};

const entry = (id) => `#operation-list [data-operation-id="${id}"]`;

async function settled(id) {
  const get = async () => (await driver.rpc('operation.list', { includeOutput: false })).find((o) => o.id === id);
  await waitUntil(async () => ['completed', 'failed', 'cancelled'].includes((await get()).status), 30000, `operation ${id} to end`);
  return get();
}

describe('the keyboard keeps its place', () => {
  test('a view change lands in the view; a poll keeps the focused control or gives it to its place; approving by keyboard', async (t) => {
    const ui = await keyboardPage();
    const { page } = ui;
    const first = await agent('echo kv-keyboard-first');
    await poll(page);

    // A view change by the sidebar: the navigation repaints under the pressed button.
    await page.focus('#navigation [data-nav="mcp"]');
    await page.keyboard.press('Enter');
    await waitFor(page, (sel) => document.querySelector(sel) && document.getElementById('view').contains(document.activeElement), entry(first.id));
    assert.deepEqual(await focused(page), { onPage: true, inView: true, tag: 'H1', data: {}, id: '' });
    await assertPlaced(page, 'after the view change');

    // A repaint by the poll (a new command came) keeps the focused button.
    await page.focus(`${entry(first.id)} [data-allow="true"]`);
    const second = await agent('echo kv-keyboard-second', spare);
    await poll(page);
    await waitFor(page, (sel) => document.querySelector(sel), entry(second.id));
    assert.deepEqual((await focused(page)).data, { operation: first.id, allow: 'true' });

    // Decided elsewhere: its buttons go, the focus goes to the first control of its entry.
    await page.focus(`${entry(second.id)} [data-allow="false"]`);
    await driver.rpc('operation.approve', { operationId: second.id, allow: false });
    await settled(second.id);
    await poll(page);
    await waitFor(page, (sel) => !document.querySelector(sel), `${entry(second.id)} [data-allow]`);
    const placed = await page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), entry(second.id));
    assert.equal(placed, true, JSON.stringify(await focused(page)));
    await assertPlaced(page, 'after the poll took the focused button');

    // The keyboard alone approves.
    await page.focus(`${entry(first.id)} [data-allow="true"]`);
    await page.keyboard.press('Enter');
    assert.equal((await settled(first.id)).status, 'completed');
    await poll(page);
    await assertPlaced(page, 'after the decisions');
    await assertClean(t, ui);
    await ui.close();
  });

  test('a closed palette gives the focus back to its control, or to the view; a chosen view gets it', async (t) => {
    const ui = await keyboardPage();
    const { page } = ui;
    const op = await agent('echo kv-keyboard-palette');
    await page.evaluate(() => __kvTest.navigate('mcp'));
    await poll(page);
    await waitFor(page, (sel) => document.querySelector(sel), entry(op.id));

    // Opened from a button that a poll repaints while the palette is open.
    await page.focus(`${entry(op.id)} [data-allow="true"]`);
    await page.keyboard.press('Control+k');
    await waitFor(page, () => document.getElementById('command-palette').open);
    const other = await agent('echo kv-keyboard-palette-other', spare);
    await poll(page);
    await waitFor(page, (sel) => document.querySelector(sel), entry(other.id));
    await page.keyboard.press('Escape');
    await waitFor(page, paletteLeft);
    assert.deepEqual((await focused(page)).data, { operation: op.id, allow: 'true' });

    // Opened with no control focused: closed, the view's heading has the focus.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Control+k');
    await waitFor(page, () => document.getElementById('command-palette').open);
    await page.keyboard.press('Escape');
    await waitFor(page, paletteLeft);
    assert.deepEqual(await focused(page), { onPage: true, inView: true, tag: 'H1', data: {}, id: '' });
    await assertPlaced(page, 'after the palette closed');

    // A view chosen in the palette: its heading, and the theme select one Tab on.
    await page.keyboard.press('Control+k');
    await waitFor(page, () => document.getElementById('command-palette').open);
    await page.keyboard.type('Настройки');
    await page.keyboard.press('Enter');
    await waitFor(page, () => __kvTest.state.view === 'settings' && document.getElementById('theme-setting'));
    await waitFor(page, () => document.getElementById('view').contains(document.activeElement));
    await page.keyboard.press('Tab');
    assert.equal((await focused(page)).id, 'theme-setting');
    for (const id of [op.id, other.id]) {
      await driver.rpc('operation.approve', { operationId: id, allow: false });
      await settled(id);
    }
    await assertClean(t, ui);
    await ui.close();
  });

  test('the terminal\'s key to the session tools: a repaint keeps the tool, Tab goes on to the view, the arrows move', async (t) => {
    const ui = await keyboardPage();
    const { page } = ui;
    await page.evaluate((id) => __kvTest.activateSession(id), session.id);
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.querySelector('#view .xterm-helper-textarea'));
    // The terminal takes the keyboard at its next frame.
    await page.clock.runFor(100);
    await waitFor(page, () => document.activeElement.matches('#view .xterm-helper-textarea'));
    await page.keyboard.press('Control+Shift+M');
    await waitFor(page, () => document.activeElement.matches('#session-tools .session-tool.active'));
    // A command waiting for approval repaints the chrome, the session tools with it.
    const op = await agent('echo kv-keyboard-tools');
    await poll(page);
    await waitFor(page, () => document.querySelector('.nav-item.approval-dot'));
    assert.deepEqual((await focused(page)).data, { nav: 'terminal' });
    await page.keyboard.press('ArrowRight');
    assert.deepEqual((await focused(page)).data, { nav: 'files' });
    await page.keyboard.press('ArrowLeft');
    assert.equal(await tabsToView(page), 1);
    await driver.rpc('operation.approve', { operationId: op.id, allow: false });
    await settled(op.id);
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('names and long texts', () => {
  test('every palette option has a name in the accessibility tree, also those out of sight', async (t) => {
    const ui = await keyboardPage();
    const { page } = ui;
    await page.keyboard.press('Control+k');
    await waitFor(page, () => document.getElementById('command-palette').open && __kvTest.workspaceTools.palette.items.some((i) => i.kind === 'preset'));
    const shownOptions = await page.$$eval('#palette-results [role="option"]', (es) => es.length);
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const options = nodes.filter((n) => !n.ignored && n.role && n.role.value === 'option');
    assert.equal(options.length, shownOptions);
    assert.ok(options.length > 12, `${options.length} options, not more than fit the list`);
    const nameless = options.filter((n) => !n.name || !String(n.name.value).trim()).length;
    assert.equal(nameless, 0, `${nameless} of ${options.length} options without a name`);
    await cdp.detach();
    await assertClean(t, ui);
    await ui.close();
  });

  test('the sign-in dialog wraps a 200-character host and user inside its box and holds them whole in a title', async (t) => {
    const host = 'h'.repeat(190) + '.example';
    const user = 'u'.repeat(200);
    const canned = {
      'connection.list': () => ({ result: [{ id: 'conn_long', name: 'Длинный', host, port: 22, user, group: '', keyPath: '' }] }),
    };
    const ui = await keyboardPage(canned);
    const { page } = ui;
    await waitFor(page, () => __kvTest.state.connections.some((c) => c.id === 'conn_long'));
    await page.evaluate(() => __kvTest.authDialog('conn_long', { manual: true }));
    await waitFor(page, () => document.getElementById('auth-form'));
    const box = await page.evaluate(() => {
      const dialog = document.getElementById('dialog').getBoundingClientRect();
      // The box of the text itself: a paragraph stays in the dialog while its text runs out.
      const text = (e) => {
        const range = document.createRange();
        range.selectNodeContents(e);
        return range.getBoundingClientRect();
      };
      const endpoint = document.querySelector('#dialog .dialog-body > p');
      const r = text(endpoint);
      return {
        endpoint: r.left >= dialog.left - 0.5 && r.right <= dialog.right + 0.5 && endpoint.scrollWidth <= endpoint.clientWidth + 1,
        title: endpoint.title,
        overflow: Math.max(0, Math.round(text(document.getElementById('dialog')).right - dialog.right)),
        dialogWidth: dialog.width,
      };
    });
    assert.deepEqual(box, { endpoint: true, title: `${user}@${host}:22`, overflow: 0, dialogWidth: box.dialogWidth });
    assert.ok(box.dialogWidth <= 560);
    await assertClean(t, ui);
    await ui.close();
  });
});
