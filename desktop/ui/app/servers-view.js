// The servers view (the catalogue in cards or a list), the picker dialog and the connection form.

import { desktopHotkey, insideDesktop, rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { collectionMatches, collectionPaged, collectionPager, collectionSizes, collectionSlice, collectionUI,
  effectiveLayout, groupOf, personalGroup } from './collections.js';
import { refreshData } from './data.js';
import { closeDialog, confirmDialog, openDialog, toast, toastError } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { utf8Bytes } from './format.js';
import { actions, changeHandlers, dataClickHandlers, formHandlers, inputHandlers, viewPainters } from './handlers.js';
import { button, empty, errorNotice, head } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { navigate, openSessions, render } from './render.js';
import { signal } from './signal.js';
import { catalogLayoutKey, openSessionOf, state, store } from './store.js';

// A connection saved for the first time (its id): the connect flow starts for it.
const connectionAddedSignal = signal();
export const connectionAdded = connectionAddedSignal.announcement;

export function endpointOf(c) {
  return c.user + '@' + c.host + ':' + c.port;
}

function catalogGroups() {
  return [...new Set(state.connections.map(groupOf))].sort((a, b) => a.localeCompare(b));
}

export function renderServers() {
  const search = $('server-search');
  const focused = Boolean(search) && document.activeElement === search;
  const selection = focused ? [search.selectionStart, search.selectionEnd] : null;
  const groups = catalogGroups();
  if (state.group !== 'all' && !groups.includes(state.group)) store.setGroup('all');
  const open = openSessions();
  const notice = state.online
    ? ''
    : errorNotice(
        insideDesktop()
          ? 'Не удалось подключиться к локальной службе. Перезапустите приложение.'
          : 'Открыт предпросмотр интерфейса. Реальные функции доступны в настольном приложении.',
      );
  const layout = effectiveLayout();
  const option = (value, label, selected) => html`<option value="${value}"${attrs({ selected })}>${label}</option>`;
  const layoutButton = (value, iconName, label) =>
    html`<button type="button" class="segment${layout === value ? ' active' : ''}" data-action="catalog-layout" data-layout="${value}" aria-pressed="${
      layout === value ? 'true' : 'false'
    }">${icon(iconName)}<span>${label}</span></button>`;
  setHTML(
    $('view'),
    html`${head(
      'Ваши серверы',
      state.connections.length + ' сохранено · ' + open.length + ' открытых сессий',
      button(html`${icon('plus')} Добавить сервер`, 'add-server', 'primary'),
    )}${notice}<div class="catalog-toolbar"><label class="search-field">${icon('search')}<input id="server-search" type="search" aria-label="Найти сервер" placeholder="Имя, адрес, пользователь или группа" value="${
      state.query
    }" autocomplete="off"><kbd>${desktopHotkey('K')}</kbd></label><select id="group-filter" aria-label="Группа">${option('all', 'Все группы', state.group === 'all')}${groups.map((g) =>
      option(g, g, state.group === g),
    )}</select><select id="server-status-filter" aria-label="SSH-сессии">${option('all', 'Все состояния', collectionUI.status === 'all')}${option(
      'open',
      'SSH открыт',
      collectionUI.status === 'open',
    )}${option('closed', 'Без сессии', collectionUI.status === 'closed')}</select><div class="segmented" role="group" aria-label="Вид каталога">${layoutButton(
      'cards',
      'grid',
      'Карточки',
    )}${layoutButton('list', 'list', 'Список')}</div></div><div id="server-results"></div>`,
  );
  drawServers();
  if (focused) {
    const again = $('server-search');
    again.focus();
    again.setSelectionRange(selection[0], selection[1]);
  }
}

function matchingServers() {
  return state.connections.filter((c) => {
    const group = groupOf(c);
    if (state.group !== 'all' && group !== state.group) return false;
    if (!collectionMatches(state.query, [c.name, c.host, c.user, group])) return false;
    const has = Boolean(openSessionOf(c.id));
    if (collectionUI.status === 'open' && !has) return false;
    if (collectionUI.status === 'closed' && has) return false;
    return true;
  });
}

function accessButton(c, session) {
  return session
    ? html`<button type="button" class="button primary small" data-session="${session.id}" aria-label="${'Открыть ' + c.name}">${icon('arrow')} Открыть</button>`
    : html`<button type="button" class="button small" data-connect="${c.id}" aria-label="${'Подключиться к ' + c.name}">Подключиться</button>`;
}

function settingsButton(c) {
  return html`<button type="button" class="icon-button" data-edit-connection="${c.id}" aria-label="${'Изменить ' + c.name}" title="Настройки сервера">${icon('settings')}</button>`;
}

function sessionBadge(session) {
  return html`<span class="badge${session ? ' good' : ''}">${session ? 'SSH открыт' : 'Без сессии'}</span>`;
}

function serverCard(c) {
  const session = openSessionOf(c.id);
  return html`<article class="server-card" data-connection-id="${c.id}"><div class="server-card-title">${icon('server')}<div class="server-card-names"><span class="server-name">${
    c.name
  }</span><span class="server-group">${groupOf(c)}</span></div>${settingsButton(c)}</div><div class="server-endpoint">${endpointOf(c)}</div><div class="server-card-badges">${sessionBadge(
    session,
  )}<span class="badge">${c.keyPath ? 'Ключ сохранён' : 'Пароль или ключ'}</span></div><div class="server-card-foot"><span>${
    session ? 'Сессия в приложении' : 'Подключение по SSH'
  }</span>${accessButton(c, session)}</div></article>`;
}

function serverRow(c) {
  const session = openSessionOf(c.id);
  return html`<li class="server-row" role="listitem" data-connection-id="${c.id}">${icon('server')}<span class="server-name">${c.name}</span><span class="server-group">${groupOf(
    c,
  )}</span>${sessionBadge(session)}<span class="server-endpoint">${endpointOf(c)}</span><span class="server-row-actions">${accessButton(c, session)}${settingsButton(c)}</span></li>`;
}

export function drawServers() {
  const box = $('server-results');
  if (!box) return;
  const layout = effectiveLayout();
  const matches = matchingServers();
  const slice = collectionSlice(matches, collectionUI.page, collectionSizes.servers[layout]);
  collectionUI.page = slice.page;
  if (!state.connections.length) {
    setHTML(
      box,
      empty(
        'Первый сервер — за пару шагов',
        'Добавьте адрес, пользователя и способ входа. Пароль можно использовать для первого подключения и затем настроить SSH-ключ.',
        button('Добавить сервер', 'add-server', 'primary'),
      ),
    );
    return;
  }
  if (!matches.length) {
    setHTML(box, html`${collectionPager('servers', slice)}${empty('Ничего не найдено', 'Попробуйте другое имя или измените фильтры.', button('Сбросить фильтры', 'catalog-reset'), 'search')}`);
    return;
  }
  const items =
    layout === 'cards'
      ? html`<div class="server-grid">${slice.items.map(serverCard)}</div>`
      : html`<ul class="server-list" role="list" aria-label="Каталог серверов">${slice.items.map(serverRow)}</ul>`;
  setHTML(box, html`${collectionPager('servers', slice)}${items}${slice.pages > 1 ? collectionPager('servers', slice) : ''}`);
}

function catalogLayoutAction(target) {
  const layout = target.dataset.layout;
  if (layout !== 'cards' && layout !== 'list') return;
  collectionUI.layout = layout;
  try {
    localStorage.setItem(catalogLayoutKey, layout);
  } catch (_) {
    // storage failures are ignored
  }
  collectionUI.page = 0;
  renderServers();
}

function catalogReset() {
  store.setQuery('');
  store.setGroup('all');
  collectionUI.status = 'all';
  collectionUI.page = 0;
  renderServers();
  const search = $('server-search');
  if (search) search.focus();
}

// The picker: a new tab (servers and local terminals) or every terminal session.
async function openCollectionPicker(kind) {
  if (!(await guardDraft())) return;
  collectionUI.picker = { kind, query: '', page: 0 };
  const servers = kind === 'servers';
  openDialog(
    servers ? 'Новая вкладка' : 'Терминальные сессии',
    html`<div class="picker-local">${button(html`${icon('terminal')} Локальный терминал`, 'local-terminal', 'primary')}<span>${localShellLabel()}</span></div><label class="search-field">${icon(
      'search',
    )}<input id="session-picker-search" type="search" aria-label="${servers ? 'Найти сервер' : 'Найти вкладку'}" placeholder="Имя, адрес или группа" autocomplete="off"></label><div id="picker-results"></div>`,
    servers ? button('Добавить сервер', 'add-server', 'primary') : null,
  );
  drawPicker();
  requestAnimationFrame(() => {
    const field = $('session-picker-search');
    if (field) field.focus();
  });
}

function localShellLabel() {
  const known = state.localSessions.find((s) => typeof s.shell === 'string' && s.shell);
  return 'Этот компьютер · ' + (known ? known.shell : 'командная оболочка');
}

function pickerItems() {
  const locals = state.localSessions.map((s) => ({ session: s, connection: null, local: true }));
  if (collectionUI.picker.kind === 'servers') {
    return [...state.connections.map((c) => ({ connection: c, session: openSessionOf(c.id), local: false })), ...locals];
  }
  return [
    ...state.sessions.map((s) => ({ session: s, connection: state.connections.find((c) => c.id === s.connectionId) || null, local: false })),
    ...locals,
  ];
}

function pickerRow(item) {
  const { session, connection: c, local } = item;
  const name = c && !session ? c.name : sessionName(session) || (c && c.name);
  let line = local ? 'Этот компьютер · ' + (session.shell || '') : c ? c.user + '@' + c.host : sessionName(session);
  if (c && c.group) line += ' · ' + c.group;
  let badge;
  if (session && local) badge = html`<span class="badge">${session.status === 'open' ? 'Локальный' : 'Завершён'}</span>`;
  else if (session) badge = html`<span class="badge${session.status === 'open' ? ' good' : ''}">${session.status === 'open' ? 'SSH открыт' : 'Сессия закрыта'}</span>`;
  else badge = icon('arrow');
  const iconName = local || collectionUI.picker.kind === 'tabs' ? 'terminal' : 'server';
  const target = session ? { 'data-session': session.id } : { 'data-connect': c.id };
  const currentRow = session && session.id === state.active;
  return html`<li><button type="button" class="picker-row${currentRow ? ' current' : ''}"${attrs({ ...target, 'aria-current': currentRow ? 'true' : null })}>${icon(
    iconName,
  )}<span class="picker-text"><strong>${name}</strong><small>${line}</small></span>${badge}</button></li>`;
}

export function drawPicker() {
  const box = $('picker-results');
  if (!box) return;
  const p = collectionUI.picker;
  const items = pickerItems().filter((item) => {
    const c = item.connection;
    const s = item.session;
    const values = [s ? sessionName(s) : '', c && c.name, c && c.host, c && c.user, c && c.group];
    if (item.local) values.push(s.shell, 'Этот компьютер');
    return collectionMatches(p.query, values);
  });
  const slice = collectionSlice(items, p.page, collectionSizes.picker);
  p.page = slice.page;
  if (!items.length) {
    setHTML(
      box,
      html`<p class="picker-empty">${
        p.query.trim() ? 'Совпадений нет. Попробуйте другое имя или адрес.' : 'Сохранённых серверов пока нет. Добавьте сервер для подключения по SSH.'
      }</p>`,
    );
    return;
  }
  setHTML(box, html`${collectionPager('picker', slice)}<ul class="picker-list">${slice.items.map(pickerRow)}</ul>`);
}

// The connection form: new entries start as root@:22 in "Личные"; the key binding is never changed.
function connectionForm(id) {
  const existing = id ? state.connections.find((c) => c.id === id) : null;
  const c = existing || { name: '', host: '', user: 'root', port: 22, group: personalGroup };
  const locked = Boolean(existing && openSessionOf(existing.id));
  const field = (label, name, input) => html`<label class="field"><span>${label}</span>${input}</label>`;
  openDialog(
    existing ? 'Настройки сервера' : 'Добавить сервер',
    html`<form id="connection-form" class="form" data-id="${existing ? existing.id : ''}"><p class="help">${
      'Подключения хранятся на этом устройстве. Пароль вводится отдельно при подключении.' +
      (locked ? ' Адрес, порт и пользователя можно изменить после завершения сессий.' : '')
    }</p>${field('Название', 'name', html`<input name="name" required maxlength="80" placeholder="Например, production-web" value="${c.name}">`)}${field(
      'Адрес',
      'host',
      html`<input name="host" required maxlength="253" placeholder="server.example.com" value="${c.host}"${attrs({ readonly: locked })}>`,
    )}${field('Порт', 'port', html`<input name="port" type="number" min="1" max="65535" required value="${c.port || 22}"${attrs({ readonly: locked })}>`)}${field(
      'Пользователь',
      'user',
      html`<input name="user" required maxlength="64" value="${c.user}"${attrs({ readonly: locked })}>`,
    )}${field('Группа', 'group', html`<input name="group" maxlength="60" value="${c.group || ''}">`)}<p id="form-error" class="form-error" role="alert"></p><div class="dialog-actions">${
      existing ? button('Удалить', 'delete-connection', 'danger', { 'data-id': existing.id }) : ''
    }<button type="submit" class="button primary">Сохранить</button></div></form>`,
  );
}

export const nameBytesText = 'Название: не больше 100 байт UTF-8. Русские буквы занимают больше одного байта.';

async function saveConnection(form) {
  const id = form.dataset.id || '';
  const existing = id ? state.connections.find((c) => c.id === id) : null;
  const value = (n) => String(form.elements[n].value);
  const record = {
    name: value('name').trim(),
    host: value('host').trim(),
    port: Number(value('port')),
    user: value('user').trim(),
    group: value('group').trim() || personalGroup,
  };
  if (id) record.id = id;
  if (existing && existing.keyPath) record.keyPath = existing.keyPath;
  if (utf8Bytes(record.name) > 100) throw failure(nameBytesText);
  const saved = await rpc('connection.upsert', record);
  closeDialog('no');
  await refreshData().catch(toastError);
  store.setView('servers');
  await render();
  toast('Подключение сохранено.');
  if (!id && saved && saved.id) connectionAddedSignal.emit(saved.id);
}

async function deleteConnection(target) {
  const id = target.dataset.id;
  const yes = await confirmDialog('Удалить подключение?', html`<p>Удалится только запись из каталога Kestrelvane. Сервер и файлы на нём останутся.</p>`, 'Удалить', true);
  if (!yes) return;
  await rpc('connection.delete', { id });
  await refreshData().catch(toastError);
  await navigate('servers');
}

export function newTab() {
  return openCollectionPicker('servers');
}

function openTabList() {
  return openCollectionPicker('tabs');
}

Object.assign(actions, {
  'catalog-layout': catalogLayoutAction,
  'catalog-reset': catalogReset,
  'add-server': () => connectionForm(null),
  'new-tab': newTab,
  'session-list': openTabList,
  'delete-connection': deleteConnection,
});
Object.assign(dataClickHandlers, {
  editConnection: (id) => {
    closeDialog('no');
    connectionForm(id);
  },
});
Object.assign(inputHandlers, {
  'server-search': (el) => {
    store.setQuery(el.value);
    collectionUI.page = 0;
    drawServers();
  },
  'session-picker-search': (el) => {
    collectionUI.picker.query = el.value;
    collectionUI.picker.page = 0;
    drawPicker();
  },
});
Object.assign(changeHandlers, {
  'group-filter': (el) => {
    store.setGroup(el.value);
    collectionUI.page = 0;
    drawServers();
  },
  'server-status-filter': (el) => {
    collectionUI.status = ['open', 'closed'].includes(el.value) ? el.value : 'all';
    collectionUI.page = 0;
    drawServers();
  },
});
formHandlers['connection-form'] = saveConnection;

viewPainters.servers = () => renderServers();
collectionPaged.subscribe((kind) => {
  if (kind === 'servers') drawServers();
  else if (kind === 'picker') drawPicker();
});
