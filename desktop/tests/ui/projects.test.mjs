// The projects view against a real runtime: whole-project saves with revision checks, the byte
// limits of the runtime's fields, another client's save, late list replies, undo and redo over
// stored revisions, the history panel with an agent's real operation on the test sshd, deletion,
// and texts from an agent shown as text everywhere.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, settle, startSshd, startSuite, waitFor } from './harness.mjs';
import { agentRequest } from './views_support.mjs';

let suite;
let server, browser, driver;
let socket;
before(async () => {
  suite = await startSuite('projects');
  ({ server, browser, driver } = suite);
  await driver.rpc('connection.list');
  socket = (await driver.send('main', 'app_info', {})).value.socketPath;
});
after(() => suite?.stop());

const agentClient = randomBytes(8).toString('hex');

// A call of the agent's: the MCP server's actor on the same runtime socket.
const agent = (method, params = {}) => agentRequest(socket, method, params, agentClient);

const blankProject = (name, extra = {}) => ({ id: '', name, description: '', revision: 0, nodes: [], edges: [], groups: [], runbooks: [], ...extra });

async function stored(id) {
  return (await driver.rpc('project.list')).find((p) => p.id === id);
}

async function removeAllProjects() {
  for (const p of await driver.rpc('project.list')) await driver.rpc('project.delete', { id: p.id, revision: p.revision });
}

// The page on the projects view with its list loaded; `scripted` answers commands in place of the driver.
async function projectsPage(options = {}) {
  const ui = await openPage(browser, server.origin, { driver, clock: false, ...options });
  await waitFor(ui.page, () => __kvTest.state.online);
  await ui.page.click('[data-nav="projects"]');
  await waitFor(ui.page, () => document.querySelector('.pj-view') && !__kvTest.projectsState.loading && !__kvTest.projectsState.saving);
  return ui;
}

async function showProject(page, id) {
  await page.click(`.pj-list-item[data-id="${id}"]`);
  await waitFor(page, (x) => __kvTest.projectsState.activeId === x && document.getElementById('pj-canvas'), id);
}

const upserts = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'project.upsert');
const restores = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'project.restore');
const toastTexts = (page) => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
const idle = (page) => waitFor(page, () => !__kvTest.projectsState.saving && !__kvTest.projectsState.busy && !__kvTest.projectsState.panelLoading);

// "Отмена" on a dirty editor, answered with "Отменить правки".
async function dropDraft(page) {
  await page.click('.pj-form-actions [data-project-action="close-editor"]');
  await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Сохранить изменения в проекте?');
  await page.click('#dialog [data-action="confirm-dialog"]');
  await waitFor(page, () => !__kvTest.projectsState.editor);
}

async function saveEditor(page) {
  await page.click('#pj-editor-form button[type="submit"]');
  await idle(page);
}

