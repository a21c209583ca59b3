// Against the real runtime (and, for sessions, the real sshd fixture): what an agent sees of the
// catalogue, agent operations under the human's approval, key files and project saves; and with no
// runtime at all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { startRuntime, startSshd, openFixtureSession, sdk, outcome, result, rpc, runRaw, handshake, testSocket, source, here, sleep, UNAVAILABLE, MUTATION, publishedTools } from './lib.mjs';

let rt, mcp;
before(async () => {
  rt = await startRuntime();
  mcp = await sdk(['--socket', rt.socket]);
});
after(async () => {
  await mcp?.close();
  await rt?.stop();
});

const call = async (name, args = {}, client = mcp.client) => outcome(await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }));

test('with no runtime every tool is RUNTIME_UNAVAILABLE, the five mutating ones with the mutation sentence', async () => {
  const none = await sdk(['--socket', testSocket('mcpgone')]);
  const calls = {
    connections_list: {}, sessions_list: {}, sessions_read: { sessionId: 's' }, commands_run: { sessionId: 's', command: 'ls' },
    operations_get: { operationId: 'o' }, operations_interrupt: { operationId: 'o' }, files_read: { sessionId: 's', path: '/a' },
    projects_list: {}, projects_context: { id: 'p' }, projects_save: { name: 'p', revision: 0, nodes: [], edges: [] },
    projects_delete: { id: 'p', revision: 1 }, projects_history: { id: 'p' }, projects_restore: { id: 'p', revision: 2, targetRevision: 1 },
    projects_activity: { id: 'p' }, projects_comment: { id: 'p', detail: 'd' }, runbooks_prepare: { id: 'p', runbookId: 'r' },
    presets_list: {}, presets_prepare: { id: 'nginx' }, servers_health: { sessionId: 's', checks: [] }, files_pins: { connectionId: 'c' },
    files_history: { sessionId: 's', path: '/a' }, files_version_read: { sessionId: 's', path: '/a', id: 'v' },
  };
  const mutating = new Set(['commands_run', 'projects_save', 'projects_delete', 'projects_restore', 'projects_comment']);
  try {
    assert.deepEqual(Object.keys(calls), publishedTools(), 'a call for every published tool, in their order');
    for (const [name, args] of Object.entries(calls)) {
      const r = await call(name, args, none.client);
      assert.deepEqual([r.isError, r.code, r.message], [true, 'RUNTIME_UNAVAILABLE', UNAVAILABLE + (mutating.has(name) ? MUTATION : '')], name);
    }
  } finally {
    await none.close();
  }
});

test('connections_list gives the catalogue without key paths, the text being the bare list', async () => {
  await result(rt.socket, 'connection.upsert', { name: 'web', host: '127.0.0.1', port: 2022, user: 'deploy', keyPath: '/root/.ssh/id_ed25519' });
  const r = await call('connections_list');
  assert.equal(r.isError, false);
  assert.equal(r.value.items.length, 1);
  const [c] = r.value.items;
  assert.equal(c.keyPath, undefined);
  assert.deepEqual({ ...c, id: 'x' }, { id: 'x', name: 'web', host: '127.0.0.1', port: 2022, user: 'deploy', group: '' });
  assert.equal(r.text, JSON.stringify(r.value.items.map((e) => Object.fromEntries(Object.entries(e).sort()))));
});

test('projects_save creates a project at revision 1; a stale save gets the conflict text', async () => {
  const created = await call('projects_save', { name: 'Shop', revision: 0, nodes: [], edges: [] });
  assert.equal(created.isError, false, created.message);
  assert.match(created.value.id, /^project_[0-9a-f]{24}$/);
  assert.equal(created.value.revision, 1);
  const next = await call('projects_save', { id: created.value.id, name: 'Shop 2', revision: 1, nodes: [], edges: [] });
  assert.equal(next.value.revision, 2);
  const stale = await call('projects_save', { id: created.value.id, name: 'Shop 3', revision: 1, nodes: [], edges: [] });
  assert.deepEqual([stale.code, stale.message], ['CONFLICT', 'The project or file changed. Read the latest state and revision before retrying; do not overwrite concurrent edits.']);
  const list = await call('projects_list');
  assert.deepEqual(list.value.items.map((p) => [p.name, p.revision, p.nodeCount]), [['Shop 2', 2, 0]]);
});

