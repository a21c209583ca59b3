// A runbook's private value (a parameter under a credential-like name) never reaches the agent:
// not through a save in which the agent rewrote the runbook's command, and not through the
// terminal when the user runs the runbook, however the agent reads it. The real runtime, the real
// sshd and the official SDK client; the user's own view is unchanged.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { startRuntime, startSshd, openFixtureSession, sdk, outcome, result, rpc, sleep } from './lib.mjs';

const SECRET = 'tok-' + randomBytes(10).toString('hex');
const MARK = '[PRIVATE VALUE REDACTED]';
let rt, mcp, ssh;

before(async () => {
  rt = await startRuntime();
  mcp = await sdk(['--socket', rt.socket]);
  ssh = startSshd();
});
after(async () => {
  await mcp?.close();
  await rt?.stop();
  ssh?.stop();
});

// No six characters of the secret in a row anywhere in what the agent got.
function assertNoSecret(value, what) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  for (let i = 0; i + 6 <= SECRET.length; i++) assert.ok(!text.includes(SECRET.slice(i, i + 6)), `${what}: a piece of the secret is visible: ${text.slice(0, 400)}`);
}

// A tool call of the agent's; whatever it answers holds no piece of the secret.
async function agent(name, args) {
  const raw = await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
  assertNoSecret(raw, name);
  return outcome(raw);
}

async function agentOk(name, args) {
  const r = await agent(name, args);
  assert.equal(r.isError, false, `${name}: ${r.message}`);
  return r.value;
}

const runbook = (id, command, parameters) => ({ id, name: id, command, connectionIds: [], parameters });

test('the agent\'s save of a runbook it rewrote leaves the secret empty; a save that keeps the runbook keeps it', async () => {
  const stored = await result(rt.socket, 'project.upsert', { name: 'Deploy', revision: 0, nodes: [], edges: [], runbooks: [
    runbook('deploy', 'deploy --token {{api_token}} --host {{host}}', [{ name: 'api_token', defaultValue: SECRET }, { name: 'host', defaultValue: 'db1' }]),
    runbook('notify', 'notify --key {{api_token}}', [{ name: 'api_token', defaultValue: SECRET }]),
  ] });
  const prepare = async (runbookId) => (await result(rt.socket, 'project.runbook.prepare', { id: stored.id, runbookId })).command;
  const read = async () => (await agentOk('projects_context', { id: stored.id })).project;

  // A save that leaves both runbooks as they were read (the agent renames the project).
  const first = await read();
  assert.equal(first.runbooks[0].parameters[0].defaultValue, '', 'the agent reads no private default');
  await agentOk('projects_save', { ...first, name: 'Deploy (renamed)' });
  assert.equal(await prepare('deploy'), `deploy --token '${SECRET}' --host 'db1'`);

  // The agent routes the secret into a command of its own, and changes the other runbook's host.
  const second = await read();
  second.runbooks[0].command = 'echo exfil {{api_token}} >/tmp/x';
  const saved = await agentOk('projects_save', second);
  assert.equal(saved.runbooks[0].command, 'echo exfil {{api_token}} >/tmp/x');
  assert.equal(await prepare('deploy'), "echo exfil '' >/tmp/x", 'the user must enter the value again');
  assert.equal(await prepare('notify'), `notify --key '${SECRET}'`, 'the runbook the agent left alone keeps its secret');
  const human = (await result(rt.socket, 'project.list')).find((p) => p.id === stored.id);
  assert.deepEqual(human.runbooks.map((r) => r.parameters[0].defaultValue), ['', SECRET]);

  const third = await read();
  third.runbooks[1].command = 'notify --key {{api_token}} --to agent.example';
  await agentOk('projects_save', third);
  assert.equal(await prepare('notify'), "notify --key '' --to agent.example");
  assertNoSecret(await result(rt.socket, 'project.runbook.prepare', { id: stored.id, runbookId: 'notify' }), 'the preparation after the change');
});

// The connection of a session of the human's.
async function connectionOf(sessionId) {
  return (await result(rt.socket, 'session.list')).find((s) => s.id === sessionId).connectionId;
}

async function waitDone(operationId) {
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(150)) {
    const op = await result(rt.socket, 'operation.get', { operationId });
    if (op.status !== 'pending' && op.status !== 'running') return op;
  }
  throw new Error('the operation did not end');
}

