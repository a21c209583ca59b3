// Window buttons, the close and quit flows and the window state.

import { insideDesktop, invoke, rpc } from './bridge.js';
import { updateWindowButtons } from './chrome.js';
import { confirmDialog, handled } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { html } from './markup.js';
import { store } from './store.js';

let windowClosing = null; // the close or quit flow under way: its action
let quitAfterClose = null; // a quit question that came during a close: {payload}
let windowStateTimer = null;

export function applyWindowState(reply) {
  if (!reply || typeof reply !== 'object') return;
  let changed = false;
  if (typeof reply.maximized === 'boolean') {
    store.setWindowMaximized(reply.maximized);
    changed = true;
  }
  if (typeof reply.fullscreen === 'boolean') {
    store.setWindowFullscreen(reply.fullscreen);
    changed = true;
  }
  if (changed) updateWindowButtons();
}

// The confirmation's first paragraph, or null when nothing needs asking.
function quitDetail(sessions, locals) {
  const open = Array.isArray(sessions) ? sessions.filter((s) => s && s.status === 'open').length : null;
  const localOpen = Array.isArray(locals) ? locals.filter((s) => s && s.status === 'open').length : null;
  if (open === 0 && localOpen === 0) return null;
  let detail = open === null ? 'Не удалось проверить состояние SSH-сессий.' : 'Открыто SSH-сессий: ' + open + '.';
  if (localOpen === null) detail += ' Не удалось проверить локальные терминалы.';
  else if (localOpen > 0) detail += ' Локальных терминалов: ' + localOpen + '. Их оболочки и процессы будут завершены.';
  return detail + ' Полный выход может завершить локальную службу и эти подключения.';
}

// `trayHost`: whether a tray icon can bring the window back; the question names it only then.
async function confirmQuit(trayHost) {
  const [sessions, locals] = await Promise.all([
    rpc('session.list').catch(() => null),
    invoke('local_terminal_list').catch(() => null),
  ]);
  const detail = quitDetail(sessions, locals);
  if (detail === null) return true;
  return confirmDialog(
    'Выйти из Kestrelvane?',
    html`<p>${detail}</p>${
      trayHost &&
      html`<p>Чтобы сохранить работу, закройте только окно кнопкой ×: приложение продолжит работать. Открыть его можно через значок Kestrelvane в системном трее.</p>`
    }`,
    'Выйти',
    true,
  );
}

// `payload`: the quit question's, {"trayHost": false} when no tray host shows the icon.
export async function windowAction(action, payload) {
  if (action === 'close' || action === 'quit') {
    if (windowClosing) {
      // Without a tray host the close of "main" comes back as the quit question while the close
      // still waits for its reply: that question is asked once the close is done.
      if (action === 'quit' && windowClosing === 'close') quitAfterClose = { payload };
      return;
    }
    windowClosing = action;
    try {
      if (!(await guardDraft())) return;
      if (action === 'quit') {
        if (!(await confirmQuit(payload?.trayHost !== false))) return;
        if (!(await guardDraft())) return;
      }
      applyWindowState(await invoke('window_action', { action }));
    } finally {
      windowClosing = null;
      const asked = quitAfterClose;
      quitAfterClose = null;
      if (asked) handled(windowAction('quit', asked.payload));
    }
    return;
  }
  applyWindowState(await invoke('window_action', { action }));
}

export function scheduleWindowState() {
  if (!insideDesktop()) return;
  clearTimeout(windowStateTimer);
  windowStateTimer = setTimeout(() => {
    windowStateTimer = null;
    invoke('window_action', { action: 'state' }).then(applyWindowState, () => {});
  }, 100);
}
