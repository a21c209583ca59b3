// The MCP view and the settings view through a real runtime and the test sshd: an agent's commands
// (requests made on the runtime's socket as the actor "mcp") waiting for approval, approved, refused,
// followed while running and interrupted; the session's agent policy; the agent host's configuration;
// the facts of this program. The page's clock is the fake one: each poll runs when a case moves it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, settle, startSuite, waitFor, waitUntil } from './harness.mjs';
import { agentRequest, countToasts, toastsSaying } from './views_support.mjs';

let suite;
let server, browser, driver, session;
let info;
before(async () => {
  suite = await startSuite('mcp', { sshd: true, session: 'Агентский' });
  ({ server, browser, driver, session } = suite);
  info = (await driver.send('main', 'app_info', {})).value;
});
after(() => suite?.stop());

// One request on the runtime's socket as an agent does it.
const agent = (method, params) => agentRequest(info.socketPath, method, params);

async function operation(id) {
  return (await driver.rpc('operation.list', { includeOutput: true })).find((o) => o.id === id);
}

async function settled(id) {
  await waitUntil(async () => ['completed', 'failed', 'cancelled'].includes((await operation(id)).status), 30000, `operation ${id} to end`);
  return operation(id);
}

// The main window's page; `infoPatch` changes what app_info answers (null: it fails).
async function mcpPage(infoPatch = {}) {
  const scripted = {
    open_harrowmerle_site: () => null,
    app_info: () => {
      if (infoPatch === null) throw 'Runtime metadata task failed';
      return { ...info, ...infoPatch };
    },
  };
  const ui = await openPage(browser, server.origin, { driver, scripted });
  if (infoPatch === null) {
    // The failed start-up read leaves the page offline until its first poll.
    await waitFor(ui.page, () => __kvTest.activitiesEnabled);
    await ui.page.clock.runFor(1800);
    await waitFor(ui.page, () => __kvTest.state.online);
  } else {
    await waitFor(ui.page, (id) => __kvTest.state.online && __kvTest.state.active === id, session.id);
  }
  await countToasts(ui.page);
  return ui;
}

// Moves the page's clock over one poll and waits until the poll has finished.
async function poll(page) {
  await page.clock.runFor(1800);
  await waitFor(page, () => !__kvTest.polling);
}

const entry = (id) => `#operation-list [data-operation-id="${id}"]`;
const gets = (ui, id) => ui.commands('runtime_request').filter((c) => c.args.method === 'operation.get' && c.args.params.operationId === id).length;