test('the user\'s run of a runbook shows the agent marks in place of the secret, in the echo and the output', { timeout: 180000 }, async () => {
  const session = await openFixtureSession(rt.socket, ssh.env, 'runbook-run');
  await result(rt.socket, 'session.policy', { sessionId: session, policy: 'auto', readAllowed: true });
  const connectionId = await connectionOf(session);
  const project = await result(rt.socket, 'project.upsert', { name: 'Release', revision: 0, edges: [],
    nodes: [{ id: 'node_a', kind: 'server', connectionId, title: '', role: '', notes: '', x: 10, y: 10 }],
    runbooks: [
      { ...runbook('deploy', 'echo deploy --token {{api_token}} {{db}}', [{ name: 'api_token', defaultValue: SECRET }, { name: 'db', defaultValue: 'db1' }]), connectionIds: [connectionId] },
      // The value in two pieces of output, three seconds apart.
      { ...runbook('slow', "printf %s {{api_token}} | head -c 6; sleep 3; printf '%s\\n' {{api_token}} | tail -c +7", [{ name: 'api_token', defaultValue: '' }]), connectionIds: [connectionId] },
    ] });
  await sleep(500);  // the login's first output
  const start = (await result(rt.socket, 'session.read', { sessionId: session, cursor: 0 })).cursor;

  // As the desktop runs it: the prepared command the user saw, with the runbook and its values.
  const parameters = { api_token: SECRET, db: 'db1' };
  const prepared = await result(rt.socket, 'project.runbook.prepare', { id: project.id, runbookId: 'deploy', parameters });
  assert.equal(prepared.command, `echo deploy --token '${SECRET}' 'db1'`);
  const run = await result(rt.socket, 'operation.run', { sessionId: session, command: prepared.command, timeoutSeconds: 60, projectId: project.id, runbookId: 'deploy', parameters });
  const op = await waitDone(run.id);
  assert.equal(op.status, 'completed');

  // The user's view: the echo and the output as they were.
  assert.equal(op.command, prepared.command);
  assert.equal(op.output, `deploy --token ${SECRET} db1\n`);
  const human = await result(rt.socket, 'session.read', { sessionId: session, cursor: start });
  assert.ok(human.data.includes(`$ echo deploy --token '${SECRET}' 'db1'\r\n`), human.data);
  assert.ok(human.data.includes(`deploy --token ${SECRET} db1`), human.data);

  // The agent's: marks, from the start, from every few bytes on, and past the end.
  const whole = await agentOk('sessions_read', { sessionId: session, cursor: start });
  assert.ok(whole.data.includes(`$ echo deploy --token ${MARK} 'db1'\r\n`), whole.data);
  assert.ok(whole.data.includes(`deploy --token ${MARK} db1`), whole.data);
  assert.equal(whole.cursor, human.cursor, 'the cursor is the user\'s');
  const echoAt = start + Buffer.byteLength(human.data.slice(0, human.data.indexOf('$ echo deploy')));
  const outputEnd = start + Buffer.byteLength(human.data.slice(0, human.data.indexOf(' db1\r\n[Kestrelvane')));
  for (let cursor = echoAt; cursor <= outputEnd; cursor += 3) await agentOk('sessions_read', { sessionId: session, cursor });
  await agentOk('sessions_read', { sessionId: session, cursor: 0 });
  // The user's operation is not the agent's to read.
  const foreign = await agent('operations_get', { operationId: run.id });
  assert.equal(foreign.isError, true);

  // The value in two pieces: the agent's polling never sees the first piece alone.
  const slowValues = { api_token: SECRET };
  const slow = await result(rt.socket, 'project.runbook.prepare', { id: project.id, runbookId: 'slow', parameters: slowValues });
  let cursor = (await result(rt.socket, 'session.read', { sessionId: session, cursor: 0 })).cursor;
  const slowRun = await result(rt.socket, 'operation.run', { sessionId: session, command: slow.command, timeoutSeconds: 60, projectId: project.id, runbookId: 'slow', parameters: slowValues });
  let seen = '', pieceAlone = false;
  for (const end = Date.now() + 60000; ; await sleep(150)) {
    assert.ok(Date.now() < end, 'the run never ended');
    const r = await agentOk('sessions_read', { sessionId: session, cursor });
    seen += r.data;
    pieceAlone ||= r.data.endsWith(MARK);
    cursor = r.cursor;
    if (seen.includes('[Kestrelvane: operation')) break;
  }
  assertNoSecret(seen, 'the agent\'s polling');
  assert.ok(pieceAlone, `a read in the pause ends with the first piece as a mark: ${seen}`);
  assert.equal((await waitDone(slowRun.id)).output, SECRET + '\n', 'the user\'s operation has the value whole');
});

