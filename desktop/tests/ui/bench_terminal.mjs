// The terminal views' output speed, for bench/ui_terminal.sh (not a test). One 32 MiB terminal
// text (ASCII, Cyrillic, colour sequences), written (a) by xterm.js alone in 256 KiB pieces, each
// waiting for the widget's write callback; (b) through the local terminal view, fed 256 KiB stream
// frames with one in flight (each frame decoded, written and acknowledged by the page before the
// next); (c) through the SSH view reading `cat` of it from the test sshd through the runtime,
// beside a session.read loop of the same runtime without a page. Prints one JSON line.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, launchBrowser, openPage, startAssetServer, startSshd, waitFor } from './harness.mjs';

const totalBytes = Number(process.env.BENCH_MIB || 32) << 20;
const pieceBytes = 256 << 10;
const marker = 'kv-bench-done';

// The text: lines of the three kinds until the size, filled up with letters to the exact byte.
function terminalText() {
  const parts = [];
  let bytes = 0;
  for (let i = 0; ; i += 1) {
    const line =
      i % 3 === 0
        ? `\x1b[3${i % 8}mline ${i}: ascii text abcdefghijklmnopqrstuvwxyz 0123456789\x1b[0m\r\n`
        : i % 3 === 1
          ? `строка ${i}: съешь же ещё этих мягких французских булок, да выпей чаю\r\n`
          : `\x1b[1;3${(i + 3) % 8}m${'#'.repeat(i % 40)}\x1b[0m plain ${i} \x1b[42m ok \x1b[0m\r\n`;
    const n = Buffer.byteLength(line);
    if (bytes + n + 2 > totalBytes) break;
    parts.push(line);
    bytes += n;
  }
  parts.push('x'.repeat(totalBytes - bytes - 2) + '\r\n');
  return Buffer.from(parts.join(''));
}

const text = terminalText();
const pieces = [];
for (let at = 0; at < text.length; at += pieceBytes) pieces.push(text.subarray(at, at + pieceBytes).toString('base64'));

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-terminal-'));
fs.chmodSync(tmp, 0o755);
const file = path.join(tmp, 'text');
fs.writeFileSync(file, text, { mode: 0o644 });

