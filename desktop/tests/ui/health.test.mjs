// Service checks of project servers against the real runtime and the test sshd: an HTTPS check of a
// closed local port fails and opens an incident at the second failure, a service check on a server
// without that unit gives "unknown", the 30 s and 90 s rules on the page's fake clock, a collection
// of another client leaving the record as it was, two checks at a time, hiding the window
// discarding the checks in flight and refusing a queued one, and the dialog's test and save with
// the runtime's and the page's refusals. A canned `health.get` reply stands in only for the
// recovery, which the test server cannot give.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, startSuite, waitFor, waitUntil } from './harness.mjs';
import { countToasts, toastsSaying } from './views_support.mjs';

let suite;
let server, browser, driver, sshd;
let closedPort;
let hold; // a TCP peer that never answers: curl on the server waits for its TLS reply
before(async () => {
  suite = await startSuite('health', { sshd: true });
  ({ server, browser, driver, sshd } = suite);
  closedPort = await freePort();
  hold = await holdingPeer();
});
after(async () => {
  await suite?.stop();
  await hold?.close();
});

async function freePort() {
  const s = net.createServer();
  s.listen(0, '127.0.0.1');
  await new Promise((r) => s.once('listening', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Accepts and holds each connection; `reset` makes it drop them at once instead.
async function holdingPeer() {
  const sockets = new Set();
  const peer = { connections: 0, reset: false };
  const s = net.createServer((socket) => {
    peer.connections += 1;
    if (peer.reset) return socket.destroy();
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  s.listen(0, '127.0.0.1');
  await new Promise((r) => s.once('listening', r));
  peer.url = `https://127.0.0.1:${s.address().port}/`;
  peer.close = () => {
    for (const socket of sockets) socket.destroy();
    return new Promise((r) => s.close(r));
  };
  return peer;
}

const closedURL = () => `https://127.0.0.1:${closedPort}/`;
const refused = 'HTTPS недоступен: соединение, TLS или тайм-аут';
const absentUnit = 'kv-absent-unit.service';
const check = (id, kind, target) => ({ id, kind, target });
const serverNode = (id, connectionId, checks, extra = {}) => ({ id, kind: 'server', connectionId, title: '', role: '', notes: '', x: 60, y: 60, checks, ...extra });

async function saveProject(name, nodes) {
  return driver.rpc('project.upsert', { id: '', name, description: '', revision: 0, nodes, edges: [], groups: [], runbooks: [] });
}

async function stored(id) {
  return (await driver.rpc('project.list')).find((p) => p.id === id);
}

async function journal(id, action) {
  return (await driver.rpc('project.activity', { id })).filter((a) => a.action === action);
}

// Runtime requests go to the real runtime; `canned.health`, while set, answers `health.get`.
const canned = { health: null };
async function runtime(args) {
  if (args.method === 'health.get' && canned.health) return canned.health(args.params);
  const r = await driver.send('main', 'runtime_request', args);
  if (!r.ok) throw r.value;
  return r.value;
}

async function healthPage() {
  const ui = await openPage(browser, server.origin, { driver, scripted: { runtime_request: runtime } });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  await countToasts(ui.page);
  return ui;
}

const healthCalls = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'health.get').map((c) => c.args.params);
const upserts = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'project.upsert');

// Moves the page's clock by `ms` (firing each due timer once) and waits for the health round it started.
async function round(page, ms = 3500) {
  await page.clock.fastForward(ms);
  await waitFor(page, () => {
    const job = __kvTest.activityJobs.find((j) => j.name === 'health');
    return !job.running && job.timer !== null && !__kvTest.hw.busy;
  });
}

async function showProject(page, id) {
  if (!(await page.evaluate(() => __kvTest.state.view === 'projects'))) await page.click('[data-nav="projects"]');
  await waitFor(page, () => document.querySelector('.pj-view') && !__kvTest.projectsState.loading);
  await page.click(`.pj-list-item[data-id="${id}"]`);
  await waitFor(page, (x) => __kvTest.projectsState.activeId === x && document.getElementById('pj-canvas'), id);
}

function cardMeta(page, nodeId) {
  return page.$eval(`.pj-node[data-node-id="${nodeId}"] .pj-meta`, (e) => [e.className.replace('pj-meta', '').trim(), e.textContent]);
}

async function waitMeta(page, nodeId, expected) {
  await waitFor(page, ([id, want]) => {
    const e = document.querySelector(`.pj-node[data-node-id="${id}"] .pj-meta`);
    return e && e.textContent === want[1] && e.className === ('pj-meta ' + want[0]).trim();
  }, [nodeId, expected]);
}

describe('background checks', () => {
  test('failures in a row open one incident, a healthy result closes it; the 30 s and 90 s rules; worst summary on both maps; a closed session', async (t) => {
    const session = await openSshSession(driver, sshd, 'Проверяемый');
    const conn = session.connectionId;
    const shop = await saveProject('Магазин', [serverNode('node_shop', conn, [check('check_https', 'https', closedURL()), check('check_unit', 'service', absentUnit)])]);
    const store = await saveProject('Склад', [serverNode('node_store', conn, [check('check_store', 'service', absentUnit)])]);
    const ui = await healthPage();
    const { page } = ui;
    await showProject(page, shop.id);
    const opened = `Проверяемый: ${closedURL()} — ${refused}`;
    const failedLabel = ['failed', `1 проблем: ${closedURL()}`];

    // One call per session at a time: the second node waits for the next round.
    await round(page);
    assert.deepEqual(healthCalls(ui), [{ sessionId: session.id, checks: shop.nodes[0].checks }]);
    const first = await page.evaluate((k) => __kvTest.healthWorkspace.records().get(k).checks, `${shop.id}/node_shop`);
    assert.deepEqual(first.map((r) => [r.id, r.status, r.message]).slice(0, 1), [['check_https', 'failed', refused]]);
    assert.equal(first[1].status, 'unknown', 'a unit the server does not have');
    await waitMeta(page, 'node_shop', failedLabel);
    assert.equal(await toastsSaying(page, opened), 0, 'one failure opens nothing');

    await round(page);
    assert.equal(healthCalls(ui).length, 2);
    assert.deepEqual(healthCalls(ui)[1].checks, store.nodes[0].checks);
    await showProject(page, store.id);
    await waitMeta(page, 'node_store', failedLabel); // the same server fails in the other project
    await driver.rpc('project.delete', { id: store.id, revision: store.revision });
    await showProject(page, shop.id);

    // 7 s after the first result: not due, and the list is not read again. At 30 s the list
    // (without the deleted project) is read and the second failure in a row opens the incident.
    const listReads = () => ui.commands('runtime_request').filter((c) => c.args.method === 'project.list').length;
    const reads = listReads();
    await round(page);
    assert.equal(healthCalls(ui).length, 2);
    assert.equal(listReads(), reads);
    await round(page, 30000 - 7000);
    assert.equal(healthCalls(ui).length, 3);
    assert.equal(listReads(), reads + 1);
    await waitUntil(async () => (await journal(shop.id, 'incident.open')).length === 1, 20000, 'the incident entry');
    assert.equal(await toastsSaying(page, opened), 1);
    const [entry] = await journal(shop.id, 'incident.open');
    assert.deepEqual([entry.detail, entry.connectionId], [opened, conn]);

    await round(page, 30000);
    assert.equal(healthCalls(ui).length, 4);
    assert.equal(await toastsSaying(page, opened), 1, 'further failures add no toast');
    assert.equal((await journal(shop.id, 'incident.open')).length, 1);

    canned.health = (params) => ({
      result: { checks: params.checks.map((c) => ({ ...c, status: 'healthy', message: 'ok', checkedAt: '2026-01-05T09:03:00Z' })), checkedAt: '2026-01-05T09:03:00Z' },
    });
    const resolved = `${closedURL()}: работа восстановлена`;
    try {
      for (let i = 0; i < 2; i += 1) {
        await round(page, 30000);
        await waitUntil(async () => (await journal(shop.id, 'incident.resolved')).length === 1, 20000, 'the recovery entry');
        assert.equal(await toastsSaying(page, resolved), 1, 'recovered once');
        await waitMeta(page, 'node_shop', ['healthy', 'Все проверки пройдены']);
      }
      assert.equal(healthCalls(ui).length, 6);
    } finally {
      canned.health = null;
    }

    // Another client's collection on the session: the page's check is refused as busy and its
    // record, now 91 s old, reads as stale.
    const connections = hold.connections;
    const busy = driver.rpc('health.get', { sessionId: session.id, checks: [check('check_hold', 'https', hold.url)] });
    await waitUntil(() => hold.connections > connections, 20000, 'the other collection to reach its peer');
    const calls = healthCalls(ui).length;
    await round(page, 91000);
    assert.ok(healthCalls(ui).length > calls, 'the page asked and was refused');
    await waitMeta(page, 'node_shop', ['stale', 'Измерения устарели']);
    await busy;

    await driver.rpc('session.close', { sessionId: session.id });
    await page.evaluate(() => __kvTest.refreshData());
    await round(page);
    await waitMeta(page, 'node_shop', ['unknown', 'Нет SSH-сессии для проверки']);
    await assertClean(t, ui);
    await ui.close();
  });

  test('two checks at a time; hiding the window discards those in flight and refuses a queued test unsent; all run again once shown', async (t) => {
    const names = ['Скрытый 1', 'Скрытый 2', 'Скрытый 3'];
    const sessions = [];
    for (const name of names) sessions.push(await openSshSession(driver, sshd, name));
    const nodes = sessions.map((s, i) => serverNode(`node_hidden${i}`, s.connectionId, [check('check_hold', 'https', hold.url)], { x: 60 + 360 * i }));
    const project = await saveProject('Окно', nodes);
    const keys = nodes.map((n) => `${project.id}/${n.id}`);
    const ui = await healthPage();
    const { page } = ui;
    await showProject(page, project.id);
    hold.reset = false;
    // The dialog opens before the round starts: a held check ends after curl's 6 s, so the test
    // below must be asked for soon after the two reach their peer.
    await page.click('.pj-node[data-node-id="node_hidden2"] [data-project-action="health-node"]');
    await waitFor(page, () => document.getElementById('health-form'));
    const connections = hold.connections;
    await page.clock.fastForward(3500);
    await waitUntil(() => hold.connections >= connections + 2, 20000, 'two checks to reach their peer');
    assert.deepEqual(healthCalls(ui).map((c) => c.sessionId), [sessions[0].id, sessions[1].id]);

    // The dialog's test of the third server waits in the queue behind the two.
    await page.click('[data-health-action="test"]');
    assert.equal(await page.evaluate(() => [__kvTest.hw.pending.length, __kvTest.hw.activeRequests].join()), '1,2');
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await waitFor(page, () => __kvTest.hw.activeRequests === 0 && !__kvTest.hw.busy && !__kvTest.hw.pending.length, undefined, 30000);
    assert.equal(await page.$eval('#health-error', (e) => e.textContent), 'Проверка отменена.');
    assert.equal(healthCalls(ui).length, 2, 'the refused test was not sent');
    assert.deepEqual(await page.evaluate((k) => k.filter((x) => __kvTest.healthWorkspace.records().has(x)), keys), [], 'the hidden page kept no result');

    await page.click('#dialog [data-action="close-dialog"]');
    hold.reset = true;
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await round(page);
    assert.equal(healthCalls(ui).length, 5);
    assert.deepEqual(await page.evaluate((k) => k.map((x) => __kvTest.healthWorkspace.records().get(x).checks[0].message), keys), [refused, refused, refused]);
    for (const s of sessions) await driver.rpc('session.close', { sessionId: s.id });
    await assertClean(t, ui);
    await ui.close();
  });

  test('failure streaks per check', async (t) => {
    const ui = await healthPage();
    const { page } = ui;
    const project = await saveProject('Серии', []);
    const cases = [
      { statuses: ['failed', 'failed'], opened: 1, resolved: 0 },
      { statuses: ['failed', 'unknown', 'failed'], opened: 0, resolved: 0 },
      { statuses: ['failed', 'failed', 'failed', 'failed'], opened: 1, resolved: 0 },
      { statuses: ['failed', 'failed', 'healthy', 'healthy'], opened: 1, resolved: 1 },
      { statuses: ['failed', 'failed', 'unknown', 'healthy'], opened: 1, resolved: 1 },
      { statuses: ['healthy', 'failed', 'healthy', 'failed', 'failed'], opened: 1, resolved: 0 },
    ];
    for (const [i, c] of cases.entries()) {
      const target = `https://series-${i}.invalid/`;
      const counts = await page.evaluate(
        async ([p, statuses, target]) => {
          const node = { id: 'node_series', kind: 'server', connectionId: 'conn_none', title: 'Узел', checks: [] };
          for (const status of statuses) await __kvTest.healthWorkspace.transition(p, node, [{ id: 'check_' + target, kind: 'https', target, status, message: 'нет' }]);
          return [
            window.__toasts.filter((x) => x === `Узел: ${target} — нет`).length,
            window.__toasts.filter((x) => x === `${target}: работа восстановлена`).length,
          ];
        },
        [project, c.statuses, target],
      );
      assert.deepEqual(counts, [c.opened, c.resolved], c.statuses.join(', '));
    }
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('the dialog "Проверки сервисов"', () => {
  test('rows, the limit of 12, a test through the session, the refusals, another client\'s change and a save', async (t) => {
    const session = await openSshSession(driver, sshd, 'Диалоговый');
    const conn = session.connectionId;
    const offline = await driver.rpc('connection.upsert', { name: 'Без сессии', host: '192.0.2.20', port: 22, user: 'ops', group: 'Тест' });
    const hostile = '<img src=x data-hostile="1">';
    const hostileTarget = `https://127.0.0.1:${closedPort}/${hostile}`;
    const project = await saveProject('Диалог', [
      serverNode('node_dialog', conn, [check('check_first', 'https', hostileTarget)], { title: hostile }),
      serverNode('node_offline', offline.id, [], { x: 420 }),
    ]);
    const ui = await healthPage();
    const { page } = ui;
    await showProject(page, project.id);
    const errorLine = () => page.$eval('#health-error', (e) => e.textContent);
    const rows = () => page.$$eval('#health-rows .health-row', (e) => e.length);
    const open = async (nodeId) => {
      await page.click(`.pj-node[data-node-id="${nodeId}"] [data-project-action="health-node"]`);
      await waitFor(page, () => document.getElementById('health-form'));
    };

    await open('node_dialog');
    assert.equal(await page.$eval('#dialog h2', (e) => e.textContent), 'Проверки сервисов');
    assert.equal(await page.$eval('.health-server', (e) => e.textContent), hostile);
    assert.equal(await page.$eval('[aria-label="Цель проверки 1"]', (e) => e.value), hostileTarget);
    assert.equal(await page.$eval('[aria-label="Тип проверки 1"]', (e) => e.value), 'https');
    const press = (selector, times) => page.evaluate(([s, n]) => { for (let i = 0; i < n; i += 1) document.querySelector(s).click(); }, [selector, times]);
    await press('[data-health-action="add"]', 11);
    assert.equal(await rows(), 12);
    assert.equal(await errorLine(), '');
    await page.click('[data-health-action="add"]');
    assert.equal(await errorLine(), 'Не больше 12 проверок на сервер.');
    assert.equal(await rows(), 12);
    await press('#health-rows .health-row:last-child [data-health-action="remove"]', 10);
    assert.equal(await rows(), 2);
    await page.fill('[aria-label="Цель проверки 2"]', absentUnit);

    await page.click('[data-health-action="test"]');
    await waitFor(page, () => document.querySelectorAll('#health-rows .health-result').length === 2, undefined, 30000);
    const results = await page.$$eval('#health-rows .health-result', (e) => e.map((x) => [x.className, x.textContent]));
    assert.deepEqual(results[0], ['health-result failed', refused]);
    assert.equal(results[1][0], 'health-result unknown');
    assert.deepEqual(healthCalls(ui).at(-1).checks.map((c) => c.target), [hostileTarget, absentUnit]);

    // Refusals: the page's byte limit (1025 letters fit the field, 2050 bytes do not), the runtime's
    // address rule, another client's change of the checks; none of them saves anything.
    const refusals = [
      { row: 2, kind: 'service', target: 'Ж'.repeat(1025), line: 'Цель проверки 2: не больше 2048 байт UTF-8. Русские буквы занимают больше одного байта.', sent: false },
      { row: 2, kind: 'https', target: 'https://user@example.com/', line: 'Enter an HTTPS URL without credentials or a fragment', sent: true },
    ];
    for (const r of refusals) {
      const before = upserts(ui).length;
      await page.selectOption(`[aria-label="Тип проверки ${r.row}"]`, r.kind);
      await page.fill(`[aria-label="Цель проверки ${r.row}"]`, r.target);
      await page.click('#health-save');
      await waitFor(page, (want) => document.getElementById('health-error').textContent === want, r.line);
      assert.equal(upserts(ui).length - before, r.sent ? 1 : 0, r.line);
    }
    assert.equal((await stored(project.id)).revision, project.revision);

    const theirs = await stored(project.id);
    theirs.nodes[0].checks = [check('check_theirs', 'service', 'nginx.service')];
    await driver.rpc('project.upsert', theirs);
    await page.fill('[aria-label="Цель проверки 2"]', 'https://example.com/');
    await page.click('#health-save');
    await waitFor(page, () => document.getElementById('health-error').textContent === 'Проверки изменены другим клиентом. Откройте этот диалог заново.');
    assert.deepEqual((await stored(project.id)).nodes[0].checks, theirs.nodes[0].checks);

    // Opened again: the stored checks, saved with trimmed targets, then checked at once.
    await page.click('#dialog [data-action="close-dialog"]');
    await open('node_dialog');
    assert.equal(await page.$eval('[aria-label="Цель проверки 1"]', (e) => e.value), 'nginx.service');
    await page.selectOption('[aria-label="Тип проверки 1"]', 'https');
    assert.equal(await page.$eval('[aria-label="Цель проверки 1"]', (e) => e.placeholder), 'https://example.com/health');
    await page.fill('[aria-label="Цель проверки 1"]', `  ${closedURL()}  `);
    const checksBefore = healthCalls(ui).length;
    await page.click('#health-save');
    await waitFor(page, () => !document.getElementById('dialog').open);
    assert.equal(await toastsSaying(page, 'Проверки сохранены.'), 1);
    const saved = await stored(project.id);
    assert.deepEqual(saved.nodes[0].checks, [check('check_theirs', 'https', closedURL())]);
    await waitUntil(() => healthCalls(ui).length > checksBefore, 20000, 'a round at once');
    assert.deepEqual(healthCalls(ui).at(-1), { sessionId: session.id, checks: saved.nodes[0].checks });
    await waitMeta(page, 'node_dialog', ['failed', `1 проблем: ${closedURL()}`]);

    // The server without a session, then the server removed by another client.
    await open('node_offline');
    await page.click('[data-health-action="test"]');
    assert.equal(await errorLine(), 'Сначала откройте SSH-сессию этого сервера.');
    await page.click('[data-health-action="add"]');
    await page.fill('[aria-label="Цель проверки 1"]', 'nginx.service');
    const now = await stored(project.id);
    await driver.rpc('project.upsert', { ...now, nodes: now.nodes.filter((n) => n.id !== 'node_offline') });
    await page.click('#health-save');
    await waitFor(page, () => document.getElementById('health-error').textContent === 'Сервер убран из проекта. Откройте карту заново.');

    assert.equal(await page.$('[data-hostile]'), null);
    await driver.rpc('session.close', { sessionId: session.id });
    await assertClean(t, ui);
    await ui.close();
  });
});
