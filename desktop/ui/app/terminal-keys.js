// The one key combination that takes the keyboard out of a terminal. The widget keeps every other
// key for the shell (Tab completes, Escape is vi's, Ctrl+K is readline's kill-line); Ctrl+Shift and
// a letter reaches no program in a terminal (it sends the same byte as Ctrl and the letter, so no
// shell or full-screen program can bind it apart), terminal emulators keep that family for their
// own commands, and the usual desktops take no Ctrl+Shift+M. The physical key is matched, so the
// combination works in every keyboard layout.

import { desktopHotkey } from './bridge.js';

export const leaveTerminalKeys = desktopHotkey('Shift+M');
export const leaveTerminalHint = leaveTerminalKeys + ' — выйти из терминала к инструментам сессии';
// What the session tools say of their keys: one Tab stop, the arrows between the tools.
export const sessionToolKeysHint = 'Стрелки влево и вправо, Home и End переходят между инструментами сессии.';
// What the terminal's input says about its keys, beside its label.
export const terminalKeysDescription = 'Все клавиши, кроме ' + leaveTerminalKeys + ', получает оболочка. ' + leaveTerminalKeys + ' переводит фокус к инструментам сессии.';

export function isLeaveTerminalKey(event) {
  return event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && event.code === 'KeyM';
}

// Where the keyboard lands: the shown view's button in the session tools (SSH), else the active
// tab, else the first action of the terminal's head (a detached window has no tabs).
export function focusOutsideTerminal() {
  const target =
    document.querySelector('#session-tools:not([hidden]) .session-tool.active') ||
    document.querySelector('#tabbar .tab.active[data-session]') ||
    document.querySelector('#view .page-actions .button');
  if (target) {
    target.focus();
    return;
  }
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
}
