// Runbooks in the projects view against a real runtime and the test sshd: parameters derived from
// the command, the byte limits of the runtime's fields, texts stored by another client, the
// preview as the runtime quotes it and its signature, and the run on every server of the runbook
// as operations with their journal entries.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, startSuite, waitFor, waitUntil } from './harness.mjs';

let suite;
let server, browser, driver, sshd;
let alpha; // connection with a session opened before each page
let beta; // connection of the same sshd, opened only where a case says so

before(async () => {
  suite = await startSuite('runbooks', { sshd: true });
  ({ server, browser, driver, sshd } = suite);
  alpha = (await openSshSession(driver, sshd, 'Альфа')).connectionId;
  beta = (await driver.rpc('connection.upsert', { name: 'Бета', host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.PASSWORD_USER, group: 'Тест' })).id;
});
after(() => suite?.stop());

const serverNode = (id, connectionId, x) => ({ id, kind: 'server', connectionId, title: '', role: '', notes: '', x, y: 80 });

async function storeProject(name, runbooks = []) {
  return driver.rpc('project.upsert', {
    id: '',
    name,
    description: '',
    revision: 0,
    nodes: [serverNode('node_a', alpha, 70), serverNode('node_b', beta, 360), { id: 'note_c', kind: 'note', title: 'Заметка', role: '', notes: '', x: 650, y: 80 }],
    edges: [],
    groups: [],
    runbooks,
  });
}

const stored = async (id) => (await driver.rpc('project.list')).find((p) => p.id === id);

// Runtime calls go to the driver; a method named in `held` waits until the test releases it, and
// `answered` resolves once its reply is on its way to the page.
const held = new Map();
function hold(method) {
  const h = {};
  h.gate = new Promise((r) => (h.release = r));
  h.answered = new Promise((r) => (h.done = r));
  held.set(method, h);
  return h;
}
const scripted = {
  runtime_request: async (args) => {
    const h = held.get(args.method);
    if (h) {
      held.delete(args.method);
      await h.gate;
    }
    const r = await driver.send('main', 'runtime_request', args);
    if (h) setImmediate(h.done);
    if (!r.ok) throw r.value;
    return r.value;
  },
};

// The page on the runbooks panel of a project.
async function runbooksPage(projectId) {
  const ui = await openPage(browser, server.origin, { driver, clock: false, scripted });
  const { page } = ui;
  await waitFor(page, () => __kvTest.state.online);
  await page.click('[data-nav="projects"]');
  await waitFor(page, () => document.querySelector('.pj-view') && !__kvTest.projectsState.loading);
  await page.click(`.pj-list-item[data-id="${projectId}"]`);
  await page.click('[data-project-action="panel"][data-id="runbooks"]');
  await waitFor(page, () => __kvTest.projectsState.panel === 'runbooks' && document.querySelector('.pj-panel-head h3')?.textContent === 'Сценарии проекта');
  return ui;
}

const runtimeCalls = (ui, method) => ui.commands('runtime_request').filter((c) => c.args.method === method);
const toastTexts = (page) => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
const defaultLabels = (page) => page.$$eval('#wt-runbook-defaults .field span', (els) => els.map((e) => e.textContent));
const idle = (page) => waitFor(page, () => !__kvTest.projectsState.saving && !__kvTest.projectsState.busy);

