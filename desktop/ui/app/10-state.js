// The one UI state of the page, its routes and what local storage keeps between runs.

const state = {
  view: 'servers',
  connections: [],
  sessions: [],
  localSessions: [],
  active: null,
  tabs: [],
  query: '',
  group: 'all',
  collapsed: false,
  info: null,
  online: false,
  operations: [],
  keys: [],
  filePath: '.',
  file: null,
  metrics: [],
  networkTab: 'ports',
  theme: 'light',
  windowMaximized: false,
  windowFullscreen: false,
  windowLabel: 'main',
  terminalWindowSessionId: null,
  transparency: 0.12,
  blur: 14,
};

const routes = [
  { id: 'servers', icon: 'server', title: 'Серверы' },
  { id: 'projects', icon: 'network', title: 'Проекты' },
  { id: 'presets', icon: 'package', title: 'Пресеты' },
  { id: 'terminal', icon: 'terminal', title: 'Терминал' },
  { id: 'files', icon: 'folder', title: 'Файлы' },
  { id: 'monitor', icon: 'pulse', title: 'Мониторинг' },
  { id: 'network', icon: 'network', title: 'Сеть и порты' },
  { id: 'keys', icon: 'key', title: 'Доступ и ключи' },
  { id: 'mcp', icon: 'mcp', title: 'MCP и агенты' },
  { id: 'settings', icon: 'settings', title: 'Настройки' },
];
const sessionRoutes = ['terminal', 'files', 'monitor', 'network'];

let viewEpoch = 0;

const appearanceKey = 'kestrelvane-native-appearance';
const catalogLayoutKey = 'kestrelvane-catalog-layout';
let catalogLayout = null;

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

// Each key is read once, here; storage failures are ignored.
(function loadStoredSettings() {
  try {
    const text = localStorage.getItem(appearanceKey);
    const record = text ? JSON.parse(text) : null;
    if (record && typeof record === 'object') {
      state.theme = record.theme === 'dark' ? 'dark' : 'light';
      state.transparency = clamp(Number.isFinite(record.transparency) ? record.transparency : 0.12, 0, 0.8);
      state.blur = clamp(Number.isFinite(record.blur) ? record.blur : 14, 0, 24);
      state.collapsed = record.collapsed === true;
    }
  } catch (_) {
    // an unreadable record leaves the defaults
  }
  try {
    const layout = localStorage.getItem(catalogLayoutKey);
    if (layout === 'cards' || layout === 'list') catalogLayout = layout;
  } catch (_) {
    // storage unavailable
  }
})();

// The other scripts of the page, each present or not: a missing one disables its feature only.
const modules = {
  get projectWorkspace() { return typeof projectWorkspace === 'object' && projectWorkspace ? projectWorkspace : null; },
  get fileWorkspace() { return typeof fileWorkspace === 'object' && fileWorkspace ? fileWorkspace : null; },
  get fileUploads() { return typeof fileUploads === 'object' && fileUploads ? fileUploads : null; },
  get fileActions() { return typeof fileActions === 'object' && fileActions ? fileActions : null; },
  get healthWorkspace() { return typeof healthWorkspace === 'object' && healthWorkspace ? healthWorkspace : null; },
  get workspaceTools() { return typeof workspaceTools === 'object' && workspaceTools ? workspaceTools : null; },
  get presetWorkspace() { return typeof presetWorkspace === 'object' && presetWorkspace ? presetWorkspace : null; },
  get cloudWorkspace() { return typeof cloudWorkspace === 'object' && cloudWorkspace ? cloudWorkspace : null; },
  get updaterWorkspace() { return typeof updaterWorkspace === 'object' && updaterWorkspace ? updaterWorkspace : null; },
};

// Calls `name` of a module when both are there; gives undefined otherwise.
function callModule(module, name, ...args) {
  const m = modules[module];
  return m && typeof m[name] === 'function' ? m[name](...args) : undefined;
}

function isDetached() {
  return Boolean(state.terminalWindowSessionId);
}

function current() {
  return state.sessions.find((s) => s.id === state.active) || null;
}

function connection() {
  const s = current();
  return s ? state.connections.find((c) => c.id === s.connectionId) || null : null;
}

function localSession(id) {
  return state.localSessions.find((s) => s.id === id) || null;
}

function knownSession(id) {
  return state.sessions.find((s) => s.id === id) || localSession(id);
}