describe('agent operations', () => {
  test('a command waiting for approval: one toast, the red dot, the decision buttons; allowing runs it', async (t) => {
    const ui = await mcpPage();
    const { page } = ui;
    const command = `printf '%s\\n' '<button data-allow="true">kv</button>'; echo kv-agent-$((6*7))`;
    const op = await agent('operation.run', { sessionId: session.id, command, timeoutSeconds: 30 });
    assert.equal(op.status, 'pending');
    await poll(page);
    const waiting = 'Агент ожидает подтверждения команды. Откройте MCP и агенты.';
    assert.equal(await toastsSaying(page, waiting), 1);
    assert.ok(await page.$('.nav-item.approval-dot[data-nav="mcp"]'));
    await poll(page);
    assert.equal(await toastsSaying(page, waiting), 1);

    await page.click('[data-nav="mcp"]');
    await waitFor(page, (sel) => document.querySelector(sel), entry(op.id));
    const shown = await page.$eval(entry(op.id), (e) => ({
      badge: e.querySelector('.badge').textContent,
      command: e.querySelector('.operation-command').textContent,
      pane: Boolean(e.querySelector('details')),
      buttons: [...e.querySelectorAll('button')].map((b) => [b.textContent, b.dataset.allow]),
    }));
    // The agent's command is drawn as text: the only buttons are the page's two.
    assert.deepEqual(shown, { badge: 'Ожидает решения', command, pane: false, buttons: [['Отклонить', 'false'], ['Разрешить один раз', 'true']] });

    await page.click(`${entry(op.id)} [data-allow="true"]`);
    assert.equal((await settled(op.id)).status, 'completed');
    await poll(page);
    assert.equal(await page.$eval(`${entry(op.id)} .badge`, (e) => e.textContent), 'Завершено');
    assert.equal(await page.$(`.nav-item.approval-dot`), null);
    await page.click(`${entry(op.id)} summary`);
    await waitFor(page, (sel) => document.querySelector(sel).textContent.includes('kv-agent-42'), `${entry(op.id)} .operation-output-text`);
    assert.equal(await page.$eval(`${entry(op.id)} summary`, (e) => e.textContent), 'Вывод · код 0');
    assert.equal(await page.$eval(`${entry(op.id)} .operation-output-text`, (e) => e.textContent), '<button data-allow="true">kv</button>\nkv-agent-42\n');
    assert.equal(await page.$$eval('#view button[data-allow]', (b) => b.length), 0);
    // A finished, loaded pane is not asked again by later polls.
    const loaded = gets(ui, op.id);
    await poll(page);
    await poll(page);
    assert.equal(gets(ui, op.id), loaded);
    await assertClean(t, ui);
    await ui.close();
  });

  test('refusing ends "Прервано"; a running pane follows each poll; "Прервать" cancels', async (t) => {
    const ui = await mcpPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('mcp'));
    const refused = await agent('operation.run', { sessionId: session.id, command: 'echo never', timeoutSeconds: 30 });
    await poll(page);
    await page.click(`${entry(refused.id)} [data-allow="false"]`);
    assert.equal((await settled(refused.id)).status, 'cancelled');
    await waitFor(page, (sel) => document.querySelector(sel)?.textContent === 'Прервано', `${entry(refused.id)} .badge`);

    // A failed command: its badge, its error line and its exit code on the pane.
    const broken = await driver.rpc('operation.run', { sessionId: session.id, command: 'echo partial; exit 3', timeoutSeconds: 30 });
    assert.equal((await settled(broken.id)).status, 'failed');
    await poll(page);
    assert.deepEqual(
      await page.$eval(entry(broken.id), (e) => [e.querySelector('.badge').textContent, e.querySelector('.operation-error').textContent, e.querySelector('summary').textContent]),
      ['Ошибка', 'Remote command failed', 'Вывод · код 3'],
    );

    // The oldest operation is at the top.
    const ticking = await driver.rpc('operation.run', { sessionId: session.id, command: 'for i in 1 2 3 4 5 6 7 8; do echo tick-$i; sleep 1; done; sleep 30', timeoutSeconds: 60 });
    await poll(page);
    const order = await page.$$eval('#operation-list [data-operation-id]', (es) => es.map((e) => e.dataset.operationId));
    assert.deepEqual(order.slice(-3), [refused.id, broken.id, ticking.id]);
    await page.click(`${entry(ticking.id)} summary`);
    const pane = `${entry(ticking.id)} .operation-output-text`;
    await waitFor(page, (sel) => document.querySelector(sel).textContent.includes('tick-1'), pane);
    // Each poll reads the running command's output again, and the pane shows what came.
    let seen = await page.$eval(pane, (e) => e.textContent);
    for (let i = 0; i < 3; i += 1) {
      const before = gets(ui, ticking.id);
      // More output has come on the server since the pane was read.
      const had = (await operation(ticking.id)).output || '';
      await waitUntil(async () => ((await operation(ticking.id)).output || '').length > had.length, 20000, 'more output of the command');
      await poll(page);
      assert.equal(gets(ui, ticking.id), before + 1);
      const now = await page.$eval(pane, (e) => e.textContent);
      assert.ok(now.startsWith(seen) && now.length > seen.length, JSON.stringify([seen, now]));
      seen = now;
    }
    await page.click(`${entry(ticking.id)} [data-interrupt-operation]`);
    assert.equal((await settled(ticking.id)).status, 'cancelled');
    await waitFor(page, (sel) => document.querySelector(sel)?.textContent === 'Прервано', `${entry(ticking.id)} .badge`);
    // The pane stayed open across the repaint and was loaded once more for the new status.
    assert.equal(await page.$eval(`${entry(ticking.id)} details`, (d) => d.open), true);
    await assertClean(t, ui);
    await ui.close();
  });
  test('a command with a bidi override or a second line far below shows its marks and lines; what runs is what was sent', async (t) => {
    const ui = await mcpPage();
    const { page } = ui;
    // U+202E turns what follows around for the reader: "echo kv-", U+202E, "gpj.exe" reads as "echo kv-exe.jpg".
    const reversed = 'echo kv-\u202egpj.exe';
    // Below a screen of blank lines, out of sight of the box.
    const hidden = 'echo kv-first' + '\n'.repeat(41) + 'echo kv-second\u200b';
    const shown = (id) =>
      page.$eval(entry(id), (e) => {
        const box = e.querySelector('.operation-command');
        const marks = [...box.querySelectorAll('.unseen-char')];
        return {
          lines: e.querySelector('.command-lines').textContent,
          marks: marks.map((m) => [m.textContent, getComputedStyle(m).backgroundColor !== getComputedStyle(box).backgroundColor]),
          // What the reader sees: no character of the box turns the text around.
          text: box.textContent,
          bare: [...box.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join(''),
        };
      });
    // One command at a time waits on a session: each is shown, then allowed, then runs as sent.
    const note = ' · есть невидимые и управляющие символы, они показаны кодами';
    const cases = [
      [reversed, { lines: 'Команда: 1 строка' + note, marks: [['<U+202E>', true]], text: 'echo kv-<U+202E>gpj.exe', bare: 'echo kv-gpj.exe' }, 'kv-\u202egpj.exe\n'],
      [
        hidden,
        { lines: 'Команда: 42 строки' + note, marks: [['<U+200B>', true]], text: 'echo kv-first' + '\n'.repeat(41) + 'echo kv-second<U+200B>', bare: 'echo kv-first' + '\n'.repeat(41) + 'echo kv-second' },
        'kv-first\nkv-second\u200b\n',
      ],
      // A plain command says its lines and nothing more.
      ['true', { lines: 'Команда: 1 строка', marks: [], text: 'true', bare: 'true' }, ''],
    ];
    await page.evaluate(() => __kvTest.navigate('mcp'));
    for (const [command, look, output] of cases) {
      const op = await agent('operation.run', { sessionId: session.id, command, timeoutSeconds: 30 });
      await poll(page);
      await waitFor(page, (sel) => document.querySelector(sel), `${entry(op.id)} [data-allow="true"]`);
      assert.deepEqual(await shown(op.id), look);
      await page.click(`${entry(op.id)} [data-allow="true"]`);
      const done = await settled(op.id);
      assert.deepEqual([done.status, done.command, done.output || ''], ['completed', command, output]);
    }
    await assertClean(t, ui);
    await ui.close();
  });
  test('kept outputs stay under 8 MiB at two bytes a character, the most recent kept first', async (t) => {
    const ui = await mcpPage();
    const kept = await ui.page.evaluate(() => {
      const mib = 1024 * 1024;
      const steps = [['a', 3 * mib], ['b', mib], ['c', 1], ['b', mib / 2], ['d', 4 * mib + 1]];
      return steps.map(([id, chars]) => {
        __kvTest.cacheOperationDetail(id, { id, status: 'completed', output: 'x'.repeat(chars) });
        return [...__kvTest.operationDetails.keys()].join(' ');
      });
    });
    // 6 + 2 MiB fit; one more character pushes the oldest out; a reply stored again is the most
    // recent; one over 8 MiB on its own passes the bound where the walk starts, so nothing is kept.
    assert.deepEqual(kept, ['a', 'a b', 'b c', 'c b', '']);
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('session access and the agent host configuration', () => {
  test('"auto" asks first; refusing keeps "ask"; the checkbox alone sends at once; "denied" disables reading', async (t) => {
    const ui = await mcpPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('mcp'));
    await waitFor(page, () => document.getElementById('session-policy'));
    const policies = () => ui.commands('runtime_request').filter((c) => c.args.method === 'session.policy').map((c) => c.args.params);
    const runtimeSession = async () => (await driver.rpc('session.list')).find((s) => s.id === session.id);

    await page.selectOption('#session-policy', 'auto');
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Разрешить самостоятельные команды?');
    assert.ok((await page.$eval('#dialog .dialog-body', (e) => e.innerHTML)).includes('<strong>Агентский</strong>'));
    await page.click('#dialog [data-action="close-dialog"]:not(.icon-button)');
    await waitFor(page, () => document.getElementById('session-policy')?.value === 'ask');
    assert.deepEqual(policies(), []);
    assert.equal((await runtimeSession()).policy, 'ask');

    await page.selectOption('#session-policy', 'auto');
    await waitFor(page, () => document.querySelector('#dialog [data-action="confirm-dialog"]'));
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitUntil(async () => (await runtimeSession()).policy === 'auto', 10000, 'policy auto');
    // The page has read the new policy back (its record and the view change in one turn): a change
    // made before that would still find "ask" and ask again.
    await waitFor(page, (id) => __kvTest.state.sessions.find((s) => s.id === id)?.policy === 'auto' && document.getElementById('session-policy')?.value === 'auto', session.id);

    await page.check('#read-permission');
    await waitUntil(async () => (await runtimeSession()).readAllowed === true, 10000, 'reading allowed');
    assert.equal(await page.evaluate(() => document.getElementById('dialog').open), false);
    assert.deepEqual(policies(), [
      { sessionId: session.id, policy: 'auto', readAllowed: false },
      { sessionId: session.id, policy: 'auto', readAllowed: true },
    ]);

    await page.selectOption('#session-policy', 'denied');
    await waitFor(page, () => document.getElementById('session-policy')?.value === 'denied' && document.getElementById('read-permission').disabled);
    assert.equal(await page.$eval('#read-permission', (e) => e.checked), false);
    assert.deepEqual((({ policy, readAllowed }) => ({ policy, readAllowed }))(await runtimeSession()), { policy: 'denied', readAllowed: false });
    await driver.rpc('session.policy', { sessionId: session.id, policy: 'ask', readAllowed: false });
    await assertClean(t, ui);
    await ui.close();
  });

  test('the configuration names this program\'s MCP server and socket; a refused clipboard selects it', async (t) => {
    const ui = await mcpPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('mcp'));
    await waitFor(page, () => document.getElementById('mcp-config'));
    const expected = JSON.stringify({ mcpServers: { kestrelvane: { command: info.mcpPath, args: ['--socket', info.socketPath] } } }, null, 2);
    assert.equal(await page.$eval('#mcp-config', (e) => e.textContent), expected);
    await page.evaluate(() => {
      navigator.clipboard.writeText = async (text) => {
        window.__copied = text;
      };
    });
    await page.click('[data-action="copy-mcp"]');
    await waitFor(page, () => window.__copied);
    assert.equal(await page.evaluate(() => window.__copied), expected);
    assert.equal(await toastsSaying(page, 'Конфигурация MCP скопирована.'), 1);

    await page.evaluate(() => {
      navigator.clipboard.writeText = async () => {
        throw new DOMException('refused', 'NotAllowedError');
      };
    });
    await page.click('[data-action="copy-mcp"]');
    await waitFor(page, () => window.__toasts.includes('Конфигурация выделена. Нажмите Ctrl+C.'));
    assert.equal(await page.evaluate(() => window.getSelection().toString()), expected);
    await assertClean(t, ui);
    await ui.close();
  });

  test('settings: this program\'s facts, the runtime update note, the credit link opens the browser only', async (t) => {
    const ui = await mcpPage({ runtimeUpdateAvailable: true });
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('settings'));
    await waitFor(page, () => document.querySelector('.local-facts'));
    const rows = await page.$$eval('.local-facts .setting-row', (rs) => rs.map((r) => [r.querySelector('strong').textContent, r.querySelector('.setting-value').textContent]));
    assert.deepEqual(rows, [['Версия', info.version], ['Служба сессий', 'Работает'], ['Версия службы', info.runtimeVersion]]);
    assert.match(info.version, /^\d+\.\d+\.\d+$/);
    assert.ok((await page.$eval('.local-facts', (e) => e.textContent)).includes('Обновление службы готово.'));
    assert.ok(await page.$('#app-updates[aria-label="Обновления Kestrelvane"]'));
    const url = page.url();
    await page.click('[data-action="hosting-site"]');
    await waitUntil(() => ui.commands('open_harrowmerle_site').length === 1, 5000, 'open_harrowmerle_site');
    // The page stays where it is meanwhile.
    await settle(200);
    assert.equal(page.url(), url);
    await assertClean(t, ui);
    await ui.close();
  });

  test('without the program\'s facts: no configuration to copy and no version', async (t) => {
    const ui = await mcpPage(null);
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('mcp'));
    await waitFor(page, () => document.getElementById('mcp-config'));
    assert.equal(await page.$eval('#mcp-config', (e) => e.textContent), '—');
    assert.equal(await page.$eval('[data-action="copy-mcp"]', (b) => b.disabled), true);
    await page.evaluate(() => __kvTest.navigate('settings'));
    await waitFor(page, () => document.querySelector('.local-facts'));
    assert.deepEqual(
      await page.$$eval('.local-facts .setting-value', (v) => v.map((e) => e.textContent)).then((v) => [v[0], v[2]]),
      ['—', '—'],
    );
    await assertClean(t, ui);
    await ui.close();
  });
});
