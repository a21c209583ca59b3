// The credential vault panel of the cloud view's account screen: encrypted synchronisation of saved
// SSH passwords and server-bound keys under a password of its own, which the page reads once from
// its dialog, sends to the runtime and forgets. Part of the cloud view's module: it shares its
// state, action bracket, error table and event dispatch (cloud-core.js) and paints into the
// empty `cloud-vault` section that the account screen draws.

import { rpc } from './bridge.js';
import { closeDialog, openDialog } from './dialogs.js';
import { utf8Bytes } from './format.js';
import { button } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { setVisibleText } from './visible-text.js';

const cloudVaultTexts = {
  passwordRule: 'Введите пароль хранилища (12–128 байт UTF-8).',
  passwordsDiffer: 'Введите два одинаковых пароля хранилища (12–128 байт UTF-8).',
  opened: 'Хранилище открыто. Ключи и сохранённые пароли доступны на этом устройстве.',
};

function cloudVaultFlag(value) {
  return value === true;
}

// The vault status as the panel keeps it; anything not of the expected kind takes its empty value.
function cloudVaultClean(raw) {
  const v = raw && typeof raw === 'object' ? raw : {};
  return {
    available: cloudVaultFlag(v.available),
    enabled: cloudVaultFlag(v.enabled),
    unlocked: cloudVaultFlag(v.unlocked),
    exists: cloudVaultFlag(v.exists),
    hasSavedKey: cloudVaultFlag(v.hasSavedKey),
    records: Number.isSafeInteger(v.records) && v.records >= 0 ? v.records : 0,
    revision: Number.isSafeInteger(v.revision) ? v.revision : 0,
    lastSyncAt: typeof v.lastSyncAt === 'string' ? v.lastSyncAt : '',
  };
}

// No zero character, 12 to 128 bytes of UTF-8.
function cloudVaultPasswordValid(password) {
  if (typeof password !== 'string' || password.includes('\0')) return false;
  const n = utf8Bytes(password);
  return n >= 12 && n <= 128;
}

function cloudVaultButton(label, action, kind, disabled) {
  return html`<button type="button" class="${kind ? 'button ' + kind : 'button'}" data-cloud-action="${action}"${attrs({ disabled })}>${label}</button>`;
}

