// Connecting from the catalogue to the test sshd through a real runtime: host-key trust, the
// sign-in dialog with key set-up, typing and pasting into the SSH terminal, and closing its tab.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, settle, startSuite, waitFor } from './harness.mjs';

let suite;
let server, browser, driver, sshd;
before(async () => {
  // Key set-up appends to the login's own authorized_keys; the fixture reads its folder's file first.
  suite = await startSuite('connect', { sshd: (dir) => ({ SSHD_EXTRA_CONFIG: `AuthorizedKeysFile ${dir}/authorized/%u .ssh/authorized_keys` }) });
  ({ server, browser, driver, sshd } = suite);
});
after(async () => {
  await forgetInstalledKeys().catch(() => {});
  await suite?.stop();
});

// The keys this suite installed leave the password login's authorized_keys again.
async function forgetInstalledKeys() {
  const keys = (await driver.rpc('key.list')).map((k) => k.publicKey.trim().split(/\s+/).slice(0, 2).join(' '));
  const home = execFileSync('getent', ['passwd', sshd.env.PASSWORD_USER], { encoding: 'utf8' }).split(':')[5];
  const file = path.join(home, '.ssh/authorized_keys');
  if (!keys.length || !fs.existsSync(file)) return;
  const kept = fs.readFileSync(file, 'utf8').split('\n').filter((line) => !keys.some((k) => line.includes(k)));
  fs.writeFileSync(file, kept.join('\n'));
}

async function opened() {
  const ui = await openPage(browser, server.origin, { driver, clock: false, storage: { 'kestrelvane-catalog-layout': 'list' } });
  await waitFor(ui.page, () => __kvTest.state.online && document.getElementById('server-results'));
  return ui;
}

const opens = (ui) => ui.commands('runtime_request').filter((c) => c.args.method === 'session.open');
const screen = (page) => page.$eval('#terminal-mount .xterm-rows', (e) => e.textContent);

async function shows(page, text, timeoutMs = 20000) {
  await waitFor(page, (t) => {
    const rows = document.querySelector('#terminal-mount .xterm-rows');
    return rows && rows.textContent.includes(t);
  }, text, timeoutMs);
}

