// A private key printed on a server never reaches the agent, however the output arrives and
// wherever the agent's reads begin: the real runtime, the real sshd and the official SDK client.
// The user's own reads show the key as it was printed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, chmodSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startRuntime, startSshd, openFixtureSession, sdk, outcome, result, sleep, pemBody, assertNoBodyPiece } from './lib.mjs';

const MARK = '[PRIVATE KEY REDACTED]';
const END_LINE = '-----END OPENSSH PRIVATE KEY-----';
let rt, mcp, ssh, keyDir, keyFile, body;

before(async () => {
  rt = await startRuntime();
  mcp = await sdk(['--socket', rt.socket]);
  ssh = startSshd();
  // A key of this run that the fixture's login can read.
  keyDir = mkdtempSync(join(tmpdir(), 'kv-mcp-key-'));
  chmodSync(keyDir, 0o755);
  keyFile = join(keyDir, 'id_printed');
  assert.equal(spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', '', '-f', keyFile]).status, 0);
  chmodSync(keyFile, 0o644);
  body = pemBody(keyFile);
  assert.ok(body.length >= 4, 'the key has enough lines for a body without its end');
});
after(async () => {
  await mcp?.close();
  await rt?.stop();
  ssh?.stop();
  if (keyDir) rmSync(keyDir, { recursive: true, force: true });
});

const assertNoBody = (text, what) => assertNoBodyPiece(text, body, what);

function assertWholeKey(text, what) {
  for (const line of body) assert.ok(text.includes(line), `${what}: the key as printed`);
}

async function agentSession(name) {
  const id = await openFixtureSession(rt.socket, ssh.env, name);
  await result(rt.socket, 'session.policy', { sessionId: id, policy: 'auto', readAllowed: true });
  await sleep(500);  // the login's first output
  return id;
}

async function agentCall(name, args) {
  const r = outcome(await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 }));
  assert.equal(r.isError, false, r.message);
  assertNoBody(r.text, `${name} text`);
  return r.value;
}

const agentRead = (sessionId, cursor) => agentCall('sessions_read', { sessionId, cursor });
const humanRead = (sessionId, cursor) => result(rt.socket, 'session.read', { sessionId, cursor });
const type = (sessionId, data) => result(rt.socket, 'session.write', { sessionId, data });

// The human's read from `from` once it shows `text`, and a moment later, so that the prompt is there too.
async function humanReadOnce(sessionId, from, text) {
  for (const end = Date.now() + 30000; Date.now() < end; await sleep(100)) {
    if ((await humanRead(sessionId, from)).data.includes(text)) {
      await sleep(300);
      return humanRead(sessionId, from);
    }
  }
  throw new Error(`the terminal never showed ${text}`);
}

test('a key printed in two pieces with a pause between reaches the agent\'s polling as marks only', { timeout: 120000 }, async () => {
  const s = await agentSession('two-pieces');
  const from = (await humanRead(s, 0)).cursor;
  await type(s, `head -n 3 ${keyFile}; sleep 4; tail -n +4 ${keyFile}\n`);
  let cursor = from, seen = '', marked = 0;
  for (const end = Date.now() + 60000; ; await sleep(150)) {
    assert.ok(Date.now() < end, 'the agent never caught up with the output');
    const r = await agentRead(s, cursor);
    seen += r.data;
    if (r.data.includes(MARK)) marked++;
    cursor = r.cursor;
    const human = await humanRead(s, from);
    if (human.data.includes(END_LINE) && cursor >= human.cursor) {
      assertWholeKey(human.data, 'the human');
      break;
    }
  }
  assertNoBody(seen, 'the agent\'s reads');
  assert.ok(marked >= 2, `one mark ends the read during the pause, one begins the read after it (${marked})`);
});

test('a read from five bytes into the begin line starts with the mark', { timeout: 120000 }, async () => {
  const s = await agentSession('inside-begin');
  const from = (await humanRead(s, 0)).cursor;
  await type(s, `cat ${keyFile}\n`);
  const human = await humanReadOnce(s, from, END_LINE);
  assertWholeKey(human.data, 'the human');
  const at = from + Buffer.byteLength(human.data.slice(0, human.data.indexOf('-----BEGIN'))) + 5;
  const r = await agentRead(s, at);
  assert.ok(r.data.startsWith(MARK), r.data);
  assertNoBody(r.data, 'the agent');
  assert.equal(r.cursor, (await humanRead(s, at)).cursor, 'the cursor is the human\'s');
  assert.equal(r.expired, false);
  assertNoBody((await agentRead(s, 0)).data, 'the agent from the start');
});

test('a key body without its end line is hidden up to the end of the output', { timeout: 120000 }, async () => {
  const s = await agentSession('no-end');
  const from = (await humanRead(s, 0)).cursor;
  await type(s, `head -n 5 ${keyFile}\n`);
  const human = await humanReadOnce(s, from, body[3]);
  assert.ok(!human.data.includes(END_LINE));
  for (const line of body.slice(0, 4)) assert.ok(human.data.includes(line), 'the human sees the lines printed');
  const r = await agentRead(s, from);
  assert.ok(r.data.endsWith(MARK), r.data);
  assertNoBody(r.data, 'the agent');
});

test('an operation that prints a key around 3 MiB of other output shows the agent marks only', { timeout: 180000 }, async () => {
  const s = await agentSession('operation');
  // The first key's begin line falls out of the 2 MiB the operation keeps; a whole key follows.
  const command = `head -n 3 ${keyFile}; head -c 3145728 /dev/zero | tr '\\0' x; echo; tail -n +4 ${keyFile}; cat ${keyFile}; echo run-done`;
  const run = await agentCall('commands_run', { sessionId: s, command, timeoutSeconds: 120 });
  let op;
  for (const end = Date.now() + 120000; Date.now() < end; await sleep(200)) {
    op = await agentCall('operations_get', { operationId: run.id });
    if (op.status !== 'pending' && op.status !== 'running') break;
  }
  assert.equal(op.status, 'completed');
  assert.equal(op.outputTruncated, true);
  assert.ok(op.output.includes(MARK) && op.output.endsWith('run-done\n'), op.output.slice(-200));
  assertNoBody(op.output, 'the operation\'s output');
  const human = await result(rt.socket, 'operation.get', { operationId: run.id });
  assertWholeKey(human.output, 'the human\'s operation');
  const terminal = await agentRead(s, 0);
  assert.equal(terminal.expired, true, 'the terminal dropped its oldest output too');
  assertNoBody(terminal.data, 'the agent\'s terminal read');
  assertWholeKey((await humanRead(s, 0)).data, 'the human\'s terminal');
});
