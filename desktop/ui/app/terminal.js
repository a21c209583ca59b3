// The terminal views: session tabs, the widget of each session, SSH output read by cursor, local
// output streamed over a channel with acknowledgements, input in order, sizes and the control bar.

import { desktopBridge, invoke, outputChannel, rpc } from './bridge.js';
import { renderSessionTabs, sessionName, updateWindowButtons } from './chrome.js';
import { dataRefreshed, refreshData } from './data.js';
import { confirmDialog, toast, toastError } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { utf8Bytes } from './format.js';
import { actions, dataClickHandlers, viewPainters } from './handlers.js';
import { button, empty, errorMessage, head } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { render } from './render.js';
import { metricHistoryOf } from './session-data.js';
import { signal } from './signal.js';
import { current, isDetached, knownSession, state, store } from './store.js';
import { focusOutsideTerminal, isLeaveTerminalKey, terminalKeysDescription } from './terminal-keys.js';
import { windowAction } from './window-controls.js';
import { setVisibleText } from './visible-text.js';

// A local shell closed from a tab here: a start of the local list still under way is void.
const localSessionClosedSignal = signal();
export const localSessionClosed = localSessionClosedSignal.announcement;

export const terminals = new Map(); // session id -> terminal view record
const terminalTheme = {
  background: '#0e1c22',
  foreground: '#d0e0e3',
  cursor: '#79d1b8',
  selectionBackground: '#53756e88',
  black: '#14242b',
  red: '#ef9298',
  green: '#77cead',
  yellow: '#e9c584',
  blue: '#82b9de',
  magenta: '#c6a2db',
  cyan: '#86cbd0',
  white: '#dfebea',
};
export const terminalSettings = {
  fontFamily: 'Menlo, Consolas, monospace',
  fontSize: 13,
  lineHeight: 1.2,
  cursorBlink: true,
  scrollback: 5000,
  convertEol: false,
  allowProposedApi: false,
  theme: terminalTheme,
  // A hyperlink a program prints (OSC 8) stays text: without a handler of its own the widget would
  // ask in English and open a window.
  linkHandler: { activate() {} },
};
// The widget's own texts for assistive technology (its input's label and a screen reader notice).
const terminalStrings = {
  promptLabel: 'Ввод терминала',
  tooMuchOutput: 'Слишком много вывода для озвучивания, читайте строки по одной',
};
const inputChunkUnits = 16384;
const inputQueueLimit = 1048576;
const inputQueueFullText = 'Очередь ввода заполнена (1 МиБ). Дождитесь отправки и вставляйте текст частями.';
export const expiredLine = '\r\n[Ранний вывод больше не хранится в буфере сессии]\r\n';

function allTerminalSessions() {
  return [...state.sessions, ...state.localSessions];
}

export function terminalSession() {
  return knownSession(state.active);
}

export function ownedHere(s) {
  return Boolean(s) && (s.kind !== 'local' || (s.windowLabel || 'main') === state.windowLabel);
}

function canPresent(id) {
  const s = knownSession(id);
  return ownedHere(s) && !document.hidden && state.view === 'terminal' && state.active === id;
}

function inputLocked(s) {
  if (!s) return true;
  if (s.kind === 'local') return s.status !== 'open';
  return s.control === 'agent' || s.status === 'closed';
}

export function setActiveSession(id) {
  if (state.active !== id) {
    store.setFile(null);
    store.setFilePath('.');
    store.setMetrics(id ? metricHistoryOf(id) : []);
  }
  store.setActiveSession(id);
}

export async function activateSession(id) {
  if (!(await guardDraft())) return;
  const s = knownSession(id);
  if (s && s.kind === 'local' && !ownedHere(s)) {
    await invoke('terminal_window_open', { sessionId: id });
    return;
  }
  setActiveSession(id);
  store.addTab(id);
  store.setFile(null);
  store.setFilePath('.');
  store.setMetrics(metricHistoryOf(id));
  store.setView('terminal');
  await render();
}

export function pruneTerminalTabs() {
  const known = new Set(allTerminalSessions().map((s) => s.id));
  store.setTabs(state.tabs.filter((id) => known.has(id)));
  if (state.active && !known.has(state.active)) {
    store.setActiveSession(null);
    store.setMetrics([]);
  }
  for (const id of [...terminals.keys()]) if (!known.has(id)) disposeTerminal(id);
}

