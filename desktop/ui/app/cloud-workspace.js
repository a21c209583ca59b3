// The cloud view's work with the runtime: the cleaned account status and its synchronisation stamp,
// the status read, signing in and registering, synchronising with the conflict dialog, automatic
// mode, signing out, devices, the password change and the periodic step. Every answer from the
// runtime or the cloud is text to the page; passwords are read once and blanked at once. This module
// assembles the view's one object, `cloudWorkspace`: the shared members of cloud-core.js (listed at
// its top), the painting of cloud-view.js, the vault panel of cloud-vault.js and the members below.

import { rpc } from './bridge.js';
import { renderChrome } from './chrome.js';
import { cloudCore, cloudDefaultEndpoint } from './cloud-core.js';
import { cloudVaultPanel } from './cloud-vault.js';
import { cloudViewPanel } from './cloud-view.js';
import { refreshData } from './data.js';
import { closeDialog, confirmDialog, openDialog, toast } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { changeHandlers, dataClickHandlers, formHandlers, viewPainters } from './handlers.js';
import { html } from './markup.js';
import { pjLoad } from './projects-state.js';
import { syncActivity } from './scheduler.js';
import { renderServers } from './servers-view.js';
import { state } from './store.js';
import { setVisibleText } from './visible-text.js';

const cloudNameRule = 'Имя: 3–64 латинских символа, цифры, точка, дефис или подчёркивание. Первый символ — буква или цифра.';
const cloudPasswordRule = 'Пароль: от 12 до 72 байт UTF-8, без нулевых символов. Русские буквы занимают больше одного байта.';
const cloudDeviceRule = 'Укажите имя устройства до 100 байт UTF-8, без управляющих символов.';
const cloudSignedInNotice = 'Вы вошли. Для объединения местных записей с Cloud запустите синхронизацию.';
const cloudConflictToast = 'В Cloud есть конфликт. Откройте облако и выберите изменения.';
const cloudPausingCodes = ['CLOUD_CONFLICT', 'CLOUD_VAULT_CONFLICT', 'CLOUD_AUTH_REQUIRED', 'CLOUD_ACCESS_DENIED'];
const cloudMaxConflicts = 1050;
const cloudMaxDevices = 20;

function cloudText(value) {
  return typeof value === 'string' ? value : '';
}

