// The one UI state of the page, its routes and what local storage keeps between runs. Views read
// `state` and change it only through the named updates of `store`; this module is the one writer.

import { clamp } from './numbers.js';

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
  // Whether a tray host shows the icon: null until the program said (app_info, "tray-host-changed").
  trayHost: null,
  windowLabel: 'main',
  terminalWindowSessionId: null,
  transparency: 0.12,
  blur: 14,
};

// The updates of the page state, one per field or change; each is the plain assignment it names.
export const store = {
  setView(view) {
    state.view = view;
  },
  setActiveSession(id) {
    state.active = id;
  },
  setTabs(ids) {
    state.tabs = ids;
  },
  addTab(id) {
    if (!state.tabs.includes(id)) state.tabs.push(id);
  },
  setConnections(list) {
    state.connections = list;
  },
  addConnectionIfMissing(connection) {
    if (!state.connections.some((c) => c.id === connection.id)) state.connections.push(connection);
  },
  setSessions(list) {
    state.sessions = list;
  },
  setLocalSessions(list) {
    state.localSessions = list;
  },
  setOperations(list) {
    state.operations = list;
  },
  setOnline(online) {
    state.online = online;
  },
  setInfo(info) {
    state.info = info;
    if (typeof info?.trayHost === 'boolean') state.trayHost = info.trayHost;
  },
  setTrayHost(hosted) {
    if (typeof hosted === 'boolean') state.trayHost = hosted;
  },
  setKeys(list) {
    state.keys = list;
  },
  setQuery(text) {
    state.query = text;
  },
  setGroup(group) {
    state.group = group;
  },
  setFilePath(path) {
    state.filePath = path;
  },
  setFile(record) {
    state.file = record;
  },
  setFileContent(text) {
    state.file.content = text;
  },
  setMetrics(samples) {
    state.metrics = samples;
  },
  setNetworkTab(tab) {
    state.networkTab = tab;
  },
  setTheme(theme) {
    state.theme = theme;
  },
  setCollapsed(collapsed) {
    state.collapsed = collapsed;
  },
  setTransparency(value) {
    state.transparency = value;
  },
  setBlur(value) {
    state.blur = value;
  },
  setWindowMaximized(maximized) {
    state.windowMaximized = maximized;
  },
  setWindowFullscreen(fullscreen) {
    state.windowFullscreen = fullscreen;
  },
  setWindowLabel(label) {
    state.windowLabel = label;
  },
  setTerminalWindowSession(id) {
    state.terminalWindowSessionId = id;
  },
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
// The main window's open tabs, active tab and view, in the window's session storage: it outlives a
// reload of the page (its web process ended) and ends with the window.
export const pageSessionKey = 'kestrelvane-page-session';
export let storedPageSession = null;

export function isViewId(view) {
  return view === 'cloud' || routes.some((r) => r.id === view);
}

function readPageSession(text) {
  const record = text ? JSON.parse(text) : null;
  if (!record || typeof record !== 'object' || !Array.isArray(record.tabs)) return null;
  const ids = (list) => list.filter((id) => typeof id === 'string' && id).slice(0, 500);
  return {
    view: isViewId(record.view) ? record.view : 'servers',
    tabs: [...new Set(ids(record.tabs))],
    active: typeof record.active === 'string' && record.active ? record.active : null,
  };
}

export function rememberPageSession() {
  try {
    sessionStorage.setItem(pageSessionKey, JSON.stringify({ view: state.view, tabs: state.tabs, active: state.active }));
  } catch (_) {
    // storage unavailable: a reload then starts from the catalogue
  }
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
    storedPageSession = readPageSession(sessionStorage.getItem(pageSessionKey));
  } catch (_) {
    // an unreadable record is ignored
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

// The open SSH session of a saved server, or null.
export function openSessionOf(connectionId) {
  return state.sessions.find((s) => s.connectionId === connectionId && s.status === 'open') || null;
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
