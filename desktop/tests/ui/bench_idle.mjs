// The page's cost while it idles, for bench/ui_idle.sh (not a test). A real runtime signed in to
// the fake cloud service with its background synchronisation, the settings view open: the scripting
// time the page spends per quiet cloud tick and per quiet updater refresh (a sampling profile of
// its own frames, as bench_poll.mjs explains: ScriptDuration does not see script run through
// DevTools), beside the time the bare `cloud.status` and `update_status` calls take through the
// bridge without a page; and a MutationObserver's count of DOM changes over those runs.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, launchBrowser, openPage, startAssetServer, waitUntil } from './harness.mjs';
import { startFakeCloud } from './fake_cloud_support.mjs';
import { appScriptMs, countMutations, countedMutations, sampler } from './bench_profile.mjs';

const rounds = Number(process.env.BENCH_ROUNDS || 2000); // see bench/ui_idle.sh for why so many

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-idle-'));
const cloud = await startFakeCloud(dir);
const driver = new Driver();
const ok = (r, what) => {
  if (!r.ok || (r.value && r.value.error)) throw new Error(`${what}: ${JSON.stringify(r.value)}`);
  return r.value;
};
if ((await driver.rpc('cloud.status')).endpoint !== cloud.base) {
  console.error('the runtime was built without KV_TEST_HOOKS (configure the build folder with -DKV_TEST_HOOKS=ON)');
  await driver.stop();
  cloud.stop();
  process.exit(2);
}
// No update check of the driver's own while measuring.
ok(await driver.send('main', 'update_configure', { automatic: false }), 'update_configure');
await driver.rpc('cloud.register', { username: 'idle.ann', password: 'correct horse battery', deviceName: 'Стенд' });
await driver.rpc('cloud.sync', {});
const stamp = (s) => [s.user && s.user.id, s.revision, s.lastSyncAt, s.backgroundSync].join('|');
// The background loop's first rounds settle before anything is measured.
let last = '';
await waitUntil(async () => {
  const now = stamp(await driver.rpc('cloud.status'));
  const same = now === last;
  last = now;
  if (!same) await new Promise((r) => setTimeout(r, 1000));
  return same;
}, 60000, 'a settled cloud status');
const status = await driver.rpc('cloud.status');
if (!status.backgroundSync) throw new Error('the runtime does not synchronise in the background');

const bare = async (cmd, args) => {
  const ms = [];
  for (let i = 0; i < rounds; i += 1) {
    const start = process.hrtime.bigint();
    ok(await driver.send('main', cmd, args), cmd);
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return ms.reduce((a, b) => a + b, 0) / ms.length;
};
const bareCloudMs = await bare('runtime_request', { method: 'cloud.status', params: {} });
const bareUpdateMs = await bare('update_status', {});

const server = await startAssetServer();
const browser = await launchBrowser();
const ui = await openPage(browser, server.origin, { driver });
const { page } = ui;
await waitUntil(
  () => page.evaluate(() => __kvTest.state.online && __kvTest.activitiesEnabled && __kvTest.cloudWorkspace.state.status && __kvTest.cloudWorkspace.autoEnabled() && __kvTest.updaterWorkspace.state.status),
  60000,
  'start-up',
);
await page.evaluate(() => __kvTest.navigate('settings'));
await waitUntil(() => page.evaluate(() => Boolean(document.querySelector('#app-updates .update-state'))), 30000, 'the settings view');

const tick = () => page.evaluate(() => __kvTest.cloudWorkspace.tick());
const refresh = () => page.evaluate(() => __kvTest.updaterWorkspace.refresh({ quiet: true }));
for (let i = 0; i < 3; i += 1) {
  await tick();
  await refresh();
}
await countMutations(page);
const cdp = await sampler(page);

// Milliseconds of the page's scripting per run of `step`, over `rounds` runs (see appScriptMs).
async function pageScriptMs(step) {
  await cdp.send('Profiler.start');
  for (let i = 0; i < rounds; i += 1) await step();
  const { profile } = await cdp.send('Profiler.stop');
  const ms = appScriptMs(profile);
  return { page: ms.page / rounds, withBridge: ms.withBridge / rounds };
}

const sentOf = (method) => ui.commands('runtime_request').filter((c) => c.args.method === method).length;
const statusBefore = sentOf('cloud.status');
const callsBefore = ui.commands('runtime_request').length;
const cloudPageMs = await pageScriptMs(tick);
const cloudRequests = (sentOf('cloud.status') - statusBefore) / rounds;
const otherCalls = [...new Set(ui.commands('runtime_request').slice(callsBefore).map((c) => c.args.method).filter((m) => m !== 'cloud.status'))];
const updateBefore = ui.commands('update_status').length;
const updatePageMs = await pageScriptMs(refresh);
const updateRequests = (ui.commands('update_status').length - updateBefore) / rounds;
const mutations = await countedMutations(page);

await cdp.detach();
await ui.close();
await browser.close();
await server.close();
await driver.stop();
cloud.stop();
fs.rmSync(dir, { recursive: true, force: true });

const round3 = (x) => Number(x.toFixed(3));
const figures = (ms, bridge, reads) => ({
  pageScriptMs: round3(ms.page),
  withStandInBridgeMs: round3(ms.withBridge),
  bridgeMs: round3(bridge),
  ratio: round3(ms.page / bridge),
  ratioWithStandInBridge: round3(ms.withBridge / bridge),
  statusReads: reads,
});
console.log(JSON.stringify({
  rounds,
  cloudTick: figures(cloudPageMs, bareCloudMs, cloudRequests),
  updaterRefresh: figures(updatePageMs, bareUpdateMs, updateRequests),
  otherRuntimeCalls: otherCalls,
  domMutations: mutations,
}));