const server = await startAssetServer();
const browser = await launchBrowser();
const driver = new Driver();
const sshdDir = path.join(tmp, 'sshd');
fs.mkdirSync(sshdDir);
const sshd = await startSshd(sshdDir);
const out = { mib: totalBytes >> 20, pieceKiB: pieceBytes >> 10 };
try {
  // The bench frames are acknowledged here: the driver knows nothing of them.
  const acks = [];
  const ui = await openPage(browser, server.origin, {
    driver,
    clock: false,
    scripted: { local_terminal_ack: (args) => (acks.push(args.sequence), null) },
  });
  const { page } = ui;
  await waitFor(page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  await page.evaluate(() => __kvTest.openLocalTerminal());
  await waitFor(page, () => __kvTest.terminals.get(__kvTest.state.active)?.stream?.subscriptionId && document.querySelector('#terminal-mount .xterm'));
  await page.evaluate((p) => {
    window.__benchPieces = p;
  }, pieces);

  // (a) A widget of its own over the view's mount, same settings and size.
  out.xtermMs = await page.evaluate(async () => {
    const box = document.getElementById('terminal-mount').getBoundingClientRect();
    const holder = document.createElement('div');
    Object.assign(holder.style, { position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px', zIndex: 10 });
    document.body.append(holder);
    const widget = new Terminal(__kvTest.terminalSettings);
    const fit = new FitAddon.FitAddon();
    widget.loadAddon(fit);
    widget.open(holder);
    fit.fit();
    const bytes = window.__benchPieces.map((b) => Uint8Array.from(atob(b), (c) => c.charCodeAt(0)));
    const t0 = performance.now();
    for (const piece of bytes) await new Promise((resolve) => widget.write(piece, resolve));
    const ms = performance.now() - t0;
    widget.dispose();
    holder.remove();
    return ms;
  });

  // (b) Frames through the view's stream: decoded, written, acknowledged, one at a time.
  out.localViewMs = await page.evaluate(async () => {
    const rec = __kvTest.terminals.get(__kvTest.state.active);
    const s = rec.stream;
    let sequence = s.sequence + 1000;
    const t0 = performance.now();
    for (const data of window.__benchPieces) {
      sequence += 1;
      window.__kvDeliverFrame(s.channel.id, {
        subscriptionId: s.subscriptionId, sequence, data, encoding: 'base64', cursor: 0, expired: false, status: 'open', exitCode: null, eof: false,
      });
      await rec.outputQueue;
    }
    return performance.now() - t0;
  });
  if (acks.filter((n) => n > 1000).length !== pieces.length) throw new Error(`${acks.length} frames acknowledged of ${pieces.length}`);
  await page.evaluate(() => delete window.__benchPieces);
  await ui.close();
  console.error(`(a) ${out.xtermMs.toFixed(0)} ms, (b) ${out.localViewMs.toFixed(0)} ms`);

  // (c) The SSH view reading cat through the runtime, then the same without a page.
  const fingerprint = execFileSync('ssh-keygen', ['-lf', sshd.env.HOST_KEY_PUB], { encoding: 'utf8' }).split(' ')[1];
  const conn = await driver.rpc('connection.upsert', {
    name: 'bench', host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.KEY_USER, keyPath: sshd.env.KEY_PATH,
  });
  const command = `stty -echo; cat ${file}; printf 'kv-bench-%s\\n' done\n`;
  const ssh = await openPage(browser, server.origin, { driver, clock: false });
  await waitFor(ssh.page, () => __kvTest.state.online && document.getElementById('server-results'));
  await driver.rpc('session.open', { connectionId: conn.id, trustFingerprint: fingerprint, cols: 100, rows: 30 }).then((s) => driver.rpc('session.close', { sessionId: s.id }));
  await ssh.page.evaluate((id) => __kvTest.authDialog(id, {}), conn.id);
  await waitFor(ssh.page, () => __kvTest.state.view === 'terminal' && document.querySelector('#terminal-mount .xterm'), undefined, 30000);
  await ssh.page.evaluate(() => __kvTest.rpc('session.write', { sessionId: __kvTest.state.active, data: 'echo kv-ready-$((2+2))\n' }));
  await waitFor(ssh.page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('kv-ready-4'), undefined, 30000);
  await ssh.page.evaluate((mark) => {
    const rec = __kvTest.terminals.get(__kvTest.state.active);
    const count = { units: 0, expired: 0, tail: '', done: 0, t0: 0 };
    window.__benchCount = count;
    const write = rec.terminal.write.bind(rec.terminal);
    rec.terminal.write = (data, cb) => {
      if (data === __kvTest.expiredLine) count.expired += 1;
      else if (typeof data === 'string' && count.t0) {
        count.units += data.length;
        const joined = count.tail + data;
        count.tail = joined.slice(-mark.length);
        if (joined.includes(mark) && !count.done) {
          return write(data, () => {
            count.done = performance.now();
            if (cb) cb();
          });
        }
      }
      return write(data, cb);
    };
  }, marker);
  await ssh.page.evaluate((cmd) => {
    window.__benchCount.t0 = performance.now();
    __kvTest.rpc('session.write', { sessionId: __kvTest.state.active, data: cmd });
  }, command);
  await waitFor(ssh.page, () => window.__benchCount.done, undefined, 900000);
  out.sshView = await ssh.page.evaluate(() => {
    const c = window.__benchCount;
    return { ms: c.done - c.t0, units: c.units, expired: c.expired };
  });
  const sessionId = await ssh.page.evaluate(() => __kvTest.state.active);
  await ssh.close();

  // The reference: session.read back to back from the end of what the view read.
  let cursor = (await driver.rpc('session.read', { sessionId, cursor: 0 })).cursor;
  const ref = { units: 0, expired: 0 };
  let tail = '';
  const t0 = performance.now();
  await driver.rpc('session.write', { sessionId, data: command.replace('stty -echo; ', '') });
  for (;;) {
    const r = await driver.rpc('session.read', { sessionId, cursor });
    cursor = r.cursor;
    if (r.expired) ref.expired += 1;
    ref.units += r.data.length;
    const joined = tail + r.data;
    tail = joined.slice(-marker.length);
    if (joined.includes(marker)) break;
  }
  ref.ms = performance.now() - t0;
  out.sshRuntime = ref;
  await driver.rpc('session.close', { sessionId });
} finally {
  // The runtime outlives the driver by design: it ends with the benchmark.
  const peer = 'import os,socket,struct;s=socket.socket(socket.AF_UNIX);s.connect(os.environ["KV_SOCKET"]);print(struct.unpack("3i",s.getsockopt(socket.SOL_SOCKET,socket.SO_PEERCRED,12))[0])';
  let runtimePid = 0;
  try {
    const info = (await driver.send('main', 'app_info', {})).value;
    runtimePid = Number(execFileSync('python3', ['-c', peer], { env: { ...process.env, KV_SOCKET: info.socketPath }, encoding: 'utf8' }));
  } catch (_) {
    // no runtime was started
  }
  await driver.stop();
  if (runtimePid > 0 && runtimePid !== process.pid) process.kill(runtimePid, 'SIGTERM');
  await browser.close();
  await server.close();
  await sshd.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