// The data refresh drops the tabs of sessions no longer known.
dataRefreshed.subscribe(() => pruneTerminalTabs());

function dropTab(id, wasActive) {
  store.setTabs(state.tabs.filter((t) => t !== id));
  if (!wasActive) return;
  setActiveSession(state.tabs.length ? state.tabs[state.tabs.length - 1] : null);
  store.setView(state.active ? 'terminal' : 'servers');
}

async function closeTerminalTab(id) {
  const wasActive = id === state.active;
  if (wasActive && !(await guardDraft())) return;
  const s = knownSession(id);
  const local = Boolean(s) && s.kind === 'local';
  if (local && !ownedHere(s)) {
    dropTab(id, wasActive);
    await render();
    return;
  }
  if (local && s.status === 'exited') {
    await invoke('local_terminal_close', { sessionId: id });
    localSessionClosedSignal.emit();
    store.setLocalSessions(state.localSessions.filter((x) => x.id !== id));
  }
  dropTab(id, wasActive);
  disposeTerminal(id);
  await render();
  if (local && s.status === 'open') toast('Вкладка закрыта. Локальная оболочка продолжает работать; открыть её можно через +.');
  else if (!local && s && s.status === 'open') toast('Вкладка закрыта. SSH-сессия продолжает работать.');
  else toast('Вкладка закрыта.');
}

async function terminateTerminal() {
  const s = terminalSession();
  if (!s) return;
  const local = s.kind === 'local';
  if (local && !ownedHere(s)) {
    await invoke('terminal_window_open', { sessionId: s.id });
    return;
  }
  const yes = await confirmDialog(
    local ? 'Завершить локальную сессию?' : 'Завершить SSH-сессию?',
    html`<p>${
      local
        ? 'Остановим оболочку и её процессы на этом компьютере. Это отличается от закрытия вкладки.'
        : 'Закроем соединение ' + sessionName(s) + ' и его терминальный процесс. Это отличается от закрытия вкладки.'
    }</p>`,
    'Завершить сессию',
    true,
  );
  if (!yes) return;
  if (local) {
    await invoke('local_terminal_close', { sessionId: s.id });
    localSessionClosedSignal.emit();
    store.setLocalSessions(state.localSessions.filter((x) => x.id !== s.id));
    pruneTerminalTabs();
    if (isDetached()) {
      await windowAction('close');
      return;
    }
  } else {
    await rpc('session.close', { sessionId: s.id });
    await refreshData().catch(toastError);
  }
  await render();
}

function terminalStatus(s) {
  if (s.kind === 'local') {
    if (s.status === 'open') return 'Оболочка запущена';
    return 'Завершён' + (s.exitCode !== null && s.exitCode !== undefined ? ' · код ' + s.exitCode : '');
  }
  return String(s.status || '');
}

export function updateTerminalStatus(text) {
  const line = $('terminal-connection');
  const s = terminalSession();
  if (line && s) setVisibleText(line, text || terminalStatus(s) + ' · UTF-8');
}

function renderTerminalView() {
  return renderTerminal();
}

