// The connect flow: the automatic attempt with saved credentials, host-key trust, the sign-in
// dialog and the optional switch from password to key login. One flow runs at a time.

import { invoke, rpc } from './bridge.js';
import { cloudWorkspace } from './cloud-workspace.js';
import { refreshData } from './data.js';
import { closeDialog, confirmDialog, handled, openDialog, toast, toastError } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { actions, changeHandlers, dataClickHandlers, formHandlers } from './handlers.js';
import { button, errorMessage } from './helpers.js';
import { $, attrs, html, setHTML } from './markup.js';
import { render } from './render.js';
import { connectionAdded, endpointOf } from './servers-view.js';
import { signal } from './signal.js';
import { state, store } from './store.js';
import { setActiveSession } from './terminal.js';
import { setVisibleText } from './visible-text.js';

const signInCodes = ['AUTH_REQUIRED', 'AUTH_FAILED', 'KEY_ERROR', 'CLOUD_VAULT_LOCKED', 'CLOUD_VAULT_DISABLED'];
let connectBusy = false;
let signInBusy = false;

function spinnerBody(text) {
  return html`<div class="busy"><span class="spinner" aria-hidden="true"></span><span>${text}</span></div>`;
}

// Resolves with the session, or null when the user refused the server's key.
async function openSSHWithTrust(params) {
  try {
    return await rpc('session.open', params);
  } catch (err) {
    if (err.code === 'CREDENTIAL_TARGET_CHANGED') {
      err.message =
        'Адрес или пользователь сервера изменился. Сохранённый доступ заблокирован. Проверьте настройки сервера и подключитесь с подтверждёнными данными.';
      throw err;
    }
    const fingerprint = err.details && typeof err.details.fingerprint === 'string' ? err.details.fingerprint : '';
    if (err.code !== 'HOST_KEY_UNKNOWN' || !fingerprint) throw err;
    const yes = await confirmDialog(
      'Проверьте ключ сервера',
      html`<p>Первое подключение к этому адресу. Сверьте отпечаток с панелью хостинга или администратором.</p><pre class="fingerprint">${fingerprint}</pre><p>Изменившийся ключ ранее известного сервера автоматически не принимается.</p>`,
      'Доверять и подключиться',
    );
    if (!yes) {
      hostKeyDeclinedSignal.emit();
      return null;
    }
    openDialog('Подключение', spinnerBody('Устанавливаем SSH-сессию…'));
    return rpc('session.open', { ...params, trustFingerprint: fingerprint });
  }
}

async function showConnectedSession(session) {
  closeDialog('no');
  await refreshData().catch(toastError);
  if (!state.sessions.some((s) => s.id === session.id)) store.setSessions([...state.sessions, session]);
  setActiveSession(session.id);
  store.addTab(session.id);
  store.setView('terminal');
  await render();
  if (session.credentialWarning) toast(session.credentialWarning, true);
}

function vaultCanRemember() {
  return Boolean(cloudWorkspace.canRemember());
}

// A session the connect flow opened (the session record); and the flow ended because the server's
// key was not trusted. The workspace tools follow both to go on with a restore or a pin.
const sessionConnectedSignal = signal();
export const sessionConnected = sessionConnectedSignal.announcement;
const hostKeyDeclinedSignal = signal();
export const hostKeyDeclined = hostKeyDeclinedSignal.announcement;

export async function authDialog(id, options) {
  if (connectBusy || signInBusy) return;
  connectBusy = true;
  try {
    await connectFlow(id, options || {});
  } finally {
    connectBusy = false;
  }
}