export const cloudVaultPanel = {
  applyVault(raw) {
    this.state.vault = cloudVaultClean(raw);
    return this.state.vault;
  },

  canRemember() {
    const v = this.state.vault;
    return Boolean(v && v.available && v.enabled && v.unlocked);
  },

  async refreshVault(options) {
    const quiet = Boolean(options && options.quiet);
    const st = this.state;
    if (st.status && !st.status.connected) {
      st.vault = null;
      return false;
    }
    const generation = st.generation;
    st.vaultRequest += 1;
    const request = st.vaultRequest;
    st.vaultLoading = true;
    let ok = false;
    try {
      const answer = await rpc('cloud.vault.status');
      if (request === st.vaultRequest && generation === st.generation) {
        this.applyVault(answer);
        st.vaultError = '';
        ok = true;
      }
    } catch (err) {
      if (request === st.vaultRequest && generation === st.generation) {
        st.vault = null;
        st.vaultError = this.errorText(err);
      }
    } finally {
      if (request === st.vaultRequest) st.vaultLoading = false;
    }
    if (quiet) st.statusDirty = true;
    else this.paint();
    return ok;
  },

  vaultMarkup() {
    const st = this.state;
    const v = st.vault;
    const locked = !v || !v.available || Boolean(st.busy) || st.vaultLoading || st.loading;
    const badge = v && v.exists ? html`<span class="${v.unlocked ? 'badge good' : 'badge'}">${v.unlocked ? 'Разблокировано' : 'Заблокировано'}</span>` : '';
    let facts = '';
    if (v && v.exists) {
      const records = v.records + ' ' + this.plural(v.records, 'сохранённый доступ', 'сохранённых доступа', 'сохранённых доступов');
      const busy = Boolean(st.busy);
      const buttons = v.unlocked
        ? [cloudVaultButton('Синхронизировать', 'vault-sync', '', !v.enabled || busy), cloudVaultButton('Заблокировать', 'vault-lock', '', busy)]
        : cloudVaultButton('Разблокировать', 'vault-unlock', 'primary', busy);
      facts = html`<div class="vault-facts"><span>${records + ' · ' + this.formatDate(v.lastSyncAt)}</span><div class="vault-actions">${buttons}</div></div>`;
    }
    return html`<div class="vault-head"><h2>${icon('lock')}<span>Пароли и SSH-ключи</span></h2>${badge}</div><p class="muted">Зашифрованное хранилище для подключения на ваших устройствах.</p>${
      st.vaultLoading ? html`<p class="muted vault-loading">Проверяем хранилище…</p>` : ''
    }${st.vaultError ? html`<p class="form-error vault-error" role="alert">${st.vaultError}</p>` : ''}<label class="check"><input id="cloud-vault-enabled" type="checkbox"${attrs({
      checked: Boolean(v && v.enabled),
      disabled: locked,
    })}> Синхронизировать пароли и SSH-ключи</label><p class="note">По вашему согласию: ключи, привязанные к серверам, и пароли, которые вы отдельно сохранили при входе по SSH.</p><p class="muted">Хранилище шифруется на этом устройстве. Его отдельный пароль не отправляется в Cloud; на новом устройстве введите его один раз. Harrowmerle не сможет восстановить забытый пароль хранилища.</p>${facts}<p class="note vault-disclosure">Отключение синхронизации сохраняет доступы на этом устройстве и зашифрованную копию в Cloud. Блокировка удаляет запомненный ключ хранилища из системного хранилища учётных данных; для открытия снова потребуется пароль.</p>`;
  },

  renderVault() {
    setHTML($('cloud-vault'), this.vaultMarkup());
  },

  // The dialog asks for the vault's password: once to unlock an existing vault, twice to make one.
  openVaultDialog(mode) {
    const v = this.state.vault;
    if (!v || !v.available || this.state.busy) return false;
    const unlock = mode === 'unlock' || v.exists;
    const field = (name, label, hint) =>
      html`<label class="field"><span>${label}</span><input name="${name}" type="password" maxlength="128" autocomplete="off" required>${
        hint ? html`<span class="hint">${hint}</span>` : ''
      }</label>`;
    openDialog(
      unlock ? 'Разблокировать доступы' : 'Включить синхронизацию доступов',
      html`<p>${
        unlock
          ? 'Введите отдельный пароль хранилища, заданный при его создании. Синхронизация доступов включится на этом устройстве.'
          : 'В Cloud будут отправлены зашифрованные копии приватных ключей, привязанных к серверам, и паролей, которые вы явно сохранили. Придумайте отдельный пароль хранилища, отличный от пароля аккаунта Cloud.'
      }</p><form id="cloud-vault-form" class="form" data-mode="${unlock ? 'unlock' : 'enable'}" novalidate>${field(
        'password',
        'Пароль хранилища',
        '12–128 байт UTF-8. Сохраните пароль: он нужен на новом устройстве и не восстанавливается через Cloud.',
      )}${unlock ? '' : field('repeat', 'Повторите пароль хранилища')}<p class="note">На этом устройстве ключ будет запомнен в системном хранилище учётных данных. Открытые SSH-сессии не изменятся.</p><p class="form-error" role="alert"></p><div class="dialog-actions">${button(
        'Отмена',
        'close-dialog',
      )}<button type="submit" class="button primary">${unlock ? 'Разблокировать и включить' : 'Включить синхронизацию'}</button></div></form>`,
    );
    return true;
  },

  async submitVault(form) {
    const st = this.state;
    const v = st.vault;
    if (st.busy || !v || !v.available) return false;
    const unlock = form.dataset.mode !== 'enable';
    let [password, repeat] = this.blankFields(form, ['password', 'repeat']);
    const line = form.querySelector('.form-error');
    const say = (text) => {
      if (line) setVisibleText(line, text);
    };
    let refusal = '';
    if (!cloudVaultPasswordValid(password)) refusal = cloudVaultTexts.passwordRule;
    else if (!unlock && password !== repeat) refusal = cloudVaultTexts.passwordsDiffer;
    repeat = '';
    if (refusal) {
      password = '';
      say(refusal);
      return false;
    }
    say('');
    const fields = [...form.querySelectorAll('input, button')];
    this.beginAction('vault');
    this.paint();
    for (const f of fields) f.disabled = true;
    let ok = false;
    try {
      const answer = await rpc(unlock ? 'cloud.vault.unlock' : 'cloud.vault.enable', { password });
      password = '';
      this.applyVault(answer);
      st.vaultError = '';
      st.notice = cloudVaultTexts.opened;
      closeDialog('no');
      ok = true;
    } catch (err) {
      say(this.errorText(err));
    } finally {
      password = '';
      for (const f of fields) f.disabled = false;
      this.endAction();
    }
    return ok;
  },

  // One vault request as a user action: its answer is the new vault status.
  async vaultAction(method, params) {
    const st = this.state;
    this.beginAction('vault');
    this.paint();
    try {
      this.applyVault(await rpc(method, params));
      st.vaultError = '';
      return true;
    } catch (err) {
      st.vaultError = this.errorText(err);
      return false;
    } finally {
      this.endAction();
    }
  },

  async toggleVault(enabled) {
    const st = this.state;
    if (st.busy) return false;
    const v = st.vault;
    if (!v || !v.available) {
      this.paint();
      return false;
    }
    if (enabled && !v.unlocked) {
      this.paint();
      return this.openVaultDialog(v.exists ? 'unlock' : 'enable');
    }
    return this.vaultAction('cloud.vault.configure', { enabled: Boolean(enabled) });
  },

  lockVault() {
    const v = this.state.vault;
    if (this.state.busy || !v || !v.unlocked) return Promise.resolve(false);
    return this.vaultAction('cloud.vault.lock');
  },

  syncVault() {
    const v = this.state.vault;
    if (this.state.busy || !v || !v.enabled || !v.unlocked) return Promise.resolve(false);
    return this.vaultAction('cloud.vault.sync');
  },
};