describe('saving', () => {
  test('a new project is stored at revision 1; fields over the runtime\'s byte limits are refused before sending', async (t) => {
    const ui = await projectsPage();
    const { page } = ui;
    await page.click('[data-project-action="new-project"]');
    await page.fill('#pj-editor-form [name="name"]', '  Магазин  ');
    await saveEditor(page);
    const id = await page.evaluate(() => __kvTest.projectsState.activeId);
    const saved = await stored(id);
    assert.equal(saved.revision, 1);
    assert.equal(saved.name, 'Магазин');
    assert.ok((await toastTexts(page)).includes('Проект сохранён.'));
    assert.equal(await page.$eval('#pj-status', (e) => e.textContent), 'Сохранено на этом компьютере');

    // 51 Cyrillic letters fit the character counter of a 100-character field but are 102 bytes.
    const over = 'Ж'.repeat(51);
    const cases = [
      { open: 'edit-project', field: 'name', value: over, line: 'Название: не больше 100 байт UTF-8.' },
      { open: 'add-note', field: 'title', value: over, line: 'Заголовок: не больше 100 байт UTF-8.' },
      { open: 'add-server', field: 'role', value: 'Ж'.repeat(33), line: 'Роль: не больше 64 байт UTF-8.' },
      { open: 'add-server', field: 'title', value: over, line: 'Название на карте: не больше 100 байт UTF-8.' },
      { open: 'add-group', field: 'title', value: over, line: 'Название: не больше 100 байт UTF-8.' },
    ];
    await driver.rpc('connection.upsert', { name: 'Байтовый', host: '192.0.2.10', port: 22, user: 'ops', group: 'Тест' });
    await page.click('[data-project-action="reload"]');
    await idle(page);
    // "Добавить сервер" offers the catalogue as the page holds it: the next poll brings the new one.
    await waitFor(page, () => __kvTest.state.connections.some((c) => c.name === 'Байтовый'));
    for (const c of cases) {
      const before = upserts(ui).length;
      await page.click(`[data-project-action="${c.open}"]`);
      await waitFor(page, () => document.getElementById('pj-editor-form'));
      await page.fill(`#pj-editor-form [name="${c.field}"]`, c.value);
      await page.click('#pj-editor-form button[type="submit"]');
      await waitFor(page, () => document.querySelector('#pj-editor-form .pj-error')?.textContent);
      const line = await page.$eval('#pj-editor-form .pj-error', (e) => e.textContent);
      assert.equal(line, c.line + ' Русские буквы занимают больше одного байта.', c.open + ' ' + c.field);
      assert.equal(await page.$eval(`#pj-editor-form [name="${c.field}"]`, (e) => e.value), c.value);
      assert.equal(upserts(ui).length, before, 'nothing sent for ' + c.field);
      await dropDraft(page);
    }
    // The edge label, on a line between two stored nodes.
    await driver.rpc('project.upsert', {
      ...(await stored(id)),
      nodes: [
        { id: 'note_a', kind: 'note', title: 'A', role: '', notes: '', x: 70, y: 80 },
        { id: 'note_b', kind: 'note', title: 'B', role: '', notes: '', x: 360, y: 80 },
      ],
    });
    await page.click('[data-project-action="reload"]');
    await idle(page);
    await page.click('[data-project-action="add-edge"]');
    await page.fill('#pj-editor-form [name="label"]', over);
    await page.click('#pj-editor-form button[type="submit"]');
    await waitFor(page, () => document.querySelector('#pj-editor-form .pj-error')?.textContent);
    assert.equal(await page.$eval('#pj-editor-form .pj-error', (e) => e.textContent), 'Подпись: не больше 100 байт UTF-8. Русские буквы занимают больше одного байта.');
    assert.equal((await stored(id)).edges.length, 0);
    await assertClean(t, ui);
    await ui.close();
  });

  test('another client\'s save meanwhile: the conflict text, the draft kept, nothing stored; "Обновить" asks first', async (t) => {
    const mine = await driver.rpc('project.upsert', blankProject('Конфликт'));
    const ui = await projectsPage();
    const { page } = ui;
    await showProject(page, mine.id);
    await page.click('[data-project-action="edit-project"]');
    assert.equal(await page.$eval('#pj-status', (e) => e.textContent), 'Сохранено на этом компьютере');
    await page.fill('#pj-editor-form [name="description"]', 'Мой черновик');
    assert.equal(await page.$eval('#pj-status', (e) => e.textContent), 'Есть несохранённый текст');
    const theirs = await agent('project.upsert', { ...mine, description: 'Чужая правка' });
    await page.click('#pj-editor-form button[type="submit"]');
    await idle(page);
    assert.equal(
      await page.$eval('#pj-editor-form .pj-error', (e) => e.textContent),
      'Проект изменился в другом окне. Ваш текст остался в редакторе. Скопируйте его и нажмите «Обновить», чтобы загрузить актуальную карту.',
    );
    assert.equal(await page.$eval('#pj-editor-form [name="description"]', (e) => e.value), 'Мой черновик');
    assert.equal(await page.$eval('#pj-status', (e) => e.textContent), 'Не сохранено');
    assert.equal((await stored(mine.id)).revision, theirs.revision);

    await page.click('.page-head [data-project-action="reload"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Сохранить изменения в проекте?');
    await page.click('#dialog [data-action="close-dialog"]:not(.icon-button)');
    // The draft stays meanwhile.
    await settle(200);
    assert.equal(await page.$eval('#pj-editor-form [name="description"]', (e) => e.value), 'Мой черновик');
    await page.click('.page-head [data-project-action="reload"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Сохранить изменения в проекте?');
    assert.equal(await page.$eval('#dialog [data-action="confirm-dialog"]', (e) => e.textContent), 'Отменить правки');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => !__kvTest.projectsState.editor && !__kvTest.projectsState.loading);
    assert.equal(await page.$eval('.pj-project-head p', (e) => e.textContent), 'Чужая правка');
    await assertClean(t, ui);
    await ui.close();
  });

  test('a list reply that arrives after an editor opened is dropped', async (t) => {
    let release = null;
    const ui = await projectsPage({
      scripted: {
        runtime_request: async (args) => {
          if (args.method === 'project.list' && release) await release.promise;
          const r = await driver.send('main', 'runtime_request', args);
          if (!r.ok) throw r.value;
          return r.value;
        },
      },
    });
    const { page } = ui;
    const before = await page.evaluate(() => __kvTest.projectsState.items.length);
    await driver.rpc('project.upsert', blankProject('Поздний'));
    let open;
    release = { promise: new Promise((r) => (open = r)) };
    await page.click('.page-head [data-project-action="reload"]');
    await waitFor(page, () => __kvTest.projectsState.loading);
    await page.click('[data-project-action="new-project"]');
    await waitFor(page, () => document.getElementById('pj-editor-form'));
    open();
    release = null;
    // The late answer changes nothing meanwhile.
    await settle(500);
    assert.equal(await page.evaluate(() => __kvTest.projectsState.items.length), before);
    assert.equal(await page.evaluate(() => __kvTest.projectsState.editor.kind), 'project');
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('undo, redo and deletion', () => {
  test('undo restores the newest older version as a new revision and enables redo; redo brings back the current one', async (t) => {
    const first = await driver.rpc('project.upsert', blankProject('Версии', { description: 'один' }));
    const second = await driver.rpc('project.upsert', { ...first, description: 'два' });
    const third = await driver.rpc('project.upsert', { ...second, description: 'три' });
    const single = await driver.rpc('project.upsert', blankProject('Одна версия'));
    const ui = await projectsPage();
    const { page } = ui;
    await showProject(page, third.id);
    assert.equal(await page.$eval('[data-project-action="redo"]', (e) => e.disabled), true);
    await page.locator('#pj-canvas').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+z');
    await waitFor(page, () => document.querySelector('.pj-project-head p')?.textContent === 'два' && !__kvTest.projectsState.saving);
    assert.deepEqual(restores(ui).at(-1).args.params, { id: third.id, revision: 3, targetRevision: 2 });
    let now = await stored(third.id);
    assert.equal(now.revision, 4);
    assert.equal(now.description, 'два');
    assert.equal(await page.$eval('[data-project-action="redo"]', (e) => e.disabled), false);

    await page.click('[data-project-action="redo"]');
    await waitFor(page, () => document.querySelector('.pj-project-head p')?.textContent === 'три' && !__kvTest.projectsState.saving);
    assert.deepEqual(restores(ui).at(-1).args.params, { id: third.id, revision: 4, targetRevision: 3 });
    now = await stored(third.id);
    assert.equal(now.revision, 5);
    assert.equal(now.description, 'три');
    assert.equal(await page.$eval('[data-project-action="redo"]', (e) => e.disabled), true);

    await showProject(page, single.id);
    const before = restores(ui).length;
    await page.click('[data-project-action="undo"]');
    await waitFor(page, () => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === 'Нет предыдущих изменений.'));
    assert.equal(restores(ui).length, before);
    assert.equal((await stored(single.id)).revision, 1);
    await assertClean(t, ui);
    await ui.close();
  });

  test('deleting the last project shows the empty state', async (t) => {
    await removeAllProjects();
    const only = await driver.rpc('project.upsert', blankProject('Последний'));
    const ui = await projectsPage();
    const { page } = ui;
    await showProject(page, only.id);
    await page.click('[data-project-action="edit-project"]');
    await page.click('[data-project-action="delete-project"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Удалить проект?');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => document.querySelector('.empty-state h2')?.textContent === 'Ваш проект целиком');
    assert.equal(await page.$eval('.empty-state [data-project-action="new-project"]', (e) => e.textContent), 'Создать проект');
    assert.deepEqual(await driver.rpc('project.list'), []);
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('history', () => {
  let sshd;
  let sshdDir;
  before(async () => {
    sshdDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-projects-'));
    sshd = await startSshd(sshdDir);
  });
  after(async () => {
    await sshd?.stop();
    fs.rmSync(sshdDir, { recursive: true, force: true });
  });

  test('an agent\'s operation steps share a row; odd details, comments and restores', async (t) => {
    const session = await openSshSession(driver, sshd, 'История');
    const project = await driver.rpc('project.upsert', blankProject('Журнал', {
      nodes: [{ id: 'node_h', kind: 'server', connectionId: session.connectionId, title: '', role: 'API', notes: '', x: 70, y: 80 }],
    }));
    const op = await agent('operation.run', { sessionId: session.id, command: 'sleep 30' });
    assert.equal(op.status, 'pending');
    await driver.rpc('operation.approve', { operationId: op.id, allow: true });
    // An entry that looks like an operation step but whose detail is not the generated one.
    await agent('project.activity.append', { id: project.id, action: 'operation.pending', detail: `Operation ${op.id} · running`, connectionId: session.connectionId });

    const ui = await projectsPage();
    const { page } = ui;
    await showProject(page, project.id);
    await page.click('[data-project-action="panel"][data-id="history"]');
    await waitFor(page, () => document.querySelector('.pj-activity-list'));
    const rows = await page.$$eval('.pj-activity', (els) =>
      els.map((e) => ({
        title: e.querySelector('.pj-activity-head strong').textContent,
        badge: e.querySelector('.pj-state')?.textContent || '',
        meta: e.querySelector('.pj-activity-meta').textContent,
        summary: e.querySelector('summary').textContent,
        fields: [...e.querySelectorAll(':scope details > .pj-fields dt')].map((d) => d.textContent),
        steps: [...e.querySelectorAll('.pj-steps > li')].map((s) => s.querySelector('.pj-step-head span').textContent),
      })),
    );
    assert.deepEqual(rows, [
      { title: 'Выполнение команды', badge: 'Ждёт подтверждения', meta: 'ИИ через MCPИстория', summary: 'Подробности', fields: ['Автор', 'Сервер'], steps: ['Ждёт подтверждения'] },
      { title: 'Выполнение команды', badge: 'Выполняется', meta: 'ИИ через MCPИстория', summary: 'Подробности · этапов: 2', fields: ['Автор', 'Сервер', 'Операция'], steps: ['Ждёт подтверждения', 'Выполняется'] },
      { title: 'Проект сохранён', badge: '', meta: 'Вы', summary: 'Подробности', fields: ['Автор'], steps: ['Проект сохранён'] },
    ]);

    // A comment of blanks sends nothing; a comment is sent as its trimmed text and shows as text.
    const appends = () => ui.commands('runtime_request').filter((c) => c.args.method === 'project.activity.append');
    await page.fill('#pj-comment-form [name="comment"]', '   ');
    await page.click('#pj-comment-form button[type="submit"]');
    // Nothing is sent meanwhile.
    await settle(300);
    assert.equal(appends().length, 0);
    const hostile = '<img src=x onerror="window.__kvHit=1"> проверить';
    await page.fill('#pj-comment-form [name="comment"]', `  ${hostile}  `);
    await page.click('#pj-comment-form button[type="submit"]');
    await waitFor(page, () => document.querySelectorAll('.pj-activity').length === 4 && !__kvTest.projectsState.panelLoading);
    assert.deepEqual(appends()[0].args.params, { id: project.id, detail: hostile });
    assert.equal(await page.$eval('.pj-activity .pj-activity-text', (e) => e.textContent), hostile);
    assert.equal(await page.$eval('.pj-activity strong', (e) => e.textContent), 'Комментарий');

    // "Вернуть" on a kept version, after its confirmation.
    await page.click('[data-project-action="edit-project"]');
    await page.fill('#pj-editor-form [name="description"]', 'вторая');
    await saveEditor(page);
    await page.click('[data-project-action="refresh-history"]');
    await waitFor(page, () => document.querySelectorAll('.pj-versions li').length === 2 && !__kvTest.projectsState.panelLoading);
    assert.deepEqual(await page.$$eval('.pj-versions li strong', (els) => els.map((e) => e.textContent)), ['Версия 2', 'Версия 1']);
    assert.equal(await page.$eval('.pj-versions li .badge', (e) => e.textContent), 'Текущая');
    // Day, short month name, hour and minute in the Russian locale.
    assert.match(await page.$eval('.pj-versions li small', (e) => e.textContent), /^\d{1,2} [а-я]{3,4}\.?,? \d\d:\d\d · Вы$/);
    await page.click('[data-project-action="restore-version"][data-id="1"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Восстановить версию 1?');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => document.querySelectorAll('.pj-versions li').length === 3 && !__kvTest.projectsState.panelLoading);
    const now = await stored(project.id);
    assert.equal(now.revision, 3);
    assert.equal(now.description, '');
    assert.equal(await page.evaluate(() => window.__kvHit), undefined);
    await driver.rpc('operation.interrupt', { operationId: op.id }).catch(() => {});
    await driver.rpc('session.close', { sessionId: session.id }).catch(() => {});
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('texts from elsewhere', () => {
  test('names, notes, roles, labels and titles an agent saved stay text, in attributes too', async (t) => {
    const bad = '<img src=x onerror="window.__kvHit=1">';
    const project = await agent('project.upsert', blankProject(bad + ' имя', {
      description: bad + ' описание',
      nodes: [
        { id: 'note_1', kind: 'note', title: bad + ' заметка', role: bad, notes: bad + ' текст', x: 70, y: 80, groupId: 'group_1' },
        { id: 'note_2', kind: 'note', title: '"><b>2</b>', role: '', notes: '', x: 400, y: 80 },
      ],
      edges: [{ id: 'edge_1', from: 'note_1', to: 'note_2', label: bad }],
      groups: [{ id: 'group_1', title: bad + ' группа', color: '#58b7a8', x: 40, y: 20, width: 300, height: 260, collapsed: false }],
    }));
    const ui = await projectsPage();
    const { page } = ui;
    await showProject(page, project.id);
    assert.equal(await page.$$eval('#view img, #view b', (els) => els.length), 0);
    assert.equal(await page.$eval(`.pj-list-item[data-id="${project.id}"] strong`, (e) => e.textContent), bad + ' имя');
    assert.equal(await page.$eval('.pj-project-head p', (e) => e.textContent), bad + ' описание');
    const card = '.pj-node[data-node-id="note_1"]';
    assert.equal(await page.$eval(`${card} .pj-node-title`, (e) => e.textContent), bad + ' заметка');
    assert.equal(await page.$eval(`${card} .pj-role`, (e) => e.textContent), bad);
    assert.equal(await page.$eval(`${card} .pj-notes`, (e) => e.textContent), bad + ' текст');
    assert.equal(await page.$eval(`${card} .pj-handle`, (e) => e.getAttribute('aria-label')), `Переместить ${bad} заметка. Стрелки — 20, Shift — 1`);
    assert.equal(await page.$eval('.pj-node[data-node-id="note_2"] .pj-handle', (e) => e.getAttribute('aria-label')), 'Переместить "><b>2</b>. Стрелки — 20, Shift — 1');
    assert.equal(await page.$eval('.pj-edge-label', (e) => e.textContent), bad);
    assert.equal(await page.$eval('.pj-group-title', (e) => e.textContent), bad + ' группа');
    assert.equal(await page.$eval('.pj-group-handle', (e) => e.getAttribute('aria-label')), `Переместить группу ${bad} группа. Стрелки — 20, Shift — 1`);
    await page.click('[data-project-action="edit-node"][data-id="note_1"].pj-node-title');
    await waitFor(page, () => document.getElementById('pj-editor-form'));
    assert.equal(await page.$eval('#pj-editor-form [name="title"]', (e) => e.value), bad + ' заметка');
    assert.equal(await page.$eval('#pj-editor-form [name="notes"]', (e) => e.value), bad + ' текст');
    assert.equal(await page.$eval('#pj-editor-form [name="groupId"] option:checked', (e) => e.textContent), bad + ' группа');
    await page.click('[data-project-action="close-editor"].icon-button');
    await page.click('[data-project-action="links"]');
    await waitFor(page, () => document.querySelector('.pj-link-row'));
    assert.equal(await page.$eval('.pj-link-row span', (e) => e.textContent), `${bad} заметка → "><b>2</b>`);
    assert.equal(await page.$$eval('#view img, #view b', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__kvHit), undefined);
    await assertClean(t, ui);
    await ui.close();
  });
});
