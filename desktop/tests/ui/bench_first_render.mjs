// The web UI's first paint and its heap over time, for bench/ui_first_render.sh (not a test).
// A runtime with 200 connections; the time from navigation to the painted catalogue beside the
// same painted page as a static copy (same style sheets, no script); then the JavaScript heap after
// start-up and after 300 polls driven by the page's clock.
import { Driver, launchBrowser, openPage, startAssetServer, waitUntil } from './harness.mjs';

const runs = Number(process.env.BENCH_RUNS || 15);
const polls = Number(process.env.BENCH_POLLS || 300);
const connections = 200;
const shownRows = 50; // the catalogue's list shows 50 rows a page

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timeToRows(browser, url, bridgeDriver) {
  const ui = await openPage(browser, url.origin, { driver: bridgeDriver, clock: false, query: url.query });
  await ui.page.waitForFunction((n) => document.querySelectorAll('#view .server-row').length === n, shownRows, { polling: 'raf', timeout: 60000 });
  const ms = await ui.page.evaluate(() => performance.now());
  const html = await ui.page.evaluate(() => document.documentElement.outerHTML);
  await ui.close();
  return { ms, html };
}

async function heapUsed(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  await cdp.detach();
  return usedSize;
}

const driver = new Driver();
for (let i = 0; i < connections; i += 1) {
  await driver.rpc('connection.upsert', {
    name: `server-${String(i).padStart(3, '0')}`,
    host: `10.0.${Math.floor(i / 250)}.${(i % 250) + 1}`,
    port: 22,
    user: 'ops',
    group: `group-${i % 7}`,
  });
}
const browser = await launchBrowser();
let server = await startAssetServer();

const live = [];
let painted = '';
for (let i = 0; i < runs; i += 1) {
  const r = await timeToRows(browser, { origin: server.origin, query: '' }, driver);
  live.push(r.ms);
  painted = r.html;
}
// The static copy: the painted document without its scripts, under the same policy and sheets.
const staticPage = '<!doctype html>' + painted.replace(/<script\b[^>]*><\/script>/g, '');
await server.close();
server = await startAssetServer({ '/static.html': staticPage });
const still = [];
for (let i = 0; i < runs; i += 1) {
  const ui = await openPage(browser, server.origin, { clock: false });
  await ui.page.goto(`${server.origin}/static.html`);
  await ui.page.waitForFunction((n) => document.querySelectorAll('#view .server-row').length === n, shownRows, { polling: 'raf' });
  still.push(await ui.page.evaluate(() => performance.now()));
  await ui.close();
}

// Heap: after start-up, and after the page's clock has driven `polls` polls.
const ui = await openPage(browser, server.origin, { driver });
await waitUntil(() => ui.page.evaluate((n) => __kvTest.state.online && document.querySelectorAll('#view .server-row').length === n, shownRows), 60000, 'start-up');
const heapStart = await heapUsed(ui.page);
const requests = () => ui.commands('runtime_request').length;
for (let i = 0; i < polls; i += 1) {
  const before = requests();
  await ui.page.clock.runFor(1800);
  await waitUntil(async () => requests() >= before + 3 && !(await ui.page.evaluate(() => __kvTest.polling)), 20000, `poll ${i + 1}`);
}
const heapEnd = await heapUsed(ui.page);
await ui.close();

await browser.close();
await server.close();
await driver.stop();

const liveMs = median(live);
const staticMs = median(still);
console.log(JSON.stringify({
  connections,
  runs,
  liveMedianMs: Number(liveMs.toFixed(1)),
  staticMedianMs: Number(staticMs.toFixed(1)),
  ratio: Number((liveMs / staticMs).toFixed(2)),
  polls,
  heapStartBytes: heapStart,
  heapAfterPollsBytes: heapEnd,
  heapGrowthPercent: Number((((heapEnd - heapStart) / heapStart) * 100).toFixed(1)),
}));
