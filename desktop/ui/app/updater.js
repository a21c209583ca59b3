// The updates panel of the settings view: the desktop updater's state, one next step at a time
// (check, download, or install and restart) and the switch for automatic checks. Installing asks
// the desktop only after the page made sure no SSH session, local terminal, file transfer or
// unsaved edit would be cut off. The desktop owns the signed download and the stored setting.

import { desktopOSLabel, insideDesktop, invoke, isMobile, listen, rpc } from './bridge.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { fileActions } from './file-actions.js';
import { fileUploads } from './file-uploads.js';
import { formatBytes } from './format.js';
import { changeHandlers, dataClickHandlers } from './handlers.js';
import { pageTimeFormat } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { isDetached, state } from './store.js';

const phases = new Set(['idle', 'checking', 'available', 'downloading', 'ready', 'installing', 'error']);
const workingPhases = new Set(['checking', 'downloading', 'installing']);
const updateHost = '__KV_UPDATE_HOST__'; // the build's release feed host, written in when the page is staged
const maxInstant = 8640000000000000;
const unknownStateText = 'Служба вернула неизвестное состояние обновления.';
const unreadableEventText = 'Не удалось прочитать состояние обновления.';
const defaultErrorText = 'Не удалось выполнить обновление. Попробуйте ещё раз.';
const errorTexts = {
  UPDATE_SIGNATURE: 'Подпись обновления не прошла проверку. Установка отменена. Повторите проверку позже.',
  UPDATE_NETWORK: 'Не удалось связаться с сервером обновлений. Проверьте подключение и попробуйте снова.',
  UPDATE_LOCAL_TERMINALS_ACTIVE: 'Сначала завершите локальные терминалы. Обновление не закрывает их автоматически.',
  UPDATE_SESSIONS_ACTIVE: 'Сначала завершите открытые SSH-сессии. Обновление не будет закрывать их автоматически.',
  UPDATE_TRANSFERS_ACTIVE: 'Дождитесь завершения загрузок файлов или отмените их.',
  UPDATE_NOT_READY: 'Сначала загрузите и проверьте обновление.',
  UPDATE_UNAVAILABLE: 'Для этой системы пока нет подходящего обновления.',
  UPDATE_UNSUPPORTED: 'Для этой системы пока нет подходящего обновления.',
};
const actionCommands = { check: 'update_check', download: 'update_download', automatic: 'update_configure' };

const us = {
  status: null,
  loading: false,
  busy: '',
  error: '',
  // The phase in which an action of the panel failed: its error line stays through statuses of
  // that phase (a quiet refresh among them) until the user acts again or the phase changes.
  errorPhase: '',
  generation: 0,
  initialized: false,
  notesOpen: false,
  paintedElement: null,
  paintedMarkup: '',
  paintedInputs: null,
};

// The first `limit` characters (code points) of a text; anything else becomes empty.
function cut(value, limit) {
  if (typeof value !== 'string') return '';
  if (value.length <= limit) return value;
  let out = '';
  let n = 0;
  for (const ch of value) {
    if (n === limit) break;
    out += ch;
    n += 1;
  }
  return out;
}

