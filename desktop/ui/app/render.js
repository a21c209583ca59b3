// Rendering and navigation: the one way the page repaints a view.

import { renderChrome } from './chrome.js';
import { cloudWorkspace } from './cloud-core.js';
import { guardDraft } from './dialogs.js';
import { fileWorkspace } from './file-workspace.js';
import { viewPainters } from './handlers.js';
import { button, empty, errorNotice, head } from './helpers.js';
import { $, html, setHTML } from './markup.js';
import { renderMcp } from './mcp-view.js';
import { metricHistoryOf, renderMonitor } from './monitor-view.js';
import { renderNetwork } from './network-view.js';
import { presetWorkspace } from './presets-view.js';
import { projectWorkspace } from './projects-view.js';
import { syncActivity } from './scheduler.js';
import { renderServers } from './servers-view.js';
import { renderSettings } from './settings-view.js';
import { current, isDetached, knownSession, localSession, routes, state } from './store.js';
import { renderTerminalView } from './terminal.js';
import { workspaceTools } from './workspace-tools.js';

// Counts the repaints of the view: a late answer for an earlier paint is dropped.
export let viewEpoch = 0;

function routeTitle(id) {
  const r = routes.find((x) => x.id === id);
  return r ? r.title : id;
}

export function terminalSessionShown() {
  return Boolean(state.active && knownSession(state.active));
}

export async function render() {
  viewEpoch += 1;
  const epoch = viewEpoch;
  workspaceTools.rememberView(state.view);
  syncActivity();
  renderChrome();
  const view = $('view');
  if (isDetached() && !localSession(state.terminalWindowSessionId)) {
    setHTML(
      view,
      html`${head('Сессия завершена', 'Локальная оболочка больше не работает.')}${button('Закрыть окно', 'terminal-window-close', 'primary')}`,
    );
    return;
  }
  if (state.view === 'terminal' && !terminalSessionShown()) {
    setHTML(
      view,
      html`${head('Терминал', 'Локальная оболочка или подключение к серверу.')}${empty(
        'Откройте терминал',
        'Работайте на этом компьютере или подключитесь к серверу по SSH.',
        [button('Локальный терминал', 'local-terminal', 'primary'), button('Выбрать сервер', 'new-tab')],
        'terminal',
      )}`,
    );
    return;
  }
  if (['files', 'monitor', 'network'].includes(state.view) && !current()) {
    setHTML(
      view,
      html`${head(routeTitle(state.view), 'Выберите подключение для работы.')}${empty(
        'Откройте сессию',
        'Подключитесь к сохранённому серверу — терминал, файлы и мониторинг используют одно SSH-соединение.',
        button('Выбрать сервер', 'new-tab', 'primary'),
      )}`,
    );
    return;
  }
  try {
    await paintView(state.view, epoch);
  } catch (err) {
    if (epoch !== viewEpoch) return;
    setHTML(
      view,
      html`${head('Не удалось загрузить раздел', 'Подключение и данные сохранены.')}${errorNotice(err)}${button('Повторить', 'refresh')}`,
    );
  }
}

Object.assign(viewPainters, {
  servers: () => renderServers(),
  projects: (epoch) => projectWorkspace.render(epoch),
  presets: (epoch) => presetWorkspace.render(epoch),
  terminal: () => renderTerminalView(),
  files: (epoch) => fileWorkspace.render(epoch),
  settings: () => renderSettings(),
  // The monitor, network and MCP views (91-*.js).
  monitor: () => renderMonitor(),
  network: (epoch) => renderNetwork(epoch),
  mcp: () => renderMcp(),
  cloud: () => cloudWorkspace.render(),
});

function paintView(id, epoch) {
  const painter = viewPainters[id];
  if (painter) return painter(epoch);
  setHTML($('view'), head(routeTitle(id), ''));
  return undefined;
}

export function openSessions() {
  return state.sessions.filter((s) => s.status === 'open');
}

export async function navigate(view) {
  if (isDetached()) return;
  if (view !== 'cloud' && !routes.some((r) => r.id === view)) return;
  if (!(await guardDraft())) return;
  state.view = view;
  state.metrics = metricHistoryOf(state.active);
  await render();
}
