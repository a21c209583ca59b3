// The monitor and network views through a real runtime and the test sshd; canned metrics replies
// stand in only for what a test server cannot show (a busy CPU, a failed systemd unit, a counter
// that went down). The page's clock is the fake one: the scheduler moves only when a case moves it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, settle, startSuite, waitFor, waitUntil } from './harness.mjs';
import { countToasts, runtimeExcept, toastsSaying } from './views_support.mjs';

let suite;
let server, browser, driver, sshd, session;
before(async () => {
  suite = await startSuite('monitor', { sshd: true, session: 'Монитор' });
  ({ server, browser, driver, sshd, session } = suite);
});
after(() => suite?.stop());

// A page whose runtime requests go to the real runtime, except the methods `canned` answers with a result.
async function monitorPage(canned = {}) {
  const results = Object.fromEntries(Object.entries(canned).map(([m, f]) => [m, async (params) => ({ result: await f(params) })]));
  const ui = await openPage(browser, server.origin, { driver, scripted: { runtime_request: runtimeExcept(driver, results) } });
  await waitFor(ui.page, (id) => __kvTest.state.online && __kvTest.state.active === id, session.id);
  await countToasts(ui.page);
  return ui;
}

const calls = (ui, method) => ui.commands('runtime_request').filter((c) => c.args.method === method).length;
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

function cardOf(page, title) {
  return page.evaluate((t) => {
    const card = [...document.querySelectorAll('.metric-card')].find((c) => c.querySelector('h2').textContent === t);
    return card && {
      value: card.querySelector('.metric-value').textContent,
      foot: [...card.querySelectorAll('.metric-foot span')].map((s) => s.textContent),
      points: card.querySelector('polyline')?.getAttribute('points') ?? null,
    };
  }, title);
}

// Waits until the page applied its `n`-th sample of the session.
async function sampled(page, n) {
  await waitFor(page, (k) => __kvTest.state.metrics.length === k && document.querySelector('.metric-card'), n);
}

describe('monitor on the test sshd', () => {
  test('real measurements: whole percents, memory in the byte format; leaving the view stops the requests', async (t) => {
    const ui = await monitorPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await sampled(page, 1);
    const cpu = await cardOf(page, 'Процессор');
    assert.match(cpu.value, /^\d+%$/);
    assert.deepEqual(cpu.foot.slice(1), ['Последние 5 минут']);
    const memory = await cardOf(page, 'Память');
    assert.match(memory.value, /^\d+%$/);
    const expected = await page.evaluate(() => __kvTest.formatBytes(__kvTest.state.metrics[0].memoryUsed) + ' / ' + __kvTest.formatBytes(__kvTest.state.metrics[0].memoryTotal));
    assert.equal(memory.foot[0], expected);
    assert.match(expected, /^\d+(\.\d)? (KB|MB|GB|TB) \/ \d+(\.\d)? (KB|MB|GB|TB)$/);
    // The network card waits for a second sample before it shows a rate.
    const net = await cardOf(page, 'Сеть');
    assert.equal(net.value, '—');
    assert.equal(net.foot[0], 'Передача ожидаем второй замер');

    await page.clock.runFor(5000);
    await sampled(page, 2);
    assert.match((await cardOf(page, 'Сеть')).value, /\/s$/);

    await page.evaluate(() => __kvTest.navigate('servers'));
    const before = calls(ui, 'metrics.get');
    await page.clock.runFor(20000);
    // No request meanwhile.
    await settle(300);
    assert.equal(calls(ui, 'metrics.get'), before);
    // Back in the view the history is still there for the graphs.
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await sampled(page, 3);
    await assertClean(t, ui);
    await ui.close();
  });

  test('network: tab switches share one snapshot for 5 s, "Обновить" fetches anew, ports list the sshd', async (t) => {
    const ui = await monitorPage();
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('network'));
    await waitFor(page, () => document.querySelector('#network-result pre, #network-result .notice, #network-result p'));
    assert.match(await text(page, '#network-result'), new RegExp(`[:.]${sshd.env.PORT}\\b`));
    for (const tab of ['interfaces', 'routes', 'ports']) {
      await page.click(`[data-network-tab="${tab}"]`);
      await waitFor(page, (x) => document.querySelector(`[data-network-tab="${x}"]`).classList.contains('active') && !document.getElementById('network-result').textContent.startsWith('Загружаю'), tab);
      await page.clock.runFor(1000);
    }
    assert.equal(calls(ui, 'network.get'), 1);
    await page.click('.page-actions [data-action="refresh"]');
    await waitUntil(() => calls(ui, 'network.get') === 2, 10000, 'a second network.get');
    await waitFor(page, () => document.querySelector('#network-result pre'));
    await assertClean(t, ui);
    await ui.close();
  });
});

const quiet = { available: true, cpuPercent: 12, memoryTotal: 8 * 1024 ** 3, memoryUsed: 2 * 1024 ** 3, diskUsedPercent: 40, load: '0.10 0.20 0.30', networkRxBytes: 1000, networkTxBytes: 1000 };