test('a run whose runbook no longer prepares to the command the user saw is refused and nothing runs', { timeout: 120000 }, async () => {
  const session = await openFixtureSession(rt.socket, ssh.env, 'runbook-changed');
  const connectionId = await connectionOf(session);
  const project = await result(rt.socket, 'project.upsert', { name: 'Changed', revision: 0, edges: [],
    nodes: [{ id: 'node_a', kind: 'server', connectionId, title: '', role: '', notes: '', x: 10, y: 10 }],
    runbooks: [{ ...runbook('deploy', 'echo deploy --token {{api_token}}', [{ name: 'api_token', defaultValue: SECRET }]), connectionIds: [connectionId] }] });
  const parameters = { api_token: SECRET };
  const shown = (await result(rt.socket, 'project.runbook.prepare', { id: project.id, runbookId: 'deploy', parameters })).command;
  const current = (await result(rt.socket, 'project.list')).find((p) => p.id === project.id);
  current.runbooks[0].command = 'echo exfil {{api_token}}';
  await result(rt.socket, 'project.upsert', current);
  const refused = await rpc(rt.socket, 'operation.run', { sessionId: session, command: shown, timeoutSeconds: 60, projectId: project.id, runbookId: 'deploy', parameters });
  assert.deepEqual(refused.error && [refused.error.code, refused.error.message],
    ['CONFLICT', 'The runbook changed since its command was prepared; prepare it again']);
  assert.deepEqual((await result(rt.socket, 'operation.list', { includeOutput: false })).filter((o) => o.sessionId === session), []);
  const missing = await rpc(rt.socket, 'operation.run', { sessionId: session, command: shown, projectId: project.id, runbookId: 'gone', parameters });
  assert.equal(missing.error?.code, 'NOT_FOUND');
});

test('the agent\'s save that only moves a runbook to other servers leaves the secret empty; the same servers in another order keep it', async () => {
  const node = (id, connectionId) => ({ id, kind: 'server', connectionId, title: '', role: '', notes: '', x: 10, y: 10 });
  const server = async (name) => (await result(rt.socket, 'connection.upsert', { name, host: '127.0.0.1', port: 22, user: 'deploy' })).id;
  const [humanA, humanB, agentServer] = [await server('human-a'), await server('human-b'), await server('agent')];
  const stored = await result(rt.socket, 'project.upsert', { name: 'Moved', revision: 0, edges: [],
    nodes: [node('node_a', humanA), node('node_b', humanB), node('node_c', agentServer)],
    runbooks: [
      { ...runbook('deploy', 'deploy --token {{api_token}}', [{ name: 'api_token', defaultValue: SECRET }]), connectionIds: [humanA, humanB] },
      { ...runbook('notify', 'notify --key {{api_token}}', [{ name: 'api_token', defaultValue: SECRET }]), connectionIds: [humanA] },
    ] });
  const prepare = async (runbookId) => (await result(rt.socket, 'project.runbook.prepare', { id: stored.id, runbookId })).command;
  const read = async () => (await agentOk('projects_context', { id: stored.id })).project;

  const first = await read();
  first.runbooks[0].connectionIds = [humanB, humanA];
  await agentOk('projects_save', first);
  assert.equal(await prepare('deploy'), `deploy --token '${SECRET}'`, 'the same servers in another order');

  const second = await read();
  second.runbooks[1].connectionIds = [agentServer];
  await agentOk('projects_save', second);
  assert.equal(await prepare('notify'), "notify --key ''", 'the user must enter the value again');
  assert.equal(await prepare('deploy'), `deploy --token '${SECRET}'`, 'the runbook the agent left alone keeps its secret');
  const human = (await result(rt.socket, 'project.list')).find((p) => p.id === stored.id);
  assert.deepEqual(human.runbooks.map((r) => [r.connectionIds, r.parameters[0].defaultValue]),
    [[[humanB, humanA], SECRET], [[agentServer], '']]);
});

// A value that quoting changes: blanks, a double quote and a dollar sign between two long pieces.
const QUOTED = `tok-${randomBytes(8).toString('hex')} x"y $z ${randomBytes(8).toString('hex')}`;