function renderTerminal() {
  const s = terminalSession();
  const view = $('view');
  if (!s) return;
  const local = s.kind === 'local';
  if (local && !ownedHere(s)) {
    disposeTerminal(s.id);
    setHTML(
      view,
      html`${head(sessionName(s), 'Локальный терминал открыт в отдельном окне.')}${empty(
        'Терминал в отдельном окне',
        'Сессия продолжает работать.',
        [button('Показать окно', 'terminal-detach', 'primary'), button('Вернуть сюда', 'terminal-return')],
        'terminal',
      )}`,
    );
    return;
  }
  const c = local ? null : state.connections.find((x) => x.id === s.connectionId) || null;
  const actionsOfHead = local
    ? [
        isDetached()
          ? button(html`${icon('folder')} В главное окно`, 'terminal-return')
          : button(html`${icon('arrow')} В отдельное окно`, 'terminal-detach'),
        button(html`${icon('maximize')} Полный экран`, 'terminal-fullscreen', '', { 'aria-pressed': 'false' }),
        isDetached() ? '' : button(html`${icon('plus')} Локальный терминал`, 'local-terminal'),
      ]
    : button('Настроить доступ агента', 'mcp');
  const endpoint = local ? s.shell : c ? c.user + '@' + c.host : sessionName(s);
  setHTML(
    view,
    html`${head(sessionName(s), local ? 'Этот компьютер · ' + (s.shell || '') : 'SSH-сессия работает в локальной службе.', actionsOfHead)}<section class="terminal-frame"><div class="terminal-head">${icon(
      local ? 'terminal' : 'lock',
    )}<span class="terminal-endpoint">${endpoint}</span><span id="terminal-connection" class="terminal-status">${terminalStatus(s) + ' · UTF-8'}</span><span id="terminal-keys" hidden>${terminalKeysDescription}</span></div><div id="terminal-mount" class="terminal-mount"></div>${
      local ? '' : html`<div id="control-bar" class="control-bar"></div>`
    }<div class="terminal-actions">${
      local
        ? html`<span class="terminal-note">Команды выполняются на этом компьютере</span>`
        : [button(html`${icon('folder')} Файлы`, 'files'), button(html`${icon('pulse')} Мониторинг`, 'monitor'), button(html`${icon('network')} Сеть и порты`, 'network')]
    }<span class="terminal-spacer"></span>${button('Завершить сессию', 'terminate', 'danger small')}</div></section>`,
  );
  updateWindowButtons();
  if (!local) renderControl();
  if (typeof Terminal !== 'function' || typeof FitAddon !== 'object' || !FitAddon) {
    throw failure('Не загружен компонент терминала. Пересоберите приложение.');
  }
  const rec = terminals.get(s.id) || createTerminal(s.id);
  $('terminal-mount').append(rec.container);
  if (!rec.opened) {
    rec.terminal.open(rec.container);
    rec.opened = true;
    if (rec.terminal.textarea) rec.terminal.textarea.setAttribute('aria-describedby', 'terminal-keys');
  }
  updateInputLock(s.id);
  requestAnimationFrame(() => {
    if (!canPresent(s.id) || terminals.get(s.id) !== rec) return;
    fitRecord(rec);
    rec.terminal.focus();
  });
  readTerminal();
}

function createTerminal(id) {
  const container = document.createElement('div');
  container.className = 'terminal-container';
  if (Terminal.strings) Object.assign(Terminal.strings, terminalStrings);
  const terminal = new Terminal(terminalSettings);
  const fit = new FitAddon.FitAddon();
  terminal.loadAddon(fit);
  // The one combination the shell never gets: it moves the keyboard out of the terminal.
  terminal.attachCustomKeyEventHandler((event) => {
    if (!isLeaveTerminalKey(event)) return true;
    if (event.type === 'keydown') {
      event.preventDefault();
      focusOutsideTerminal();
    }
    return false;
  });
  const rec = {
    terminal,
    fit,
    container,
    opened: false,
    cursor: 0,
    queue: Promise.resolve(),
    outputQueue: Promise.resolve(),
    pendingInputBytes: 0,
    reading: false,
    finished: false,
    stream: null,
    releaseWrite: null,
  };
  terminal.onData((data) => queueTerminalInput(id, rec, data));
  terminal.onResize(({ cols, rows }) => sendTerminalSize(id, cols, rows));
  terminals.set(id, rec);
  return rec;
}

function fitRecord(rec) {
  try {
    rec.fit.fit();
  } catch (_) {
    // a mount without a size keeps the last size
  }
}

export function fitTerminal() {
  const rec = terminals.get(state.active);
  if (rec && rec.opened && canPresent(state.active)) fitRecord(rec);
}

function sendTerminalSize(id, cols, rows) {
  const s = knownSession(id);
  if (!s) return;
  if (s.kind === 'local') {
    if (canPresent(id)) invoke('local_terminal_resize', { sessionId: id, cols, rows }).catch(() => {});
  } else {
    rpc('session.resize', { sessionId: id, cols, rows }).catch(() => {});
  }
}

export function updateInputLock(id) {
  const rec = terminals.get(id);
  if (rec) rec.terminal.options.disableStdin = inputLocked(knownSession(id));
}

// Chunks of at most 16,384 UTF-16 units; a chunk never ends on the first half of a surrogate pair.
function inputChunks(text) {
  const chunks = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(text.length, start + inputChunkUnits);
    if (end < text.length) {
      const unit = text.charCodeAt(end - 1);
      if (unit >= 0xd800 && unit <= 0xdbff) end -= 1;
    }
    chunks.push(text.slice(start, end));
    start = end;
  }
  return chunks;
}

