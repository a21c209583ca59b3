// The presets view through a real runtime and the test sshd: the catalogue, a prepared command run
// unchanged, stale preparations refused; canned catalogue and preparation replies only for what the
// runtime's own catalogue cannot show (secret and unbounded parameters, foreign or missing replies).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, startSuite, waitFor, waitUntil } from './harness.mjs';
import { runtimeExcept } from './views_support.mjs';

let suite;
let server, browser, driver, sshd;
before(async () => {
  suite = await startSuite('presets', { sshd: true });
  ({ server, browser, driver, sshd } = suite);
});
after(() => suite?.stop());

// A page on the presets view whose runtime requests go to the real runtime, except what `canned` answers.
async function presetsPage(canned = {}) {
  const ui = await openPage(browser, server.origin, { driver, scripted: { runtime_request: runtimeExcept(driver, canned) } });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  await ui.page.evaluate(() => __kvTest.navigate('presets'));
  await waitFor(ui.page, () => !__kvTest.presetWorkspace.state.loading && document.querySelector('.preset-detail'));
  return ui;
}

const runs = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'operation.run').map((c) => c.args.params);
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

async function choose(page, id) {
  await page.click(`[data-preset-action="select"][data-preset-id="${id}"]`);
  await waitFor(page, (x) => __kvTest.presetWorkspace.state.selectedId === x && document.getElementById('preset-form'), id);
}

async function prepared(page) {
  await page.click('#preset-submit');
  await waitFor(page, () => !__kvTest.presetWorkspace.state.preparing && (document.querySelector('.preset-command') || document.getElementById('preset-error').textContent));
}

describe('presets on the real catalogue', () => {
  test('with no open session the submit is disabled and "Открыть сервер" is offered', async (t) => {
    const ui = await presetsPage();
    const { page } = ui;
    assert.equal(await text(page, '.preset-count'), '35 из 35');
    assert.equal(await page.$eval('#preset-submit', (b) => b.disabled), true);
    assert.equal(await text(page, '.preset-form .notice'), 'Сначала подключитесь к серверу.');
    await page.click('[data-preset-action="open-server"]');
    await waitFor(page, () => document.getElementById('dialog').open);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a prepared read-only preset runs its command byte for byte; changed values need a new preparation', async (t) => {
    const session = await openSshSession(driver, sshd, 'Пресетный');
    const ui = await presetsPage();
    const { page } = ui;
    // Two words: only presets whose texts hold both.
    await page.fill('#preset-search', 'docker диск');
    await waitFor(page, () => document.querySelector('.preset-count').textContent !== '35 из 35');
    // "диск" of the first is in its description only.
    assert.deepEqual(await page.$$eval('.preset-item strong', (e) => e.map((x) => x.textContent)), ['Docker — контейнеры и нагрузка', 'Docker — использование диска']);
    assert.equal(await text(page, '.preset-count'), '2 из 35');
    await page.fill('#preset-search', '');

    await choose(page, 'diagnostics-directory');
    assert.equal(await page.$eval('#preset-session', (s) => s.value), session.id);
    await page.fill('[data-preset-param="directory"]', '/tmp');
    await prepared(page);
    const command = await text(page, '.preset-command');
    const direct = await driver.rpc('preset.prepare', { id: 'diagnostics-directory', parameters: { directory: '/tmp' } });
    assert.equal(command, direct.command);

    // A changed value replaces the preview; no run is offered until it is prepared again.
    await page.fill('[data-preset-param="directory"]', '/var');
    assert.equal(await text(page, '#preset-preview'), 'Параметры изменились. Снова покажите команду перед запуском.');
    assert.equal(await page.$('[data-preset-action="execute"]'), null);
    await page.fill('[data-preset-param="directory"]', '/tmp');
    await prepared(page);

    await page.click('[data-preset-action="execute"]');
    await waitFor(page, () => __kvTest.state.view === 'mcp');
    assert.deepEqual(runs(ui), [{ sessionId: session.id, command: direct.command, timeoutSeconds: 600 }]);
    await waitFor(page, () => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === 'Операция передана службе. Вывод — в разделе «MCP и агенты».'));
    const [op] = await driver.rpc('operation.list', { includeOutput: false });
    assert.equal(op.command, direct.command);
    await waitUntil(async () => (await driver.rpc('operation.list', { includeOutput: false }))[0].status !== 'running', 30000, 'the preset to end');
    await assertClean(t, ui);
    await ui.close();
  });

  test('closing the session after preparing refuses the run', async (t) => {
    const doomed = await openSshSession(driver, sshd, 'Закрываемый');
    const ui = await presetsPage();
    const { page } = ui;
    await choose(page, 'diagnostics-disk');
    await page.selectOption('#preset-session', doomed.id);
    await prepared(page);
    assert.ok(await page.$('[data-preset-action="execute"]'));
    await driver.rpc('session.close', { sessionId: doomed.id });
    await page.clock.runFor(1800);
    await waitFor(page, (id) => __kvTest.state.sessions.find((s) => s.id === id)?.status === 'closed', doomed.id);
    const before = runs(ui).length;
    await page.click('[data-preset-action="execute"]');
    await waitFor(page, () => document.getElementById('preset-error')?.textContent);
    assert.equal(await text(page, '#preset-error'), 'Сессия или параметры изменились. Подготовьте команду заново.');
    assert.equal(runs(ui).length, before);
    assert.equal(await page.$('.preset-command'), null);
    await assertClean(t, ui);
    await ui.close();
  });
});