function cloudRecord(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

function cloudCount(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

const cloudSession = {
  cleanStatus(raw) {
    const r = cloudRecord(raw);
    const connected = r.connected === true;
    const code = cloudText(r.error) || cloudText(cloudRecord(r.error).code);
    const u = cloudRecord(r.user);
    const user = connected && (typeof u.id === 'string' || typeof u.username === 'string') ? { id: cloudText(u.id), username: cloudText(u.username) } : null;
    return {
      connected,
      endpoint: cloudText(r.endpoint) || cloudDefaultEndpoint,
      user,
      deviceId: connected ? cloudText(r.deviceId) : '',
      expiresAt: connected ? cloudText(r.expiresAt) : '',
      lastSyncAt: cloudText(r.lastSyncAt),
      revision: cloudCount(r.revision),
      autoSync: connected && r.autoSync === true,
      backgroundSync: r.backgroundSync === true,
      errorCode: code,
      error: code ? this.errorText(code) : '',
    };
  },

  cleanConflicts(list) {
    if (!Array.isArray(list)) return [];
    return list
      .filter((c) => c && typeof c === 'object')
      .slice(0, cloudMaxConflicts)
      .map((c) => ({ kind: c.kind === 'project' ? 'project' : 'connection', id: cloudText(c.id), name: cloudText(c.name) || 'Без названия' }));
  },

  stamp(status) {
    if (!status || !status.connected) return '';
    return [status.user ? status.user.id : '', status.revision, status.lastSyncAt].join('|');
  },

  signedOut(endpoint) {
    const before = this.state.status;
    return { connected: false, endpoint, backgroundSync: Boolean(before && before.backgroundSync) };
  },

  setStatus(raw) {
    const st = this.state;
    const first = st.status === null;
    const before = st.status && st.status.connected && st.status.user ? st.status.user.id : '';
    const s = this.cleanStatus(raw);
    const userChanged = (s.user ? s.user.id : '') !== before;
    if (first || !s.connected || userChanged) st.appliedSync = this.stamp(s);
    if (!s.connected || userChanged) {
      st.vault = null;
      st.vaultError = '';
      st.devices = [];
      st.conflicts = [];
      st.counts = null;
      st.autoBlocked = false;
      st.autoOffer = false;
    }
    if (s.backgroundSync) {
      st.autoBlocked = s.errorCode === 'CLOUD_CONFLICT' || s.errorCode === 'CLOUD_VAULT_CONFLICT';
      st.conflicts = this.cleanConflicts(cloudRecord(raw).conflicts);
    }
    st.status = s;
    this.updateIndicator();
    syncActivity();
  },

  applyVaultReply(reply) {
    this.applyVault(reply);
  },

  vaultRead(quiet) {
    return Promise.resolve(this.refreshVault({ quiet })).catch(() => false);
  },

  async refreshStatus({ quiet } = {}) {
    const st = this.state;
    if (st.busy || st.loading) return false;
    const generation = st.generation;
    const painted = JSON.stringify([st.status, st.conflicts]);
    st.loading = true;
    if (!quiet) this.paint();
    let ok = false;
    try {
      const reply = await rpc('cloud.status');
      if (generation !== st.generation) return false;
      const shownError = Boolean(st.error);
      this.setStatus(reply);
      if (shownError || JSON.stringify([st.status, st.conflicts]) !== painted) st.statusDirty = true;
      st.error = '';
      ok = true;
    } catch (err) {
      if (generation !== st.generation) return false;
      st.error = this.errorText(err);
      st.statusDirty = true;
    } finally {
      if (generation === st.generation) {
        st.loading = false;
        if (!quiet) this.paint();
      }
    }
    return ok;
  },

  async render() {
    const st = this.state;
    if (st.busy || st.loading) {
      this.paint();
      return;
    }
    const ok = await this.refreshStatus({ quiet: false });
    if (ok && this.connected()) await Promise.all([this.loadDevices(), this.vaultRead(false)]);
  },

  async start() {
    const st = this.state;
    if (!st.status && !st.loading) await this.refreshStatus({ quiet: true });
    if (this.connected() && !st.vault && !st.vaultLoading) await this.vaultRead(true);
    this.paintPending();
  },

  paintPending() {
    const st = this.state;
    if (!st.statusDirty) return;
    st.statusDirty = false;
    this.paint();
  },

  async loadDevices() {
    const st = this.state;
    if (!this.connected() || st.devicesLoading) return;
    const generation = st.generation;
    st.deviceRequest += 1;
    const request = st.deviceRequest;
    const fresh = () => request === st.deviceRequest && generation === st.generation;
    st.devicesLoading = true;
    st.devicesError = '';
    this.paint();
    try {
      const reply = cloudRecord(await rpc('cloud.devices'));
      if (!fresh()) return;
      const list = Array.isArray(reply.devices) ? reply.devices : [];
      st.devices = list
        .filter((d) => d && typeof d === 'object')
        .slice(0, cloudMaxDevices)
        .map((d) => ({ id: cloudText(d.id), name: cloudText(d.name) || 'Устройство', createdAt: cloudText(d.createdAt), expiresAt: cloudText(d.expiresAt) }));
      if (typeof reply.deviceId === 'string' && st.status) st.status.deviceId = reply.deviceId;
    } catch (err) {
      if (fresh()) st.devicesError = this.errorText(err);
    } finally {
      if (fresh()) {
        st.devicesLoading = false;
        this.paint();
      }
    }
  },

  passwordRule(password) {
    const bytes = this.utf8Bytes(password);
    return !password.includes('\0') && bytes >= 12 && bytes <= 72;
  },

  // The first rule the sign-in form breaks, or empty.
  authRule(username, password, deviceName) {
    if (!/^[a-z0-9][a-z0-9_.-]{2,63}$/.test(username)) return cloudNameRule;
    if (!this.passwordRule(password)) return cloudPasswordRule;
    if (!deviceName || this.utf8Bytes(deviceName) > 100 || /[\u0000-\u001f\u007f]/.test(deviceName)) return cloudDeviceRule;
    return '';
  },

  async authenticate(form) {
    const st = this.state;
    if (st.busy) return;
    const field = (name) => String(form.elements.namedItem(name) ? form.elements.namedItem(name).value : '');
    const username = field('username').trim().toLowerCase();
    const deviceName = field('deviceName').trim();
    let [password] = this.blankFields(form, ['password']);
    st.username = username;
    st.deviceName = deviceName || 'Это устройство';
    st.notice = '';
    const rule = this.authRule(username, password, deviceName);
    if (rule) {
      password = '';
      st.error = rule;
      this.paint();
      return;
    }
    this.beginAction('auth');
    this.paint();
    const params = { username, password, deviceName };
    password = '';
    let signedIn = false;
    try {
      this.setStatus(await rpc(st.mode === 'register' ? 'cloud.register' : 'cloud.login', params));
      signedIn = this.connected();
      st.autoBlocked = false;
      st.conflicts = [];
      st.counts = null;
      st.autoOffer = false;
      st.notice = cloudSignedInNotice;
    } catch (err) {
      st.error = this.errorText(err);
    } finally {
      params.password = '';
    }
    if (signedIn) await this.firstDownload();
    this.endAction();
    if (signedIn) await Promise.all([this.loadDevices(), this.vaultRead(false)]);
  },

  // Right after signing in on a device without servers and projects: the cloud workspace comes
  // down without asking (the runtime checks the emptiness again and uploads nothing).
  async firstDownload() {
    const st = this.state;
    try {
      await refreshData();
      const projects = await rpc('project.list');
      if (state.connections.length !== 0 || !Array.isArray(projects) || projects.length !== 0 || this.hasDraft()) return;
      st.busy = 'sync';
      this.paint();
      if (!(await this.applySync(await rpc('cloud.sync', { downloadOnly: true }), false))) return;
      st.notice = 'Каталог из Cloud получен. Если вы включали синхронизацию доступов, разблокируйте хранилище на этом устройстве.';
      st.autoOffer = true;
      st.autoChoice = true;
    } catch (err) {
      st.error = this.errorText(err);
    }
  },

  // Gives true for a finished synchronisation, false for conflicts; throws for anything else.
  async applySync(reply, automatic) {
    const st = this.state;
    const r = cloudRecord(reply);
    if (r.status === 'conflict') {
      st.conflicts = this.cleanConflicts(r.conflicts);
      this.pauseAuto();
      return false;
    }
    if (r.status !== 'synced') throw new Error('unexpected synchronisation result');
    st.conflicts = [];
    st.autoBlocked = false;
    st.counts = { connections: cloudCount(r.connections), projects: cloudCount(r.projects) };
    if (st.status) {
      st.status.lastSyncAt = cloudText(r.lastSyncAt) || new Date().toISOString();
      if (Number.isSafeInteger(r.revision) && r.revision >= 0) st.status.revision = r.revision;
      st.status.errorCode = '';
      st.status.error = '';
    }
    await this.refreshLocal({ automatic, within: true });
    st.appliedSync = this.stamp(st.status);
    this.updateIndicator();
    return true;
  },

  // Reloads the catalogue and repaints what shows it. Automatic work stops unless it is wanted and the
  // view is safe, checked again after the reload; `within` is set inside the view's own action.
  async refreshLocal({ automatic, within } = {}) {
    const allowed = () => !automatic || (this.autoEnabled() && this.safeForAuto(within));
    if (!allowed()) return false;
    await refreshData();
    if (!allowed()) return false;
    if (state.view === 'servers') renderServers();
    else if (state.view === 'projects' && !this.projectsBusy() && !this.hasDraft()) await pjLoad();
    renderChrome();
    this.updateIndicator();
    return true;
  },

  async sync({ automatic = false, resolution } = {}) {
    const st = this.state;
    if (st.busy || !this.connected()) return false;
    if (resolution !== undefined && resolution !== 'local' && resolution !== 'remote') return false;
    if (automatic && !(this.autoEnabled() && this.safeForAuto())) return false;
    const first = !st.status.lastSyncAt;
    let ok = false;
    this.beginAction('confirm');
    try {
      if (!automatic) {
        if (!(await guardDraft())) return false;
        if (first && !resolution && !(await this.confirmFirstSync())) return false;
      }
      st.busy = 'sync';
      st.notice = '';
      this.paint();
      ok = await this.applySync(await rpc('cloud.sync', resolution ? { resolution } : {}), automatic);
      if (ok) {
        st.notice = automatic ? '' : 'Каталог и проекты синхронизированы.';
        await this.vaultAfterSync();
        if (!automatic && first) {
          st.autoOffer = true;
          st.autoChoice = true;
        }
      } else if (automatic) {
        toast(cloudConflictToast, true);
      } else {
        st.notice = 'Выберите, какие изменения сохранить для конфликтующих записей.';
      }
    } catch (err) {
      st.error = this.errorText(err);
      if (automatic && cloudPausingCodes.includes(this.errorCode(err))) this.pauseAuto();
    } finally {
      this.endAction();
    }
    if (!automatic && st.conflicts.length) this.openConflicts();
    return ok;
  },

  confirmFirstSync() {
    const endpoint = this.state.status.endpoint;
    return confirmDialog(
      'Синхронизировать пространство?',
      html`<p>На <strong class="cloud-endpoint">${endpoint}</strong> будут отправлены каталог серверов и проекты. Независимые записи из облака добавятся на это устройство. Вход не открывает SSH-подключения.</p>${this.scopeList()}`,
      'Синхронизировать',
    );
  },

  async vaultAfterSync() {
    const st = this.state;
    const v = st.vault;
    if (!v || !v.enabled || !v.unlocked) return;
    try {
      this.applyVaultReply(await rpc('cloud.vault.sync'));
      st.vaultError = '';
    } catch (err) {
      st.vaultError = this.errorText(err);
      if (this.errorCode(err) === 'CLOUD_VAULT_CONFLICT') this.pauseAuto();
    }
  },

  openConflicts() {
    const st = this.state;
    const choice = (value, title, hint) =>
      html`<label class="cloud-choice"><input type="radio" name="resolution" value="${value}" required><span><strong>${title}</strong><small>${hint}</small></span></label>`;
    openDialog(
      'Выберите изменения',
      html`<p>Эти записи изменились и на этом устройстве, и в облаке. Выбор затронет только конфликты; независимые изменения сохранятся.</p><ul class="cloud-conflicts">${st.conflicts.map(
        (c) => html`<li><span class="badge">${c.kind === 'project' ? 'Проект' : 'Сервер'}</span><span class="cloud-conflict-name">${c.name}</span></li>`,
      )}</ul><form id="cloud-conflict-form" class="form"><fieldset class="cloud-choices"><legend>Что сохранить для этих записей?</legend>${choice(
        'local',
        'Изменения этого устройства',
        'Их версия заменит конфликтующие записи в облаке.',
      )}${choice('remote', 'Изменения из облака', 'Их версия заменит конфликтующие записи на этом устройстве.')}</fieldset><div class="dialog-actions"><button type="button" class="button" data-cloud-action="cancel-dialog">Отмена</button><button type="submit" class="button primary">Применить выбор</button></div></form>`,
    );
  },

  async resolveConflict(form) {
    const picked = form.querySelector('input[name="resolution"]:checked');
    const resolution = picked ? picked.value : '';
    if (resolution !== 'local' && resolution !== 'remote') return false;
    closeDialog('no');
    return this.sync({ resolution });
  },

  async configureAuto(value) {
    const st = this.state;
    if (st.busy || !this.connected() || !st.status.lastSyncAt) {
      this.paint();
      return false;
    }
    this.beginAction('configure');
    this.paint();
    try {
      this.setStatus(await rpc('cloud.configure', { autoSync: Boolean(value) }));
      st.autoOffer = false;
      if (!value) st.autoBlocked = false;
      return true;
    } catch (err) {
      st.error = this.errorText(err);
      return false;
    } finally {
      this.endAction();
    }
  },

  async logout() {
    const st = this.state;
    if (st.busy || !st.status) return;
    const endpoint = st.status.endpoint;
    this.beginAction('confirm');
    try {
      if (!(await guardDraft())) return;
      const yes = await confirmDialog(
        'Выйти из Cloud на этом устройстве?',
        html`<p>Локальные серверы, проекты и SSH-ключи сохранятся. Синхронизация остановится.</p>`,
        'Выйти',
      );
      if (!yes) return;
      st.busy = 'logout';
      this.paint();
      await rpc('cloud.logout');
      this.setStatus(this.signedOut(endpoint));
      st.notice = 'Вы вышли из Cloud. Локальные данные сохранены.';
    } catch (err) {
      st.error = this.errorText(err);
      if (this.errorCode(err) === 'CLOUD_LOGOUT_LOCAL_ONLY') {
        this.setStatus(this.signedOut(endpoint));
        try {
          this.setStatus(await rpc('cloud.status'));
        } catch (_) {
          // the signed-out status stands
        }
      }
    } finally {
      this.endAction();
    }
  },

  async revoke(id) {
    const st = this.state;
    const device = st.devices.find((d) => d.id === id);
    if (st.busy || !device || !this.connected()) return;
    this.beginAction('confirm');
    try {
      const yes = await confirmDialog(
        'Отозвать доступ устройства?',
        html`<p><span class="cloud-device-name">${device.name}</span> больше не сможет синхронизироваться до следующего входа. Уже сохранённые локальные данные останутся на устройстве.</p>`,
        'Отозвать',
        true,
      );
      if (!yes) return;
      st.busy = 'revoke';
      this.paint();
      await rpc('cloud.revoke', { deviceId: id });
      if (st.status && id === st.status.deviceId) this.setStatus(this.signedOut(st.status.endpoint));
      else st.devices = st.devices.filter((d) => d.id !== id);
      st.notice = 'Доступ устройства отозван.';
    } catch (err) {
      st.error = this.errorText(err);
    } finally {
      this.endAction();
    }
  },

  openPasswordDialog() {
    if (!this.connected()) return;
    const field = (label, name, hint) =>
      html`<label class="field"><span>${label}</span><input type="password" name="${name}" maxlength="72" autocomplete="${
        name === 'currentPassword' ? 'current-password' : 'new-password'
      }" required>${hint ? html`<small class="help">${hint}</small>` : ''}</label>`;
    openDialog(
      'Изменить пароль Cloud',
      html`<form id="cloud-password-form" class="form"><p class="help">После смены пароля другие устройства выйдут из Cloud. Их локальные данные сохранятся.</p>${field(
        'Текущий пароль',
        'currentPassword',
      )}${field('Новый пароль', 'newPassword', '12–72 байта UTF-8. Русские буквы занимают больше одного байта.')}${field(
        'Повторите новый пароль',
        'repeatPassword',
      )}<p class="form-error" role="alert"></p><div class="dialog-actions"><button type="button" class="button" data-cloud-action="cancel-dialog">Отмена</button><button type="submit" class="button primary">Сохранить пароль</button></div></form>`,
    );
  },

  async changePassword(form) {
    const st = this.state;
    if (st.busy) return false;
    let [current, next, repeat] = this.blankFields(form, ['currentPassword', 'newPassword', 'repeatPassword']);
    const line = form.querySelector('.form-error');
    const say = (text) => {
      if (line) setVisibleText(line, text);
    };
    if (!this.passwordRule(current) || !this.passwordRule(next) || next !== repeat) {
      current = next = repeat = '';
      say('Введите текущий пароль и два одинаковых новых пароля (12–72 байта UTF-8).');
      return false;
    }
    say('');
    this.beginAction('password');
    const fields = [...form.elements];
    for (const f of fields) f.disabled = true;
    const params = { currentPassword: current, newPassword: next };
    current = next = repeat = '';
    let ok = false;
    try {
      await rpc('cloud.password', params);
      ok = true;
      closeDialog('no');
      st.notice = 'Пароль изменён. Доступ остальных устройств отозван.';
    } catch (err) {
      say(this.errorText(err));
    } finally {
      params.currentPassword = '';
      params.newPassword = '';
      for (const f of fields) f.disabled = false;
      this.endAction();
    }
    if (ok) await this.loadDevices();
    return ok;
  },

  // The periodic step. With the runtime's background loop the page only follows: it reads the status
  // and reloads local data when the synchronisation stamp moved; it never starts a synchronisation
  // itself then, and never replaces a draft.
  async tick() {
    const st = this.state;
    const s = st.status;
    if (!s || !s.backgroundSync) return this.sync({ automatic: true });
    if (!s.connected || document.hidden || st.busy || st.loading) return false;
    const read = await this.refreshStatus({ quiet: true });
    const allowed = () => this.autoEnabled() && this.safeForAuto();
    if (!read || !allowed()) {
      if (this.safeForAuto()) this.paintPending();
      return false;
    }
    const stamp = this.stamp(st.status);
    if (stamp !== st.appliedSync) {
      if (!(await this.refreshLocal({ automatic: true }))) return false;
      st.appliedSync = stamp;
      if (st.vault && !st.vaultLoading) await this.vaultRead(true);
    }
    if (allowed()) this.paintPending();
    return true;
  },

  async perform(action, id) {
    const st = this.state;
    if (action === 'cancel-dialog') return closeDialog('no');
    if (st.busy) return undefined;
    switch (action) {
      case 'login-mode':
      case 'register-mode':
        st.mode = action === 'register-mode' ? 'register' : 'login';
        st.error = '';
        st.notice = '';
        return this.paint();
      case 'refresh':
        return this.render();
      case 'sync':
        return this.sync();
      case 'save-auto':
        return this.configureAuto(st.autoChoice);
      case 'conflicts':
        return st.conflicts.length ? this.openConflicts() : this.sync();
      case 'devices':
        return this.loadDevices();
      case 'logout':
        return this.logout();
      case 'revoke':
        return this.revoke(id);
      case 'password':
        return this.openPasswordDialog();
      case 'vault-unlock':
        return this.openVaultDialog('unlock');
      case 'vault-lock':
        return this.lockVault();
      case 'vault-sync':
        return this.syncVault();
      default:
        return undefined;
    }
  },
};

// Getters stay getters (Object.assign would read them once).
export const cloudWorkspace = Object.defineProperties({}, {
  ...Object.getOwnPropertyDescriptors(cloudCore),
  ...Object.getOwnPropertyDescriptors(cloudViewPanel),
  ...Object.getOwnPropertyDescriptors(cloudVaultPanel),
  ...Object.getOwnPropertyDescriptors(cloudSession),
});
viewPainters.cloud = () => cloudWorkspace.render();

// A failure in a view step never reaches the page's toast with a runtime message.
function cloudGuarded(step) {
  return async (...args) => {
    try {
      return await step(...args);
    } catch (_) {
      const cw = cloudWorkspace;
      cw.state.error = 'Не удалось выполнить действие в Cloud.';
      cw.paint();
      return undefined;
    }
  };
}

Object.assign(dataClickHandlers, {
  cloudAction: cloudGuarded((action, target) => cloudWorkspace.perform(action, target.dataset.id || '')),
});

Object.assign(changeHandlers, {
  'cloud-auto-sync': cloudGuarded((el) => cloudWorkspace.configureAuto(el.checked)),
  'cloud-auto-offer': (el) => {
    cloudWorkspace.state.autoChoice = el.checked;
  },
  'cloud-vault-enabled': cloudGuarded((el) => cloudWorkspace.toggleVault(el.checked)),
});

Object.assign(formHandlers, {
  'cloud-auth-form': cloudGuarded((form) => cloudWorkspace.authenticate(form)),
  'cloud-password-form': cloudGuarded((form) => cloudWorkspace.changePassword(form)),
  'cloud-conflict-form': cloudGuarded((form) => cloudWorkspace.resolveConflict(form)),
  'cloud-vault-form': cloudGuarded((form) => cloudWorkspace.submitVault(form)),
});
