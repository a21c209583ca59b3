// What the cloud view's panels share: the members below (`cloudCore`). The view's one object,
// `cloudWorkspace`, is assembled in cloud-workspace.js from these, the painting (cloud-view.js), the
// vault panel (cloud-vault.js) and the view's work with the runtime; every member reaches the
// others through `this`.
//
// Members every cloud panel may use:
//   state                        the module state (status, busy, notice, error, vault, vaultLoading,
//                                vaultError, generation, deviceRequest, vaultRequest, statusDirty, …)
//   status                       getter: state.status (the scheduler reads its backgroundSync)
//   errorText(errOrCode) -> text the table's text for an error or a code; the default text for any
//                                other; never a runtime message
//   beginAction(busy)            starts a user action: voids every read started before it (generation,
//                                deviceRequest, vaultRequest + 1), clears the loading flags and the
//                                error line, sets busy ("auth", "confirm", "sync", "configure",
//                                "logout", "revoke", "password" or "vault"); paints nothing
//   endAction()                  clears busy, paints, lets the scheduler re-evaluate its jobs
//   paint()                      repaints the view when it is shown; the indicator always
//   connected() -> flag          a status is known and signed in
//   pauseAuto()                  pauses automatic synchronisation (autoBlocked) and paints nothing
//   safeForAuto() -> flag        the view is safe for automatic work now
//   autoEnabled() -> flag        automatic work is wanted
//   utf8Bytes(text) -> number    the UTF-8 length of a text
//   plural(n, one, few, many)    the Russian plural form for n
//   formatDate(value) -> text    day, short month, hh:mm in Russian; "Ещё не было" when empty/invalid
//   blankFields(form, names)     empties those fields of a form and gives their values first
// Members the vault panel provides:
//   refreshVault({quiet}) -> Promise<flag>, applyVault(rawStatus), renderVault() (paints into
//   <section id="cloud-vault">, which the account screen draws empty), openVaultDialog(mode),
//   toggleVault(enabled), submitVault(form), lockVault(), syncVault(), canRemember() -> flag.
// The event dispatch of cloud-workspace.js routes data-cloud-action "vault-unlock" to
// openVaultDialog('unlock'), "vault-lock" and "vault-sync" to lockVault() and syncVault(), the change
// of cloud-vault-enabled to toggleVault(checked) and the form cloud-vault-form to submitVault(form).

import { dialogShown } from './dialogs.js';
import { plural } from './format.js';
import { pageTimeFormat } from './helpers.js';
import { $ } from './markup.js';
import { pjDirty, pjViewKinds, projectsState } from './projects-state.js';
import { syncActivity } from './scheduler.js';
import { isDetached, state } from './store.js';

export const cloudDefaultEndpoint = 'https://cloud.harrowmerle.com';
const cloudDefaultError = 'Не удалось выполнить действие в Cloud. Попробуйте ещё раз.';
const cloudRegistrationTaken = 'Это имя пользователя недоступно. Выберите другое имя и повторите регистрацию.';
const cloudRegistrationLimited = 'С этого адреса уже было несколько регистраций. Попробуйте позже.';
const cloudRegistrationPaused = 'Новые регистрации временно приостановлены. Уже созданные аккаунты продолжают работать.';
const cloudVaultPasswordText = 'Не удалось открыть хранилище. Проверьте пароль хранилища.';

export const cloudErrorTexts = {
  METHOD_NOT_FOUND: 'Для Cloud нужна новая служба Kestrelvane. Обновите приложение и службу после завершения текущих сессий.',
  CONNECTION_IN_USE:
    'Завершите активную SSH-сессию перед удалением подключения или изменением его адреса, порта или пользователя. Затем повторите синхронизацию.',
  INVALID_PARAMS: 'Проверьте заполненные поля.',
  LIMIT_EXCEEDED: 'Превышен допустимый объём данных. Уменьшите размер проектов и повторите синхронизацию.',
  CLOUD_AUTH_REQUIRED: 'Не удалось подтвердить вход. Проверьте имя пользователя и пароль или войдите снова.',
  CLOUD_ACCESS_DENIED: 'Доступ не подтверждён. Проверьте данные аккаунта.',
  REGISTRATION_FAILED: cloudRegistrationTaken,
  CLOUD_REGISTRATION_FAILED: cloudRegistrationTaken,
  REGISTRATION_LIMITED: cloudRegistrationLimited,
  CLOUD_REGISTRATION_LIMITED: cloudRegistrationLimited,
  REGISTRATION_CAPACITY: cloudRegistrationPaused,
  CLOUD_REGISTRATION_CAPACITY: cloudRegistrationPaused,
  CLOUD_VAULT_LOCKED: 'Разблокируйте хранилище, чтобы синхронизировать ключи и пароли.',
  CLOUD_VAULT_DISABLED: 'Включите синхронизацию паролей и ключей на этом устройстве.',
  CLOUD_VAULT_PASSWORD: cloudVaultPasswordText,
  CLOUD_VAULT_WRONG_PASSWORD: cloudVaultPasswordText,
  CLOUD_VAULT_INVALID_PASSWORD: cloudVaultPasswordText,
  CLOUD_VAULT_CONFLICT:
    'Доступ к одному серверу изменён на двух устройствах. Ключи и пароли не перезаписаны; синхронизация доступов приостановлена.',
  CLOUD_VAULT_INVALID_DATA: 'Не удалось проверить зашифрованное хранилище. Ключи и пароли не применены.',
  CLOUD_VAULT_UNAVAILABLE: 'Хранилище недоступно: проверьте доступ Kestrelvane к системному хранилищу учётных данных.',
  CLOUD_VAULT_STORAGE: 'Не удалось сохранить зашифрованное хранилище на этом устройстве. Проверьте свободное место.',
  CLOUD_VAULT_KEYCHAIN:
    'Не удалось сохранить ключ хранилища в системном хранилище учётных данных. Проверьте доступ приложения и повторите.',
  CLOUD_RATE_LIMITED: 'Слишком много попыток. Подождите немного и повторите.',
  CLOUD_UNAVAILABLE: 'Облако пока недоступно. Проверьте интернет и повторите позже.',
  CLOUD_CONFLICT: 'Одни и те же записи изменились на двух устройствах. Выберите, какие изменения сохранить.',
  CLOUD_BUSY: 'Данные изменились во время синхронизации. Повторите её.',
  CLOUD_INVALID_PARAMS: 'Проверьте заполненные поля. Возможно, имя пользователя уже занято.',
  CLOUD_INVALID_DATA: 'Облако вернуло неподходящие данные. Синхронизация отменена.',
  CLOUD_STORAGE_ERROR: 'Не удалось сохранить данные Cloud на этом устройстве. Повторите действие после проверки свободного места.',
  CLOUD_LOCAL_NOT_EMPTY: 'На этом устройстве уже появились записи. Запустите синхронизацию вручную, чтобы объединить их с Cloud.',
  CLOUD_SYNC_REQUIRED: 'Сначала выполните одну синхронизацию вручную.',
  CLOUD_LOGOUT_LOCAL_ONLY:
    'Вы вышли на этом устройстве. Сервер не подтвердил отзыв — отзовите устройство с другого авторизованного устройства.',
};