async function typeLine(page, line) {
  await page.click('#terminal-mount .xterm');
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

describe('connecting', () => {
  test('a new host key is shown for confirmation; refusing opens nothing, trusting opens the terminal', async (t) => {
    const conn = await driver.rpc('connection.upsert', {
      name: 'Ключевой', host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.KEY_USER, group: 'Тест', keyPath: sshd.env.KEY_PATH,
    });
    const fingerprint = execFileSync('ssh-keygen', ['-lf', sshd.env.HOST_KEY_PUB], { encoding: 'utf8' }).split(' ')[1];
    const ui = await opened();
    const { page } = ui;
    await page.click(`[data-connect="${conn.id}"]`);
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Проверьте ключ сервера');
    assert.equal(await page.$eval('#dialog pre.fingerprint', (e) => e.textContent), fingerprint);
    await page.click('#dialog [data-action="close-dialog"]:not(.icon-button)');
    // Nothing opens a session meanwhile.
    await settle(300);
    assert.deepEqual(await driver.rpc('session.list'), []);
    assert.equal(opens(ui).length, 1);

    await page.click(`[data-connect="${conn.id}"]`);
    await waitFor(page, () => document.querySelector('#dialog h2')?.textContent === 'Проверьте ключ сервера');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.querySelector('#terminal-mount .xterm'));
    assert.equal(opens(ui).at(-1).args.params.trustFingerprint, fingerprint);
    assert.equal(await page.$eval('#control-bar strong', (e) => e.textContent), 'Управление у вас');
    await typeLine(page, 'echo kv-$((6*7))');
    await shows(page, 'kv-42');
    await assertClean(t, ui);
    await ui.close();
  });

  test('password sign-in: an empty password sends nothing; key set-up "new" makes and installs a key', async (t) => {
    const conn = await driver.rpc('connection.upsert', {
      name: 'Парольный', host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.PASSWORD_USER, group: 'Тест',
    });
    const ui = await opened();
    const { page } = ui;
    await page.click(`[data-connect="${conn.id}"]`);
    await waitFor(page, () => document.getElementById('auth-form'));
    assert.equal(await page.$eval('#auth-method', (e) => e.value), 'password');
    const before = opens(ui).length;
    await page.click('#auth-form button[type="submit"]');
    await waitFor(page, () => document.querySelector('#auth-form .form-error').textContent);
    assert.equal(await page.$eval('#auth-form .form-error', (e) => e.textContent), 'Введите пароль сервера.');
    assert.equal(opens(ui).length, before);

    await page.fill('#auth-form [name="password"]', sshd.env.PASSWORD);
    assert.equal(await page.$eval('#auth-form [name="setupKey"]', (e) => e.value), 'new');
    await page.click('#auth-form button[type="submit"]');
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.querySelector('#terminal-mount .xterm'), undefined, 30000);
    const sent = opens(ui).at(-1).args.params;
    assert.deepEqual(sent.auth, { password: sshd.env.PASSWORD });
    const today = new Date().toISOString().slice(0, 10);
    const outcome = await waitFor(
      page,
      () => [...document.querySelectorAll('#toasts .toast')].map((e) => e.textContent).find((x) => x.startsWith('Ключ добавлен') || x.startsWith('Сессия открыта, но')),
      undefined,
      30000,
    );
    assert.equal(outcome, 'Ключ добавлен и отдельный вход проверен. Следующее подключение — по ключу.');
    const keys = await driver.rpc('key.list');
    assert.ok(keys.some((k) => k.name === 'Kestrelvane ' + today), JSON.stringify(keys.map((k) => k.name)));
    const sessions = (await driver.rpc('session.list')).filter((s) => s.connectionId === conn.id && s.status === 'open');
    assert.equal(sessions.length, 1);

    // The next connect of this entry goes through its key, without a dialog.
    const count = opens(ui).length;
    await page.evaluate((id) => __kvTest.authDialog(id, {}), conn.id);
    await waitFor(page, (n) => __kvTest.state.sessions.filter((s) => s.status === 'open').length >= n, 3, 30000);
    assert.equal(opens(ui).length, count + 1);
    assert.equal(await page.evaluate(() => document.getElementById('auth-form')), null);
    await assertClean(t, ui);
    await ui.close();
  });

  test('a paste of 100 lines of 1,000 letters reaches the server whole', async (t) => {
    const ui = await opened();
    const { page } = ui;
    const [conn] = (await driver.rpc('connection.list')).filter((c) => c.name === 'Ключевой');
    await page.evaluate((id) => __kvTest.authDialog(id, {}), conn.id);
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.querySelector('#terminal-mount .xterm'), undefined, 30000);
    const file = 'kv-paste-' + process.pid + '.txt';
    await typeLine(page, `stty -echo; echo ready-$((5*5)); cat >${file}`);
    await shows(page, 'ready-25');
    // A short fixed wait: time for the shell to start cat, which the terminal cannot show (echo is off).
    await settle(300);
    await page.evaluate(() => {
      const line = 'a'.repeat(999) + 'b';
      __kvTest.terminals.get(__kvTest.state.active).terminal.paste(Array.from({ length: 100 }, () => line).join('\n') + '\n');
    });
    await waitFor(page, () => __kvTest.terminals.get(__kvTest.state.active).pendingInputBytes === 0, undefined, 30000);
    const writes = ui.commands('runtime_request').filter((c) => c.args.method === 'session.write').map((c) => c.args.params.data.length);
    assert.ok(writes.every((n) => n <= 16384), JSON.stringify(writes));
    // A short fixed wait: time for cat to read the last bytes, which nothing on screen shows.
    await settle(300);
    await page.keyboard.press('Control+D');
    await typeLine(page, `stty echo; wc -c ${file}; rm -f ${file}`);
    await shows(page, `100100 ${file}`, 30000);
    await assertClean(t, ui);
    await ui.close();
  });

  test('while an operation controls the session typing sends nothing; "Перехватить" gives control back', async (t) => {
    const ui = await opened();
    const { page } = ui;
    const [conn] = (await driver.rpc('connection.list')).filter((c) => c.name === 'Ключевой');
    await page.evaluate((id) => __kvTest.authDialog(id, {}), conn.id);
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.querySelector('#control-bar strong'), undefined, 30000);
    const sessionId = await page.evaluate(() => __kvTest.state.active);
    await driver.rpc('operation.run', { sessionId, command: 'sleep 30', timeoutSeconds: 60 });
    await waitFor(page, () => document.querySelector('#control-bar strong')?.textContent === 'Агент выполняет команду', undefined, 15000);
    const writes = () => ui.commands('runtime_request').filter((c) => c.args.method === 'session.write').length;
    const before = writes();
    await page.click('#terminal-mount .xterm');
    await page.keyboard.type('echo nope');
    // Nothing is written meanwhile.
    await settle(500);
    assert.equal(writes(), before);
    await page.click('#control-bar [data-action="takeover"]');
    await waitFor(page, () => document.querySelector('#control-bar strong')?.textContent === 'Управление у вас', undefined, 15000);
    assert.ok(ui.commands('runtime_request').some((c) => c.args.method === 'session.takeover' && c.args.params.sessionId === sessionId));
    await assertClean(t, ui);
    await ui.close();
  });

  // The runtime's vault cannot answer yet: a scripted bridge answers session.open for this entry
  // as a runtime holding its key in the vault would, and for a passphrase it accepts opens a real
  // session with the fixture's key file in the vault's place.
  test('sign-in with the vault key: offered on KEY_ERROR with savedKey, the passphrase alone is sent', async (t) => {
    const conn = await driver.rpc('connection.upsert', {
      name: 'Хранилище', host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.KEY_USER, group: 'Тест',
    });
    const keyError = (message, details) => ({ error: { code: 'KEY_ERROR', message, details } });
    let firstAnswer = keyError('Сохранённый ключ защищён кодовой фразой', { savedKey: true });
    const sent = [];
    let ui;
    const scripted = {
      runtime_request: async (args) => {
        if (args.method === 'session.open' && args.params.connectionId === conn.id) {
          const fields = await ui.page.$$eval('#auth-form input[type="password"]', (els) => els.map((e) => e.value));
          sent.push({ params: structuredClone(args.params), fields });
          const auth = args.params.auth;
          if (!auth) return firstAnswer;
          if (auth.passphrase !== 'верная фраза') return keyError('Неверная кодовая фраза ключа', { savedKey: true });
          args = { ...args, params: { ...args.params, auth: { keyPath: sshd.env.KEY_PATH, passphrase: '' } } };
        }
        const r = await driver.send('main', 'runtime_request', args);
        if (!r.ok) throw r.value;
        return r.value;
      },
    };
    ui = await openPage(browser, server.origin, { driver, clock: false, scripted, storage: { 'kestrelvane-catalog-layout': 'list' } });
    const { page } = ui;
    await waitFor(page, () => __kvTest.state.online && document.getElementById('server-results'));
    const form = () =>
      page.evaluate(() => {
        const f = document.getElementById('auth-form');
        const shown = (sel) => !f.querySelector(sel).closest('[hidden]');
        return {
          method: f.elements.method.value,
          methods: [...f.elements.method.options].map((o) => o.value + ':' + o.textContent),
          shown: ['.auth-password', '.auth-key-path', '.auth-passphrase', '.auth-vault-note', '.auth-setup'].filter(shown),
          error: f.querySelector('.form-error').textContent,
        };
      });
    const submit = async (passphrase) => {
      await page.fill('#auth-form [name="passphrase"]', passphrase);
      await page.click('#auth-form button[type="submit"]');
    };

    // KEY_ERROR without savedKey offers no vault key.
    firstAnswer = keyError('Ключ не найден', {});
    await page.click(`[data-connect="${conn.id}"]`);
    await waitFor(page, () => document.getElementById('auth-form'));
    assert.deepEqual((await form()).methods, ['password:Пароль', 'key:SSH-ключ на этом устройстве']);
    await page.click('#dialog [data-action="close-dialog"]');
    await waitFor(page, () => !document.getElementById('auth-form'));

    firstAnswer = keyError('Сохранённый ключ защищён кодовой фразой', { savedKey: true });
    await page.click(`[data-connect="${conn.id}"]`);
    await waitFor(page, () => document.getElementById('auth-form'));
    assert.deepEqual(await form(), {
      method: 'vault',
      methods: ['password:Пароль', 'key:SSH-ключ на этом устройстве', 'vault:Ключ из хранилища'],
      shown: ['.auth-passphrase', '.auth-vault-note'],
      error: '',
    });
    // A refused passphrase: the runtime's message in the error line, the dialog stays for another try.
    await submit('неверная');
    await waitFor(page, () => document.querySelector('#auth-form .form-error').textContent);
    assert.equal((await form()).error, 'Неверная кодовая фраза ключа');
    assert.deepEqual(sent.at(-1), { params: { connectionId: conn.id, auth: { passphrase: 'неверная' }, cols: 100, rows: 30 }, fields: ['', ''] });
    assert.equal(await page.$eval('#auth-form button[type="submit"]', (b) => [b.disabled, b.textContent].join('|')), 'false|Подключиться');

    await submit('верная фраза');
    await waitFor(page, () => (__kvTest.state.view === 'terminal' && document.querySelector('#terminal-mount .xterm')) || document.querySelector('#dialog h2')?.textContent === 'Проверьте ключ сервера', undefined, 30000);
    if (await page.evaluate(() => __kvTest.state.view !== 'terminal')) await page.click('#dialog [data-action="confirm-dialog"]');
    await waitFor(page, () => __kvTest.state.view === 'terminal' && document.querySelector('#terminal-mount .xterm'), undefined, 30000);
    assert.deepEqual(sent.at(-1).params.auth, { passphrase: 'верная фраза' });
    assert.deepEqual(sent.at(-1).fields, ['', '']);
    const session = (await driver.rpc('session.list')).find((s) => s.connectionId === conn.id && s.status === 'open');
    assert.ok(session);
    await typeLine(page, 'echo vault-$((8*8))');
    await shows(page, 'vault-64');

    // Entered again by hand, the form offers no vault key and refuses one slipped into it.
    await page.evaluate((id) => __kvTest.authDialog(id, { manual: true }), conn.id);
    await waitFor(page, () => document.getElementById('auth-form'));
    assert.deepEqual((await form()).methods, ['password:Пароль', 'key:SSH-ключ на этом устройстве']);
    const count = sent.length;
    await page.evaluate(() => {
      const select = document.getElementById('auth-method');
      select.append(new Option('Ключ из хранилища', 'vault', true, true));
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.fill('#auth-form [name="passphrase"]', 'верная фраза');
    await page.click('#auth-form button[type="submit"]');
    await waitFor(page, () => document.querySelector('#auth-form .form-error').textContent);
    assert.equal((await form()).error, 'Откройте подключение заново, чтобы выбрать ключ из хранилища.');
    assert.equal(sent.length, count);
    await page.click('#dialog [data-action="close-dialog"]');
    await driver.rpc('session.close', { sessionId: session.id });
    await assertClean(t, ui);
    await ui.close();
  });

  test('closing a running SSH tab keeps the session and the catalogue offers "Открыть"', async (t) => {
    if (!(await driver.rpc('session.list')).some((s) => s.status === 'open')) await openSshSession(driver, sshd, 'Вкладка');
    const ui = await opened();
    const { page } = ui;
    await waitFor(page, () => __kvTest.state.tabs.length > 0);
    const id = await page.evaluate(() => __kvTest.state.tabs[0]);
    await page.click(`[data-session="${id}"].tab`);
    await waitFor(page, (s) => __kvTest.state.view === 'terminal' && __kvTest.state.active === s, id);
    await page.click(`[data-close-tab="${id}"]`);
    await waitFor(page, () => document.querySelector('#toasts .toast'));
    assert.equal(await page.textContent('#toasts .toast'), 'Вкладка закрыта. SSH-сессия продолжает работать.');
    const session = (await driver.rpc('session.list')).find((s) => s.id === id);
    assert.equal(session.status, 'open');
    await page.click('.catalog-tab');
    await waitFor(page, (s) => document.querySelector(`#server-results [data-session="${s}"]`), id);
    assert.match(await page.textContent(`#server-results [data-session="${id}"]`), /Открыть/);
    // An entry with an open session keeps its endpoint.
    const connectionId = (await driver.rpc('session.list')).find((s) => s.id === id).connectionId;
    await page.click(`[data-edit-connection="${connectionId}"]`);
    assert.deepEqual(await page.$$eval('#connection-form input', (els) => els.map((e) => e.name + ':' + e.readOnly)), [
      'name:false', 'host:true', 'port:true', 'user:true', 'group:false',
    ]);
    assert.match(await page.textContent('#connection-form .help'), / Адрес, порт и пользователя можно изменить после завершения сессий\.$/);
    await assertClean(t, ui);
    await ui.close();
  });
});
