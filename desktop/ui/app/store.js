// The one UI state of the page, its routes and what local storage keeps between runs.

export const state = {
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

export const routes = [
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
export const sessionRoutes = ['terminal', 'files', 'monitor', 'network'];

export const appearanceKey = 'kestrelvane-native-appearance';
export const catalogLayoutKey = 'kestrelvane-catalog-layout';
export let catalogLayout = null;

export function clamp(value, low, high) {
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

export function isDetached() {
  return Boolean(state.terminalWindowSessionId);
}

export function current() {
  return state.sessions.find((s) => s.id === state.active) || null;
}

export function connection() {
  const s = current();
  return s ? state.connections.find((c) => c.id === s.connectionId) || null : null;
}

export function localSession(id) {
  return state.localSessions.find((s) => s.id === id) || null;
}

export function knownSession(id) {
  return state.sessions.find((s) => s.id === id) || localSession(id);
}
