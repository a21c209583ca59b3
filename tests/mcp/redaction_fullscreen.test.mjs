// Keys longer than the screen, as full-screen programs draw them inside the SSH session (tmux with
// and without a redraw, less, vim) and as commands print them without their begin line (tail,
// fold), and begin lines broken up by the sequences a terminal acts on without showing them: the
// agent gets no piece of the body, read from 0 or polled while the output comes. RSA 4096 keys in
// OpenSSH and PKCS#1 form; the real runtime, the real sshd and the official SDK client. The
// human's reads show the lines as drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, chmodSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startRuntime, startSshd, openFixtureSession, sdk, outcome, result, sleep, pemBody, assertNoBodyPiece } from './lib.mjs';

const MARK = '[PRIVATE KEY REDACTED]';
let rt, mcp, ssh, keyDir;
const keys = {};  // form -> {file, body, end}

before(async () => {
  rt = await startRuntime();
  mcp = await sdk(['--socket', rt.socket]);
  ssh = startSshd();
  keyDir = mkdtempSync(join(tmpdir(), 'kv-mcp-fullscreen-'));
  chmodSync(keyDir, 0o755);
  for (const [form, extra] of [['openssh', []], ['pkcs1', ['-m', 'PEM']]]) {
    const file = join(keyDir, form);
    const gen = spawnSync('ssh-keygen', ['-q', '-t', 'rsa', '-b', '4096', ...extra, '-N', '', '-C', '', '-f', file], { encoding: 'utf8' });
    assert.equal(gen.status, 0, gen.stderr);
    chmodSync(file, 0o644);
    const lines = readFileSync(file, 'utf8').trim().split('\n');
    keys[form] = { file, body: pemBody(file), end: lines.at(-1) };
    assert.ok(keys[form].body.length > 40, `${form}: a key longer than the screen`);
  }
});
after(async () => {
  await mcp?.close();
  await rt?.stop();
  ssh?.stop();
  if (keyDir) rmSync(keyDir, { recursive: true, force: true });
});

const assertNoBody = (text, what) => {
  for (const [form, k] of Object.entries(keys)) assertNoBodyPiece(text, k.body, `${what} (${form} key)`);
};

