// The page-wide actions of the action table (handlers.js); the views add their own. A click on an
// action no module registered does nothing.

import { invoke } from './bridge.js';
import { appearance, renderChrome } from './chrome.js';
import { closeDialog } from './dialogs.js';
import { actions } from './handlers.js';
import { paletteOpen } from './palette.js';
import { navigate, render } from './render.js';
import { state, store } from './store.js';
import { openLocalTerminal } from './terminal-local.js';
import { fitTerminal } from './terminal.js';
import { windowAction } from './window-controls.js';
import { workspaceTools } from './workspace-tools.js';

function toggleTheme() {
  store.setTheme(state.theme === 'dark' ? 'light' : 'dark');
  appearance();
  if (state.view === 'settings') render();
}

export function refitTerminalSoon() {
  requestAnimationFrame(() => fitTerminal());
}

Object.assign(actions, {
  'command-palette': () => paletteOpen(),
  'hosting-site': () => invoke('open_harrowmerle_site'),
  theme: toggleTheme,
  sidebar: () => {
    store.setCollapsed(!state.collapsed);
    appearance();
    renderChrome();
    refitTerminalSoon();
  },
  'local-terminal': openLocalTerminal,
  'terminal-window-close': () => windowAction('close'),
  'terminal-fullscreen': () => windowAction('toggle-fullscreen'),
  'close-dialog': () => {
    if (document.getElementById('auth-form')) workspaceTools.cancelPending();
    closeDialog('no');
  },
  'confirm-dialog': () => closeDialog('yes'),
  servers: () => navigate('servers'),
  files: () => navigate('files'),
  monitor: () => navigate('monitor'),
  network: () => navigate('network'),
  mcp: () => navigate('mcp'),
});
