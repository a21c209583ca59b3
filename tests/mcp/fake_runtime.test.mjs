// Failures the real runtime cannot produce, through a scripted fake runtime on the user's socket:
// slow, oversized, malformed and foreign replies, refused sockets, and what the filter lets through.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync } from 'node:fs';
import { startFake, sdk, outcome, runRaw, handshake, UNAVAILABLE, MUTATION } from './lib.mjs';

let fake, mcp;
before(async () => {
  fake = await startFake();
  mcp = await sdk(['--socket', fake.socket]);
});
after(async () => {
  await mcp?.close();
  await fake?.stop();
});

const call = async (name, args = {}, client = mcp.client) => outcome(await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }));
const reply = (body, extra = {}) => ({ body: typeof body === 'string' ? body : JSON.stringify(body), ...extra });
const KEY = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----';

test('arguments outside the published schema are refused before anything is sent', async () => {
  fake.clear();
  const node = (extra) => ({ name: 'p', revision: 0, edges: [], nodes: [{ id: 'n', kind: 'note', x: 1, y: 1, ...extra }] });
  const cases = [
    ['projects_save', node({ x: 9600.5 }), 'nodes: x: invalid number value in project tool data'],
    ['projects_save', node({ y: -1 }), 'nodes: y: invalid number value in project tool data'],
    ['projects_save', node({ colour: 'red' }), 'nodes: unsupported field colour'],
    ['commands_run', { sessionId: 's', command: 'ls', timeoutSeconds: 0 }, 'timeoutSeconds is outside its supported integer range'],
    ['commands_run', { sessionId: 's', command: 'ls', timeoutSeconds: '5' }, 'timeoutSeconds must be an integer'],
    ['commands_run', { sessionId: 's', command: '   ' }, 'command must be a non-empty string within its published limit'],
    ['commands_run', { sessionId: 's', command: 'x'.repeat(16385) }, 'command must be a non-empty string within its published limit'],
    ['commands_run', { sessionId: 's', command: 'ls', shell: 'bash' }, 'unsupported argument; use only the published tool schema'],
    ['commands_run', { sessionId: 's', command: 'echo \ud800' }, 'command must be a non-empty string within its published limit'],
    ['runbooks_prepare', { id: 'p', runbookId: 'r', parameters: { v: 'x\udc00' } }, 'parameters: v: invalid string value in project tool data'],
    ['servers_health', { sessionId: 's', checks: [{ id: 'a', kind: 'https', target: 'https://h.example:0/' }] }, 'checks: The HTTPS target port must be between 1 and 65535.'],
    ['servers_health', { sessionId: 's', checks: [{ id: 'a', kind: 'ping', target: 'h' }] }, 'checks: kind: must be one of: service, docker, https, certificate'],
    ['servers_health', { sessionId: 's'.repeat(101), checks: [] }, 'sessionId: invalid string value in project tool data'],
    ['runbooks_prepare', { id: 'p', runbookId: 'r', parameters: { v: 5 } }, 'parameters: v: invalid string value in project tool data'],
    ['presets_list', { x: 1 }, 'unsupported field x'],
  ];
  for (const [tool, args, message] of cases) {
    const r = await call(tool, args);
    assert.equal(r.isError, true, tool);
    assert.equal(r.code, 'INVALID_ARGUMENT', tool);
    assert.equal(r.message, message, tool);
  }
  assert.deepEqual(fake.requests(), []);
});

