// The chrome: title bar, tab bar, navigation, session tools and footer; appearance and window
// buttons.

import { desktopHotkey, desktopOSLabel, insideDesktop, invoke } from './bridge.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { appearanceKey, connection, current, isDetached, knownSession, localSession, routes, sessionRoutes,
  state } from './store.js';
import { leaveTerminalHint, sessionToolKeysHint } from './terminal-keys.js';

const maxShownTabs = 12;
export let chromeReady = false;

export function sessionName(session) {
  if (!session) return '';
  return session.name || (session.kind === 'local' ? 'Этот компьютер' : session.id);
}

export function activeIsLocal() {
  return Boolean(localSession(state.active));
}

export function updatePlatformChrome() {
  const command = $('command-button');
  command.setAttribute('aria-label', 'Поиск и действия, ' + desktopHotkey('K'));
  command.title = 'Поиск и действия · ' + desktopHotkey('K');
  if (state.info && state.info.version) {
    $('app-version').textContent = 'Kestrelvane ' + state.info.version + ' · ' + desktopOSLabel;
  }
}

function updateThemeButton() {
  const themeButton = $('theme-toggle');
  const dark = state.theme === 'dark';
  const label = dark ? 'Включить светлую тему' : 'Включить тёмную тему';
  setHTML(themeButton, icon(dark ? 'sun' : 'moon'));
  themeButton.setAttribute('aria-label', label);
  themeButton.title = label;
}

export function updateWindowButtons() {
  document.body.classList.toggle('windows-maximized', state.windowMaximized);
  document.body.classList.toggle('native-fullscreen', state.windowFullscreen);
  setHTML($('window-minimize'), icon('minimize'));
  const close = $('window-close');
  setHTML(close, icon('close'));
  // Without a tray host the × of "main" asks to quit: it cannot promise that sessions stay open.
  close.title = state.trayHost === false && !isDetached() ? 'Закрыть окно' : 'Закрыть окно · сессии останутся открыты';
  const maximize = $('window-maximize');
  const label = state.windowMaximized ? 'Восстановить размер окна' : 'Развернуть окно';
  maximize.dataset.windowAction = 'toggle-maximize';
  setHTML(maximize, icon(state.windowMaximized ? 'restore' : 'maximize'));
  maximize.setAttribute('aria-label', label);
  maximize.title = label;
  const full = document.querySelector('[data-action="terminal-fullscreen"]');
  if (full) {
    setHTML(
      full,
      state.windowFullscreen
        ? html`${icon('restore')} Выйти из полного экрана`
        : html`${icon('maximize')} Полный экран`,
    );
    full.setAttribute('aria-pressed', state.windowFullscreen ? 'true' : 'false');
  }
}

// The first tab shown: the 12 shown stand around the active one.
function firstShownTab(count, activeIndex) {
  return Math.max(0, Math.min(count - maxShownTabs, activeIndex - 5));
}

export function renderSessionTabs() {
  const bar = $('tabbar');
  if (isDetached()) {
    const s = localSession(state.terminalWindowSessionId);
    setHTML(bar, html`<span class="tab-title">${icon('terminal')}<span class="tab-name">${(s && s.name) || 'Этот компьютер'}</span></span>`);
    return;
  }
  const inSessionRoute = sessionRoutes.includes(state.view);
  const parts = [
    html`<button type="button" class="tab catalog-tab${state.view === 'servers' ? ' active' : ''}" data-nav="servers">${icon('folder')}<span class="tab-name">Каталог</span></button>`,
  ];
  const tabs = state.tabs.map(knownSession).filter(Boolean);
  if (!tabs.length) {
    parts.push(
      html`<button type="button" class="tab${state.view === 'terminal' ? ' active' : ''}" data-nav="terminal">${icon('terminal')}<span class="tab-name">Терминал</span></button>`,
    );
  }
  const activeIndex = tabs.findIndex((s) => s.id === state.active);
  const first = firstShownTab(tabs.length, activeIndex);
  for (const s of tabs.slice(first, first + maxShownTabs)) {
    const name = sessionName(s);
    const local = s.kind === 'local';
    const active = s.id === state.active && inSessionRoute;
    parts.push(
      html`<span class="tab-wrap${active ? ' active' : ''}"><button type="button" class="tab${active ? ' active' : ''}" data-session="${s.id}" aria-label="${'Открыть ' + name}" title="${
        name + (local ? ' · Этот компьютер' : ' · SSH')
      }">${icon('terminal')}<span class="tab-name">${name}</span><span class="status-dot${s.status === 'open' ? ' open' : ''}"></span></button><button type="button" class="tab-close" data-close-tab="${s.id}" aria-label="${
        'Закрыть вкладку ' + name
      }">${icon('close')}</button></span>`,
    );
  }
  setHTML(bar, parts);
  const all = state.sessions.length + state.localSessions.length;
  const switcher = $('session-switcher');
  switcher.hidden = all === 0;
  setHTML(switcher, html`${icon('list')}<span>${all}</span>`);
  switcher.setAttribute('aria-label', 'Все сессии: ' + all + '. Найти сессию');
  switcher.title = 'Все сессии · ' + all;
  requestAnimationFrame(() => {
    const shown = bar.querySelector('.tab-wrap.active');
    if (shown && shown.scrollIntoView) shown.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  });
}

