// Helpers of the MCP end-to-end tests: the built programs, private sockets, a real or a scripted
// runtime behind them, and the official SDK client or raw lines on the program's standard input.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync, statSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const here = dirname(fileURLToPath(import.meta.url));
export const source = process.env.KV_SOURCE_DIR ?? join(here, '..', '..');
export const mcpBin = process.env.KV_MCP_BIN ?? join(source, 'build', 'bin', 'kestrelvane-mcp');
export const runtimeBin = process.env.KV_RUNTIME_BIN ?? join(source, 'build', 'bin', 'kestrelvane-runtime');
const uid = process.getuid();

// The user's socket folder as the programs choose it: /run/user/<uid> when private, else /tmp/kestrelvane-<uid>.
export function socketBase() {
  const run = `/run/user/${uid}`;
  try {
    const st = statSync(run);
    if (st.isDirectory() && st.uid === uid && (st.mode & 0o077) === 0) return run;
  } catch {}
  const tmp = `/tmp/kestrelvane-${uid}`;
  spawnSync('mkdir', ['-p', '-m', '0700', tmp]);
  return tmp;
}

// A socket path of the user's with a suffix of its own.
export function testSocket(tag) {
  return `${socketBase()}/Kestrelvane-${uid}-${tag}-${randomBytes(6).toString('hex')}`;
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), 'kv-mcp-'));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `probe` resolves true, at most `ms`.
export async function waitFor(probe, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await probe()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// One RPC to a runtime socket as the given actor.
export function rpc(socket, method, params = {}, actor = 'human') {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ method, params });
    const req = http.request({ socketPath: socket, path: '/rpc', method: 'POST', timeout: 30000,
      headers: { 'Content-Type': 'application/json', 'X-Pelkin-Actor': actor, 'Content-Length': Buffer.byteLength(body) } },
    (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (data += c));
      res.on('end', () => { try { resolve(JSON.parse(data)); } catch (e) { reject(e); } });
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('rpc timeout')));
    req.end(body);
  });
}

export async function result(socket, method, params = {}) {
  const r = await rpc(socket, method, params);
  if (r.error) throw new Error(`${method}: ${r.error.code} ${r.error.message}`);
  return r.result;
}

// A real runtime on a socket of its own, in a data folder of its own.
export async function startRuntime(socket = testSocket('mcprt')) {
  const dir = tempDir();
  const child = spawn(runtimeBin, ['serve', '--socket', socket, '--data-dir', join(dir, 'data')], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => (err += c));
  const health = () => new Promise((resolve) => {
    const req = http.get({ socketPath: socket, path: '/health', timeout: 1000 }, (res) => { res.resume(); resolve(res.statusCode === 200); });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
  });
  await waitFor(health, 15000, `the runtime (${err})`);
  return {
    socket, dir, child,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The sshd fixture in a folder of its own: {env, stop}, env the values of its env file.
export function startSshd() {
  const dir = mkdtempSync(join(tmpdir(), 'kv-mcp-sshd-'));
  const fixture = join(source, 'tests', 'fixtures', 'sshd_fixture.sh');
  const stop = () => {
    spawnSync('bash', [fixture, 'stop', dir], { timeout: 60000 });
    rmSync(dir, { recursive: true, force: true });
  };
  const start = spawnSync('bash', [fixture, 'start', dir],
    { encoding: 'utf8', timeout: 90000, env: { ...process.env, KV_FIXTURE_OWNER_PID: String(process.pid) } });
  if (start.status !== 0) {
    stop();
    throw new Error(`sshd fixture: ${start.stderr}`);
  }
  const env = Object.fromEntries(readFileSync(join(dir, 'env'), 'utf8').split('\n').filter(Boolean)
    .map((l) => { const i = l.indexOf('='); return [l.slice(0, i), l.slice(i + 1).replace(/^'|'$/g, '')]; }));
  return { env, stop };
}

// A session of the human's on the fixture's key login, its host key trusted.
export async function openFixtureSession(socket, env, name = 'fixture') {
  const fp = spawnSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', env.HOST_KEY_PUB], { encoding: 'utf8' }).stdout.split(' ')[1];
  const conn = await result(socket, 'connection.upsert', { name, host: env.HOST, port: Number(env.PORT), user: env.KEY_USER, keyPath: env.KEY_PATH });
  return (await result(socket, 'session.open', { connectionId: conn.id, trustFingerprint: fp })).id;
}

// The scripted fake runtime: set(script) changes its replies, requests() reads its log.
export async function startFake(options = [], socket = testSocket('mcpfake')) {
  const dir = tempDir();
  chmodSync(dir, 0o755);
  const script = join(dir, 'script.json');
  const log = join(dir, 'log.jsonl');
  writeFileSync(script, '{}');
  writeFileSync(log, '');
  chmodSync(log, 0o666);
  const child = spawn('python3', [join(here, 'fake_runtime.py'), socket, script, log, ...options], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', () => reject(new Error('fake runtime ended')));
  });
  return {
    socket,
    set(s) { writeFileSync(script, JSON.stringify(s)); },
    entries() { return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)); },
    requests() { return this.entries().filter((e) => e.method !== undefined); },
    clear() { writeFileSync(log, ''); },
    async stop() {
      child.kill('SIGKILL');
      await new Promise((r) => (child.exitCode !== null || child.signalCode ? r() : child.once('exit', r)));
      rmSync(dir, { recursive: true, force: true });
      rmSync(socket, { force: true });
    },
  };
}

