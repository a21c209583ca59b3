// Rendering and navigation: the one way the page repaints a view.

function routeTitle(id) {
  const r = routes.find((x) => x.id === id);
  return r ? r.title : id;
}

function terminalSessionShown() {
  return Boolean(state.active && knownSession(state.active));
}

async function render() {
  viewEpoch += 1;
  const epoch = viewEpoch;
  callModule('workspaceTools', 'rememberView', state.view);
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

// The painter of each view; a view whose script is not in this build shows its head only.
const viewPainters = {
  servers: () => renderServers(),
  projects: (epoch) => moduleView('projectWorkspace', 'projects', epoch),
  presets: (epoch) => moduleView('presetWorkspace', 'presets', epoch),
  terminal: () => renderTerminalView(),
  files: (epoch) => moduleView('fileWorkspace', 'files', epoch),
  settings: () => renderSettings(),
  // The monitor, network and MCP views (91-*.js).
  monitor: () => renderMonitor(),
  network: (epoch) => renderNetwork(epoch),
  mcp: () => renderMcp(),
  cloud: () => moduleView('cloudWorkspace', 'cloud'),
};

function paintView(id, epoch) {
  const painter = viewPainters[id];
  if (painter) return painter(epoch);
  setHTML($('view'), head(routeTitle(id), ''));
  return undefined;
}

function moduleView(module, id, epoch) {
  const m = modules[module];
  if (m && typeof m.render === 'function') return m.render(epoch);
  setHTML($('view'), head(id === 'cloud' ? 'Harrowmerle Cloud' : routeTitle(id), ''));
  return undefined;
}

function openSessions() {
  return state.sessions.filter((s) => s.status === 'open');
}

async function navigate(view) {
  if (isDetached()) return;
  if (view !== 'cloud' && !routes.some((r) => r.id === view)) return;
  if (!(await guardDraft())) return;
  state.view = view;
  state.metrics = typeof metricHistoryOf === 'function' ? metricHistoryOf(state.active) : [];
  await render();
}
