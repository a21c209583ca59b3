// The network view: the server's listening ports, interfaces and routes as text, fetched once and
// shared for 5 s by tab switches and repaints.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { actions, dataClickHandlers, viewPainters } from './handlers.js';
import { button, errorNotice, head } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { render, viewEpoch } from './render.js';
import { networkCache } from './session-data.js';
import { current, state, store } from './store.js';

const networkCacheMs = 5000;
const networkTabs = [
  ['ports', 'Порты'],
  ['interfaces', 'Интерфейсы'],
  ['routes', 'Маршруты'],
];

// The session's snapshot request: a pending one or one answered less than 5 s ago is shared.
function networkSnapshot(id) {
  const entry = networkCache.get(id);
  if (entry && (entry.pending || Date.now() - entry.at < networkCacheMs)) return entry.request;
  const fresh = { at: 0, pending: true, request: null };
  fresh.request = rpc('network.get', { sessionId: id }).then(
    (reply) => {
      fresh.at = Date.now();
      fresh.pending = false;
      return reply;
    },
    (err) => {
      fresh.pending = false;
      if (networkCache.get(id) === fresh) networkCache.delete(id);
      throw err;
    },
  );
  networkCache.set(id, fresh);
  return fresh.request;
}

function dropNetworkSnapshot(id) {
  const entry = networkCache.get(id);
  if (entry && !entry.pending) networkCache.delete(id);
}

async function renderNetwork(epoch) {
  const session = current();
  if (!networkTabs.some(([id]) => id === state.networkTab)) store.setNetworkTab('ports');
  setHTML(
    $('view'),
    html`${head('Сеть и порты', sessionName(session) + ' · текущая конфигурация сервера', button(html`${icon('refresh')} Обновить`, 'refresh'))}<div class="notice">В первой версии доступен просмотр. Изменение firewall и создание туннелей появятся следующим этапом.</div><div class="segmented network-tabs" role="group" aria-label="Сетевые данные">${networkTabs.map(
      ([id, label]) =>
        html`<button type="button" class="${'segment' + (state.networkTab === id ? ' active' : '')}" data-network-tab="${id}" aria-pressed="${
          state.networkTab === id ? 'true' : 'false'
        }">${label}</button>`,
    )}</div><section id="network-result" class="panel network-result">Загружаю конфигурацию…</section>`,
  );
  const snapshot = await networkSnapshot(session.id);
  if (epoch !== undefined && epoch !== viewEpoch) return;
  const box = $('network-result');
  if (!box) return;
  if (snapshot && snapshot.available) {
    const text = snapshot[state.networkTab];
    setHTML(
      box,
      typeof text === 'string' && text ? html`<pre class="network-text">${text}</pre>` : html`<p class="muted">Нет данных или недостаточно прав для просмотра.</p>`,
    );
  } else {
    setHTML(box, errorNotice(snapshot && typeof snapshot.error === 'string' && snapshot.error ? snapshot.error : 'Сетевые данные недоступны.'));
  }
}

// "Обновить" repaints the view; in the network view it fetches anew first.
Object.assign(actions, {
  refresh: () => {
    if (state.view === 'network' && state.active) dropNetworkSnapshot(state.active);
    return render();
  },
});

Object.assign(dataClickHandlers, {
  networkTab: (tab) => {
    if (!networkTabs.some(([id]) => id === tab)) return undefined;
    store.setNetworkTab(tab);
    return render();
  },
});

viewPainters.network = (epoch) => renderNetwork(epoch);