test('a field of the message or of the call given twice is refused and nothing is sent', async () => {
  fake.clear();
  const call = (params) => `"params":${params}`;
  const run = '{"name":"commands_run","arguments":{"sessionId":"s","command":"id"}}';
  const bad = (id, message) => JSON.stringify({ jsonrpc: '2.0', id, error: { code: -32602, message } });
  const invalid = JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid JSON-RPC request' } });
  const noCall = (id) => bad(id, 'tools/call requires a tool name and arguments object');
  const cases = [
    [`{"jsonrpc":"2.0","id":1,"method":"tools/list","method":"tools/call",${call(run)}}`, invalid],
    [`{"jsonrpc":"2.0","id":2,"method":"tools/call","Method":"tools/list",${call(run)}}`, invalid],
    [`{"jsonrpc":"2.0","id":3,"method":"tools/call",${call('{"name":"connections_list","arguments":{}}')},${call(run)}}`, invalid],
    [`{"jsonrpc":"2.0","id":4,"ID":5,"method":"tools/call",${call(run)}}`, invalid],
    [`{"jsonrpc":"2.0","id":6,"method":"tools/call",${call('{"name":"connections_list","name":"commands_run","arguments":{"sessionId":"s","command":"id"}}')}}`, noCall(6)],
    [`{"jsonrpc":"2.0","id":7,"method":"tools/call",${call('{"name":"commands_run","NAME":"connections_list","arguments":{"sessionId":"s","command":"id"}}')}}`, noCall(7)],
    [`{"jsonrpc":"2.0","id":8,"method":"tools/call",${call('{"name":"commands_run","arguments":{"sessionId":"s","command":"id"},"arguments":{"sessionId":"s","command":"rm -rf /tmp/x"}}')}}`, noCall(8)],
    [`{"jsonrpc":"2.0","id":9,"method":"tools/list",${call('{"cursor":"","Cursor":""}')}}`, bad(9, 'This tool list has no pagination cursor')],
  ];
  const r = await runRaw(['--socket', fake.socket], [...handshake, ...cases.map((c) => c[0])]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.lines.slice(1), cases.map((c) => c[1]));
  assert.deepEqual(fake.requests(), []);
});

test('a call is one request as "mcp" with one client id per process; calls within 30 s share a connection', async () => {
  fake.clear();
  fake.set({ 'session.read': reply({ result: { data: 'x', cursor: 9007199254740991, status: 'open', control: 'human', policy: 'ask', readAllowed: true } }) });
  const r = await call('sessions_read', { sessionId: 's', cursor: 12 });
  assert.equal(r.isError, false);
  assert.equal(r.text, '{"control":"human","cursor":9007199254740991,"data":"x","policy":"ask","readAllowed":true,"status":"open"}');
  await call('sessions_read', { sessionId: 's' });
  const reqs = fake.requests();
  assert.equal(reqs.length, 2);
  assert.deepEqual(reqs[0].params, { sessionId: 's', cursor: 12 });
  for (const q of reqs) {
    assert.equal(q.actor, 'mcp');
    assert.match(q.client, /^mcp-[0-9a-f]{32}$/);
    assert.equal(q.client, reqs[0].client);
    assert.equal(q.conn, reqs[0].conn);
  }
  const other = await sdk(['--socket', fake.socket]);
  try {
    await call('sessions_read', { sessionId: 's' }, other.client);
  } finally {
    await other.close();
  }
  const last = fake.requests().at(-1);
  assert.notEqual(last.client, reqs[0].client);
});

test('a pooled connection the runtime closed while idle is replaced before anything is written on it', async () => {
  fake.clear();
  fake.set({ 'session.list': reply({ result: [] }, { closeAfter: 0.1 }), 'operation.run': reply({ result: { id: 'op', status: 'pending' } }) });
  assert.equal((await call('sessions_list')).isError, false);
  await new Promise((r) => setTimeout(r, 600));
  const run = await call('commands_run', { sessionId: 's', command: 'ls' });
  assert.deepEqual([run.isError, run.value.status], [false, 'pending']);
  const reqs = fake.requests();
  assert.deepEqual(reqs.map((q) => q.method), ['session.list', 'operation.run']);
  assert.notEqual(reqs[0].conn, reqs[1].conn);
});