describe('the runbook editor', () => {
  test('parameters follow the command; byte limits; servers and defaults are saved; foreign texts stay text; deletion', async (t) => {
    const project = await storeProject('Сценарии');
    const ui = await runbooksPage(project.id);
    const { page } = ui;
    assert.equal(
      await page.$eval('.wt-empty', (e) => e.textContent),
      'Сохраните проверку сервиса, просмотр логов или команду деплоя. Ничего не запускается при открытии проекта.',
    );
    await page.click('[data-project-action="add-runbook"]');
    await waitFor(page, () => document.querySelector('#pj-editor-form [name="command"]'));
    assert.equal(await page.$eval('.pj-inspector-head h2', (e) => e.textContent), 'Новый сценарий');
    // Every catalogued server of the map is chosen for a new runbook; the note is not a server.
    assert.deepEqual(await page.$$eval('[name="wt-server"]', (els) => els.map((e) => [e.value, e.checked, e.parentElement.textContent.trim()])), [
      [alpha, true, 'Альфа'],
      [beta, true, 'Бета'],
    ]);

    await page.fill('#pj-editor-form [name="name"]', 'Статус службы');
    await page.fill('#pj-editor-form [name="command"]', 'systemctl status {{service}} && journalctl -u {{service}}');
    assert.deepEqual(await defaultLabels(page), ['По умолчанию: service']);
    await page.fill('[data-wt-default="service"]', 'nginx');
    assert.equal(await page.$eval('#pj-status', (e) => e.textContent), 'Есть несохранённый текст');
    await page.fill('#pj-editor-form [name="command"]', 'uptime');
    assert.deepEqual(await defaultLabels(page), []);
    // A name that comes back starts empty; names that remain keep what was typed.
    await page.fill('#pj-editor-form [name="command"]', 'echo {{service}}');
    assert.equal(await page.$eval('[data-wt-default="service"]', (e) => e.value), '');
    await page.fill('[data-wt-default="service"]', 'nginx');
    await page.fill('#pj-editor-form [name="command"]', 'echo {{ unit }} {{9x}} {{service}} {{unit_2}} {{service}}');
    assert.deepEqual(await defaultLabels(page), ['По умолчанию: service', 'По умолчанию: unit_2']);
    assert.equal(await page.$eval('[data-wt-default="service"]', (e) => e.value), 'nginx');

    // 51 Cyrillic letters fit a 100-character field but are 102 bytes; 2049 are 4098 bytes.
    const limits = [
      { field: '#pj-editor-form [name="name"]', value: 'Ж'.repeat(51), keep: 'Статус службы', line: 'Название: не больше 100 байт UTF-8.' },
      { field: '[data-wt-default="unit_2"]', value: 'Ж'.repeat(2049), keep: '', line: 'По умолчанию: unit_2: не больше 4096 байт UTF-8.' },
    ];
    for (const c of limits) {
      await page.fill(c.field, c.value);
      await page.click('#pj-editor-form button[type="submit"]');
      await waitFor(page, () => document.querySelector('#pj-editor-form .pj-error')?.textContent);
      assert.equal(await page.$eval('#pj-editor-form .pj-error', (e) => e.textContent), c.line + ' Русские буквы занимают больше одного байта.');
      assert.equal(runtimeCalls(ui, 'project.upsert').length, 0, c.line);
      await page.fill(c.field, c.keep);
    }

    await page.uncheck(`[name="wt-server"][value="${beta}"]`);
    await page.click('#pj-editor-form button[type="submit"]');
    await idle(page);
    const [runbook] = (await stored(project.id)).runbooks;
    assert.match(runbook.id, /^runbook_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    // The runtime leaves an empty description out of the record.
    assert.deepEqual({ ...runbook, id: '', description: runbook.description || '' }, {
      id: '',
      name: 'Статус службы',
      description: '',
      command: 'echo {{ unit }} {{9x}} {{service}} {{unit_2}} {{service}}',
      connectionIds: [alpha],
      parameters: [{ name: 'service', defaultValue: 'nginx' }, { name: 'unit_2', defaultValue: '' }],
    });
    assert.deepEqual(await page.$$eval('.wt-runbook', (els) => els.map((e) => e.querySelector('.wt-runbook-text').textContent)), [
      'Статус службы' + 'echo {{ unit }} {{9x}} {{service}} {{unit_2}} {{service}}' + '1 серверов · 2 параметров',
    ]);

    // A runbook another client stored: its texts are text, and without servers it cannot run.
    const bad = '<img src=x onerror="window.__kvHit=1">';
    const now = await stored(project.id);
    await driver.rpc('project.upsert', {
      ...now,
      runbooks: [...now.runbooks, { id: 'runbook_foreign', name: bad + ' имя', description: bad + ' описание', command: 'echo "' + bad + '"', connectionIds: [], parameters: [] }],
    });
    await page.click('[data-project-action="reload"]');
    await waitFor(page, () => document.querySelectorAll('.wt-runbook').length === 2);
    assert.equal(await page.$$eval('#view img', (els) => els.length), 0);
    const foreign = '.wt-runbook:nth-child(2)';
    assert.equal(await page.$eval(`${foreign} strong`, (e) => e.textContent), bad + ' имя');
    assert.equal(await page.$eval(`${foreign} .wt-runbook-about`, (e) => e.textContent), bad + ' описание');
    assert.deepEqual(await page.$eval(`${foreign} [data-project-action="runbook-preview"]`, (e) => [e.disabled, e.title]), [true, 'Выберите серверы в настройках сценария']);
    await page.click(`${foreign} [data-project-action="edit-runbook"]`);
    await waitFor(page, () => document.querySelector('#pj-editor-form [name="command"]'));
    assert.equal(await page.$eval('#pj-editor-form [name="command"]', (e) => e.value), 'echo "' + bad + '"');
    assert.equal(await page.$eval('#pj-editor-form [name="description"]', (e) => e.value), bad + ' описание');

    await page.click('[data-project-action="delete-runbook"]');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Удалить сценарий?');
    assert.equal(await page.$eval('#dialog .dialog-body', (e) => e.textContent), 'Сценарий будет удалён из проекта.');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await idle(page);
    await waitFor(page, () => document.querySelectorAll('.wt-runbook').length === 1);
    assert.deepEqual((await stored(project.id)).runbooks.map((r) => r.id), [runbook.id]);
    assert.equal(await page.evaluate(() => window.__kvHit), undefined);
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('running a runbook', () => {
  test('the preview is the runtime\'s quoting and goes stale on edit; a server without a session stops the run; both open run as operations', async (t) => {
    const project = await storeProject('Запуск', [
      { id: 'runbook_echo', name: 'Эхо', description: '', command: "printf '%s\\n' {{service}}", connectionIds: [alpha, beta], parameters: [{ name: 'service', defaultValue: 'nginx' }] },
    ]);
    const ui = await runbooksPage(project.id);
    const { page } = ui;
    await page.click('[data-project-action="runbook-preview"][data-id="runbook_echo"]');
    await waitFor(page, () => document.querySelector('.wt-run'));
    assert.equal(await page.$eval('.pj-inspector-head h2', (e) => e.textContent), 'Запуск сценария');
    assert.equal(await page.$eval('.wt-run .note', (e) => e.textContent), 'Проверьте команду и серверы перед выполнением.');
    assert.deepEqual(await page.$$eval('.wt-run .field', (els) => els.map((e) => [e.querySelector('span').textContent, e.querySelector('input').value])), [['service', 'nginx']]);
    assert.equal(await page.$$eval('.pj-inspector [type="submit"]', (els) => els.length), 0);

    const value = '[data-wt-value="0"]';
    const prepare = async () => {
      await page.click('[data-project-action="prepare-runbook"]');
      await waitFor(page, () => document.querySelector('.wt-command-box'));
    };
    await page.fill(value, "a'b");
    await prepare();
    assert.equal(await page.$eval('.wt-command-box', (e) => e.textContent), "printf '%s\\n' 'a'\"'\"'b'");
    assert.deepEqual(runtimeCalls(ui, 'project.runbook.prepare').at(-1).args.params, { id: project.id, runbookId: 'runbook_echo', parameters: { service: "a'b" } });
    assert.deepEqual(await page.$$eval('.wt-preview-servers li', (els) => els.map((e) => e.textContent)), ['Альфа', 'Бета']);

    await page.fill(value, 'x');
    assert.equal(await page.$eval('#wt-run-preview .wt-stale', (e) => e.textContent), 'Параметры изменились. Проверьте новую команду.');
    assert.equal(await page.$$eval('[data-project-action="execute-runbook"]', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => __kvTest.projectsState.preview), null);
    // The values typed here are never stored.
    assert.equal((await stored(project.id)).runbooks[0].parameters[0].defaultValue, 'nginx');

    // A preview asked for older values is dropped when its reply comes after an edit.
    const late = hold('project.runbook.prepare');
    await page.click('[data-project-action="prepare-runbook"]');
    await page.fill(value, 'y');
    late.release();
    await late.answered;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.evaluate(() => __kvTest.projectsState.preview), null);
    assert.ok(await page.$('#wt-run-preview .wt-stale'));

    // Beta has no open session: nothing starts.
    await prepare();
    assert.equal(await page.$eval('.wt-command-box', (e) => e.textContent), "printf '%s\\n' 'y'");
    await page.click('[data-project-action="execute-runbook"]');
    await idle(page);
    assert.ok((await toastTexts(page)).includes('Сначала подключите все серверы сценария: Бета'));
    assert.equal(runtimeCalls(ui, 'operation.run').length, 0);
    assert.equal(await page.evaluate(() => __kvTest.projectsState.preview), null);
    // Without a preview (as the palette would run the action) nothing is sent either.
    await page.evaluate(() => __kvTest.projectWorkspace.perform('execute-runbook'));
    assert.ok((await toastTexts(page)).includes('Сначала обновите просмотр команды.'));

    const betaSession = await driver.rpc('session.open', { connectionId: beta, auth: { password: sshd.env.PASSWORD } });
    await page.evaluate(() => __kvTest.refreshData());
    await prepare();
    await page.focus('[data-project-action="execute-runbook"]');
    await page.keyboard.press('Enter');
    await waitFor(page, () => document.querySelector('.page-head h1')?.textContent === 'MCP и агенты', null, 30000);
    // The run took the keyboard along to the operations: it stands on the view's heading.
    await waitFor(page, () => document.activeElement === document.querySelector('#view .page-head h1'));
    await waitFor(page, () => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === 'Сценарий запущен на 2 серверах. Вывод — в списке операций.'));
    const runs = runtimeCalls(ui, 'operation.run').map((c) => c.args.params);
    const alphaSession = (await driver.rpc('session.list')).find((s) => s.connectionId === alpha && s.status === 'open');
    assert.deepEqual(runs.map((p) => p.sessionId).sort(), [alphaSession.id, betaSession.id].sort());
    // Each run hands back the runbook and the values of its preview, so that the runtime prepares it itself.
    for (const p of runs) {
      assert.deepEqual(
        { command: p.command, timeoutSeconds: p.timeoutSeconds, projectId: p.projectId, runbookId: p.runbookId, parameters: p.parameters },
        { command: "printf '%s\\n' 'y'", timeoutSeconds: 120, projectId: project.id, runbookId: 'runbook_echo', parameters: { service: 'y' } },
      );
    }
    const journal = (await driver.rpc('project.activity', { id: project.id })).filter((e) => e.action === 'runbook.run');
    assert.deepEqual(journal.map((e) => [e.connectionId, e.detail]).sort(), [
      [alpha, 'Запущен сценарий runbook_echo'],
      [beta, 'Запущен сценарий runbook_echo'],
    ].sort());

    // One session busy with an operation of its own: the other server still runs and the toast says why.
    // The runbook's own run on Alpha has to end first (on a loaded machine it may still be running).
    const runningOn = async (sessionId) => (await driver.rpc('operation.list', { includeOutput: false }))
      .some((o) => o.sessionId === sessionId && (o.status === 'running' || o.status === 'pending'));
    await waitUntil(async () => !(await runningOn(alphaSession.id)), 30000, "the runbook's run on Alpha");
    const busy = await driver.rpc('operation.run', { sessionId: alphaSession.id, command: 'sleep 30', timeoutSeconds: 60 });
    await page.click('[data-nav="projects"]');
    await waitFor(page, () => document.querySelector('.wt-run'));
    await prepare();
    await page.click('[data-project-action="execute-runbook"]');
    await waitFor(page, () => [...document.querySelectorAll('#toasts .toast.error')].some((e) => e.textContent.startsWith('Запущено 1 из 2. ')));
    assert.ok((await toastTexts(page)).includes('Запущено 1 из 2. This session already has an active or pending operation'));
    await driver.rpc('operation.interrupt', { operationId: busy.id }).catch(() => {});
    await driver.rpc('session.close', { sessionId: betaSession.id }).catch(() => {});
    await assertClean(t, ui);
    await ui.close();
  });
});