async function agentCall(name, args) {
  const r = outcome(await mcp.client.callTool({ name, arguments: args }, undefined, { timeout: 120000 }));
  assert.equal(r.isError, false, `${name}: ${r.code} ${r.message}`);
  assertNoBody(r.text, `${name} text`);
  return r.value;
}
const humanRead = (sessionId, cursor) => result(rt.socket, 'session.read', { sessionId, cursor });
const type = (sessionId, data) => result(rt.socket, 'session.write', { sessionId, data });
const atPrompt = (d) => /\$ (\x1b\[[0-9;?]*[A-Za-z])*$/.test(d);

// A session of the human's at 80 x 24 that the agent may read and use, and the agent's poller:
// every read is checked, and so is all it has been given, joined.
async function agentSession(name) {
  const id = await openFixtureSession(rt.socket, ssh.env, name);
  await result(rt.socket, 'session.resize', { sessionId: id, cols: 80, rows: 24 });
  await result(rt.socket, 'session.policy', { sessionId: id, policy: 'auto', readAllowed: true });
  const s = { id, cursor: 0, polled: '' };
  s.poll = async () => {
    const r = await agentCall('sessions_read', { sessionId: id, cursor: s.cursor });
    s.polled += r.data;
    s.cursor = r.cursor;
    assertNoBody(s.polled, `${name}: all the agent polled`);
  };
  // Waits, the agent polling, until the human's read from `from` satisfies `done`.
  s.until = async (from, done, what) => {
    for (const end = Date.now() + 60000; Date.now() < end; await sleep(150)) {
      await s.poll();
      const h = await humanRead(id, from);
      if (done(h.data)) return h.data;
    }
    throw new Error(`${name}: the terminal never showed ${what}`);
  };
  // Sends `data` and waits until the output since then satisfies `done`.
  s.press = async (data, done, what) => {
    const from = (await humanRead(id, 0)).cursor;
    await type(id, data);
    return s.until(from, done, what);
  };
  await s.until(0, atPrompt, 'the first prompt');
  return s;
}

// The body lines the human's read of the whole session shows, line breaks taken out.
const shownLines = (data, k) => k.body.filter((line) => data.replace(/[\r\n]/g, '').includes(line));

// less's prompt line drawn last: the file's name at first, then ":" or "(END)".
const lessPrompt = (d) => /(:|\(END\)|\/(openssh|pkcs1))(\x1b\[[0-9;]*m)*\x1b\[K$/.test(d);

for (const form of ['openssh', 'pkcs1']) {
  test(`${form}: tmux, less and vim draw the key without its begin line; the agent sees none of it`, { timeout: 280000 }, async () => {
    const k = keys[form];
    const s = await agentSession(`fullscreen-${form}`);
    const shows = (line) => (d) => d.includes(line);

    // tmux: the key printed (no key pressed), then a redraw and a resize.
    const tmux = `kvfs-${process.pid}-${form}`;
    try {
      await s.press(`tmux -f /dev/null -L ${tmux} new-session\r`, shows('[0] '), 'the tmux status line');
      await s.press(`cat ${k.file}\r`, shows(k.end), 'the key in tmux');
      await s.press('\x02r', shows(k.body.at(-2)), 'the redraw');
      const resizedAt = (await humanRead(s.id, 0)).cursor;
      await result(rt.socket, 'session.resize', { sessionId: s.id, cols: 100, rows: 30 });
      await s.until(resizedAt, shows(k.body.at(-2)), 'the redraw after the resize');
      await result(rt.socket, 'session.resize', { sessionId: s.id, cols: 80, rows: 24 });
      await s.press('exit\r', atPrompt, 'the prompt after tmux');
    } finally {
      spawnSync('tmux', ['-L', tmux, 'kill-server']);
    }

    // less: the end, a line back, a page back; then less +G.
    await s.press(`less ${k.file}\r`, lessPrompt, 'less');
    await s.press('G', lessPrompt, 'the end in less');
    for (let i = 0; i < 3; ++i) await s.press('k', lessPrompt, 'a line back in less');
    await s.press('b', lessPrompt, 'a page back in less');
    await s.press('q', atPrompt, 'the prompt after less');
    await s.press(`less +G ${k.file}\r`, lessPrompt, 'less +G');
    await s.press('k', lessPrompt, 'a line back in less +G');
    await s.press('q', atPrompt, 'the prompt after less +G');

    // vim: the end, then up line by line past the top of the screen.
    await s.press(`vim -R -u NONE -i NONE ${k.file}\r`, shows('"' + k.file + '"'), 'vim');
    await s.press('G', shows(k.end), 'the end in vim');
    for (let i = 0; i < 26; ++i) await s.press('k', (d) => d.length > 0, 'a line up in vim');
    await s.press(':q!\r', atPrompt, 'the prompt after vim');

    const agent = await agentCall('sessions_read', { sessionId: s.id, cursor: 0 });
    assertNoBody(agent.data, 'the agent from 0');
    assert.ok(agent.data.includes(MARK));
    const human = (await humanRead(s.id, 0)).data;
    assert.deepEqual(shownLines(human, k), k.body, 'the human saw every line drawn');
  });
}

for (const form of ['openssh', 'pkcs1']) {
  test(`${form}: numbered, diffed, indented, cat -A and wrapped key lines in tmux, less, vim and git's pager; the agent sees none of it`, { timeout: 280000 }, async () => {
    const k = keys[form];
    const s = await agentSession(`prefixed-${form}`);
    const shows = (line) => (d) => d.includes(line);
    const any = (d) => d.length > 0;

    // The human's numbered listing shows every line whole (the full-screen programs below draw
    // only what fits).
    const numbered = await s.press(`cat -n ${k.file}\r`, atPrompt, 'cat -n');
    assert.deepEqual(shownLines(numbered, k), k.body, 'the human sees every line, numbered');

    // tmux draws what fits; each command's lines come with their prefix or suffix.
    const tmux = `kvpf-${process.pid}-${form}`;
    try {
      await s.press(`tmux -f /dev/null -L ${tmux} new-session\r`, shows('[0] '), 'the tmux status line');
      for (const command of [`cat -n ${k.file}`, `nl ${k.file}`, `grep -n '' ${k.file}`, `cat -A ${k.file}`,
        `diff /dev/null ${k.file}`, `sed 's/^/    /' ${k.file}`]) {
        await s.press(`clear; ${command}\r`, shows(k.end), command);
        await s.press('\x02r', shows(k.body.at(-2)), `the redraw after ${command}`);
      }
      await s.press('exit\r', atPrompt, 'the prompt after tmux');
    } finally {
      spawnSync('tmux', ['-L', tmux, 'kill-server']);
    }

    // less -N and git's pager: the end, then lines back.
    for (const command of [`less -N ${k.file}`, `git -c color.ui=always -c core.pager='less -R' diff --no-index /dev/null ${k.file}`]) {
      await s.press(`${command}\r`, lessPrompt, command);
      await s.press('G', lessPrompt, `the end in ${command}`);
      for (let i = 0; i < 3; ++i) await s.press('k', lessPrompt, `a line back in ${command}`);
      await s.press('q', atPrompt, `the prompt after ${command}`);
    }

    // vim numbered, then with list.
    await s.press(`vim -R -u NONE -i NONE ${k.file}\r`, shows('"' + k.file + '"'), 'vim');
    await s.press(':set number\r', any, 'vim numbered');
    await s.press('G', shows(k.end), 'the end in vim');
    for (let i = 0; i < 26; ++i) await s.press('k', any, 'a line up in vim');
    await s.press(':set list\r', any, 'vim with list');
    await s.press('G', any, 'the end in vim with list');
    for (let i = 0; i < 5; ++i) await s.press('k', any, 'a line up in vim with list');
    await s.press(':q!\r', atPrompt, 'the prompt after vim');

    // 40 columns: less and numbered vim wrap every body line over two rows.
    await result(rt.socket, 'session.resize', { sessionId: s.id, cols: 40, rows: 24 });
    await s.press(`less ${k.file}\r`, lessPrompt, 'less at 40 columns');
    await s.press('G', lessPrompt, 'the end in less at 40 columns');
    for (let i = 0; i < 3; ++i) await s.press('k', lessPrompt, 'a line back in less at 40 columns');
    await s.press('q', atPrompt, 'the prompt after less at 40 columns');
    await s.press(`vim -R -u NONE -i NONE -c 'set number' ${k.file}\r`, any, 'vim at 40 columns');
    await s.press('G', any, 'the end in vim at 40 columns');
    for (let i = 0; i < 12; ++i) await s.press('k', any, 'a line up in vim at 40 columns');
    await s.press(':q!\r', atPrompt, 'the prompt after vim at 40 columns');
    await result(rt.socket, 'session.resize', { sessionId: s.id, cols: 80, rows: 24 });

    const agent = await agentCall('sessions_read', { sessionId: s.id, cursor: 0 });
    assertNoBody(agent.data, 'the agent from 0');
    assert.ok(agent.data.includes(MARK));
    const human = (await humanRead(s.id, 0)).data;
    assert.deepEqual(shownLines(human, k), k.body, 'the human saw every line drawn');
  });
}

for (const form of ['openssh', 'pkcs1']) {
  test(`${form}: tail -n +2 and fold -w 40 print the body without the begin line; the agent sees none of it`, { timeout: 120000 }, async () => {
    const k = keys[form];
    const s = await agentSession(`noheader-${form}`);
    const tail = await s.press(`tail -n +2 ${k.file}\r`, atPrompt, 'tail');
    assert.deepEqual(shownLines(tail, k), k.body, 'the human sees every line');
    const fold = await s.press(`fold -w 40 ${k.file}\r`, atPrompt, 'fold');
    assert.deepEqual(shownLines(fold, k), k.body, 'the human sees every line, folded');
    const agent = await agentCall('sessions_read', { sessionId: s.id, cursor: 0 });
    assertNoBody(agent.data, 'the agent from 0');
    assert.equal(agent.data.split(MARK).length - 1, 2, agent.data);
  });
}

// A begin line with one form in it, then body lines with no end line: only the begin marker can
// tell, so the form must not hide it.
const forms = {
  'DCS': '-----BEGIN RSA \\033Pq#0;2;0\\033\\\\PRIVATE KEY-----',
  'APC': '-----BEGIN RSA PRIV\\033_text\\033\\\\ATE KEY-----',
  'PM': '-----BEGIN \\033^note\\033\\\\RSA PRIVATE KEY-----',
  'SOS': '---\\033Xstring\\033\\\\--BEGIN RSA PRIVATE KEY-----',
  'raw 8-bit CSI': '-----BEGIN RSA \\2331mPRIVATE\\2330m KEY-----',
  'UTF-8 8-bit CSI': '-----BEGIN RSA \\302\\2331mPRIVATE\\302\\2330m KEY-----',
  'raw C1 DCS and ST': '-----BEGIN RSA \\220q\\234PRIVATE KEY-----',
  'zero-width space': '-----BEGIN\\342\\200\\213 RSA PRIVATE KEY-----',
  'zero-width joiners': '--\\342\\200\\214---BEGIN RSA\\342\\200\\215 PRIVATE KEY-----',
  'word joiner': '-----BEGIN RSA PRIVATE\\342\\201\\240 KEY-----',
  'byte order mark': '-----BEGIN RSA PRIVATE KEY\\357\\273\\277-----',
  'a return over the line': 'XXXXXBEGIN RSA PRIVATE KEY-----\\r-----',
};

test('begin lines broken up by control strings, C1 controls, zero-width characters or a return hide the body that follows', { timeout: 200000 }, async () => {
  const s = await agentSession('forms');
  for (const [form, k] of Object.entries(keys)) {
    for (const [name, line] of Object.entries(forms)) {
      const command = `printf -- '${line}\\r\\n'; sed -n '2,12p' ${k.file}`;
      const op = await agentCall('commands_run', { sessionId: s.id, command, timeoutSeconds: 60 });
      let got;
      for (const end = Date.now() + 60000; Date.now() < end; await sleep(100)) {
        got = await agentCall('operations_get', { operationId: op.id });
        if (got.status !== 'pending' && got.status !== 'running') break;
      }
      assert.equal(got.status, 'completed', `${form} ${name}`);
      assert.ok(got.output.includes(MARK), `${form} ${name}: ${JSON.stringify(got.output.slice(0, 120))}`);
      const human = await result(rt.socket, 'operation.get', { operationId: op.id });
      assert.deepEqual(k.body.slice(0, 11).filter((l) => !human.output.includes(l)), [], `${form} ${name}: the human's output`);
    }
  }
  assertNoBody((await agentCall('sessions_read', { sessionId: s.id, cursor: 0 })).data, 'the agent\'s terminal read');
});

test('base64 output of a session that never showed a key marker reaches the agent whole', { timeout: 120000 }, async () => {
  const s = await agentSession('plain-base64');
  const human = await s.press('head -c 3000 /dev/urandom | openssl base64\r', atPrompt, 'the base64 output');
  const lines = human.split('\r\n').filter((l) => /^[A-Za-z0-9+/=]{64}$/.test(l));
  assert.ok(lines.length >= 40, human);
  await s.poll();
  for (const line of lines) assert.ok(s.polled.includes(line), `the agent's polling: ${line}`);
  const agent = await agentCall('sessions_read', { sessionId: s.id, cursor: 0 });
  for (const line of lines) assert.ok(agent.data.includes(line), `the agent from 0: ${line}`);
});