function count(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function errorText(err) {
  if (err && typeof err === 'object' && typeof err.code === 'string' && Object.hasOwn(errorTexts, err.code)) return errorTexts[err.code];
  let text = '';
  if (typeof err === 'string') text = err;
  else if (err && typeof err.message === 'string') text = err.message;
  return cut(text || defaultErrorText, 1200);
}

function checkedAtText(value) {
  if (Number.isInteger(value) && value > 0 && value < maxInstant) return new Date(value).toISOString();
  return cut(value, 200);
}

// The last status given and what it became: an unchanged answer of a quiet read is not worked
// through again. The fields are compared one by one, as a quiet read runs this on every refresh.
let lastGiven = null;
let lastNormalized = null;

function givenOf(raw) {
  const e = raw.error && typeof raw.error === 'object' ? raw.error : null;
  return {
    state: raw.state,
    automatic: raw.automatic,
    currentVersion: raw.currentVersion,
    latestVersion: raw.latestVersion,
    checkedAt: raw.checkedAt,
    releaseNotes: raw.releaseNotes,
    totalBytes: raw.totalBytes,
    downloadedBytes: raw.downloadedBytes,
    hasError: e !== null,
    errorCode: e ? e.code : undefined,
    errorMessage: e ? e.message : undefined,
  };
}

function sameAsLastGiven(raw) {
  const l = lastGiven;
  if (
    !l ||
    raw.state !== l.state ||
    raw.automatic !== l.automatic ||
    raw.currentVersion !== l.currentVersion ||
    raw.latestVersion !== l.latestVersion ||
    raw.checkedAt !== l.checkedAt ||
    raw.releaseNotes !== l.releaseNotes ||
    raw.totalBytes !== l.totalBytes ||
    raw.downloadedBytes !== l.downloadedBytes
  ) {
    return false;
  }
  const e = raw.error;
  if (!e || typeof e !== 'object') return !l.hasError;
  return l.hasError && e.code === l.errorCode && e.message === l.errorMessage;
}

// The status as the panel keeps it; a status it cannot trust is refused whole.
function normalize(raw) {
  if (!raw || typeof raw !== 'object' || !phases.has(raw.state) || typeof raw.automatic !== 'boolean') throw failure(unknownStateText);
  if (sameAsLastGiven(raw)) return lastNormalized;
  lastGiven = givenOf(raw);
  lastNormalized = normalizeFields(raw);
  return lastNormalized;
}

function normalizeFields(raw) {
  const totalBytes = count(raw.totalBytes);
  const downloaded = count(raw.downloadedBytes);
  return {
    state: raw.state,
    automatic: raw.automatic,
    currentVersion: cut(raw.currentVersion, 200),
    latestVersion: cut(raw.latestVersion, 200),
    checkedAt: checkedAtText(raw.checkedAt),
    releaseNotes: cut(raw.releaseNotes, 20000),
    totalBytes,
    downloadedBytes: totalBytes > 0 ? Math.min(downloaded, totalBytes) : downloaded,
    error: raw.error && typeof raw.error === 'object' ? errorText(raw.error) : '',
  };
}

function phase() {
  return us.status ? us.status.state : 'idle';
}

function working() {
  return us.loading || Boolean(us.busy) || workingPhases.has(phase());
}

function unfinishedTransfers() {
  let n = 0;
  for (const m of [fileUploads, fileActions]) {
    const list = m.pending();
    if (Array.isArray(list)) n += list.length;
  }
  return n;
}

function openCount(list) {
  let n = 0;
  for (const s of list) if (s && s.status === 'open') n += 1;
  return n;
}

const noBlockers = Object.freeze({ sessions: 0, terminals: 0, transfers: 0 });

// What would block an install counts only once an update is ready: no other phase shows it.
function shownBlockers() {
  return phase() === 'ready' ? blockers() : noBlockers;
}

function blockers() {
  return {
    sessions: openCount(state.sessions),
    terminals: openCount(state.localSessions),
    transfers: unfinishedTransfers(),
  };
}

function shownTime(text) {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : pageTimeFormat.format(d);
}

function stateTexts(p, s) {
  const latest = s ? s.latestVersion : '';
  switch (p) {
    case 'checking':
      return ['Проверяем обновления…', 'Проверяем доступную сборку для вашей системы.'];
    case 'available':
      return ['Доступно обновление', latest ? 'Версия ' + latest : 'Новая версия Kestrelvane'];
    case 'downloading':
      return ['Загружаем обновление…', 'Кнопка установки появится после загрузки и проверки цифровой подписи.'];
    case 'ready':
      return [
        'Обновление готово к установке',
        latest ? 'Версия ' + latest + ' загружена. Приложение перезапустится после установки.' : 'Приложение перезапустится после установки.',
      ];
    case 'installing':
      return ['Устанавливаем обновление…', 'Дождитесь перезапуска Kestrelvane.'];
    case 'error':
      return ['Обновление не выполнено', 'Текущая версия продолжает работать.'];
    default:
      return [
        s && s.checkedAt ? 'Установлена актуальная версия' : 'Проверка новой версии',
        'Обновления для ' + desktopOSLabel + ' приходят с Harrowmerle Cloud.',
      ];
  }
}

function actionButton(label, iconName, action, primary, disabled) {
  return html`<button type="button" class="${primary ? 'button primary' : 'button'}" data-update-action="${action}"${attrs({ disabled })}>${icon(
    iconName,
  )}<span>${label}</span></button>`;
}

function progressPart(s) {
  const total = s.totalBytes;
  const percent = total > 0 ? Math.min(100, Math.round((s.downloadedBytes / total) * 100)) : null;
  const sizes = formatBytes(s.downloadedBytes) + (total > 0 ? ' / ' + formatBytes(total) + ' · ' + percent + '%' : '');
  return html`<div class="update-progress"><progress max="100"${attrs({ value: percent === null ? null : String(percent) })} aria-label="Загрузка обновления"></progress><span class="update-sizes">${sizes}</span></div>`;
}

function warningPart(b) {
  let text = '';
  if (b.sessions) text += 'Завершите SSH-сессии (' + b.sessions + '), чтобы установить обновление.';
  if (b.terminals) text += ' Завершите локальные терминалы (' + b.terminals + '), чтобы установить обновление.';
  if (b.transfers) text += ' Дождитесь передачи файлов (' + b.transfers + ') или отмените её.';
  text += ' Приложение не завершает их автоматически.';
  return html`<p class="notice warning update-warning">${text.trim()}</p>`;
}

function markup() {
  return panelMarkup().text;
}

function panelMarkup() {
  const s = us.status;
  const p = phase();
  const busyNow = working();
  const info = state.info && typeof state.info === 'object' ? state.info : {};
  const version = (s && s.currentVersion) || (typeof info.version === 'string' && info.version) || '—';
  const badge =
    p === 'ready' ? html`<span class="badge good">Готово</span>` : html`<span class="badge">${p === 'available' ? 'Новая версия' : 'Harrowmerle Cloud'}</span>`;
  const [title, description] = !s && us.loading ? ['Получаем состояние…', stateTexts(p, s)[1]] : stateTexts(p, s);
  const b = shownBlockers();
  const blocked = b.sessions + b.terminals + b.transfers > 0;
  let action = '';
  if (p === 'available') action = actionButton('Загрузить обновление', 'up', 'download', true, busyNow);
  else if (p === 'ready') action = actionButton('Установить и перезапустить', 'refresh', 'install', true, busyNow || blocked);
  else if (p !== 'downloading' && p !== 'installing') {
    action = actionButton(p === 'checking' || us.busy === 'check' ? 'Проверяем…' : 'Проверить обновления', 'refresh', 'check', false, busyNow);
  }
  const error = us.error || (s ? s.error : '');
  const notes = s && s.releaseNotes;
  return html`<div class="update-head"><h2>${icon('refresh')}<span>Обновления Kestrelvane</span></h2>${badge}</div><p class="muted">${
    'Установлено: ' + version + ' · ' + desktopOSLabel
  }</p><div class="update-state" aria-live="polite"><strong>${title}</strong><p>${description}</p></div>${p === 'downloading' && s ? progressPart(s) : ''}${
    error ? html`<p class="update-error" role="alert">${error}</p>` : ''
  }<div class="update-actions">${action}${s && s.checkedAt ? html`<span class="muted">${'Проверено ' + shownTime(s.checkedAt)}</span>` : ''}</div>${
    p === 'ready' && blocked ? warningPart(b) : ''
  }<label class="check"><input id="update-automatic" type="checkbox"${attrs({
    checked: Boolean(s && s.automatic),
    disabled: !s || Boolean(us.busy) || p === 'installing',
  })}> Автоматически проверять и загружать</label><p class="note">Устанавливать и перезапускать приложение будем только по вашей кнопке.</p><p class="muted update-source">${
    'Источник: ' + updateHost + ' · Проверка цифровой подписи'
  }</p>${
    notes
      ? html`<details class="update-notes"${attrs({ open: us.notesOpen })}><summary>${
          'Что нового' + (s.latestVersion ? ' в ' + s.latestVersion : '')
        }</summary><pre class="update-notes-text">${notes}</pre></details>`
      : ''
  }`;
}

function sameStatus(a, b) {
  if (!a || !b) return false;
  for (const key of Object.keys(b)) if (a[key] !== b[key]) return false;
  return true;
}

// What the markup is made of; equal inputs give equal markup, which is then not built again.
function paintInputs() {
  const b = shownBlockers();
  const version = state.info && typeof state.info === 'object' ? state.info.version : undefined;
  return [us.status, us.error, us.busy, us.loading, us.notesOpen, b.sessions, b.terminals, b.transfers, version];
}

function sameInputs(a, b) {
  if (!a) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// Repaints only when the panel's element is new or its markup changed. The painted element is
// the panel's until a render of the view takes it out of the page.
function paint() {
  const kept = us.paintedElement;
  const el = kept && kept.isConnected ? kept : $('app-updates');
  if (!el) {
    us.paintedElement = null;
    return false;
  }
  // Whether the release notes are open survives repaints; the user's toggle alone is no change.
  const notes = el === us.paintedElement && us.status && us.status.releaseNotes ? el.querySelector('details.update-notes') : null;
  if (notes && notes.open !== us.notesOpen) {
    const inStep = markup() === us.paintedMarkup;
    us.notesOpen = notes.open;
    if (inStep) us.paintedMarkup = markup();
  }
  const inputs = paintInputs();
  const same = sameInputs(us.paintedInputs, inputs);
  if (el === us.paintedElement && same) return false;
  us.paintedInputs = inputs;
  const built = panelMarkup();
  const text = built.text;
  if (el === us.paintedElement && text === us.paintedMarkup) return false;
  setHTML(el, built);
  us.paintedElement = el;
  us.paintedMarkup = text;
  return true;
}

// The error line: `sticky` for the failure of an action of the panel.
function setError(text, sticky) {
  us.error = text;
  us.errorPhase = sticky && text ? phase() : '';
}

function apply(raw) {
  const s = normalize(raw);
  if (s !== us.status && !sameStatus(us.status, s)) us.status = s;
  if (!us.errorPhase || us.errorPhase !== s.state) setError('', false);
  us.generation += 1;
  paint();
  return s;
}

// Reads the status and paints it; resolves with the status kept, never rejects for a failed read.
// A plain promise chain rather than an async function: a quiet read runs every few seconds.
function refresh(options) {
  const quiet = Boolean(options && options.quiet);
  if (us.loading || us.busy || !insideDesktop()) return Promise.resolve(us.status);
  us.generation += 1;
  const generation = us.generation;
  us.loading = true;
  try {
    if (!quiet) paint();
  } catch (err) {
    us.loading = false;
    return Promise.reject(err);
  }
  return invoke('update_status').then(
    (answer) => readAnswered(generation, answer),
    (err) => readFailed(generation, err),
  );
}

// Loading ends before the answer is painted, so that a quiet read paints at most once. An answer
// that arrives after a newer read or action started is dropped.
function readAnswered(generation, answer) {
  us.loading = false;
  if (generation === us.generation) {
    try {
      apply(answer);
      return us.status;
    } catch (err) {
      setError(errorText(err), false);
    }
  }
  paint();
  return us.status;
}

function readFailed(generation, err) {
  us.loading = false;
  if (generation === us.generation) setError(errorText(err), false);
  paint();
  return us.status;
}

// One action of the panel at a time: `work` gets the action's generation and gives its flag; a
// failure becomes the error line.
async function runAction(busy, work) {
  us.busy = busy;
  setError('', false);
  us.generation += 1;
  const generation = us.generation;
  paint();
  try {
    return await work(generation);
  } catch (err) {
    setError(errorText(err), true);
    return false;
  } finally {
    us.busy = '';
    paint();
  }
}

async function perform(action, value) {
  const command = actionCommands[action];
  if (!command || us.busy || (action === 'download' && phase() !== 'available')) {
    us.paintedInputs = null; // puts a clicked check box back
    us.paintedMarkup = '';
    paint();
    return false;
  }
  return runAction(action, async (generation) => {
    const answer = await invoke(command, action === 'automatic' ? { automatic: Boolean(value) } : {});
    if (generation === us.generation) apply(answer);
    return true;
  });
}

// Every check fails closed: a step that cannot be made sure of stops the installation.
async function installChecks() {
  if (unfinishedTransfers() > 0) return errorTexts.UPDATE_TRANSFERS_ACTIVE;
  if (!(await guardDraft())) return '';
  let sessions;
  try {
    sessions = await rpc('session.list');
  } catch (_) {
    sessions = null;
  }
  if (!Array.isArray(sessions)) return 'Не удалось проверить SSH-сессии. Восстановите связь со службой и попробуйте ещё раз.';
  if (sessions.some((s) => s && s.status === 'open')) return 'Сначала завершите открытые SSH-сессии. Обновление не закрывает их автоматически.';
  let terminals;
  try {
    terminals = await invoke('local_terminal_list');
  } catch (_) {
    terminals = null;
  }
  if (!Array.isArray(terminals)) return 'Не удалось проверить локальные терминалы. Попробуйте ещё раз.';
  if (terminals.some((t) => t && t.status === 'open')) return errorTexts.UPDATE_LOCAL_TERMINALS_ACTIVE;
  if (unfinishedTransfers() > 0) return 'Передача файлов ещё выполняется. Дождитесь её завершения.';
  if (!(await guardDraft())) return '';
  if (phase() !== 'ready') return 'Состояние обновления изменилось. Проверьте его ещё раз.';
  return null;
}

async function install() {
  if (phase() !== 'ready' || us.busy) return false;
  return runAction('install', async () => {
    const refusal = await installChecks();
    if (refusal !== null) {
      setError(refusal, true);
      return false;
    }
    const answer = await invoke('update_install');
    if (answer && typeof answer === 'object') apply(answer);
    return true;
  });
}

function received(payload) {
  try {
    apply(payload);
  } catch (_) {
    setError(unreadableEventText, false);
    paint();
  }
}

async function start() {
  if (us.initialized || !insideDesktop() || isDetached() || isMobile) return;
  us.initialized = true;
  await listen('kestrelvane-update-status', received);
  await refresh({ quiet: true });
}

function mount() {
  paint();
  return refresh({ quiet: Boolean(us.status) });
}

dataClickHandlers.updateAction = (action) => (action === 'install' ? install() : perform(action));
changeHandlers['update-automatic'] = (el) => perform('automatic', el.checked);

export const updaterWorkspace = { state: us, start, mount, refresh, perform, install, apply, markup, normalize, errorText };
