// A project's saved workspace against a real runtime, the desktop's local terminals and the test
// sshd: what a capture keeps (project servers in tab order, the active one, the last session view,
// absolute folders, the last file per server), the restore that shows an open server at once and
// connects the others one after another through the sign-in dialog, its cancellation, pruning
// after a node is removed, and opening pinned files and folders.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, routeDriverOutput, startSuite, waitFor } from './harness.mjs';

let suite;
let server, browser, driver, sshd;
let dir; // this suite's folder in the login's home
const conn = {}; // name -> connection id

function put(name, content, owner) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, content);
  fs.chownSync(file, owner.uid, owner.gid);
  return file;
}

before(async () => {
  suite = await startSuite('workspace', { sshd: true });
  ({ server, browser, driver, sshd } = suite);
  const entry = execFileSync('getent', ['passwd', sshd.env.PASSWORD_USER], { encoding: 'utf8' }).trim().split(':');
  const owner = { uid: Number(entry[2]), gid: Number(entry[3]) };
  dir = fs.mkdtempSync(path.join(fs.realpathSync(entry[5]), 'kv-ui-workspace-'));
  fs.chownSync(dir, owner.uid, owner.gid);
  for (const name of ['one.txt', 'two.txt', 'three.txt']) put(name, name + '\n', owner);
  for (const name of ['Первый', 'Второй', 'Третий', 'Чужой']) {
    conn[name] = (await driver.rpc('connection.upsert', { name, host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.PASSWORD_USER, group: 'Тест' })).id;
  }
});
after(async () => {
  await suite?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A session opened by another client, trusting the fixture's host key on first sight.
async function openSession(name) {
  const open = { connectionId: conn[name], auth: { password: sshd.env.PASSWORD } };
  try {
    return await driver.rpc('session.open', open);
  } catch (e) {
    if (!e.details || !e.details.fingerprint) throw e;
    return driver.rpc('session.open', { ...open, trustFingerprint: e.details.fingerprint });
  }
}

async function closeAllSessions() {
  for (const s of await driver.rpc('session.list')) if (s.status === 'open') await driver.rpc('session.close', { sessionId: s.id });
}

const serverNode = (name, x) => ({ id: 'node_' + x, kind: 'server', connectionId: conn[name], title: '', role: '', notes: '', x, y: 80 });

async function storeProject(name, servers, extra = {}) {
  return driver.rpc('project.upsert', { id: '', name, description: '', revision: 0, nodes: servers.map((s, i) => serverNode(s, 70 + 290 * i)), edges: [], groups: [], runbooks: [], ...extra });
}

const stored = async (id) => (await driver.rpc('project.list')).find((p) => p.id === id);

async function mainPage() {
  const ui = await openPage(browser, server.origin, { driver, clock: false });
  routeDriverOutput(driver, { main: ui });
  driver.onChannel = (id, message) => ui.deliverFrame(id, message).catch(() => {});
  await waitFor(ui.page, () => __kvTest.state.online);
  return ui;
}

async function showPanel(page, projectId, panel) {
  await page.evaluate(() => __kvTest.navigate('projects'));
  await waitFor(page, () => document.querySelector('.pj-view') && !__kvTest.projectsState.loading);
  await page.click(`.pj-list-item[data-id="${projectId}"]`);
  await page.click(`[data-project-action="panel"][data-id="${panel}"]`);
  await waitFor(page, (p) => __kvTest.projectsState.panel === p && document.querySelector(p === 'map' ? '#pj-canvas' : '.pj-panel-head h3'), panel);
}

// Opens a file of a session in the files view, as a click on its row does.
async function openFileOn(page, sessionId, file) {
  await page.evaluate(async ([id, folder]) => {
    await __kvTest.refreshData();
    await __kvTest.activateSession(id);
    __kvTest.state.filePath = folder;
    await __kvTest.navigate('files');
  }, [sessionId, path.dirname(file)]);
  await page.evaluate((p) => __kvTest.fileWorkspace.openFile(p, false), file);
  await waitFor(page, (p) => __kvTest.state.file && __kvTest.state.file.path === p, file);
}

// The sign-in dialog of a server: the password, without setting up a key login.
async function signIn(page, name) {
  await waitFor(page, (n) => document.querySelector('#dialog h2')?.textContent === 'Подключиться к ' + n && document.getElementById('auth-form'), name, 30000);
  await page.fill('#auth-form [name="password"]', sshd.env.PASSWORD);
  await page.uncheck('#auth-form [name="autoKey"]');
  await page.click('#auth-form button[type="submit"]');
}

const toastTexts = (page) => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
const upserts = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'project.upsert');

describe('saving the workspace', () => {
  test('only a local terminal and off-map tabs save nothing; project tabs are saved in tab order with the last file of each', async (t) => {
    await closeAllSessions();
    const project = await storeProject('Снимок', ['Первый', 'Второй', 'Третий']);
    const stranger = await openSession('Чужой');
    const ui = await mainPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.openLocalTerminal());
    await waitFor(page, () => __kvTest.activeIsLocal());
    assert.equal(await page.evaluate((id) => __kvTest.state.tabs.includes(id), stranger.id), true);

    await showPanel(page, project.id, 'workspace');
    assert.equal(await page.$eval('.wt-empty', (e) => e.textContent), 'Рабочее место ещё не сохранено. Откройте нужные вкладки, затем вернитесь сюда.');
    assert.equal(await page.$eval('[data-project-action="restore-workspace"]', (e) => e.disabled), true);
    await page.click('[data-project-action="save-workspace"]');
    assert.ok((await toastTexts(page)).includes('Откройте вкладки серверов, добавленных на карту этого проекта.'));
    assert.equal(upserts(ui).length, 0);

    // Third's tab before First's; a file on First, one on Third, then First's again (it moves last).
    const first = await openSession('Первый');
    const third = await openSession('Третий');
    await openFileOn(page, third.id, path.join(dir, 'three.txt'));
    await openFileOn(page, first.id, path.join(dir, 'one.txt'));
    await page.evaluate(() => __kvTest.fileWorkspace.openFile(__kvTest.state.filePath + '/two.txt', false));
    await waitFor(page, (p) => __kvTest.state.file && __kvTest.state.file.path === p, path.join(dir, 'two.txt'));
    // The folder of First, and the monitor as the last session view before the projects view.
    await page.evaluate((folder) => {
      __kvTest.state.filePath = folder;
      return __kvTest.navigate('monitor');
    }, dir);

    await showPanel(page, project.id, 'workspace');
    assert.equal(await page.$eval('[data-project-action="save-workspace"]', (e) => e.textContent), 'Сохранить открытые вкладки');
    await page.click('[data-project-action="save-workspace"]');
    await waitFor(page, () => !__kvTest.projectsState.saving && document.querySelector('.wt-saved-servers'));
    assert.deepEqual((await stored(project.id)).workspace, {
      connectionIds: [conn['Третий'], conn['Первый']],
      activeConnectionId: conn['Первый'],
      view: 'monitor',
      filePath: dir,
      files: [
        { connectionId: conn['Третий'], path: path.join(dir, 'three.txt') },
        { connectionId: conn['Первый'], path: path.join(dir, 'two.txt') },
      ],
    });
    assert.deepEqual(await page.$$eval('.wt-saved-servers li', (els) => els.map((e) => e.textContent)), ['Третий', 'ПервыйАктивная вкладка']);
    assert.equal(await page.$eval('.wt-saved-view', (e) => e.textContent), 'Раздел: Мониторинг');
    assert.deepEqual(await page.$$eval('.wt-saved-files li', (els) => els.map((e) => e.textContent)), [
      'Третий' + path.join(dir, 'three.txt'),
      'Первый' + path.join(dir, 'two.txt'),
    ]);
    assert.equal(await page.$eval('[data-project-action="save-workspace"]', (e) => e.textContent), 'Обновить из открытых вкладок');
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('restoring the workspace', () => {
  test('one server open is shown at once, the other two connect one after the other; cancelling a sign-in ends the restore', async (t) => {
    await closeAllSessions();
    const file = path.join(dir, 'two.txt');
    const project = await storeProject('Возврат', ['Первый', 'Второй', 'Третий'], {
      workspace: {
        connectionIds: [conn['Первый'], conn['Второй'], conn['Третий']],
        activeConnectionId: conn['Второй'],
        view: 'files',
        filePath: dir,
        files: [{ connectionId: conn['Второй'], path: file }],
      },
    });
    const third = await openSession('Третий');
    const ui = await mainPage();
    const { page } = ui;
    await showPanel(page, project.id, 'workspace');
    assert.deepEqual(await page.$$eval('.wt-saved-servers li', (els) => els.map((e) => e.textContent)), ['Первый', 'ВторойАктивная вкладка', 'Третий']);
    await page.click('[data-project-action="restore-workspace"]');

    // Third is the only one open: it is shown in the saved view, then First is asked for.
    await waitFor(page, (id) => __kvTest.state.active === id && __kvTest.state.view === 'files', third.id);
    await signIn(page, 'Первый');
    await signIn(page, 'Второй');
    // With every server open the saved active one is shown with its folder and file.
    await waitFor(page, (f) => __kvTest.state.file && __kvTest.state.file.path === f && __kvTest.state.view === 'files', file, 30000);
    const sessions = await driver.rpc('session.list');
    const open = (name) => sessions.find((s) => s.connectionId === conn[name] && s.status === 'open').id;
    assert.deepEqual(await page.evaluate(() => [__kvTest.state.active, __kvTest.state.filePath, __kvTest.state.tabs.slice(0, 3)]), [open('Второй'), dir, [open('Первый'), open('Второй'), open('Третий')]]);
    assert.equal(await page.evaluate(() => __kvTest.wtMemory.pending), null);
    const journal = (await driver.rpc('project.activity', { id: project.id })).filter((e) => e.action === 'workspace.open');
    assert.deepEqual(journal.map((e) => e.detail), ['Открыто рабочее место проекта']);

    // Again with First and Second closed: cancelling First's sign-in asks for nobody else.
    await driver.rpc('session.close', { sessionId: open('Первый') });
    await driver.rpc('session.close', { sessionId: open('Второй') });
    await page.evaluate(() => __kvTest.refreshData());
    await showPanel(page, project.id, 'workspace');
    await page.click('[data-project-action="restore-workspace"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Подключиться к Первый' && document.getElementById('auth-form'), null, 30000);
    await page.click('#dialog [data-action="close-dialog"]');
    await waitFor(page, () => !document.getElementById('dialog').open);
    assert.equal(await page.evaluate(() => __kvTest.wtMemory.pending), null);
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('pruning and pinned files', () => {
  test('removing a server node drops it from the workspace and the runbooks; pins open files and folders, connecting first when needed', async (t) => {
    await closeAllSessions();
    const project = await storeProject('Обрезка', ['Первый', 'Второй'], {
      workspace: {
        connectionIds: [conn['Первый'], conn['Второй']],
        activeConnectionId: conn['Второй'],
        view: 'files',
        filePath: dir,
        files: [{ connectionId: conn['Первый'], path: '/a' }, { connectionId: conn['Второй'], path: '/b' }],
      },
      runbooks: [{ id: 'runbook_p', name: 'Везде', description: '', command: 'uptime', connectionIds: [conn['Первый'], conn['Второй']], parameters: [] }],
    });
    await openSession('Первый');
    const ui = await mainPage();
    const { page } = ui;
    await showPanel(page, project.id, 'map');
    await page.click('[data-project-action="edit-node"][data-id="node_360"].pj-node-title');
    await page.click('[data-project-action="delete-node"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Убрать узел с карты?');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => !__kvTest.projectsState.saving && __kvTest.projectsState.items.some((p) => p.nodes.length === 1));
    const now = await stored(project.id);
    // The runtime leaves empty texts out of the record.
    assert.deepEqual({ activeConnectionId: '', filePath: '', ...now.workspace }, { connectionIds: [conn['Первый']], activeConnectionId: '', view: 'files', filePath: '', files: [{ connectionId: conn['Первый'], path: '/a' }] });
    assert.deepEqual(now.runbooks[0].connectionIds, [conn['Первый']]);

    const cases = [
      { name: 'a file of an open server', pin: { connectionId: conn['Первый'], path: path.join(dir, 'one.txt'), label: 'один', isDir: false }, folder: dir, file: path.join(dir, 'one.txt') },
      { name: 'a folder', pin: { connectionId: conn['Первый'], path: dir, label: '', isDir: true }, folder: dir, file: null },
      { name: 'a file of a closed server', pin: { connectionId: conn['Третий'], path: path.join(dir, 'three.txt'), label: '', isDir: false }, folder: dir, file: path.join(dir, 'three.txt'), signIn: 'Третий' },
    ];
    for (const c of cases) {
      await page.evaluate(() => __kvTest.navigate('servers'));
      const opening = page.evaluate((pin) => __kvTest.workspaceTools.openPinned(pin), c.pin);
      if (c.signIn) await signIn(page, c.signIn);
      await opening;
      await waitFor(page, ([folder, f]) => __kvTest.state.view === 'files' && __kvTest.state.filePath === folder && (f ? __kvTest.state.file && __kvTest.state.file.path === f : !__kvTest.state.file), [c.folder, c.file], 30000);
      const active = await page.evaluate(() => __kvTest.state.sessions.find((s) => s.id === __kvTest.state.active));
      assert.equal(active.connectionId, c.pin.connectionId, c.name);
      assert.equal(active.status, 'open', c.name);
    }
    await assertClean(t, ui);
    await ui.close();
  });
});