async function connectFlow(id, { manual }) {
  if (!(await guardDraft())) return;
  const c = state.connections.find((x) => x.id === id);
  if (!c) return;
  let vaultOffered = false;
  if (!manual) {
    try {
      const session = await openSSHWithTrust({ connectionId: id, cols: 100, rows: 30 });
      if (!session) return;
      await showConnectedSession(session);
      sessionConnectedSignal.emit(session);
      return;
    } catch (err) {
      if (err.code === 'CREDENTIAL_TARGET_CHANGED') {
        openDialog(
          'Проверьте новый адрес сервера',
          html`<p>Адрес или пользователь изменился. Сохранённый доступ не использован. Сверьте новый адрес и пользователя перед повторным вводом доступа.</p><p class="endpoint-text" title="${endpointOf(c)}"><strong>${endpointOf(c)}</strong></p>`,
          [button('Отмена', 'close-dialog'), button('Ввести доступ заново', 'manual-auth', 'primary', { 'data-id': id })],
        );
        return;
      }
      if (!signInCodes.includes(err.code)) {
        closeDialog('no');
        toastError(err);
        return;
      }
      vaultOffered = err.code === 'KEY_ERROR' && Boolean(err.details && err.details.savedKey === true);
    }
  }
  store.setKeys(await rpc('key.list').then((k) => (Array.isArray(k) ? k : []), () => []));
  await Promise.resolve(cloudWorkspace.refreshVault()).catch(() => {});
  const method = vaultOffered ? 'vault' : !manual && c.keyPath ? 'key' : 'password';
  const keyPath = manual ? '' : c.keyPath || (state.keys[0] ? state.keys[0].path : '');
  const remember = vaultCanRemember();
  const opt = (value, label) => html`<option value="${value}"${attrs({ selected: method === value })}>${label}</option>`;
  openDialog(
    'Подключиться к ' + c.name,
    html`<p class="help endpoint-text" title="${endpointOf(c)}">${endpointOf(c)}</p><form id="auth-form" class="form" data-id="${c.id}" data-manual="${manual ? 'true' : 'false'}" data-vault="${
      vaultOffered ? 'true' : 'false'
    }"><label class="field"><span>Способ входа</span><select id="auth-method" name="method">${opt('password', 'Пароль')}${opt('key', 'SSH-ключ на этом устройстве')}${
      vaultOffered ? opt('vault', 'Ключ из хранилища') : ''
    }</select></label><div class="auth-password"><label class="field"><span>Пароль</span><input name="password" type="password" autocomplete="off"></label><p class="note">${
      remember
        ? 'Сохраняется только по отдельной галочке ниже, в зашифрованном хранилище.'
        : 'Используется только для подключения. Для сохранения включите хранилище в Cloud.'
    }</p></div><div class="auth-key-path"><label class="field"><span>Путь к приватному ключу</span><span class="field-row"><input name="keyPath" placeholder="Путь к выбранному SSH-ключу" value="${keyPath}">${button(
      'Выбрать',
      'select-key',
    )}</span></label></div><div class="auth-passphrase"><label class="field"><span>Кодовая фраза SSH-ключа, если задана</span><input name="passphrase" type="password" autocomplete="off"></label><p class="note auth-vault-note">Ключ уже получен из хранилища. Нужна кодовая фраза самого SSH-ключа, не пароль Cloud или хранилища.</p></div><div class="auth-setup"><label class="check"><input name="autoKey" type="checkbox" checked> Настроить вход по ключу после подключения</label><p class="note">На сервер отправится только публичная часть. Другие ключи сохранятся.</p><label class="field"><span>Ключ</span><select name="setupKey"><option value="new">Создать новый Ed25519 на этом устройстве</option>${state.keys.map(
      (k) => html`<option value="${k.id}">${k.name}</option>`,
    )}</select></label></div>${
      remember
        ? html`<label class="check"><input name="rememberCredentials" type="checkbox"> Запомнить пароль или кодовую фразу</label><p class="note">Только после успешного входа, в зашифрованном хранилище. На других устройствах — после синхронизации.</p>`
        : html`<p class="note">Для сохранения паролей и ключей включите и разблокируйте хранилище в Cloud.</p>`
    }<p class="form-error" role="alert"></p><div class="dialog-actions"><button type="submit" class="button primary">Подключиться</button></div></form>`,
  );
  showAuthFields();
}

