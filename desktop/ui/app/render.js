// Rendering and navigation: the one way the page repaints a view. Each view module registers its
// painter in viewPainters (handlers.js).

import { renderChrome } from './chrome.js';
import { guardDraft } from './draft-guard.js';
import { focusView } from './focus.js';
import { viewPainters } from './handlers.js';
import { button, empty, errorNotice, head } from './helpers.js';
import { $, html, setHTML } from './markup.js';
import { syncActivity } from './scheduler.js';
import { metricHistoryOf } from './session-data.js';
import { signal } from './signal.js';
import { current, isDetached, knownSession, localSession, rememberPageSession, routes, state, store } from './store.js';

// The view about to be painted (its route id), at the start of every render.
const viewRenderingSignal = signal();
export const viewRendering = viewRenderingSignal.announcement;

// Counts the repaints of the view: a late answer for an earlier paint is dropped.
export let viewEpoch = 0;

function routeTitle(id) {
  const r = routes.find((x) => x.id === id);
  return r ? r.title : id;
}

export function terminalSessionShown() {
  return Boolean(state.active && knownSession(state.active));
}

// The view the last render painted: a render of another one takes the keyboard into it.
let paintedView = null;

export async function render() {
  viewEpoch += 1;
  const epoch = viewEpoch;
  const shown = state.view;
  await paintPage(epoch);
  if (epoch !== viewEpoch) return;
  KV_TEST_SEAM: markPainted(epoch);
  const changed = shown !== paintedView;
  paintedView = shown;
  // A view change lands the keyboard on the new view's heading, unless its painter or an open
  // dialog holds the focus; a repaint of the same view keeps it where it is (setHTML).
  if (!changed || document.querySelector('dialog[open]')) return;
  const view = $('view');
  if (view && !view.contains(document.activeElement)) focusView();
}

// The browser tests' mark that a render is on screen: the epoch of the last render once the frame
// after it has been drawn (unless a later render began meanwhile). A value, not a DOM change, so
// that what observes the page's changes sees none of it.
export let paintedEpoch = 0;

function markPainted(epoch) {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (epoch === viewEpoch) paintedEpoch = epoch;
    }),
  );
}

async function paintPage(epoch) {
  viewRenderingSignal.emit(state.view);
  if (!isDetached()) rememberPageSession();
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
  store.setView(view);
  store.setMetrics(metricHistoryOf(state.active));
  await render();
}
