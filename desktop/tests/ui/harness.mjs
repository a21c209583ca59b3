// The browser harness of the web UI suites: a loopback server that serves the staged ui-assets
// under the desktop's content security policy, Debian's Chromium driven by playwright-core, and a
// stand-in for the shell's page bridge that forwards every command to the desktop's headless
// command driver (and so to a real runtime). Only window state and dialogs are answered here.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../../..');
const require = createRequire(path.join(source, 'desktop/ui/package.json'));
const { chromium } = require('playwright-core');

export const assetsDir = process.env.KV_UI_ASSETS;
export const appDir = process.env.KV_DESKTOP_APP;

// The policy as the shell sends it: read from the one constant in the desktop's asset header.
export function contentSecurityPolicy() {
  const header = fs.readFileSync(path.join(source, 'desktop/core/app_assets.hpp'), 'utf8');
  const m = header.match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!m) throw new Error('kContentSecurityPolicy not found in app_assets.hpp');
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join('');
}

// ---- Large bridge replies. DevTools carries a reply of a few MB to the page at well under 1 MB/s,
// so a reply whose JSON text reaches bulkReplyBytes is held here and the binding answers only
// {bulk: n}; the page then loads it from the asset server as a same-origin script (allowed by the
// policy's script-src, unlike a fetch) that hands the reply to its stand-in bridge.
const bulkReplyBytes = 64 << 10;
const bulkReplyPath = /^\/__kv-bridge\/reply-(\d+)\.js$/;
const bulkReplies = new Map(); // n -> script text, until the page loads it
const bulkOrigins = new Set(); // the origins of this process's asset servers
let nextBulkReply = 1;

function bulkReply(origin, reply) {
  if (!bulkOrigins.has(origin)) return reply;
  const text = JSON.stringify(reply);
  if (text === undefined || text.length < bulkReplyBytes) return reply;
  const n = nextBulkReply++;
  bulkReplies.set(n, `window.__kvBulkReply(${n}, ${text});\n`);
  return { bulk: n };
}

function serveBulkReply(key, res) {
  const m = key.match(bulkReplyPath);
  const body = m && bulkReplies.get(Number(m[1]));
  if (!body) return false;
  bulkReplies.delete(Number(m[1]));
  res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8', 'cache-control': 'no-store' });
  res.end(body);
  return true;
}
// ---- end of large bridge replies

const types = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', svg: 'image/svg+xml' };