// Input of both kinds: one chain per terminal, chunked, at most 1 MiB pending.
function queueTerminalInput(id, rec, data) {
  const s = knownSession(id);
  const local = Boolean(s) && s.kind === 'local';
  if (!s || !ownedHere(s) || inputLocked(s) || terminals.get(id) !== rec) return;
  const size = data.length > inputQueueLimit ? inputQueueLimit + 1 : utf8Bytes(data);
  if (size + rec.pendingInputBytes > inputQueueLimit) {
    toast(inputQueueFullText, true);
    return;
  }
  rec.pendingInputBytes += size;
  rec.queue = rec.queue.then(async () => {
    try {
      for (const chunk of inputChunks(data)) {
        if (local) {
          if (!ownedHere(knownSession(id))) return;
          await invoke('local_terminal_write', { sessionId: id, data: chunk });
        } else {
          await rpc('session.write', { sessionId: id, data: chunk });
        }
      }
    } catch (err) {
      toastError(err);
    } finally {
      rec.pendingInputBytes -= size;
    }
  });
}

function base64Bytes(text) {
  if (typeof text !== 'string' || !text) return new Uint8Array(0);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Resolves once the widget has taken the data in, or when the widget goes.
function writeToWidget(rec, data) {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      if (rec.releaseWrite === finish) rec.releaseWrite = null;
      resolve();
    };
    rec.releaseWrite = finish;
    rec.terminal.write(data, finish);
  });
}

async function applyTerminalOutput(id, rec, reply, local) {
  if (terminals.get(id) !== rec || !reply || typeof reply !== 'object') return;
  if (reply.expired === true) await writeToWidget(rec, expiredLine);
  const data = local ? base64Bytes(reply.data) : typeof reply.data === 'string' ? reply.data : '';
  if (data.length) await writeToWidget(rec, data);
  if (terminals.get(id) !== rec) return;
  if (Number.isSafeInteger(reply.cursor)) rec.cursor = reply.cursor;
  if (local ? reply.eof === true : reply.status !== 'open') rec.finished = true;
  const s = knownSession(id);
  if (!s) return;
  const before = [s.control, s.status, s.policy, s.exitCode].join('|');
  const fields = local ? ['status', 'exitCode'] : ['control', 'policy', 'status', 'readAllowed'];
  for (const f of fields) if (reply[f] !== undefined) s[f] = reply[f];
  updateInputLock(id);
  if ([s.control, s.status, s.policy, s.exitCode].join('|') === before) return;
  renderSessionTabs();
  if (id === state.active && state.view === 'terminal') {
    if (!local) renderControl();
    updateTerminalStatus();
  }
}

export function terminalFinished(id) {
  const rec = terminals.get(id);
  return Boolean(rec && rec.finished);
}

function channelsOffered() {
  return Boolean(desktopBridge && typeof desktopBridge.channel === 'function');
}

export async function readTerminal() {
  const id = state.active;
  if (!id || !canPresent(id)) return;
  const rec = terminals.get(id);
  if (!rec || rec.finished || rec.reading) return;
  const local = knownSession(id).kind === 'local';
  if (local && channelsOffered()) {
    startLocalTerminalStream(id, rec);
    return;
  }
  rec.reading = true;
  try {
    const reply = local
      ? await invoke('local_terminal_read', { sessionId: id, cursor: rec.cursor })
      : await rpc('session.read', { sessionId: id, cursor: rec.cursor });
    await applyTerminalOutput(id, rec, reply, local);
  } catch (err) {
    if (!local) setVisibleText($('runtime-status'), errorMessage(err));
    else if (id === state.active) updateTerminalStatus(errorMessage(err));
  } finally {
    rec.reading = false;
  }
}

function releaseChannel(channel) {
  if (channel && typeof channel.close === 'function') channel.close();
}

