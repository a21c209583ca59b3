// The page's cost of one quiet poll, for bench/ui_poll.sh (not a test). A real runtime with 100
// finished operations and 50 connections, the MCP view open on the test sshd's session: the
// scripting time the page spends per poll that changes nothing (a sampling profile of its own frames
// over the polls the page's clock drives), beside the time the same three requests take through the
// bridge without a page; and a MutationObserver's count of DOM changes over those polls.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, launchBrowser, openPage, openSshSession, startAssetServer, startSshd, waitUntil } from './harness.mjs';
import { appScriptMs, countMutations, countedMutations, sampler } from './bench_profile.mjs';

const polls = Number(process.env.BENCH_POLLS || 200);
const operations = 100;
const connections = 50;

const sshdDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-poll-'));
const sshd = await startSshd(sshdDir);
const driver = new Driver();
const session = await openSshSession(driver, sshd, 'Опрос');
for (let i = 1; i < connections; i += 1) {
  await driver.rpc('connection.upsert', { name: `server-${String(i).padStart(2, '0')}`, host: `10.1.0.${i}`, port: 22, user: 'ops', group: `group-${i % 5}` });
}
for (let i = 0; i < operations; i += 1) {
  const op = await driver.rpc('operation.run', { sessionId: session.id, command: `echo finished-${i}`, timeoutSeconds: 30 });
  await waitUntil(async () => (await driver.rpc('operation.get', { operationId: op.id })).status !== 'running', 30000, `operation ${i}`);
}

const quietSet = [
  ['connection.list', {}],
  ['session.list', {}],
  ['operation.list', { includeOutput: false }],
];
// The same three requests as the poll sends them, at once, through the bridge alone.
const bridgeMs = [];
for (let i = 0; i < polls; i += 1) {
  const start = process.hrtime.bigint();
  await Promise.all(quietSet.map(([method, params]) => driver.send('main', 'runtime_request', { method, params })));
  bridgeMs.push(Number(process.hrtime.bigint() - start) / 1e6);
}

const server = await startAssetServer();
const browser = await launchBrowser();
const ui = await openPage(browser, server.origin, { driver });
const { page } = ui;
await waitUntil(() => page.evaluate((id) => __kvTest.state.online && __kvTest.state.active === id, session.id), 60000, 'start-up');
await page.evaluate(() => __kvTest.navigate('mcp'));
await waitUntil(() => page.evaluate((n) => document.querySelectorAll('#operation-list [data-operation-id]').length === n, operations), 30000, 'the operation list');
// Two polls settle whatever start-up left to repaint.
const requests = () => ui.commands('runtime_request').length;
async function onePoll() {
  const before = requests();
  await page.clock.runFor(1800);
  await waitUntil(async () => requests() >= before + 3 && !(await page.evaluate(() => __kvTest.polling)), 20000, 'a poll');
}
await onePoll();
await onePoll();
await countMutations(page);
// The page's own time: every sample whose stack holds a frame of app.js (see bench_profile.mjs).
const cdp = await sampler(page);
await cdp.send('Profiler.start');
const sentBefore = requests();
for (let i = 0; i < polls; i += 1) await onePoll();
const { profile } = await cdp.send('Profiler.stop');
const sent = requests() - sentBefore;
const mutations = await countedMutations(page);
const scriptMs = appScriptMs(profile).withBridge;
await cdp.detach();
await ui.close();
await browser.close();
await server.close();
await driver.stop();
await sshd.stop();
fs.rmSync(sshdDir, { recursive: true, force: true });

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const pageMs = scriptMs / polls;
const bridge = mean(bridgeMs);
console.log(JSON.stringify({
  polls,
  operations,
  connections,
  requestsPerPoll: Number((sent / polls).toFixed(2)),
  pageScriptMsPerPoll: Number(pageMs.toFixed(3)),
  bridgeMsPerPoll: Number(bridge.toFixed(3)),
  ratio: Number((pageMs / bridge).toFixed(3)),
  domMutations: mutations,
}));
