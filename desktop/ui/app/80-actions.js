// The action table. Actions of views that are not in this build are left out; a click on one
// does nothing.

function toggleTheme() {
  state.theme = state.theme === 'dark' ? 'light' : 'dark';
  appearance();
  if (state.view === 'settings') render();
}

function refitTerminalSoon() {
  if (typeof fitTerminal === 'function') requestAnimationFrame(() => fitTerminal());
}

const actions = {
  'command-palette': () => callModule('workspaceTools', 'openPalette'),
  'hosting-site': () => invoke('open_harrowmerle_site'),
  theme: toggleTheme,
  sidebar: () => {
    state.collapsed = !state.collapsed;
    appearance();
    renderChrome();
    refitTerminalSoon();
  },
  'local-terminal': openLocalTerminal,
  'terminal-window-close': () => windowAction('close'),
  'terminal-fullscreen': () => windowAction('toggle-fullscreen'),
  'close-dialog': () => {
    if (document.getElementById('auth-form')) callModule('workspaceTools', 'cancelPending');
    closeDialog('no');
  },
  'confirm-dialog': () => closeDialog('yes'),
  refresh: () => render(),
  servers: () => navigate('servers'),
  files: () => navigate('files'),
  monitor: () => navigate('monitor'),
  network: () => navigate('network'),
  mcp: () => navigate('mcp'),
};