function cloudOwn(map, key) {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(map, key);
}

export const cloudCore = {
  state: {
    status: null,
    mode: 'login',
    username: '',
    deviceName: 'Это устройство',
    loading: false,
    busy: '',
    error: '',
    notice: '',
    devices: [],
    devicesLoading: false,
    devicesError: '',
    conflicts: [],
    counts: null,
    autoBlocked: false,
    autoOffer: false,
    autoChoice: true,
    vault: null,
    vaultLoading: false,
    vaultError: '',
    generation: 0,
    deviceRequest: 0,
    vaultRequest: 0,
    appliedSync: '',
    statusDirty: false,
  },

  get status() {
    return this.state.status;
  },

  errorCode(err) {
    if (typeof err === 'string') return err;
    return err && typeof err === 'object' && typeof err.code === 'string' ? err.code : '';
  },

  errorText(err) {
    const code = this.errorCode(err);
    return cloudOwn(cloudErrorTexts, code) ? cloudErrorTexts[code] : cloudDefaultError;
  },

  connected() {
    return Boolean(this.state.status && this.state.status.connected);
  },

  beginAction(busy) {
    const st = this.state;
    st.generation += 1;
    st.deviceRequest += 1;
    st.vaultRequest += 1;
    st.loading = false;
    st.devicesLoading = false;
    st.vaultLoading = false;
    st.error = '';
    st.busy = busy;
  },

  endAction() {
    this.state.busy = '';
    this.paint();
    syncActivity();
  },

  pauseAuto() {
    this.state.autoBlocked = true;
  },

  paint() {
    this.updateIndicator();
    if (state.view === 'cloud' && !isDetached()) this.paintView();
  },

  // The attention dot and the title of the title bar's cloud button.
  updateIndicator() {
    const el = $('cloud-button');
    if (!el) return;
    const st = this.state;
    const s = st.status;
    const conflict = st.conflicts.length > 0 || Boolean(s && s.errorCode === 'CLOUD_CONFLICT');
    let title = 'Harrowmerle Cloud';
    if (conflict) title = 'Harrowmerle Cloud · есть конфликт';
    else if (s && s.connected) title = 'Harrowmerle Cloud · ' + ((s.user && s.user.username) || 'Ваш аккаунт');
    if (el.classList.contains('attention-dot') !== conflict) el.classList.toggle('attention-dot', conflict);
    if (el.title !== title) el.title = title;
  },

  // A draft: the open file differs from its saved text, or the project editor has unsaved changes.
  hasDraft() {
    if (state.file && state.file.content !== state.file.saved) return true;
    return Boolean(pjDirty());
  },

  projectsBusy() {
    const e = projectsState.editor;
    const editing = Boolean(e) && !pjViewKinds.has(e.kind);
    return editing || Boolean(projectsState.saving) || Boolean(projectsState.drag);
  },

  // `insideAction`: asked from within the view's own running action, whose busy mark does not count.
  safeForAuto(insideAction) {
    const st = this.state;
    if (document.hidden || (st.busy && !insideAction) || st.loading) return false;
    if (this.hasDraft() || dialogShown()) return false;
    return !this.projectsBusy();
  },

  // Automatic work is wanted: signed in, and the runtime synchronises in the background or automatic
  // synchronisation is on after a first synchronisation and not paused.
  autoEnabled() {
    const st = this.state;
    const s = st.status;
    if (!s || !s.connected) return false;
    return s.backgroundSync || (s.autoSync && Boolean(s.lastSyncAt) && !st.autoBlocked);
  },

  utf8Bytes(text) {
    return new TextEncoder().encode(String(text)).length;
  },

  plural(n, one, few, many) {
    return plural(n, one, few, many);
  },

  formatDate(value) {
    if (typeof value !== 'string' || !value) return 'Ещё не было';
    const d = new Date(value);
    if (Number.isNaN(d.getTime())) return 'Ещё не было';
    return pageTimeFormat.format(d);
  },

  blankFields(form, names) {
    return names.map((name) => {
      const field = form && form.elements ? form.elements.namedItem(name) : null;
      if (!field || typeof field.value !== 'string') return '';
      const value = field.value;
      field.value = '';
      return value;
    });
  },
};