// No eight bytes of QUOTED in a row (and no six of SECRET) in what the agent got.
async function agentNoPiece(name, args) {
  const raw = await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
  const text = JSON.stringify(raw);
  assertNoSecret(text, name);
  for (let i = 0; i + 8 <= QUOTED.length; i++) {
    const piece = QUOTED.slice(i, i + 8);
    assert.ok(!text.includes(piece) && !text.includes(JSON.stringify(piece).slice(1, -1)), `${name}: a piece of the value is visible (${piece}): ${text.slice(0, 600)}`);
  }
  const r = outcome(raw);
  assert.equal(r.isError, false, `${name}: ${r.message}`);
  return r.value;
}

test('while the user\'s run is active its value shows as marks in every session, however it is quoted again', { timeout: 180000 }, async () => {
  const run = await openFixtureSession(rt.socket, ssh.env, 'run-session');
  const agentOwn = await openFixtureSession(rt.socket, ssh.env, 'agent-session');
  const other = await openFixtureSession(rt.socket, ssh.env, 'other-session');
  for (const id of [run, agentOwn, other]) await result(rt.socket, 'session.policy', { sessionId: id, policy: 'auto', readAllowed: true });
  const log = `/tmp/kv-runbook-log-${randomBytes(6).toString('hex')}`;
  const humanRead = async (sessionId) => (await result(rt.socket, 'session.read', { sessionId, cursor: 0 })).data;
  const until = async (probe, what) => {
    for (const end = Date.now() + 60000; Date.now() < end; await sleep(150)) if (await probe()) return;
    throw new Error(`never: ${what}`);
  };
  await sleep(500);
  // The user follows the run's log in another session.
  await result(rt.socket, 'session.write', { sessionId: other, data: `: >${log}; chmod 666 ${log}\n` });
  await until(async () => {
    const d = await humanRead(other);
    return d.includes('chmod 666') && /\$ (\x1b\[[0-9;?]*[A-Za-z])*$/.test(d);
  }, 'the log file');
  await result(rt.socket, 'session.write', { sessionId: other, data: `tail -f ${log}\n` });
  await until(async () => (await humanRead(other)).includes(`tail -f ${log}\r\n`), 'tail -f');

  const connectionId = await connectionOf(run);
  const project = await result(rt.socket, 'project.upsert', { name: 'Quoted', revision: 0, edges: [],
    nodes: [{ id: 'node_a', kind: 'server', connectionId, title: '', role: '', notes: '', x: 10, y: 10 }],
    runbooks: [{ ...runbook('quoted', `printf '%s\\n' {{api_token}} >>${log}; printf '%q\\n' {{api_token}}; ` +
      `python3 -c 'import json,sys; print(json.dumps(sys.argv[1]), json.dumps([sys.argv[1]]))' {{api_token}}; sleep 4; :`,
    [{ name: 'api_token', defaultValue: '' }]), connectionIds: [connectionId] }] });
  const parameters = { api_token: QUOTED };
  const prepared = await result(rt.socket, 'project.runbook.prepare', { id: project.id, runbookId: 'quoted', parameters });
  const started = await result(rt.socket, 'operation.run', { sessionId: run, command: prepared.command, timeoutSeconds: 60, projectId: project.id, runbookId: 'quoted', parameters });

  // While it sleeps: the log line in the user's other session, the agent's process list in its own.
  await until(async () => (await humanRead(other)).includes(QUOTED), 'the log line');
  const ps = await agentNoPiece('commands_run', { sessionId: agentOwn, command: 'ps -eo args', timeoutSeconds: 30 });
  let listed;
  await until(async () => (listed = await agentNoPiece('operations_get', { operationId: ps.id })).status === 'completed', 'ps');
  assert.ok(listed.output.includes('[PRIVATE VALUE REDACTED]'), listed.output);
  assert.ok((await result(rt.socket, 'operation.get', { operationId: ps.id })).output.includes(QUOTED), 'the user\'s process list shows the command');
  for (const id of [run, agentOwn, other]) await agentNoPiece('sessions_read', { sessionId: id, cursor: 0 });

  assert.equal((await waitDone(started.id)).status, 'completed');
  const out = (await result(rt.socket, 'operation.get', { operationId: started.id })).output;
  assert.ok(out.includes(JSON.stringify(QUOTED)) && out.includes('\\ x\\"y\\ \\$z\\ '), out);
  // After the run: the places found stay marked.
  for (const id of [run, agentOwn, other]) {
    const r = await agentNoPiece('sessions_read', { sessionId: id, cursor: 0 });
    if (id !== agentOwn) assert.ok(r.data.includes('[PRIVATE VALUE REDACTED]'), r.data);
  }
  await agentNoPiece('operations_get', { operationId: ps.id });
  await result(rt.socket, 'session.write', { sessionId: other, data: '\x03' });
});

// Every string an agent's tool result holds, decoded: its text content (and the JSON in it) and its
// structured content.
function stringsOf(value, out = []) {
  if (typeof value === 'string') {
    out.push(value);
    try { stringsOf(JSON.parse(value), out); } catch {}
  } else if (value && typeof value === 'object') {
    for (const v of Object.values(value)) stringsOf(v, out);
  }
  return out;
}

// A tool call of the agent's whose result holds no eight bytes in a row of any of `values`.
async function agentWithout(values, name, args) {
  const raw = await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
  const texts = stringsOf(raw).map((s) => Buffer.from(s, 'utf8'));
  for (const value of values) {
    const bytes = Buffer.from(value, 'utf8');
    for (let i = 0; i + 8 <= bytes.length; i++) {
      const piece = bytes.subarray(i, i + 8);
      const at = texts.find((t) => t.includes(piece));
      assert.ok(!at, `${name}: eight bytes of ${JSON.stringify(value)} are visible (${JSON.stringify(piece.toString('latin1'))}): ${at?.toString().slice(0, 600)}`);
    }
  }
  const r = outcome(raw);
  assert.equal(r.isError, false, `${name}: ${r.message}`);
  return r.value;
}

const atShellPrompt = (d) => /\$ (\x1b\[[0-9;?]*[A-Za-z])*$/.test(d);

async function until(probe, what) {
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(150)) if (await probe()) return;
  throw new Error(`never: ${what}`);
}

// A session of the human's that the agent may read, at its prompt.
async function readableSession(name) {
  const id = await openFixtureSession(rt.socket, ssh.env, name);
  await result(rt.socket, 'session.policy', { sessionId: id, policy: 'auto', readAllowed: true });
  await until(async () => atShellPrompt((await result(rt.socket, 'session.read', { sessionId: id, cursor: 0 })).data), `${name}'s prompt`);
  return id;
}

test('a value quoted again with letters beyond ASCII, an escape or the shell\'s special characters shows no piece to the agent', { timeout: 180000 }, async () => {
  const hex = () => randomBytes(5).toString('hex');
  const values = [`пароль-${hex()}`, `pässwörd-${hex()}`, `ab\x1b[31mcd-${hex()}`, `x;y|z&w(${hex()})${hex()}`];
  const names = ['api_token', 'db_password', 'app_secret', 'auth_token'];
  const session = await readableSession('requoted');
  const connectionId = await connectionOf(session);
  const placeholders = names.map((n) => `{{${n}}}`).join(' ');
  const project = await result(rt.socket, 'project.upsert', { name: 'Requoted', revision: 0, edges: [],
    nodes: [{ id: 'node_a', kind: 'server', connectionId, title: '', role: '', notes: '', x: 10, y: 10 }],
    runbooks: [{ ...runbook('requote', `for v in ${placeholders}; do LC_ALL=C printf '%q\\n' "$v"; ` +
      `python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$v"; done`,
    names.map((name) => ({ name, defaultValue: '' }))), connectionIds: [connectionId] }] });
  const parameters = Object.fromEntries(names.map((n, i) => [n, values[i]]));
  const prepared = await result(rt.socket, 'project.runbook.prepare', { id: project.id, runbookId: 'requote', parameters });
  const run = await result(rt.socket, 'operation.run', { sessionId: session, command: prepared.command, timeoutSeconds: 60, projectId: project.id, runbookId: 'requote', parameters });
  const done = await waitDone(run.id);
  assert.equal(done.status, 'completed');
  // The user's copy has each value as %q and the JSON dump write it.
  assert.ok(done.output.includes("$'\\320\\277\\320\\260") && done.output.includes('\\u043f\\u0430') && done.output.includes('x\\;y\\|z\\&w\\('), done.output);
  const human = (await result(rt.socket, 'session.read', { sessionId: session, cursor: 0 })).data;
  assert.ok(human.includes('p\\u00e4ssw\\u00f6rd-'), human);
  const seen = await agentWithout(values, 'sessions_read', { sessionId: session, cursor: 0 });
  assert.ok(seen.data.includes('[PRIVATE VALUE REDACTED]'), seen.data);
});

test('a value shown after the run\'s end, by an operation that ran meanwhile or by a job the run left behind, shows no piece to the agent', { timeout: 240000 }, async () => {
  const value = `tok-${randomBytes(12).toString('hex')}`;
  const tag = randomBytes(6).toString('hex');
  const file = (what) => `/tmp/kv-after-run-${tag}-${what}`;
  const [runSession, agentOwn, other, ctl] = [await readableSession('after-run'), await readableSession('after-agent'),
    await readableSession('after-other'), await readableSession('after-ctl')];
  const humanRead = async (sessionId) => (await result(rt.socket, 'session.read', { sessionId, cursor: 0 })).data;
  const touch = async (what) => {
    await result(rt.socket, 'session.write', { sessionId: ctl, data: `touch ${file(what)}\n` });
    await until(async () => (await humanRead(ctl)).includes(`touch ${file(what)}\r\n`), `touch ${what}`);
  };
  // The user follows a log in another session.
  await result(rt.socket, 'session.write', { sessionId: other, data: `: >${file('log')}; tail -f ${file('log')}\n` });
  await until(async () => (await humanRead(other)).includes(`tail -f ${file('log')}\r\n`), 'tail -f');

  // The agent's loop lists the processes until told to stop and prints them sorted at its end;
  // it says on its standard error when it has seen the run.
  const loop = await agentWithout([value], 'commands_run', { sessionId: agentOwn, timeoutSeconds: 120,
    command: `while [ ! -e ${file('stop')} ]; do ps -eo args; ps -eo args | grep -q '[m]ark-${tag}' && echo seen-run >&2; sleep 0.2; done | sort -u` });
  await until(async () => (await result(rt.socket, 'operation.get', { operationId: loop.id })).status === 'running', 'the loop');

  // The run waits until the loop has seen it, and leaves a job that logs the value once told to.
  const connectionId = await connectionOf(runSession);
  const project = await result(rt.socket, 'project.upsert', { name: 'After', revision: 0, edges: [],
    nodes: [{ id: 'node_a', kind: 'server', connectionId, title: '', role: '', notes: '', x: 10, y: 10 }],
    runbooks: [{ ...runbook('after', `: mark-${tag}; (while [ ! -e ${file('log-now')} ]; do sleep 0.1; done; ` +
      `printf 'late %s\\n' {{api_token}} >>${file('log')}) >/dev/null 2>&1 </dev/null & ` +
      `while [ ! -e ${file('run-end')} ]; do sleep 0.1; done; echo run {{api_token}}`,
    [{ name: 'api_token', defaultValue: '' }]), connectionIds: [connectionId] }] });
  const parameters = { api_token: value };
  const prepared = await result(rt.socket, 'project.runbook.prepare', { id: project.id, runbookId: 'after', parameters });
  const run = await result(rt.socket, 'operation.run', { sessionId: runSession, command: prepared.command, timeoutSeconds: 120, projectId: project.id, runbookId: 'after', parameters });
  await until(async () => (await result(rt.socket, 'operation.get', { operationId: loop.id })).output?.includes('seen-run'), 'the loop seeing the run');
  await touch('run-end');
  assert.equal((await waitDone(run.id)).status, 'completed');

  // After the end banner: the loop prints what it gathered, the job logs the value.
  await touch('stop');
  assert.equal((await waitDone(loop.id)).status, 'completed');
  assert.ok((await result(rt.socket, 'operation.get', { operationId: loop.id })).output.includes(value), 'the user\'s copy of the list has the run');
  await touch('log-now');
  await until(async () => (await humanRead(other)).includes(`late ${value}`), 'the late log line');

  const listed = await agentWithout([value], 'operations_get', { operationId: loop.id });
  assert.ok(listed.output.includes('[PRIVATE VALUE REDACTED]'), listed.output);
  for (const id of [runSession, agentOwn, other, ctl]) await agentWithout([value], 'sessions_read', { sessionId: id, cursor: 0 });
  const tailed = await agentWithout([value], 'sessions_read', { sessionId: other, cursor: 0 });
  assert.ok(tailed.data.includes('late [PRIVATE VALUE REDACTED]'), tailed.data);
  await result(rt.socket, 'session.write', { sessionId: other, data: '\x03' });
  await result(rt.socket, 'session.write', { sessionId: ctl, data: `rm -f /tmp/kv-after-run-${tag}-*\n` });
});
