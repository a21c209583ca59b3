// The program's protocol over standard input and output: the SDK client's handshake and tool list,
// and raw lines for every edge of the framing, the handshake states, ids and exit codes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { sdk, runRaw, handshake, testSocket, mcpBin, sleep, goldenToolsList, publishedTools } from './lib.mjs';

const socket = testSocket('mcpnone');  // nobody serves it
// The published list: the tools' number, names and order as every test here takes them.
const golden = goldenToolsList();
const published = publishedTools();
const args = ['--socket', socket];
const err = (id, code, message) => JSON.stringify({ jsonrpc: '2.0', id, error: { code, message } });
const errRaw = (id, code, message) => `{"jsonrpc":"2.0","id":${id},"error":${JSON.stringify({ code, message })}}`;

test('the SDK client completes the handshake and lists the tools as published', async () => {
  const { client, close } = await sdk(args);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'kestrelvane', version: '0.1.16' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    const instructions = client.getInstructions();
    assert.equal(Buffer.byteLength(instructions), 491);
    assert.match(instructions, /^Use sessions already opened in Kestrelvane\./);
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), published);
    for (const t of tools) assert.deepEqual(Object.keys(t), ['name', 'title', 'description', 'inputSchema', 'annotations'], t.name);
    assert.deepEqual(await client.ping(), {});
  } finally {
    await close();
  }
});

test('tools/list is the golden list byte for byte, and the version is 2025-06-18 whatever was asked', async () => {
  const init = '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}}';
  const r = await runRaw(args, [init, handshake[1], '{"jsonrpc":"2.0","id":1,"method":"tools/list"}']);
  assert.equal(r.status, 0);
  assert.equal(JSON.parse(r.lines[0]).result.protocolVersion, '2025-06-18');
  assert.equal(r.lines[1], `{"jsonrpc":"2.0","id":1,"result":${golden}}`);
});

test('raw lines: edge cases and errors of the protocol', async () => {
  const cases = [
    // [input line, expected output line or null for none]
    ['', null],
    ['    \t ', null],
    ['{"jsonrpc":"2.0","method":"notifications/unknown"}', null],
    ['{"jsonrpc":"2.0","method":"ping"}', null],
    ['{"jsonrpc":"2.0","id":1,"method":"tools/list"}', err(1, -32002, 'Complete initialize and notifications/initialized first')],
    ['{"jsonrpc":"2.0","method":"notifications/initialized"}', null],  // before initialize: ignored
    ['{"jsonrpc":"2.0","id":2,"method":"tools/list"}', err(2, -32002, 'Complete initialize and notifications/initialized first')],
    ['{"jsonrpc":"2.0","id":null,"method":"ping"}', err(null, -32600, 'Invalid JSON-RPC request')],
    ['{"jsonrpc":"2.0","id":1.5,"method":"ping"}', err(null, -32600, 'Invalid JSON-RPC request')],
    ['{"jsonrpc":"2.0","id":1e3,"method":"ping"}', err(null, -32600, 'Invalid JSON-RPC request')],
    ['{"jsonrpc":"2.0","id":true,"method":"ping"}', err(null, -32600, 'Invalid JSON-RPC request')],
    ['{"jsonrpc":"2.0","id":{},"method":"ping"}', err(null, -32600, 'Invalid JSON-RPC request')],
    ['{"jsonrpc":"2.0","id":01,"method":"ping"}', err(null, -32700, 'Invalid JSON message')],
    ['[{"jsonrpc":"2.0","id":1,"method":"ping"}]', err(null, -32600, 'Invalid JSON-RPC request')],
    ['not json', err(null, -32700, 'Invalid JSON message')],
    ['{"jsonrpc":"2.0","id":"","method":"ping"}', '{"jsonrpc":"2.0","id":"","result":{}}'],
    ['{"jsonrpc":"2.0","id":-0,"method":"ping"}', '{"jsonrpc":"2.0","id":-0,"result":{}}'],
    ['{"jsonrpc":"2.0","id":9007199254740993,"method":"ping"}', '{"jsonrpc":"2.0","id":9007199254740993,"result":{}}'],
    ['{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"x","capabilities":null,"clientInfo":{"name":"a","version":"1"}}}',
      err(3, -32602, 'initialize requires protocolVersion, capabilities and clientInfo')],
    ['{"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"a","version":"1"}}}', 'HANDSHAKE'],
    ['{"jsonrpc":"2.0","id":5,"method":"tools/list"}', err(5, -32002, 'Complete initialize and notifications/initialized first')],
    ['{"jsonrpc":"2.0","id":6,"method":"notifications/initialized"}', err(6, -32002, 'Complete initialize and notifications/initialized first')],
    ['{"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"a","version":"1"}}}', err(7, -32600, 'Already initialized')],
    ['{"jsonrpc":"2.0","method":"notifications/initialized"}', null],
    ['{"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":""}}', 'TOOLS'],
    ['{"jsonrpc":"2.0","id":9,"method":"tools/list","params":null}', 'TOOLS'],
    ['{"jsonrpc":"2.0","id":10,"method":"tools/list","params":{"cursor":"next"}}', err(10, -32602, 'This tool list has no pagination cursor')],
    ['{"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"nope","arguments":{}}}', err(11, -32602, 'Unknown tool')],
    ['{"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"arguments":{}}}', err(12, -32602, 'tools/call requires a tool name and arguments object')],
    ['{"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"connections_list","arguments":"x"}}', 'INVALID_ARGUMENT'],
    ['{"jsonrpc":"2.0","id":14,"method":"prompts/list"}', err(14, -32601, 'Method not found')],
  ];
  const r = await runRaw(args, cases.map((c) => c[0]));
  assert.equal(r.status, 0, r.stderr);
  const expected = cases.filter((c) => c[1] !== null);
  assert.equal(r.lines.length, expected.length, r.out);
  expected.forEach(([input, want], i) => {
    const got = r.lines[i];
    if (want === 'HANDSHAKE') assert.equal(JSON.parse(got).result.protocolVersion, '2025-06-18');
    else if (want === 'TOOLS') assert.deepEqual(JSON.parse(got).result.tools.map((t) => t.name), published, input);
    else if (want === 'INVALID_ARGUMENT') {
      const res = JSON.parse(got).result;
      assert.equal(res.isError, true);
      assert.equal(res.structuredContent.error.code, 'INVALID_ARGUMENT');
    } else assert.equal(got, want, input);
  });
});