const hostile = '<img src=x data-hostile="1">';
const cannedPreset = {
  id: 'canned',
  name: hostile + ' имя',
  category: hostile,
  description: hostile + ' описание',
  platforms: ['debian'],
  risk: 'change',
  dependencies: [hostile],
  sourceURL: 'https://example.invalid/' + hostile,
  lastReviewed: '2026-01-01',
  parameters: [
    { name: 'count', label: 'Сколько', type: 'integer', defaultValue: '3', required: true, secret: false },
    { name: 'token', label: 'Токен', type: 'text', defaultValue: 'hidden', required: false, secret: true },
    { name: 'note', label: hostile, type: 'text', defaultValue: hostile, required: false, secret: false },
  ],
  requiresRoot: true,
  nextStep: hostile + ' дальше',
};

describe('presets with canned replies', () => {
  test('secret parameters get no field and are never sent; integers default to 0..2^53-1; outside text stays text', async (t) => {
    const sent = [];
    let reply = (params) => ({ ...cannedPreset, presetId: 'canned', command: 'echo canned', values: params.parameters });
    const ui = await presetsPage({
      'preset.list': () => ({ result: [cannedPreset] }),
      'preset.prepare': (params) => {
        sent.push(params);
        return { result: reply(params) };
      },
    });
    const { page } = ui;
    const fields = await page.$$eval('[data-preset-param]', (es) => es.map((e) => [e.dataset.presetParam, e.type, e.min, e.max, e.value]));
    assert.deepEqual(fields, [['count', 'number', '0', '9007199254740991', '3'], ['note', 'text', '', '', hostile]]);
    assert.equal(await page.$$eval('#view [data-hostile]', (e) => e.length), 0);
    assert.ok((await text(page, '.preset-detail')).includes(hostile + ' описание'));
    assert.ok((await text(page, '.preset-needs')).includes(hostile + ', пользователь root'));
    // The review date in the page's date form, as projects, cloud, updates and versions show theirs.
    assert.ok((await text(page, '.preset-source')).endsWith(' · Проверено 1 янв. Скопировать ссылку'), await text(page, '.preset-source'));

    // Foreign or incomplete preparations are refused.
    for (const bad of [() => ({ ...cannedPreset, presetId: 'other', command: 'echo other' }), () => ({ ...cannedPreset, presetId: 'canned' })]) {
      reply = bad;
      await prepared(page);
      assert.equal(await text(page, '#preset-error'), 'Служба не подтвердила подготовку команды.');
    }
    assert.deepEqual(sent.map((p) => p.parameters), [{ count: '3', note: hostile }, { count: '3', note: hostile }]);

    // A preparation without a timeout runs with 120 s.
    reply = (params) => ({ ...cannedPreset, presetId: 'canned', command: 'echo canned', values: params.parameters });
    await prepared(page);
    assert.equal(await text(page, '.preset-command'), 'echo canned');
    await page.click('[data-preset-action="execute"]');
    await waitFor(page, () => __kvTest.state.view === 'mcp');
    const sessionId = await page.evaluate(() => __kvTest.state.active);
    assert.deepEqual(runs(ui), [{ sessionId, command: 'echo canned', timeoutSeconds: 120 }]);
    await assertClean(t, ui);
    await ui.close();
  });

  test('the catalogue\'s failures read as the view says', async (t) => {
    const cases = [
      [{ error: { code: 'METHOD_NOT_FOUND', message: 'Method not found' } }, 'Для готовых действий нужна служба из обновлённой версии Kestrelvane.'],
      [{ result: { presets: [] } }, 'Служба не вернула каталог готовых действий.'],
      [{ error: { code: 'RUNTIME_ERROR', message: 'catalogue broke' } }, 'catalogue broke'],
    ];
    let answer = cases[0][0];
    const ui = await presetsPage({ 'preset.list': () => answer });
    const { page } = ui;
    for (const [reply, shown] of cases) {
      answer = reply;
      await page.evaluate(() => __kvTest.presetWorkspace.render());
      assert.equal(await text(page, '.preset-detail .notice.error'), shown);
    }
    await assertClean(t, ui);
    await ui.close();
  });
});
