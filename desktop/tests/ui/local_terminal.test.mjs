// Local terminals in the page with the desktop's driver (real shells on pseudo-terminals): input
// chunks and the queue limit, the stream's frame rules, resuming from the cursor, hyperlinks a
// program prints, closing tabs, and a terminal moved into a window of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, routeDriverOutput, settle, startSuite, waitFor, waitUntil } from './harness.mjs';

let suite;
let server, browser, driver;
before(async () => {
  suite = await startSuite('local-terminal');
  ({ server, browser, driver } = suite);
});
after(() => suite?.stop());

async function mainPage() {
  const ui = await openPage(browser, server.origin, { driver, clock: false });
  routeDriverOutput(driver, { main: ui });
  driver.onChannel = (id, message) => ui.deliverFrame(id, message).catch(() => {});
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  return ui;
}

// Opens a local terminal from the page and waits for its live stream.
async function openLocal(ui) {
  const { page } = ui;
  await page.evaluate(() => __kvTest.openLocalTerminal());
  await waitFor(page, () => {
    const rec = __kvTest.terminals.get(__kvTest.state.active);
    return __kvTest.activeIsLocal() && rec && rec.stream && rec.stream.subscriptionId;
  });
  return page.evaluate(() => __kvTest.state.active);
}

async function typeLine(page, line) {
  await page.click('#terminal-mount .xterm');
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

// "В отдельное окно": the main window says so; the terminal's own window is opened as its page
// and gets its events and frames beside the main one.
async function detach(ui, id) {
  await ui.page.click('[data-action="terminal-detach"]');
  await waitFor(ui.page, () => document.querySelector('#view .empty-state h2')?.textContent === 'Терминал в отдельном окне');
  const label = `terminal-${id}`;
  const own = await openPage(browser, server.origin, { driver, label, clock: false, query: `?terminalSession=${id}` });
  routeDriverOutput(driver, { main: ui, [label]: own });
  driver.onChannel = (ch, message) => {
    ui.deliverFrame(ch, message).catch(() => {});
    own.deliverFrame(ch, message).catch(() => {});
  };
  await waitFor(own.page, () => __kvTest.terminals.get(__kvTest.state.active)?.stream?.subscriptionId);
  return own;
}

const writes = (ui, from) => ui.commands('local_terminal_write').slice(from).map((c) => c.args.data);
const occurrences = (page, text) => page.$eval('#terminal-mount .xterm-rows', (e, t) => e.textContent.split(t).length - 1, text);

describe('local terminals', () => {
  test('pastes go in chunks of 16,384 units, never inside a pair, and the queue stops at 1 MiB', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    await openLocal(ui);
    // The pastes must reach cat, not the shell's line editor, which would have them bracketed:
    // wait for the marker that only the running command prints (its typed form differs) and for
    // the editor to have switched bracketed paste off.
    await typeLine(page, "stty -echo; echo kv-cat-''ready; cat >/dev/null");
    await waitUntil(async () => (await occurrences(page, 'kv-cat-ready')) === 1, 30000, 'cat to run');
    await waitFor(page, () => !__kvTest.terminals.get(__kvTest.state.active).terminal.modes.bracketedPasteMode);
    // A short fixed wait: time for the shell to start cat, which the terminal cannot show (echo is off).
    await settle(300);
    const paste = async (text) => {
      const from = ui.commands('local_terminal_write').length;
      await page.evaluate((x) => __kvTest.terminals.get(__kvTest.state.active).terminal.paste(x), text);
      await waitFor(page, () => __kvTest.terminals.get(__kvTest.state.active).pendingInputBytes === 0, undefined, 30000);
      return writes(ui, from);
    };
    assert.deepEqual((await paste('x'.repeat(20000))).map((d) => d.length), [16384, 3616]);
    const paired = await paste('x'.repeat(16383) + '\u{1F600}' + 'y'.repeat(10));
    assert.deepEqual(paired.map((d) => d.length), [16383, 12]);
    assert.equal(paired[1].slice(0, 2), '\u{1F600}');

    const from = ui.commands('local_terminal_write').length;
    await page.evaluate(() => {
      const rec = __kvTest.terminals.get(__kvTest.state.active);
      rec.terminal.paste('z'.repeat(600 * 1024));
      rec.terminal.paste('w'.repeat(600 * 1024));
    });
    await waitFor(page, () => __kvTest.terminals.get(__kvTest.state.active).pendingInputBytes === 0, undefined, 60000);
    const sent = writes(ui, from).join('');
    assert.equal(sent.length, 600 * 1024);
    assert.ok(!sent.includes('w'));
    assert.equal(
      await page.textContent('#toasts .toast.error'),
      'Очередь ввода заполнена (1 МиБ). Дождитесь отправки и вставляйте текст частями.',
    );
    await page.keyboard.press('Control+D');
    await typeLine(page, 'stty echo');
    await assertClean(t, ui);
    await ui.close();
  });

  test('stale and foreign frames are neither written nor acknowledged; leaving and coming back resumes from the cursor', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    const id = await openLocal(ui);
    await typeLine(page, 'echo mark-$((40+2))');
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('mark-42'));
    // A short fixed wait: time for the acknowledgements of what was shown, which nothing on screen shows.
    await settle(500);
    const { channel, subscriptionId, sequence } = await page.evaluate(() => {
      const s = __kvTest.terminals.get(__kvTest.state.active).stream;
      return { channel: s.channel.id, subscriptionId: s.subscriptionId, sequence: s.sequence };
    });
    const acks = ui.commands('local_terminal_ack').length;
    const frame = (fields) => ({ subscriptionId, sequence: sequence + 1, data: btoa('INJECTED'), encoding: 'base64', cursor: 1e9, expired: false, status: 'open', exitCode: null, eof: false, ...fields });
    await ui.deliverFrame(channel, frame({ sequence }));
    await ui.deliverFrame(channel, frame({ sequence: sequence - 1 }));
    await ui.deliverFrame(channel, frame({ subscriptionId: 'stream-999999' }));
    await ui.deliverFrame(channel, frame({ sequence: 1.5 }));
    // None of the frames shows meanwhile.
    await settle(500);
    assert.equal(await occurrences(page, 'INJECTED'), 0);
    assert.equal(ui.commands('local_terminal_ack').length, acks);

    // Leaving the view unsubscribes; coming back subscribes from the stored cursor.
    const cursor = await page.evaluate(() => __kvTest.terminals.get(__kvTest.state.active).cursor);
    await page.evaluate(() => __kvTest.navigate('servers'));
    await waitUntil(() => ui.commands('local_terminal_unsubscribe').some((c) => c.args.subscriptionId === subscriptionId), 10000, 'unsubscribe');
    const subscribes = ui.commands('local_terminal_subscribe').length;
    await page.evaluate((s) => __kvTest.activateSession(s), id);
    await waitUntil(() => ui.commands('local_terminal_subscribe').length > subscribes, 10000, 'subscribe again');
    assert.equal(ui.commands('local_terminal_subscribe').at(-1).args.cursor, cursor);
    await typeLine(page, 'echo again-$((1+1))');
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('again-2'));
    assert.equal(await occurrences(page, 'mark-42'), 1);
    await assertClean(t, ui);
    await ui.close();
  });

  test('output that fell out of the ring while away is announced once', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    const id = await openLocal(ui);
    // The shell marks the end of the output with a file, once it all went into the terminal.
    const ended = path.join(os.tmpdir(), `kv-ring-${process.pid}`);
    await typeLine(page, `sleep 1; head -c 3000000 /dev/zero | tr "\\0" a; echo; echo done-$((3*3)); : >${ended}`);
    await page.evaluate(() => __kvTest.navigate('servers'));
    // The widget keeps only 5,000 lines: its writes are counted instead.
    await page.evaluate(() => {
      const widget = __kvTest.terminals.get(__kvTest.state.active).terminal;
      const write = widget.write.bind(widget);
      window.__kvExpiredLines = 0;
      widget.write = (data, done) => {
        if (typeof data === 'string' && data.includes('[Ранний вывод больше не хранится в буфере сессии]')) window.__kvExpiredLines += 1;
        return write(data, done);
      };
    });
    await waitUntil(() => fs.existsSync(ended), 30000, 'the output to end');
    fs.rmSync(ended);
    await page.evaluate((s) => __kvTest.activateSession(s), id);
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('done-9'), undefined, 30000);
    assert.equal(await page.evaluate(() => window.__kvExpiredLines), 1);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a hyperlink a program prints stays text: clicking it asks nothing and opens nothing', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    await openLocal(ui);
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    const opened = [];
    ui.context.on('page', (p) => opened.push(p.url()));
    await typeLine(page, "printf '\\033]8;;https://example.invalid/\\033\\\\kv-link-%s\\033]8;;\\033\\\\\\n' $((6*7))");
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('kv-link-42'));
    const at = await page.evaluate(() => {
      const rows = document.querySelector('#terminal-mount .xterm-rows');
      const walker = document.createTreeWalker(rows, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const i = n.textContent.indexOf('kv-link-42');
        if (i < 0) continue;
        const range = document.createRange();
        range.setStart(n, i + 2);
        range.setEnd(n, i + 3);
        const r = range.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }
      return null;
    });
    await page.mouse.move(at.x, at.y - 3);
    await page.mouse.move(at.x, at.y);
    // The widget knows the link (it points at it) ...
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-cursor-pointer'));
    // ... and a click on it does nothing.
    await page.mouse.click(at.x, at.y);
    // Nothing asks or opens meanwhile.
    await settle(500);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(opened, []);
    await assertClean(t, ui);
    await ui.close();
  });

  test('closing a running tab keeps the shell; closing an exited one ends it', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    const running = await openLocal(ui);
    await page.click(`[data-close-tab="${running}"]`);
    await waitFor(page, () => document.querySelector('#toasts .toast'));
    assert.equal(await page.textContent('#toasts .toast'), 'Вкладка закрыта. Локальная оболочка продолжает работать; открыть её можно через +.');
    assert.equal(ui.commands('local_terminal_close').length, 0);
    const exited = await openLocal(ui);
    await typeLine(page, 'exit 3');
    await waitFor(page, () => document.getElementById('terminal-connection')?.textContent === 'Завершён · код 3 · UTF-8', undefined, 20000);
    await page.click(`[data-close-tab="${exited}"]`);
    await waitUntil(() => ui.commands('local_terminal_close').length === 1, 10000, 'close');
    assert.equal(ui.commands('local_terminal_close')[0].args.sessionId, exited);
    const list = (await driver.send('main', 'local_terminal_list', {})).value.map((s) => s.id);
    assert.ok(list.includes(running) && !list.includes(exited));
    await assertClean(t, ui);
    await ui.close();
  });

  test('"Вернуть сюда" in the main window brings a detached terminal back, its output not repeated', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    const id = await openLocal(ui);
    const own = await detach(ui, id);
    await typeLine(own.page, 'echo away-$((5*5))');
    await waitFor(own.page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('away-25'));

    await page.click('#view [data-action="terminal-return"]');
    await waitFor(page, (s) => __kvTest.state.view === 'terminal' && __kvTest.state.active === s && __kvTest.terminals.get(s)?.stream?.subscriptionId, id);
    assert.deepEqual(ui.commands('terminal_window_return').map((c) => c.args), [{ sessionId: id }]);
    assert.equal(await page.evaluate(() => document.querySelector('#view .empty-state')), null);
    // The detached page let go of the terminal: its subscription ended, its widget is gone.
    await waitFor(own.page, (s) => !__kvTest.terminals.has(s), id);
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('away-25'));
    await typeLine(page, 'echo back-$((3+4))');
    await waitFor(page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('back-7'));
    assert.equal(await occurrences(page, 'away-25'), 1);
    const list = (await driver.send('main', 'local_terminal_list', {})).value;
    assert.equal(list.find((s) => s.id === id).windowLabel, 'main');
    await assertClean(t, own);
    await assertClean(t, ui);
    await own.close();
    await ui.close();
  });

  test('a terminal in its own window: the main window says so, ending it there closes that window', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    const id = await openLocal(ui);
    const own = await detach(ui, id);
    await typeLine(own.page, 'echo own-$((2*3))');
    await waitFor(own.page, () => document.querySelector('#terminal-mount .xterm-rows').textContent.includes('own-6'));
    await own.page.click('[data-action="terminate"]');
    await own.page.click('[data-action="confirm-dialog"]');
    await waitUntil(() => own.commands('window_action').some((c) => c.args.action === 'close'), 10000, 'the window closes');
    assert.equal(own.commands('local_terminal_close').length, 1);
    await assertClean(t, own);
    await assertClean(t, ui);
    await own.close();
    await ui.close();
  });
});