test('reply envelopes: codes kept or replaced, invalid and unsuccessful replies', async () => {
  const cases = [
    [reply({ error: { code: 'NOT_FOUND', message: 'Session s not found', details: { secret: 1 } } }, { status: 500 }),
      'NOT_FOUND', 'The requested session, operation or file is not available to this MCP process.'],
    [reply({ error: { code: 'not_found', message: 'x' } }), 'RUNTIME_ERROR', 'The local runtime rejected this operation. Review its status and permissions in Kestrelvane.'],
    [reply({ error: { code: 'A'.repeat(65), message: 'x' } }), 'RUNTIME_ERROR', 'The local runtime rejected this operation. Review its status and permissions in Kestrelvane.'],
    [reply({ error: { code: 'A'.repeat(64), message: 'x' } }), 'A'.repeat(64), 'The local runtime rejected this operation. Review its status and permissions in Kestrelvane.'],
    [reply('[1,2]'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an invalid response'],
    [reply(''), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an invalid response'],
    [reply('{}'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime did not return a successful result'],
    [reply('{"result":{"id":"op","status":"completed"}}', { status: 302 }), 'RUNTIME_INVALID_RESPONSE', 'The local runtime did not return a successful result'],
    [reply('{"result":{"id":"op","status":"completed"}} x'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an invalid response'],
    [reply('{"result":{"id":"op","status":"done"}}'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an unexpected result shape'],
    // The whole reply counts, whatever stands after a result that passed or was refused.
    [reply('{"result":{"id":"op","status":"completed"},"error":{"code":"NOT_FOUND","message":"x"}}'),
      'NOT_FOUND', 'The requested session, operation or file is not available to this MCP process.'],
    [reply('{"result":{"id":"op","status":"completed"},"Result":{"id":"op","status":"done"}}'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an unexpected result shape'],
    [reply('{"result":{"id":"op","status":"done"},"x":tru}'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an invalid response'],
    [reply('{"result":{"id":"op","status":"completed"},}'), 'RUNTIME_INVALID_RESPONSE', 'The local runtime returned an invalid response'],
  ];
  for (const [spec, code, message] of cases) {
    fake.set({ 'operation.get': spec });
    const r = await call('operations_get', { operationId: 'op' });
    assert.deepEqual([r.isError, r.code, r.message], [true, code, message], spec.body);
  }
  for (const body of [
    '{"RESULT":{"id":"op","status":"completed","exitCode":-1,"extra":"x"}}',
    '{"error":null,"result":{"id":"op","status":"done"},"result":{"id":"op","status":"completed","exitCode":-1}}',
    ' { "result" : { "exitCode" : -1 , "status" : "completed" , "id" : "op" } , "error" : null } ',
  ]) {
    fake.set({ 'operation.get': reply(body) });
    assert.equal((await call('operations_get', { operationId: 'op' })).text, '{"exitCode":-1,"id":"op","status":"completed"}', body);
  }
  // Nesting counts from the reply itself, also inside a member the filter drops.
  const nested = (k) => `{"result":[{"id":"c","name":"n","host":"h","port":22,"user":"u","x":${'['.repeat(k)}${']'.repeat(k)}}]}`;
  fake.set({ 'connection.list': reply(nested(997)) });
  assert.equal((await call('connections_list')).text, '[{"host":"h","id":"c","name":"n","port":22,"user":"u"}]');
  fake.set({ 'connection.list': reply(nested(998)) });
  assert.equal((await call('connections_list')).message, 'The local runtime returned an invalid response');
});

test('results are filtered: dropped members, refused shapes, redacted keys, presets, guidance', async () => {
  fake.set({
    'connection.list': reply({ result: [{ id: 'c', name: 'n', host: 'h', port: 22, user: 'u', group: 'g', keyPath: '/root/.ssh/id' }] }),
    'session.list': reply({ result: [{ id: 's', status: 'open', control: 'agent', policy: 'auto', readAllowed: true, credentialWarning: 'w' }] }),
    'files.read': reply({ result: { path: '/a', content: `one\n${KEY}\ntwo\n${KEY}\n`, revision: 'r' } }),
    'project.history': reply({ result: Array.from({ length: 22 }, () => ({ revision: 1, updatedAt: 't', actor: 'human', action: 'saved' })) }),
    'preset.prepare': reply({ result: { presetId: 'p', name: 'P', command: 'c', risk: 'low', parameters: [{ name: 'port', type: 'int', secret: false }], values: { port: '80', token: 't' } } }),
    'health.get': reply({ error: { code: 'INVALID_PARAMS', message: 'Unknown health check kind' } }),
    'project.upsert': reply({ error: { code: 'INVALID_PARAMS', message: 'Invalid group geometry' } }),
    'project.delete': reply({ error: { code: 'INVALID_PARAMS', message: 'Unknown health check kind' } }),
  });
  const list = await call('connections_list');
  assert.deepEqual(list.value, { items: [{ id: 'c', name: 'n', host: 'h', port: 22, user: 'u', group: 'g' }] });
  assert.equal(list.text, '[{"group":"g","host":"h","id":"c","name":"n","port":22,"user":"u"}]');
  assert.deepEqual((await call('sessions_list')).value.items[0], { id: 's', status: 'open', control: 'agent', policy: 'auto', readAllowed: true });
  assert.equal((await call('files_read', { sessionId: 's', path: '/a' })).value.content, 'one\n[PRIVATE KEY REDACTED]\ntwo\n[PRIVATE KEY REDACTED]\n');
  assert.equal((await call('projects_history', { id: 'p' })).message, 'The local runtime returned an unexpected result shape');
  assert.deepEqual((await call('presets_prepare', { id: 'p' })).value.values, { port: '80' });
  assert.equal((await call('servers_health', { sessionId: 's', checks: [] })).message, 'Health check kind must be one of: service, docker, https, certificate.');
  assert.equal((await call('projects_save', { name: 'p', revision: 0, nodes: [], edges: [] })).message, 'Invalid group geometry');
  const del = await call('projects_delete', { id: 'p', revision: 1 });
  assert.equal(del.code, 'INVALID_PARAMS');
  assert.match(del.message, /^The submitted fields or size exceed Kestrelvane limits\./);
  for (const secret of [undefined, true, 'false']) {
    const parameters = [{ name: 'port', type: 'int', ...(secret === undefined ? {} : { secret }) }];
    fake.set({ 'preset.prepare': reply({ result: { presetId: 'p', name: 'P', command: 'c', risk: 'low', parameters } }) });
    assert.equal((await call('presets_prepare', { id: 'p' })).code, 'RUNTIME_INVALID_RESPONSE', String(secret));
  }
  fake.set({ 'connection.list': reply({ result: [{ id: 'c', name: 'n', host: 'h', port: 0, user: 'u' }] }) });
  assert.equal((await call('connections_list')).message, 'The local runtime returned an unexpected result shape');
  // A key whose marker lines grep coloured is a block all the same, in every kept text.
  const grep = (word) => `-----${word} OPENSSH \x1b[01;31m\x1b[KPRIVATE\x1b[m\x1b[K KEY-----`;
  const coloured = `${grep('BEGIN')}\r\nb3BlbnNzaC1rZXk\r\n${grep('END')}`;
  fake.set({
    'session.read': reply({ result: { data: `$ ${coloured}\r\n$ `, cursor: 1, status: 'open', control: 'human', policy: 'auto', readAllowed: true } }),
    'operation.get': reply({ result: { id: 'op', status: 'completed', output: `\x1b[1m${coloured}\x1b[0m` } }),
    'files.read': reply({ result: { path: '/log', content: `Script started\n${coloured}\n`, revision: 'r' } }),
  });
  assert.equal((await call('sessions_read', { sessionId: 's' })).value.data, '$ [PRIVATE KEY REDACTED]\r\n$ ');
  assert.equal((await call('operations_get', { operationId: 'op' })).value.output, '\x1b[1m[PRIVATE KEY REDACTED]\x1b[0m');
  assert.equal((await call('files_read', { sessionId: 's', path: '/log' })).value.content, 'Script started\n[PRIVATE KEY REDACTED]\n');
});

test('8 MiB replies are read and one byte more refused; a result beyond 16 MiB is replaced with the same id', async () => {
  const within = '{"result":{"path":"/a","content":"x","revision":"r","padding":"@PAD@"}}';
  fake.set({ 'files.read': { pad: { size: 8 * 1024 * 1024, within } } });
  assert.equal((await call('files_read', { sessionId: 's', path: '/a' })).value.content, 'x');
  fake.set({ 'files.read': { pad: { size: 8 * 1024 * 1024 + 1, within } } });
  const big = await call('files_read', { sessionId: 's', path: '/a' });
  assert.deepEqual([big.code, big.message], ['OUTPUT_TOO_LARGE', 'Runtime response exceeds the 8 MiB transport limit']);
  // 4 MiB of "<" is 24 MiB once escaped, twice over: the response is replaced.
  fake.set({ 'files.read': reply(`{"result":{"path":"/a","content":"${'<'.repeat(4 * 1024 * 1024)}","revision":"r"}}`) });
  const huge = await call('files_read', { sessionId: 's', path: '/a' });
  assert.deepEqual([huge.code, huge.message], ['OUTPUT_TOO_LARGE', 'Tool response exceeds the 16 MiB output limit; request a later session cursor or a smaller file.']);
  // The call after it is answered normally: the connection survived the refused reply or was replaced.
  fake.set({ 'files.read': reply({ result: { path: '/a', content: 'ok', revision: 'r' } }) });
  assert.equal((await call('files_read', { sessionId: 's', path: '/a' })).value.content, 'ok');
});

test('deadlines: 16 s on session.read is a timeout, 20 s on files.read is awaited', { timeout: 120000 }, async () => {
  fake.set({
    'session.read': { body: '{"result":{}}', delay: 16 },
    'files.read': { body: JSON.stringify({ result: { path: '/a', content: 'late', revision: 'r' } }), delay: 20 },
    'operation.run': { body: '{"result":{}}', delay: 16 },
  });
  const second = await sdk(['--socket', fake.socket]);
  const third = await sdk(['--socket', fake.socket]);
  try {
    const started = Date.now();
    const [read, file, run] = await Promise.all([
      call('sessions_read', { sessionId: 's' }),
      call('files_read', { sessionId: 's', path: '/a' }, second.client),
      call('commands_run', { sessionId: 's', command: 'ls' }, third.client),
    ]);
    assert.deepEqual([read.code, read.message], ['RUNTIME_TIMEOUT', 'The local Kestrelvane runtime did not reply within the request timeout.']);
    assert.deepEqual([run.code, run.message], ['RUNTIME_TIMEOUT', 'The local Kestrelvane runtime did not reply within the request timeout.' + MUTATION]);
    assert.equal(file.value.content, 'late');
    assert.ok(Date.now() - started >= 19000);
  } finally {
    await second.close();
    await third.close();
  }
});

test('a socket of another owner, open to others, or served by another uid is refused before a byte is written', async () => {
  const cases = [['--chown', '65534'], ['--mode', '0666'], ['--serve-as', '65534']];
  for (const options of cases) {
    const bad = await startFake(options);
    const client = await sdk(['--socket', bad.socket]);
    try {
      const r = await call('commands_run', { sessionId: 's', command: 'ls' }, client.client);
      assert.deepEqual([r.code, r.message], ['RUNTIME_UNAVAILABLE', UNAVAILABLE + MUTATION], options.join(' '));
      const r2 = await call('sessions_list', {}, client.client);
      assert.deepEqual([r2.code, r2.message], ['RUNTIME_UNAVAILABLE', UNAVAILABLE], options.join(' '));
    } finally {
      await client.close();
    }
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(bad.requests(), [], options.join(' '));
    for (const e of bad.entries()) assert.equal(e.bytes, 0, options.join(' '));
    await bad.stop();
  }
});