test('runbooks_prepare refuses a command that needs a secret the agent did not give; the human\'s preparation is unchanged', async () => {
  const p = await result(rt.socket, 'project.upsert', { name: 'Deploy', revision: 0, nodes: [], edges: [],
    runbooks: [{ id: 'deploy', name: 'deploy', command: 'deploy --token {{api_token}}', parameters: [{ name: 'api_token', defaultValue: 'kept-by-the-user' }] }] });
  const refused = await call('runbooks_prepare', { id: p.id, runbookId: 'deploy' });
  assert.deepEqual([refused.isError, refused.code, refused.message], [true, 'INVALID_PARAMS', 'Runbook needs a secret value that only the user can provide']);
  const given = await call('runbooks_prepare', { id: p.id, runbookId: 'deploy', parameters: { api_token: 'from-the-agent' } });
  assert.equal(given.value.command, "deploy --token 'from-the-agent'");
  const human = await result(rt.socket, 'project.runbook.prepare', { id: p.id, runbookId: 'deploy' });
  assert.equal(human.command, "deploy --token 'kept-by-the-user'");
});

test('without --socket and with the SDK\'s stripped environment the server finds the user\'s default socket', { timeout: 120000 }, () => {
  const r = spawnSync('sh', [join(source, 'desktop', 'tests', 'isolate.sh'), process.execPath, join(here, 'default_socket_child.mjs')],
    { encoding: 'utf8', timeout: 100000, env: { ...process.env } });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /default socket: ok/);
});

// Sessions on the real sshd fixture.
test('agent operations under the human\'s approval, denied sessions and key files', { timeout: 240000 }, async (t) => {
  const ssh = startSshd();
  t.after(ssh.stop);
  const { env } = ssh;
  const session = await openFixtureSession(rt.socket, env);
  const policy = (p, readAllowed = false) => result(rt.socket, 'session.policy', { sessionId: session, policy: p, readAllowed });

  await policy('ask');
  const run = await call('commands_run', { sessionId: session, command: 'echo from-the-agent' });
  assert.equal(run.isError, false, run.message);
  assert.equal(run.value.status, 'pending');
  await sleep(500);
  assert.equal((await call('operations_get', { operationId: run.value.id })).value.status, 'pending');
  await result(rt.socket, 'operation.approve', { operationId: run.value.id, allow: true });
  let op;
  for (const end = Date.now() + 60000; Date.now() < end; await sleep(100)) {
    op = (await call('operations_get', { operationId: run.value.id })).value;
    if (op.status !== 'pending' && op.status !== 'running') break;
  }
  assert.equal(op.status, 'completed');
  assert.match(op.output, /from-the-agent/);
  assert.equal(op.exitCode, 0);

  await policy('denied');
  const denied = await call('commands_run', { sessionId: session, command: 'id' });
  assert.equal(denied.isError, true);
  assert.equal(denied.message, 'Access was denied by Kestrelvane. The human must grant the required session policy or read permission in the app.');

  await policy('auto', true);
  const key = await call('files_read', { sessionId: session, path: `/home/${env.KEY_USER}/.ssh/id_ed25519` });
  assert.deepEqual([key.isError, key.message], [true, 'Private keys and credential files are not exposed through MCP.']);
  const sessions = await call('sessions_list');
  assert.equal(sessions.value.items.find((s) => s.id === session).readAllowed, true);

  // A member named twice (as raw lines: the SDK writes each key once) is refused, and nothing runs.
  const before = (await result(rt.socket, 'operation.list', {})).length;
  const calls = [
    `{"sessionId":"${session}","command":"echo first","command":"touch /tmp/kv-duplicate-member"}`,
    `{"sessionId":"${session}","sessionId":"${session}","command":"echo twice"}`,
  ].map((args, i) => `{"jsonrpc":"2.0","id":${i + 1},"method":"tools/call","params":{"name":"commands_run","arguments":${args}}}`);
  const save = '{"name":"p","revision":0,"nodes":[],"edges":[],"runbooks":[{"id":"r","name":"r","command":"a","command":"b","connectionIds":[],"parameters":[]}]}';
  calls.push(`{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"projects_save","arguments":${save}}}`);
  const raw = await runRaw(['--socket', rt.socket], [...handshake, ...calls]);
  const answers = raw.lines.slice(1).map((l) => JSON.parse(l).result.structuredContent.error);
  assert.deepEqual(answers, [
    { code: 'INVALID_ARGUMENT', message: 'unsupported argument; use only the published tool schema' },
    { code: 'INVALID_ARGUMENT', message: 'unsupported argument; use only the published tool schema' },
    { code: 'INVALID_ARGUMENT', message: 'runbooks: unsupported field command' },
  ]);
  assert.equal((await result(rt.socket, 'operation.list', {})).length, before);
  assert.equal((await result(rt.socket, 'project.list')).filter((p) => p.name === 'p').length, 0);
});