// Serves ui-assets as the shell's scheme handler does: the path without its query is the key.
// `extra` maps further keys to bytes served beside the staged files (a benchmark's static page).
export async function startAssetServer(extra = {}) {
  const policy = contentSecurityPolicy();
  const server = http.createServer((req, res) => {
    const key = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (serveBulkReply(key, res)) return;
    if (Object.prototype.hasOwnProperty.call(extra, key)) {
      res.writeHead(200, { 'content-type': types.html, 'cache-control': 'no-store', 'content-security-policy': policy });
      return res.end(extra[key]);
    }
    const file = path.join(assetsDir, key);
    if (key.includes('..') || !file.startsWith(assetsDir + '/') || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      return res.end('not found');
    }
    const ext = path.extname(file).slice(1);
    const headers = { 'content-type': types[ext] || 'text/plain; charset=utf-8', 'cache-control': 'no-store' };
    if (ext === 'html') headers['content-security-policy'] = policy;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;
  bulkOrigins.add(origin);
  return { server, origin, close: () => new Promise((r) => server.close(r)) };
}

// The desktop core without a display: one JSON line per call in, replies, events and frames out.
export class Driver {
  // `args` go to the program's command line; `driverOptions` (the updater's --update-host,
  // --update-key, --update-ca) are the driver's own and stand before "--".
  constructor(args = [], driverOptions = []) {
    const argv = args.length || driverOptions.length ? [...driverOptions, '--', ...args] : [];
    this.proc = spawn(path.join(appDir, 'kestrelvane-desktop-driver'), argv, {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.nextId = 1;
    this.pending = new Map();
    this.onEvent = () => {};
    this.onChannel = () => {};
    this.calls = []; // {window, cmd, args}
    this.exited = once(this.proc, 'exit');
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.line(line));
  }

  line(text) {
    let v;
    try {
      v = JSON.parse(text);
    } catch (_) {
      return;
    }
    if (v.id !== undefined && v.id !== null && this.pending.has(v.id)) {
      const p = this.pending.get(v.id);
      this.pending.delete(v.id);
      p('ok' in v ? { ok: true, value: v.ok } : { ok: false, value: v.error });
    } else if ('event' in v) {
      this.onEvent(v.event, v.target, v.payload);
    } else if ('channel' in v) {
      this.onChannel(v.channel, v.message);
    } else if ('secondStart' in v && this.secondStartDone) {
      this.secondStartDone();
    } else if (v.dialog === 'queued' && this.dialogsQueued?.length) {
      this.dialogsQueued.shift()();
    }
  }

  send(window, cmd, args) {
    const id = this.nextId++;
    this.calls.push({ window, cmd, args });
    this.proc.stdin.write(JSON.stringify({ id, window, cmd, args }) + '\n');
    return new Promise((resolve) => this.pending.set(id, resolve));
  }

  // A runtime call of a client other than the page.
  async rpc(method, params = {}) {
    const r = await this.send('main', 'runtime_request', { method, params });
    if (!r.ok) throw new Error(`runtime_request ${method}: ${JSON.stringify(r.value)}`);
    if (r.value.error) throw Object.assign(new Error(r.value.error.message), r.value.error);
    return r.value.result;
  }

  secondStart(argv) {
    const done = new Promise((r) => (this.secondStartDone = r));
    this.proc.stdin.write(JSON.stringify({ secondStart: ['kestrelvane-desktop', ...argv] }) + '\n');
    return done;
  }

  // File dialogs and drops: the answer of the next file dialog ({open: [paths]} or {save: path or
  // null}; a dialog with none queued is closed), and a completed drop of paths on a window.
  dialog(answer) {
    this.dialogsQueued = this.dialogsQueued || [];
    const queued = new Promise((r) => this.dialogsQueued.push(r));
    this.proc.stdin.write(JSON.stringify({ dialog: answer }) + '\n');
    return queued;
  }

  drop(window, paths) {
    this.proc.stdin.write(JSON.stringify({ windowEvent: { window, kind: 'drop', paths } }) + '\n');
  }

  runtimeCalls(method) {
    return this.calls.filter((c) => c.cmd === 'runtime_request' && (!method || c.args.method === method));
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return; // ended by itself
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    timeout: 60000,
  });
}

// The page side of the stand-in bridge, installed before any page script runs.
function pageBridge() {
  const listeners = new Map();
  const channels = new Map();
  let nextListener = 1;
  let nextChannel = 1;
  // Channel ids differ between loads of a page: the driver does not see a reload, and its frames
  // for a channel of the page before it must not reach a channel of the page after it.
  const load = Math.random().toString(36).slice(2, 10);
  const unwrap = (r) => {
    if (r.ok) return r.value === undefined ? null : r.value;
    throw r.value;
  };
  // A large reply comes as {bulk: n}: its script, loaded from the page's origin, delivers it.
  const bulkWaiting = new Map();
  Object.defineProperty(window, '__kvBulkReply', {
    value: (n, reply) => {
      const done = bulkWaiting.get(n);
      bulkWaiting.delete(n);
      if (done) done(reply);
    },
  });
  const fetchBulk = (r) =>
    r && r.bulk
      ? new Promise((resolve, reject) => {
          bulkWaiting.set(r.bulk, resolve);
          const script = document.createElement('script');
          script.src = `/__kv-bridge/reply-${r.bulk}.js`;
          script.onload = () => script.remove();
          script.onerror = () => {
            script.remove();
            bulkWaiting.delete(r.bulk);
            reject(new Error(`the stand-in bridge lost reply ${r.bulk}`));
          };
          document.head.append(script);
        })
      : r;
  const kv = Object.freeze({
    invoke: (command, args) => window.__kvInvoke(command, JSON.stringify(args === undefined ? {} : args)).then(fetchBulk).then(unwrap),
    listen: (event, handler) => {
      const id = nextListener++;
      listeners.set(id, { event, handler });
      return Promise.resolve(() => listeners.delete(id));
    },
    channel: (onMessage) => {
      const id = `${load}-${nextChannel++}`; // the desktop takes channel ids as text
      channels.set(id, onMessage);
      return Object.freeze({ id, close: () => channels.delete(id), toJSON: () => ({ __kvChannel: id }) });
    },
  });
  Object.defineProperty(window, 'kestrelvane', { value: kv, enumerable: true });
  Object.defineProperty(window, '__kvDeliverEvent', {
    value: (event, payload) => {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler(payload);
    },
  });
  Object.defineProperty(window, '__kvDeliverFrame', {
    value: (id, message) => {
      const f = channels.get(id);
      if (f) f(message);
    },
  });
}

function violationRecorder() {
  window.__kvViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__kvViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// One page of the web UI. With a driver it runs inside the program as window `label`; `scripted`
// answers window_action and set_window_material (and any command named in it) in place of a shell.
export async function openPage(browser, origin, options = {}) {
  const { driver = null, label = 'main', query = '', clock = true, storage = null, scripted = {}, viewport, init = [] } = options;
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 820 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  const calls = [];
  const answers = {
    window_action: (args) => ({ maximized: false, fullscreen: false, action: args.action }),
    set_window_material: () => ({ material: 'none' }),
    ...scripted,
  };
  await page.addInitScript(violationRecorder);
  if (storage) await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  if (driver) {
    await page.exposeBinding('__kvInvoke', async (_source, command, argsText) => {
      const args = JSON.parse(argsText);
      calls.push({ command, args });
      if (answers[command]) {
        try {
          return { ok: true, value: await answers[command](args) };
        } catch (e) {
          return { ok: false, value: e instanceof Error ? e.message : e };
        }
      }
      return bulkReply(origin, await driver.send(label, command, args));
    });
    await page.addInitScript(pageBridge);
  }
  // Further scripts run before the page's own, each [function, argument] or a function.
  for (const script of init) await (Array.isArray(script) ? page.addInitScript(script[0], script[1]) : page.addInitScript(script));
  if (clock) {
    // The page's time moves only when a test moves it.
    // The clock runs from its install until it is paused; installed a minute early, a slow machine
    // cannot carry it past the pause (which refuses to go back), and every page starts at 09:00:01.
    const start = new Date('2026-01-05T09:00:00Z');
    await page.clock.install({ time: new Date(start.getTime() - 59000) });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(`${origin}/index.html${query}`);
  return {
    page,
    context,
    calls,
    problems,
    commands: (name) => calls.filter((c) => c.command === name),
    async violations() {
      return page.evaluate(() => window.__kvViolations.slice());
    },
    async deliverEvent(event, payload) {
      await page.evaluate(([e, p]) => window.__kvDeliverEvent(e, p), [event, payload === undefined ? null : payload]);
    },
    async deliverFrame(id, message) {
      await page.evaluate(([i, m]) => window.__kvDeliverFrame(i, m), [id, message]);
    },
    async close() {
      await context.close();
    },
  };
}

// Routes the driver's events and channel frames to the pages of their windows.
export function routeDriverOutput(driver, pages) {
  driver.onEvent = (event, target, payload) => {
    for (const [label, p] of Object.entries(pages)) {
      if (target === null || target === undefined || target === label) p.deliverEvent(event, payload).catch(() => {});
    }
  };
}

// Waits in real time (the page's own clock may be paused) until `fn` in the page gives a truthy value.
export async function waitFor(page, fn, arg, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${fn}: last ${JSON.stringify(last)}`);
}

export async function waitUntil(check, timeoutMs = 20000, what = 'condition') {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Waits until the page has drawn two more frames (the event of a scroll has come, say). A page on
// the paused clock draws none; there the test moves the clock.
export async function nextFrames(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The next line of `lines` (a readline interface's async iterator), or the error `late` after `ms`.
// The bound's timer is cleared once the line came: a timer left behind keeps node running.
export async function nextLine(lines, ms, late) {
  let timer;
  const bound = new Promise((_, no) => (timer = setTimeout(() => no(new Error(late)), ms)));
  try {
    return await Promise.race([lines.next(), bound]);
  } finally {
    clearTimeout(timer);
  }
}

// A fixed wait: only where a case asserts that nothing happens within it.
export async function settle(ms = 300) {
  await new Promise((r) => setTimeout(r, ms));
}

// Fails when the page met a policy violation or a script error.
export async function assertClean(t, ui) {
  const v = await ui.violations();
  if (v.length || ui.problems.length) throw new Error(`policy violations ${JSON.stringify(v)}; problems ${JSON.stringify(ui.problems)}`);
}

// The test sshd: started in a folder of its own, stopped with the suite. `fixtureEnv` goes to the
// fixture (SSHD_EXTRA_CONFIG, say).
export async function startSshd(dir, fixtureEnv = {}) {
  const fixture = path.join(source, 'tests/fixtures/sshd_fixture.sh');
  await run(fixture, ['start', dir], { ...fixtureEnv, KV_FIXTURE_OWNER_PID: String(process.pid) });
  const env = {};
  for (const line of fs.readFileSync(path.join(dir, 'env'), 'utf8').split('\n')) {
    const m = line.match(/^([A-Z_]+)='(.*)'$/);
    if (m) env[m[1]] = m[2];
  }
  return { env, stop: () => run(fixture, ['stop', dir]) };
}

function run(cmd, args, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { stdio: ['ignore', 'inherit', 'inherit'], env: { ...process.env, ...extraEnv } });
    const timer = setTimeout(() => p.kill('SIGKILL'), 60000);
    p.on('exit', (code) => {
      clearTimeout(timer);
      code === 0 ? resolve() : reject(new Error(`${cmd} ${args.join(' ')} exited ${code}`));
    });
  });
}

// An SSH session opened on the fixture's password login, trusting its host key on first sight.
export async function openSshSession(driver, sshd, name) {
  const conn = await driver.rpc('connection.upsert', {
    name,
    host: sshd.env.HOST,
    port: Number(sshd.env.PORT),
    user: sshd.env.PASSWORD_USER,
    group: 'Тест',
  });
  const open = { connectionId: conn.id, auth: { password: sshd.env.PASSWORD } };
  try {
    return await driver.rpc('session.open', open);
  } catch (e) {
    if (!e.details || !e.details.fingerprint) throw e;
    return driver.rpc('session.open', { ...open, trustFingerprint: e.details.fingerprint });
  }
}

// ---- A suite's peers, started in its `before` and stopped in its `after`: the asset server and
// Chromium; the desktop's driver with a real runtime unless `driver` is false (an array: the
// program's arguments; {args, options}: those and the driver's own options before "--"); the test
// sshd when `sshd` is set (a function: the fixture's environment, given the sshd's folder); and with
// `session` an SSH session of the fixture's password login under that name. Everything lives in one
// fresh folder, `tmp` (kv-ui-<name>-…), which `stop()` removes after stopping what started, last
// first. A start that fails stops what had started.
export async function startSuite(name, { driver = true, sshd = false, session = null } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `kv-ui-${name}-`));
  const suite = { tmp, server: null, browser: null, driver: null, sshd: null, session: null };
  const stops = [() => fs.rmSync(tmp, { recursive: true, force: true })];
  suite.stop = async () => {
    while (stops.length) {
      try {
        await stops.pop()();
      } catch (_) {
        // the rest is stopped all the same
      }
    }
  };
  try {
    if (sshd) {
      // sshd reads authorized keys as the login's user, who must be able to pass through.
      fs.chmodSync(tmp, 0o711);
      const dir = path.join(tmp, 'sshd');
      fs.mkdirSync(dir);
      suite.sshd = await startSshd(dir, typeof sshd === 'function' ? sshd(dir) : {});
      stops.push(() => suite.sshd.stop());
    }
    suite.server = await startAssetServer();
    stops.push(() => suite.server.close());
    suite.browser = await launchBrowser();
    stops.push(() => suite.browser.close());
    if (driver) {
      const { args = [], options = [] } = Array.isArray(driver) ? { args: driver } : driver === true ? {} : driver;
      suite.driver = new Driver(args, options);
      stops.push(() => suite.driver.stop());
      if (session) suite.session = await openSshSession(suite.driver, suite.sshd, session);
    }
  } catch (e) {
    await suite.stop();
    throw e;
  }
  return suite;
}