function startLocalTerminalStream(id, rec) {
  if (rec.stream || rec.finished || !canPresent(id)) return;
  const stream = { active: true, subscriptionId: null, sequence: 0, channel: null };
  rec.stream = stream;
  const valid = () => stream.active && rec.stream === stream && terminals.get(id) === rec && canPresent(id);
  const fail = (err) => {
    if (!valid()) return;
    stopLocalTerminalStream(id);
    if (id === state.active) updateTerminalStatus(errorMessage(err));
  };
  const onFrame = (frame) => {
    if (!valid() || !frame || typeof frame.subscriptionId !== 'string' || !frame.subscriptionId) return;
    if (!Number.isSafeInteger(frame.sequence) || frame.sequence <= stream.sequence) return;
    if (stream.subscriptionId && frame.subscriptionId !== stream.subscriptionId) return;
    stream.subscriptionId = frame.subscriptionId;
    stream.sequence = frame.sequence;
    rec.outputQueue = rec.outputQueue.then(async () => {
      try {
        if (!valid()) return;
        await applyTerminalOutput(id, rec, frame, true);
        if (!valid()) return;
        await invoke('local_terminal_ack', { sessionId: id, subscriptionId: frame.subscriptionId, sequence: frame.sequence });
        if (frame.eof === true && valid()) stopLocalTerminalStream(id);
      } catch (err) {
        fail(err);
      }
    });
  };
  (async () => {
    let channel = null;
    try {
      await rec.outputQueue;
      if (!valid()) {
        if (rec.stream === stream) stopLocalTerminalStream(id);
        return;
      }
      channel = outputChannel(onFrame);
      stream.channel = channel;
      const reply = await invoke('local_terminal_subscribe', { sessionId: id, cursor: rec.cursor, onOutput: channel });
      if (!reply || typeof reply.subscriptionId !== 'string' || !reply.subscriptionId) throw failure('Не удалось включить вывод локального терминала.');
      if (!valid()) {
        invoke('local_terminal_unsubscribe', { sessionId: id, subscriptionId: reply.subscriptionId }).catch(() => {});
        releaseChannel(channel);
        return;
      }
      stream.subscriptionId = reply.subscriptionId;
    } catch (err) {
      fail(err);
      releaseChannel(channel);
    }
  })();
}

export function stopLocalTerminalStream(id) {
  const rec = terminals.get(id);
  if (!rec || !rec.stream) return;
  const stream = rec.stream;
  rec.stream = null;
  stream.active = false;
  if (!stream.subscriptionId) return;
  invoke('local_terminal_unsubscribe', { sessionId: id, subscriptionId: stream.subscriptionId })
    .catch(() => {})
    .finally(() => releaseChannel(stream.channel));
}

// The scheduler's hook: a stream lives only while its terminal can be presented.
export function stopHiddenStreams() {
  for (const [id, rec] of terminals) if (rec.stream && !canPresent(id)) stopLocalTerminalStream(id);
}

export function disposeTerminal(id) {
  const rec = terminals.get(id);
  if (!rec) return;
  stopLocalTerminalStream(id);
  terminals.delete(id);
  if (rec.releaseWrite) rec.releaseWrite();
  try {
    rec.terminal.dispose();
  } catch (_) {
    // a widget that failed half-way is gone all the same
  }
  rec.container.remove();
}

function renderControl() {
  const bar = $('control-bar');
  const s = current();
  if (!bar || !s) return;
  if (s.control === 'agent') {
    setHTML(
      bar,
      html`${icon('mcp')}<div class="control-text"><strong>Агент выполняет команду</strong><span>Ваш ввод временно приостановлен. Команда видна в этом терминале.</span></div>${button(
        'Перехватить',
        'takeover',
        'primary small',
      )}${button('Перехватить и запретить', 'takeover-deny', 'danger small')}`,
    );
  } else {
    const policy = s.policy === 'denied' ? 'запрещён' : s.policy === 'auto' ? 'самостоятельные операции' : 'с подтверждением каждой команды';
    setHTML(
      bar,
      html`${icon('shield')}<div class="control-text"><strong>Управление у вас</strong><span>${'Доступ агента: ' + policy}</span></div>${button('Права MCP', 'mcp', 'small')}`,
    );
  }
  updateInputLock(s.id);
}

// The poll's hook.
export function renderControlBar() {
  renderControl();
}

async function takeover(deny) {
  const s = current();
  if (!s) return;
  await rpc('session.takeover', deny ? { sessionId: s.id, deny: true } : { sessionId: s.id });
  await refreshData().catch(toastError);
  if (deny) {
    await render();
    toast('Управление возвращено, доступ агента запрещён.');
  } else {
    renderControl();
    renderSessionTabs();
  }
}

Object.assign(actions, {
  terminate: terminateTerminal,
  takeover: () => takeover(false),
  'takeover-deny': () => takeover(true),
});
dataClickHandlers.closeTab = (id) => closeTerminalTab(id);

viewPainters.terminal = () => renderTerminalView();
