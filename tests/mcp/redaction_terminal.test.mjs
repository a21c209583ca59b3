// Keys the way terminals really show them never reach the agent: marker lines coloured by grep, a
// sed highlighter or less, a terminal log of such output, and a key whose begin line the 2 MiB
// output ring dropped before its end came (or with no end at all). Three key forms: OpenSSH,
// PKCS#1 RSA and encrypted PKCS#8. The real runtime, the real sshd and the official SDK client; the
// human's reads show every byte as printed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, chmodSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startRuntime, startSshd, openFixtureSession, sdk, outcome, result, sleep, pemBody, assertNoBodyPiece } from './lib.mjs';

const MARK = '[PRIVATE KEY REDACTED]';
const RING = 2 * 1024 * 1024;
const HEAD_LINES = 30;  // `head -n 30 key`: the begin line and 29 body lines, no end line
let rt, mcp, ssh, keyDir, logDir;
const keys = {};  // form -> {file, body, begin, end}

function run(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (c) => (err += c));
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${command}: ${err}`))));
  });
}

before(async () => {
  rt = await startRuntime();
  mcp = await sdk(['--socket', rt.socket]);
  ssh = startSshd();
  keyDir = mkdtempSync(join(tmpdir(), 'kv-mcp-keys-'));
  chmodSync(keyDir, 0o755);
  logDir = mkdtempSync(join(tmpdir(), 'kv-mcp-logs-'));
  chmodSync(logDir, 0o777);
  const file = (form) => join(keyDir, form);
  await Promise.all([
    run('ssh-keygen', ['-q', '-t', 'rsa', '-b', '3072', '-N', '', '-C', '', '-f', file('openssh')]),
    run('ssh-keygen', ['-q', '-t', 'rsa', '-b', '3072', '-m', 'PEM', '-N', '', '-C', '', '-f', file('pkcs1')]),
    run('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:3072', '-aes-256-cbc', '-pass', 'pass:kv-test', '-out', file('pkcs8')]),
  ]);
  for (const [form, label] of [['openssh', 'OPENSSH '], ['pkcs1', 'RSA '], ['pkcs8', 'ENCRYPTED ']]) {
    chmodSync(file(form), 0o644);
    const lines = readFileSync(file(form), 'utf8').trim().split('\n');
    assert.equal(lines[0], `-----BEGIN ${label}PRIVATE KEY-----`);
    const body = pemBody(file(form));
    assert.ok(body.length > HEAD_LINES + 2, `${form}: more body lines than head -n ${HEAD_LINES} prints`);
    keys[form] = { file: file(form), body, begin: lines[0], end: lines.at(-1) };
  }
});
after(async () => {
  await mcp?.close();
  await rt?.stop();
  ssh?.stop();
  for (const d of [keyDir, logDir]) if (d) rmSync(d, { recursive: true, force: true });
});

// Every key form's body: none may show in anything the agent gets.
const assertNoBody = (text, what) => {
  for (const [form, k] of Object.entries(keys)) assertNoBodyPiece(text, k.body, `${what} (${form} key)`);
};
const assertLines = (text, lines, what) => {
  for (const line of lines) assert.ok(text.includes(line), `${what}: ${line}`);
};

async function agentCall(name, args) {
  const r = outcome(await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }));
  assert.equal(r.isError, false, `${name}: ${r.code} ${r.message}`);
  assertNoBody(r.text, `${name} text`);
  return r.value;
}
const agentRead = (sessionId, cursor) => agentCall('sessions_read', { sessionId, cursor });
const humanRead = (sessionId, cursor) => result(rt.socket, 'session.read', { sessionId, cursor });
const type = (sessionId, data) => result(rt.socket, 'session.write', { sessionId, data });
const atPrompt = (d) => /\$ (\x1b\[[0-9;?]*[A-Za-z])*$/.test(d);  // the prompt, maybe a CSI or two after it

async function agentSession(name) {
  const id = await openFixtureSession(rt.socket, ssh.env, name);
  await result(rt.socket, 'session.resize', { sessionId: id, cols: 120, rows: 80 });  // a whole key fits on less's screen
  await result(rt.socket, 'session.policy', { sessionId: id, policy: 'auto', readAllowed: true });
  await humanUntil(id, 0, atPrompt, 'the first prompt');
  return id;
}

// The human's read from `from` once `done` holds for it (the agent polling meanwhile, each of its
// reads checked), and the end cursor.
async function humanUntil(sessionId, from, done, what, agentCursor) {
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(150)) {
    if (agentCursor !== undefined) agentCursor = (await agentRead(sessionId, agentCursor)).cursor;
    const h = await humanRead(sessionId, from);
    if (done(h.data)) return h;
  }
  throw new Error(`the terminal never showed ${what}`);
}

// Types a command and waits for its output (and the prompt after it, unless the command waits for
// input), the agent polling meanwhile.
async function runTyped(sessionId, command, done, { prompt = true } = {}) {
  const from = (await humanRead(sessionId, 0)).cursor;
  await type(sessionId, command + '\n');
  const h = await humanUntil(sessionId, from, (d) => done(d) && (!prompt || atPrompt(d)), command, from);
  return { from, human: h };
}

// The marker lines as the shapes print them: the colour must really break them up.
const shapes = (k) => [
  { name: 'grep --color=always', command: `grep --color=always -A100 PRIVATE ${k.file}` },
  { name: 'a sed highlighter', command: `sed "s/-----/$(printf '\\033[36m')&$(printf '\\033[0m')/g; s/PRIVATE/$(printf '\\033[1;33m')&$(printf '\\033[0m')/" ${k.file}` },
];

for (const form of ['openssh', 'pkcs1', 'pkcs8']) {
  test(`${form}: coloured marker lines hide the key from polling, from 0 and from inside the begin line`, { timeout: 240000 }, async () => {
    const k = keys[form];
    const s = await agentSession(`colour-${form}`);
    for (const shape of shapes(k)) {
      const { from, human } = await runTyped(s, shape.command, (d) => d.includes(k.body.at(-1)));
      assertLines(human.data, k.body, `the human, ${shape.name}`);
      assert.ok(!human.data.includes(k.begin), `${shape.name}: the begin line is broken up by escapes`);
      assert.ok((await agentRead(s, from)).data.includes(MARK), shape.name);
      // Inside the begin line, in the middle of its first escape sequence after the word BEGIN.
      const at = from + Buffer.byteLength(human.data.slice(0, human.data.indexOf('\x1b', human.data.indexOf('BEGIN')) + 2));
      const inside = await agentRead(s, at);
      assert.ok(inside.data.startsWith(MARK), `${shape.name} from inside the begin line: ${JSON.stringify(inside.data.slice(0, 80))}`);
      assert.equal(inside.cursor, (await humanRead(s, at)).cursor, 'the cursor is the human\'s');
    }
    // less -p PRIVATE: the matches in standout; the whole key fits on the screen.
    const { from, human } = await runTyped(s, `less -p PRIVATE ${k.file}`, (d) => d.includes(k.body.at(-1)), { prompt: false });
    assertLines(human.data, k.body, 'the human, less');
    assert.ok(!human.data.includes(k.begin), 'less: the begin line is broken up by escapes');
    await type(s, 'q');
    await humanUntil(s, from, atPrompt, 'the prompt after less', from);
    assert.ok((await agentRead(s, from)).data.includes(MARK));
    assertNoBody((await agentRead(s, 0)).data, 'the agent from 0');
    assertLines((await humanRead(s, 0)).data, k.body, 'the human from 0');
  });
}

test('an operation that prints coloured keys and a terminal log of them show the agent marks only', { timeout: 240000 }, async () => {
  const s = await agentSession('colour-operation');
  const files = Object.values(keys).map((k) => k.file).join(' ');
  const op = await agentCall('commands_run', { sessionId: s, command: `grep -h --color=always -A100 PRIVATE ${files}; echo run-done`, timeoutSeconds: 120 });
  let got;
  for (const end = Date.now() + 120000; Date.now() < end; await sleep(200)) {
    got = await agentCall('operations_get', { operationId: op.id });
    if (got.status !== 'pending' && got.status !== 'running') break;
  }
  assert.equal(got.status, 'completed');
  assert.equal(got.output.split(MARK).length - 1, 3, got.output);
  const human = await result(rt.socket, 'operation.get', { operationId: op.id });
  for (const k of Object.values(keys)) assertLines(human.output, k.body, 'the human\'s operation');
  assert.ok(!human.output.includes('PRIVATE KEY-----'), 'grep coloured every marker');
  assertNoBody((await agentRead(s, 0)).data, 'the agent\'s terminal read');

  // A terminal log: script(1) saving grep's coloured output, read as a file.
  const log = join(logDir, `typescript-${Date.now()}`);
  const k = keys.openssh;
  await runTyped(s, `script -q -c "grep --color=always -A100 PRIVATE ${k.file}" ${log}`, (d) => d.includes(k.body.at(-1)));
  assertLines((await result(rt.socket, 'files.read', { sessionId: s, path: log })).content, k.body, 'the human\'s file read');
  const file = outcome(await mcp.client.callTool({ name: 'files_read', arguments: { sessionId: s, path: log } }));
  assert.deepEqual([file.isError, file.code], [true, 'SENSITIVE_FILE'], file.text);
  assertNoBody(file.text, 'files_read');
});

// The filler that pushes the ring's start `past` bytes beyond the begin line of the key output
// that starts at `beginAt`: `typed` bytes come with it (the command's echo, the prompt).
const fillerFor = (end, beginAt, past, typed) => RING - (end - beginAt) + past - typed;

for (const form of ['openssh', 'pkcs1', 'pkcs8']) {
  test(`${form}: a key whose begin line left the ring stays hidden, without its end and after it`, { timeout: 240000 }, async () => {
    const k = keys[form];
    const s = await agentSession(`dropped-${form}`);
    const { human } = await runTyped(s, `head -n ${HEAD_LINES} ${k.file}`, (d) => d.includes(k.body[HEAD_LINES - 2]));
    const beginAt = human.cursor - Buffer.byteLength(human.data) + Buffer.byteLength(human.data.slice(0, human.data.indexOf(k.begin)));
    // The ring's start lands some ten body lines into the key: the begin line goes, the rest stays.
    const fill = fillerFor(human.cursor, beginAt, 700, 120);
    await runTyped(s, `head -c ${fill} /dev/zero | tr '\\0' x; echo`, (d) => d.includes('x'.repeat(1000)));
    const held = await humanRead(s, 0);
    assert.equal(held.expired, true);
    assert.ok(!held.data.includes('BEGIN'), 'the begin line was dropped');
    assert.ok(held.data.includes(k.body[HEAD_LINES - 2]), 'body lines are still held');
    for (const cursor of [0, 1, held.cursor - Buffer.byteLength(held.data) - 1]) {
      const r = await agentRead(s, cursor);
      assert.equal(r.expired, true);
      assert.ok(r.data.startsWith(MARK), JSON.stringify(r.data.slice(0, 80)));
    }
    // The rest of the key, its end line with it; output after the end shows again.
    const rest = await runTyped(s, `tail -n +${HEAD_LINES + 1} ${k.file}; echo after-the-key`, (d) => d.includes('\nafter-the-key'));
    assertLines(rest.human.data, k.body.slice(HEAD_LINES), 'the human sees the rest');
    const agent = await agentRead(s, 0);
    assert.ok(agent.data.includes('\nafter-the-key'), agent.data.slice(-200));
    assertNoBody(agent.data, 'the agent from 0 after the end');
    assertNoBody((await agentRead(s, rest.from)).data, 'the agent from before the rest');
  });
}

test('operations whose key begin line left their ring show the agent no body, with and without the end', { timeout: 240000 }, async () => {
  const s = await agentSession('dropped-operations');
  for (const [form, k] of Object.entries(keys)) {
    const text = readFileSync(k.file, 'utf8');
    const headBytes = Buffer.byteLength(text.split('\n').slice(0, HEAD_LINES).join('\n') + '\n');
    const restBytes = Buffer.byteLength(text) - headBytes + Buffer.byteLength('after-the-key\n');
    for (const withEnd of [false, true]) {
      // The operation's ring keeps the newest 2 MiB: its start lands halfway through the first lines.
      const fill = RING - Math.floor(headBytes / 2) - 1 - (withEnd ? restBytes : 0);
      const command = `head -n ${HEAD_LINES} ${k.file}; head -c ${fill} /dev/zero | tr '\\0' x; echo` +
        (withEnd ? `; tail -n +${HEAD_LINES + 1} ${k.file}; echo after-the-key` : '');
      const op = await agentCall('commands_run', { sessionId: s, command, timeoutSeconds: 120 });
      let got;
      for (const end = Date.now() + 120000; Date.now() < end; await sleep(200)) {
        got = await agentCall('operations_get', { operationId: op.id });
        if (got.status !== 'pending' && got.status !== 'running') break;
      }
      assert.equal(got.status, 'completed', `${form} ${withEnd}`);
      assert.equal(got.outputTruncated, true);
      assert.ok(got.output.startsWith(MARK), `${form} ${withEnd}: ${JSON.stringify(got.output.slice(0, 80))}`);
      if (withEnd) assert.ok(got.output.endsWith('\nafter-the-key\n'), got.output.slice(-100));
      const human = await result(rt.socket, 'operation.get', { operationId: op.id });
      assert.ok(!human.output.includes('BEGIN'), 'the begin line left the operation\'s ring');
      assert.ok(human.output.includes(k.body[HEAD_LINES - 2]), 'the human sees the body lines still held');
      assertNoBody((await agentRead(s, 0)).data, `the agent's terminal read after ${form} ${withEnd}`);
    }
  }
});

test('a lone surrogate in a command is refused, and nothing runs', async () => {
  const s = await agentSession('surrogate');
  const r = outcome(await mcp.client.callTool({ name: 'commands_run', arguments: { sessionId: s, command: 'echo \ud800' } }));
  assert.deepEqual([r.isError, r.code, r.message], [true, 'INVALID_ARGUMENT', 'command must be a non-empty string within its published limit']);
  const ops = await result(rt.socket, 'operation.list', {});
  assert.equal(ops.filter((o) => o.sessionId === s).length, 0);
  const paired = outcome(await mcp.client.callTool({ name: 'commands_run', arguments: { sessionId: s, command: 'echo \ud83d\ude00' } }));
  assert.equal(paired.isError, false, paired.message);
  assert.equal(paired.value.command, 'echo \u{1F600}');
});