describe('monitor with canned replies', () => {
  test('a breach is toasted once per distinct set until it clears', async (t) => {
    let reply = { ...quiet, cpuPercent: 95, diskUsedPercent: 95 };
    const ui = await monitorPage({ 'metrics.get': () => reply });
    const { page } = ui;
    const warned = 'CPU выше 90% · На диске осталось меньше 10%';
    const announced = 'Монитор: ' + warned;
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await sampled(page, 1);
    assert.equal(await text(page, '#monitor-notice'), warned);
    assert.equal(await toastsSaying(page, announced), 1);

    // The same breach again, after the first toast has gone: the notice stays, no new toast.
    await page.clock.runFor(5000);
    await sampled(page, 2);
    await page.clock.runFor(5000);
    await sampled(page, 3);
    assert.equal(await text(page, '#monitor-notice'), warned);
    assert.equal(await toastsSaying(page, announced), 1);

    reply = { ...quiet, cpuPercent: 50, diskUsedPercent: 50 };
    await page.clock.runFor(5000);
    await sampled(page, 4);
    assert.equal(await text(page, '#monitor-notice'), '');

    reply = { ...quiet, cpuPercent: 95, diskUsedPercent: 95 };
    await page.clock.runFor(5000);
    await sampled(page, 5);
    assert.equal(await toastsSaying(page, announced), 2);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a reply that takes 8 s: the next request starts 5 s after it, never two at once', async (t) => {
    let inFlight = 0;
    let most = 0;
    let release = null;
    const ui = await monitorPage({
      'metrics.get': async () => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        await new Promise((r) => (release = r));
        inFlight -= 1;
        return quiet;
      },
    });
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await waitUntil(() => calls(ui, 'metrics.get') === 1, 10000, 'the first metrics.get');
    await page.clock.runFor(8000);
    // No second request while the first is held.
    await settle(200);
    assert.equal(calls(ui, 'metrics.get'), 1);
    release();
    await sampled(page, 1);
    await page.clock.runFor(4900);
    // No request before the interval has passed.
    await settle(200);
    assert.equal(calls(ui, 'metrics.get'), 1);
    await page.clock.runFor(100);
    await waitUntil(() => calls(ui, 'metrics.get') === 2, 10000, 'the second metrics.get');
    release();
    await sampled(page, 2);
    assert.equal(most, 1);
    await assertClean(t, ui);
    await ui.close();
  });

  test('services, processes, rates and the graph from canned samples; outside text stays text', async (t) => {
    const hostile = '<img src=x data-hostile="1">';
    const services = [
      // [name, status, subState, label, details]
      ['NetworkManager-wait-online.service', 'failed', 'failed', 'Ошибка', 'Завершился с ошибкой'],
      ['a.service', 'active', 'exited', 'Выполнен', 'Процесс завершился'],
      ['b.service', 'inactive', 'failed', 'Ошибка', 'Завершился с ошибкой'],
      ['c.service', 'active', 'running', 'Работает', 'Процесс работает'],
      ['d.service', 'active', 'listening', 'Активен', 'Ожидает подключения'],
      ['e.service', 'activating', 'start-pre', 'Запускается', 'Подготовка к запуску'],
      ['f.service', 'mystery', '', 'Неизвестно', 'Нет подробностей'],
      [hostile, 'inactive', 'odd-state', 'Неактивен', 'odd-state'],
    ];
    const samples = [
      { ...quiet, cpuPercent: 150, networkRxBytes: 10000, networkTxBytes: 20000,
        services: services.map(([name, status, subState]) => ({ name, status, subState })),
        processes: [{ pid: 7, name: hostile, cpuPercent: 1.5, memoryPercent: 2 }, { pid: 8, name: 'idle' }] },
      { ...quiet, networkRxBytes: 10000 + 5 * 2048, networkTxBytes: 20000 + 5 * 1024 },
      // A reboot: the receive counter went down; the transmit one did not.
      { ...quiet, networkRxBytes: 500, networkTxBytes: 20000 + 10 * 1024 },
      { available: false },
    ];
    let next = 0;
    const ui = await monitorPage({ 'metrics.get': () => samples[next++] });
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await sampled(page, 1);

    const rows = await page.$$eval('.metric-table tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const helperHint = 'Ожидает готовность сети при загрузке. Это не проверка текущей доступности сети или DNS.';
    assert.deepEqual(rows.slice(0, services.length), services.map(([name, , , label, details], i) => [name, label, details + (i === 0 ? helperHint : '')]));
    assert.deepEqual(rows.slice(services.length), [[hostile, '7', '1.5%', '2%'], ['idle', '8', '—%', '—']]);
    const notice = await text(page, '#monitor-notice');
    assert.ok(notice.startsWith(`NetworkManager-wait-online.service — ошибка ожидания сети при загрузке · b.service — ошибка службы · CPU выше 90%`), notice);
    assert.ok(notice.includes('Wait-online ожидает готовность сети во время загрузки.'), notice);
    assert.equal(await page.$$eval('#view img[data-hostile], #view [data-hostile]', (e) => e.length), 0);
    // One sample: its point lies at the left edge; 150 raises the scale's top, so it is drawn at the top.
    assert.equal((await cardOf(page, 'Процессор')).points, '0,10');
    assert.equal((await cardOf(page, 'Процессор')).value, '150%');

    await page.clock.runFor(5000);
    await sampled(page, 2);
    const net = await cardOf(page, 'Сеть');
    assert.equal(net.value, '2.0 KB/s');
    assert.equal(net.foot[0], 'Передача 1.0 KB/s');
    assert.equal((await cardOf(page, 'Процессор')).points, '0,10 400,88.2');

    await page.clock.runFor(5000);
    await sampled(page, 3);
    const rebooted = await cardOf(page, 'Сеть');
    assert.equal(rebooted.value, '—');
    assert.equal(rebooted.foot[0], 'Передача 1.0 KB/s');

    await page.clock.runFor(5000);
    await waitFor(page, () => document.querySelector('#metric-content .notice.error'));
    assert.equal(await text(page, '#metric-content'), 'Метрики пока недоступны для этой ОС.');
    assert.equal(await page.evaluate(() => __kvTest.state.metrics.length), 3);
    await assertClean(t, ui);
    await ui.close();
  });

  test('history: at most 60 samples, none older than five minutes', async (t) => {
    const ui = await monitorPage({ 'metrics.get': () => quiet });
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await sampled(page, 1);
    for (let i = 2; i <= 62; i += 1) {
      await page.clock.runFor(1000);
      await page.click('[data-action="refresh-metrics"]');
      await waitFor(page, (k) => __kvTest.state.metrics.length === k && __kvTest.state.metrics.at(-1).at === Date.now(), Math.min(i, 60));
    }
    // The oldest went first: the 60 kept are the last 60, one second apart.
    assert.equal(await page.evaluate(() => Date.now() - __kvTest.state.metrics[0].at), 59000);
    const newest = await page.evaluate(() => __kvTest.state.metrics.at(-1).at);
    await page.clock.runFor(301000);
    await page.click('[data-action="refresh-metrics"]');
    await waitFor(page, () => __kvTest.state.metrics.at(-1).at === Date.now());
    assert.deepEqual(await page.evaluate((t) => __kvTest.state.metrics.filter((s) => s.at <= t).length, newest), 0);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a session the runtime no longer lists loses its history, its snapshot and its announced warnings', async (t) => {
    let listed = true;
    const ui = await monitorPage({
      'metrics.get': () => ({ ...quiet, cpuPercent: 95 }),
      'network.get': () => ({ available: true, ports: 'tcp LISTEN 0.0.0.0:22' }),
      'session.list': async () => (await driver.rpc('session.list')).filter((s) => listed || s.id !== session.id),
    });
    const { page } = ui;
    const announced = 'Монитор: CPU выше 90%';
    await page.evaluate(() => __kvTest.navigate('network'));
    await waitFor(page, () => document.querySelector('#network-result pre'));
    await page.evaluate(() => __kvTest.navigate('monitor'));
    await sampled(page, 1);
    assert.equal(await toastsSaying(page, announced), 1);

    listed = false;
    await page.clock.runFor(1800);
    await waitFor(page, (id) => !__kvTest.state.sessions.some((s) => s.id === id) && !__kvTest.polling, session.id);
    assert.deepEqual(await page.evaluate((id) => [__kvTest.metricHistoryOf(id).length, __kvTest.networkCache.has(id), __kvTest.metricAlerts.has(id)], session.id), [0, false, false]);

    listed = true;
    await page.clock.runFor(1800);
    await waitFor(page, (id) => __kvTest.state.sessions.some((s) => s.id === id) && !__kvTest.polling, session.id);
    await page.evaluate((id) => __kvTest.activateSession(id).then(() => __kvTest.navigate('monitor')), session.id);
    await sampled(page, 1);
    assert.equal(await toastsSaying(page, announced), 2);
    await page.evaluate(() => __kvTest.navigate('network'));
    await waitFor(page, () => document.querySelector('#network-result pre'));
    assert.equal(calls(ui, 'network.get'), 2);
    await assertClean(t, ui);
    await ui.close();
  });

  test('network text from the server stays text', async (t) => {
    const hostile = '<button data-network-hostile="1">x</button> tcp LISTEN 0.0.0.0:22';
    const ui = await monitorPage({ 'network.get': () => ({ available: true, ports: hostile }) });
    const { page } = ui;
    await page.evaluate(() => __kvTest.navigate('network'));
    await waitFor(page, () => document.querySelector('#network-result pre'));
    assert.equal(await text(page, '#network-result pre'), hostile);
    await page.click('[data-network-tab="routes"]');
    await waitFor(page, () => document.querySelector('#network-result p'));
    assert.equal(await text(page, '#network-result'), 'Нет данных или недостаточно прав для просмотра.');
    assert.equal(await page.$$eval('[data-network-hostile]', (e) => e.length), 0);
    await assertClean(t, ui);
    await ui.close();
  });
});