test('a 3 MiB line is handled, one byte more is refused and the next line handled', async () => {
  const ping = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
  const limit = 3 * 1024 * 1024;
  const exact = ping + ' '.repeat(limit - 1 - ping.length);
  const over = ping + ' '.repeat(limit - ping.length);
  const r = await runRaw(args, exact + '\n' + over + '\n' + '{"jsonrpc":"2.0","id":2,"method":"ping"}\n');
  assert.deepEqual(r.lines, ['{"jsonrpc":"2.0","id":1,"result":{}}', errRaw('null', -32700, 'Message exceeds the 3 MiB input limit'),
    '{"jsonrpc":"2.0","id":2,"result":{}}']);
  assert.equal(r.status, 0);
});

test('command line: exit codes and lines', async () => {
  const cases = [
    [['-h'], 0, /^Usage of kestrelvane-mcp:\n  -socket string\n    \tPath to the Kestrelvane runtime local socket\n$/],
    [['--help'], 0, /^Usage of kestrelvane-mcp:/],
    [['-bogus'], 2, /^flag provided but not defined: -bogus\nUsage of kestrelvane-mcp:/],
    [['--socket'], 2, /^flag needs an argument: -socket\n/],
    [['--socket', socket, 'extra'], 2, /^kestrelvane-mcp: unexpected positional arguments\n$/],
    [['--socket=/tmp/elsewhere'], 2, /^kestrelvane-mcp: runtime pipe must belong to the current user\n$/],
    [['-socket', socket + '-a.b'], 2, /^kestrelvane-mcp: invalid runtime pipe suffix\n$/],
    [['--socket=' + socket], 0, /^$/],
  ];
  for (const [argv, status, stderr] of cases) {
    const r = await runRaw(argv, '');
    assert.equal(r.status, status, argv.join(' ') + ': ' + r.stderr);
    assert.match(r.stderr, stderr, argv.join(' '));
    assert.equal(r.out, '');
  }
});

test('SIGTERM and SIGINT end the program with exit code 0, also while it waits for input', async () => {
  for (const sig of ['SIGTERM', 'SIGINT']) {
    const child = spawn(mcpBin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    child.stdin.write('{"jsonrpc":"2.0","id":1,"method":"ping"}\n');
    const end = Date.now() + 10000;
    while (!out.includes('\n') && Date.now() < end) await sleep(20);
    assert.equal(out, '{"jsonrpc":"2.0","id":1,"result":{}}\n');
    const exit = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
    child.kill(sig);
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    assert.deepEqual(await exit, { code: 0, signal: null }, sig);
    clearTimeout(timer);
  }
});