function showAuthFields() {
  const form = $('auth-form');
  if (!form) return;
  const method = form.elements.method.value;
  form.querySelector('.auth-password').hidden = method !== 'password';
  form.querySelector('.auth-setup').hidden = method !== 'password';
  form.querySelector('.auth-key-path').hidden = method !== 'key';
  form.querySelector('.auth-passphrase').hidden = method === 'password';
  form.querySelector('.auth-vault-note').hidden = method !== 'vault';
}

function utcDay(now) {
  return now.toISOString().slice(0, 10);
}

async function setUpKeyLogin(session, choice) {
  toast('Настраиваю SSH-ключ. Сессия по паролю остаётся открытой.');
  try {
    let keyId = choice;
    if (choice === 'new') {
      const key = await rpc('key.generate', { name: 'Kestrelvane ' + utcDay(new Date()) });
      keyId = key.id;
    }
    await rpc('key.install', { sessionId: session.id, keyId });
    await refreshData().catch(() => {});
    toast('Ключ добавлен и отдельный вход проверен. Следующее подключение — по ключу.');
  } catch (err) {
    toast('Сессия открыта, но настройка ключа не завершена: ' + errorMessage(err), true);
  }
}

async function connectFromForm(form) {
  if (signInBusy) return;
  signInBusy = true;
  const el = form.elements;
  const method = el.method.value;
  let auth = null;
  if (method === 'vault') auth = { passphrase: el.passphrase.value };
  else if (method === 'key') auth = { keyPath: el.keyPath.value.trim(), passphrase: el.passphrase.value };
  else if (method === 'password') auth = { password: el.password.value };
  const setupKey = method === 'password' && el.autoKey.checked ? el.setupKey.value : null;
  const remember = Boolean(el.rememberCredentials && el.rememberCredentials.checked) && vaultCanRemember();
  el.password.value = '';
  el.passphrase.value = '';
  const submit = form.querySelector('button[type="submit"]');
  const line = form.querySelector('.form-error');
  submit.disabled = true;
  setHTML(submit, html`<span class="spinner" aria-hidden="true"></span> Подключение…`);
  line.textContent = '';
  try {
    if (method === 'vault' && (form.dataset.vault !== 'true' || form.dataset.manual === 'true')) {
      throw failure('Откройте подключение заново, чтобы выбрать ключ из хранилища.');
    }
    if (method === 'password' && !auth.password) throw failure('Введите пароль сервера.');
    if (method === 'key' && !auth.keyPath) throw failure('Выберите файл приватного SSH-ключа.');
    if (!auth) throw failure('Выберите способ входа.');
    const params = { connectionId: form.dataset.id, auth, cols: 100, rows: 30 };
    if (remember) params.rememberCredentials = true;
    const session = await openSSHWithTrust(params);
    auth = null;
    if (!session) return;
    await showConnectedSession(session);
    if (setupKey) await setUpKeyLogin(session, setupKey);
    sessionConnectedSignal.emit(session);
  } catch (err) {
    if (form.isConnected) {
      setVisibleText(line, errorMessage(err));
    } else {
      closeDialog('no');
      toastError(err);
    }
  } finally {
    auth = null;
    signInBusy = false;
    if (submit.isConnected) {
      submit.disabled = false;
      submit.textContent = 'Подключиться';
    }
  }
}

async function selectKey() {
  const path = await invoke('select_key_file');
  const form = $('auth-form');
  if (typeof path === 'string' && path && form) form.elements.keyPath.value = path;
}

Object.assign(actions, {
  'manual-auth': (target) => authDialog(target.dataset.id, { manual: true }),
  'select-key': selectKey,
});
Object.assign(dataClickHandlers, {
  connect: (id) => {
    closeDialog('no');
    return authDialog(id, {});
  },
});
changeHandlers['auth-method'] = showAuthFields;
formHandlers['auth-form'] = connectFromForm;
connectionAdded.subscribe((id) => handled(authDialog(id, {})));