function renderNavigation() {
  const pending = state.operations.some((o) => o.status === 'pending');
  setHTML(
    $('navigation'),
    routes.map((r) => {
      const classes = ['nav-item'];
      if (state.view === r.id) classes.push('active');
      if (r.id === 'mcp' && pending) classes.push('approval-dot');
      return html`<button type="button" class="${classes.join(' ')}" data-nav="${r.id}"${attrs({
        'aria-current': state.view === r.id ? 'page' : null,
      })}>${icon(r.icon)}<span class="nav-label">${r.title}</span></button>`;
    }),
  );
  const toggle = $('sidebar-toggle');
  const label = state.collapsed ? 'Развернуть меню' : 'Свернуть меню';
  setHTML(toggle, icon('menu'));
  toggle.setAttribute('aria-label', label);
  toggle.title = label;
  toggle.setAttribute('aria-expanded', state.collapsed ? 'false' : 'true');
}

function renderSessionTools() {
  const tools = $('session-tools');
  const s = current();
  if (isDetached() || !s || !sessionRoutes.includes(state.view)) {
    tools.hidden = true;
    tools.replaceChildren();
    return;
  }
  const c = connection();
  const endpoint = c ? c.user + '@' + c.host : s.name;
  tools.hidden = false;
  tools.setAttribute('aria-describedby', 'session-tools-hint session-tools-keys');
  setHTML(
    tools,
    html`<span class="session-endpoint">${endpoint}</span>${sessionRoutes.map((id) => {
      const r = routes.find((x) => x.id === id);
      // One stop of Tab (the shown view's tool); the arrows move between the tools.
      return html`<button type="button" class="session-tool${state.view === id ? ' active' : ''}" data-nav="${id}" tabindex="${
        state.view === id ? '0' : '-1'
      }">${icon(r.icon)}<span>${r.title}</span></button>`;
    })}<span id="session-tools-hint" class="session-hint">${leaveTerminalHint}</span><span id="session-tools-keys" hidden>${sessionToolKeysHint}</span>`,
  );
}

// The arrows, Home and End on a session tool move the focus between the tools, so that Tab from
// the tools (where the terminal's key puts the keyboard) goes straight on to the view.
export function sessionToolKey(event) {
  const tool = event.target instanceof Element ? event.target.closest('#session-tools .session-tool') : null;
  if (!tool || event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return false;
  const tools = [...$('session-tools').querySelectorAll('.session-tool')];
  const at = tools.indexOf(tool);
  const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tools.length - 1 }[event.key];
  if (to === undefined) return false;
  event.preventDefault();
  tools[(to + tools.length) % tools.length].focus();
  return true;
}

function renderRuntimeStatus() {
  $('runtime-status').textContent = state.online
    ? 'Служба сессий работает · данные на этом устройстве'
    : 'Служба сессий недоступна';
}

export function renderChrome() {
  chromeReady = true;
  const s = localSession(state.active);
  document.body.classList.toggle(
    'local-terminal-view',
    state.view === 'terminal' && Boolean(s) && (s.windowLabel || 'main') === state.windowLabel,
  );
  if (isDetached()) {
    updateWindowButtons();
    updateThemeButton();
    renderSessionTabs();
    $('session-tools').hidden = true;
    return;
  }
  updatePlatformChrome();
  updateWindowButtons();
  updateThemeButton();
  renderNavigation();
  const newTab = $('new-tab');
  setHTML(newTab, icon('plus'));
  newTab.setAttribute('aria-label', 'Новая вкладка');
  newTab.title = 'Новая вкладка';
  setHTML($('command-button'), icon('search'));
  setHTML($('cloud-button'), icon('cloud'));
  setHTML($('settings-button'), icon('settings'));
  renderSessionTabs();
  renderSessionTools();
  renderRuntimeStatus();
}

let materialTimer = null;

export function appearance(save) {
  const body = document.body;
  body.classList.toggle('dark', state.theme === 'dark');
  body.classList.toggle('collapsed', state.collapsed);
  document.documentElement.style.colorScheme = state.theme;
  const style = document.documentElement.style;
  style.setProperty('--alpha', String(1 - state.transparency));
  style.setProperty('--blur', state.blur + 'px');
  style.setProperty('--transparency', String(state.transparency));
  style.setProperty('--range-transparency', (state.transparency / 0.8) * 100 + '%');
  style.setProperty('--range-blur', (state.blur / 24) * 100 + '%');
  if (save !== false) {
    try {
      localStorage.setItem(
        appearanceKey,
        JSON.stringify({ theme: state.theme, transparency: state.transparency, blur: state.blur, collapsed: state.collapsed }),
      );
    } catch (_) {
      // storage failures are ignored
    }
  }
  updateThemeButton();
  clearTimeout(materialTimer);
  materialTimer = setTimeout(() => {
    materialTimer = null;
    if (!insideDesktop()) return;
    invoke('set_window_material', { transparency: state.transparency, blur: state.blur, theme: state.theme }).catch(() => {});
  }, 150);
}