// The SDK client connected to the built program over stdio.
export async function sdk(args, env) {
  const transport = new StdioClientTransport({ command: mcpBin, args, stderr: 'pipe', ...(env ? { env } : {}) });
  const client = new Client({ name: 'kv-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport, close: () => client.close() };
}

// The program with raw input: {status, signal, lines, stderr}. Input may be a list of lines.
export function runRaw(args, input, { timeout = 30000, env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(mcpBin, args, { stdio: ['pipe', 'pipe', 'pipe'], env: env ?? process.env });
    let out = '', err = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('program did not end: ' + err)); }, timeout);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      child.stdout.once('end', () => resolve({ status, signal, lines: out.split('\n').filter((l) => l !== ''), out, stderr: err }));
      if (child.stdout.readableEnded) resolve({ status, signal, lines: out.split('\n').filter((l) => l !== ''), out, stderr: err });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(Array.isArray(input) ? input.map((l) => l + '\n').join('') : input);
  });
}

// The parsed tool result of a call: {isError, error?, value}.
export function outcome(res) {
  const value = res.structuredContent;
  return { isError: res.isError, code: value?.error?.code, message: value?.error?.message, value, text: res.content?.[0]?.text };
}

// The tools/list result the program publishes, as tests/mcp/golden/tools-list.raw keeps it
// (scripts/dev/mcp_tools_golden.sh writes it from the tool table), and its tools' names in order.
export const goldenToolsList = () => readFileSync(join(here, 'golden', 'tools-list.raw'), 'utf8').trimEnd();
export const publishedTools = () => JSON.parse(goldenToolsList()).tools.map((t) => t.name);

export const handshake = [
  '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}',
  '{"jsonrpc":"2.0","method":"notifications/initialized"}',
];

export const UNAVAILABLE = 'Cannot receive a response from the local Kestrelvane runtime. Open the app and check that its service is running; this proxy does not start it.';
export const MUTATION = ' The mutation may already have committed; reread project state or check Kestrelvane before retrying.';

// The body lines of a PEM file (its lines between the first and the last).
export function pemBody(file) {
  return readFileSync(file, 'utf8').trim().split('\n').slice(1, -1);
}

// No twelve characters of a key's body in `text`, line breaks taken out of both: every twelve
// characters of the body are looked for in the text's runs of base64 characters, a stretch of one
// repeated character (filler output) once.
export function assertNoBodyPiece(text, body, what) {
  const key = body.join('');
  const pieces = new Set();
  for (let i = 0; i + 12 <= key.length; i++) pieces.add(key.slice(i, i + 12));
  const fail = (piece) => { throw new Error(`${what}: a piece of the key body is visible (${piece})`); };
  for (const [run] of text.replace(/[\r\n]/g, '').matchAll(/[A-Za-z0-9+\/=]{12,}/g)) {
    const same = new Uint32Array(run.length);  // the length of the stretch of one character from here
    for (let i = run.length - 1; i >= 0; i--) same[i] = run[i] === run[i + 1] ? same[i + 1] + 1 : 1;
    for (let i = 0; i + 12 <= run.length; i++) {
      const piece = same[i] >= 12 ? run[i].repeat(12) : run.slice(i, i + 12);
      if (pieces.has(piece)) fail(piece);
      if (same[i] >= 12) i += same[i] - 12;
    }
  }
}
