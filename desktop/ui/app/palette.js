// The command palette: one search over the projects and their nodes, open SSH sessions, catalogue
// servers, pinned files, presets, views and the new-server action. It opens at once on what the page
// already holds, then builds its items again from the runtime's project, pin and preset lists; the
// load token drops replies of an earlier opening. Matching is every query word in an item's searched
// text and detail, in item order, the first 60 shown.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { groupOf } from './collections.js';
import { authDialog } from './connect.js';
import { handled, toast } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { showModalFrom } from './focus.js';
import { actions, inputHandlers } from './handlers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { visibleTitle } from './unseen-chars.js';
import { clamp } from './numbers.js';
import { paletteHaystack, paletteLastSegment, paletteMatchItems, paletteObjects, paletteProjectItems,
  paletteText } from './palette-match.js';
import { presetWorkspace } from './presets-view.js';
import { projectWorkspace } from './projects-view.js';
import { navigate, openSessions, render } from './render.js';
import { openSessionOf, routes, state, store } from './store.js';
import { activateSession } from './terminal.js';
import { workspaceTools } from './workspace-tools.js';

const paletteEmptyText = 'Ничего не найдено. Попробуйте имя сервера, роль или текст заметки.';

export const paletteState = {
  items: [],
  texts: [], // per item: its searched text and detail, lower-cased, built once per item list
  matches: [],
  painted: [], // the item each option element of the list shows
  selected: 0,
  token: 0,
};

// Every item of the palette in its order, from the given project, pin and preset lists and the
// page's own sessions, catalogue and views.
function paletteBuildItems(projects, pins, presets) {
  const connections = state.connections;
  const connectionNames = new Map(connections.map((c) => [c.id, paletteText(c.name)]));
  const out = [];
  for (const project of paletteObjects(projects)) paletteProjectItems(project, connectionNames, out);
  for (const s of openSessions()) {
    const name = sessionName(s);
    out.push({ kind: 'session', id: s.id, title: name, detail: 'Открытый терминал', search: name, symbol: 'terminal' });
  }
  for (const c of connections) {
    out.push({
      kind: 'server',
      id: c.id,
      title: paletteText(c.name),
      detail: paletteText(c.user) + '@' + paletteText(c.host) + ' · ' + groupOf(c),
      search: [c.name, c.host, c.group, c.user].map(paletteText).join(' '),
      symbol: 'server',
    });
  }
  for (const pin of paletteObjects(pins)) {
    if (!connectionNames.has(pin.connectionId)) continue;
    const path = paletteText(pin.path);
    const label = paletteText(pin.label);
    const connectionName = connectionNames.get(pin.connectionId);
    out.push({
      kind: 'file',
      file: { connectionId: pin.connectionId, path, label, isDir: pin.isDir === true },
      title: label || paletteLastSegment(path) || path,
      detail: connectionName + ' · ' + path,
      search: [connectionName, label, path].join(' '),
      symbol: 'file',
    });
  }
  const presetItems = presetWorkspace.paletteItems(paletteObjects(presets));
  if (Array.isArray(presetItems)) out.push(...presetItems);
  for (const r of routes) out.push({ kind: 'route', id: r.id, title: r.title, detail: 'Открыть раздел', search: r.title, symbol: r.icon });
  out.push({ kind: 'action', id: 'add-server', title: 'Добавить сервер', detail: 'Новое SSH-подключение', search: 'добавить сервер ssh', symbol: 'plus' });
  return out;
}

function paletteSetItems(items) {
  paletteState.items = items;
  paletteState.texts = items.map(paletteHaystack);
}

function paletteDialog() {
  return $('command-palette');
}

function paletteFrame() {
  return html`<div class="palette-card"><div class="palette-search">${icon('search')}<input id="palette-search" type="text" role="combobox" aria-label="Поиск серверов, проектов, заметок и действий" placeholder="Сервер, проект, заметка или действие…" autocomplete="off" autocapitalize="off" spellcheck="false" aria-autocomplete="list" aria-expanded="true" aria-controls="palette-results"><button type="button" class="icon-button" data-palette-close aria-label="Закрыть поиск" title="Закрыть поиск">${icon(
    'close',
  )}</button></div><ul id="palette-results" class="palette-results" role="listbox" aria-label="Результаты поиска"></ul><p id="palette-empty" class="palette-empty" hidden>${paletteEmptyText}</p><div class="palette-foot"><span>↑ ↓ выбрать · Enter открыть</span><kbd>esc</kbd></div></div>`;
}

// The list keeps its option elements: only those whose item changed are painted again, one by one
// when few changed, else the whole list at once. A keystroke that keeps the first matches costs the
// match alone.
const paletteRepaintRows = 8;

// An option's accessible name is its own: the list lays out and paints only the options in sight
// (views.css), and one out of it has no name from its content.
function paletteOptionName(item) {
  return item.detail ? item.title + ', ' + item.detail : item.title;
}

function paletteOptionContent(item) {
  return html`${icon(item.symbol)}<span class="palette-text"><strong>${item.title}</strong><small>${item.detail}</small></span>`;
}

function paletteOption(item, index) {
  return html`<li id="${'palette-option-' + index}" class="palette-option" role="option" aria-selected="false" aria-label="${paletteOptionName(item)}" data-palette-index="${index}">${paletteOptionContent(item)}</li>`;
}

function paletteOptionElement(index) {
  const li = document.createElement('li');
  li.id = 'palette-option-' + index;
  li.className = 'palette-option';
  li.setAttribute('role', 'option');
  li.setAttribute('aria-selected', 'false');
  li.dataset.paletteIndex = String(index);
  return li;
}

function paletteMark(li, selected) {
  if (!li) return;
  li.classList.toggle('selected', selected);
  li.setAttribute('aria-selected', selected ? 'true' : 'false');
}

function paletteMarkActive() {
  const field = $('palette-search');
  if (!field) return;
  if (paletteState.matches.length) field.setAttribute('aria-activedescendant', 'palette-option-' + paletteState.selected);
  else field.removeAttribute('aria-activedescendant');
}

// Matches the field's query and paints the list; the selection stays within it.
function paletteList() {
  const st = paletteState;
  const list = $('palette-results');
  const field = $('palette-search');
  if (!list || !field) return;
  st.matches = paletteMatchItems(st.items, field.value, st.texts);
  st.selected = clamp(st.selected, 0, Math.max(0, st.matches.length - 1));
  const rows = list.children;
  let changed = 0;
  for (let i = 0; i < st.matches.length; i += 1) if (st.painted[i] !== st.matches[i]) changed += 1;
  if (rows.length !== st.painted.length || changed > paletteRepaintRows) {
    setHTML(list, st.matches.map((item, i) => paletteOption(item, i)));
    st.painted = st.matches.slice();
  } else {
    for (let i = 0; i < st.matches.length; i += 1) {
      if (st.painted[i] === st.matches[i]) continue;
      if (i === rows.length) list.append(paletteOptionElement(i));
      setHTML(rows[i], paletteOptionContent(st.matches[i]));
      rows[i].setAttribute('aria-label', visibleTitle(paletteOptionName(st.matches[i])));
      st.painted[i] = st.matches[i];
    }
    while (rows.length > st.matches.length) list.lastElementChild.remove();
    st.painted.length = st.matches.length;
  }
  for (let i = 0; i < rows.length; i += 1) {
    const selected = i === st.selected;
    if (rows[i].classList.contains('selected') !== selected) paletteMark(rows[i], selected);
  }
  $('palette-empty').hidden = st.matches.length > 0;
  paletteMarkActive();
}

function paletteSelect(index) {
  const st = paletteState;
  const next = clamp(index, 0, Math.max(0, st.matches.length - 1));
  paletteMark($('palette-option-' + st.selected), false);
  st.selected = next;
  const shown = $('palette-option-' + next);
  paletteMark(shown, true);
  if (shown) shown.scrollIntoView({ block: 'nearest' });
  paletteMarkActive();
}

export function paletteOpen() {
  if ($('dialog').open) {
    toast('Сначала завершите работу в открытом диалоге.');
    return;
  }
  const st = paletteState;
  const dialog = paletteDialog();
  st.token += 1;
  const token = st.token;
  st.selected = 0;
  paletteSetItems(paletteBuildItems(projectWorkspace.listItems(), [], []));
  setHTML(dialog, paletteFrame());
  st.painted = [];
  if (!dialog.open) showModalFrom(dialog);
  paletteList();
  $('palette-search').focus();
  const asked = ['project.list', 'file.pin.list', 'preset.list'].map((method) => rpc(method));
  Promise.allSettled(asked).then((replies) => {
    if (token !== st.token || !dialog.open) return;
    const [projects, pins, presets] = replies.map((r) => (r.status === 'fulfilled' && Array.isArray(r.value) ? r.value : []));
    paletteSetItems(paletteBuildItems(projects, pins, presets));
    paletteList();
  });
}

function paletteClose() {
  const dialog = paletteDialog();
  if (dialog.open) dialog.close();
}

async function paletteChoose(item) {
  paletteClose();
  paletteState.token += 1;
  if (!item) return undefined;
  switch (item.kind) {
    case 'project':
    case 'node':
      if (!(await guardDraft())) return undefined;
      store.setView('projects');
      await render();
      return item.kind === 'node' ? projectWorkspace.open(item.projectId, item.id) : projectWorkspace.open(item.id);
    case 'session':
      return activateSession(item.id);
    case 'server': {
      const open = openSessionOf(item.id);
      return open ? activateSession(open.id) : authDialog(item.id);
    }
    case 'file':
      return workspaceTools.openPinned(item.file);
    case 'route':
      return navigate(item.id);
    case 'preset':
      await navigate('presets');
      return state.view === 'presets' ? presetWorkspace.open(item.id) : undefined;
    case 'action': {
      const action = actions[item.id];
      return action ? action() : undefined;
    }
    default:
      return undefined;
  }
}

function paletteKeyDown(event) {
  const st = paletteState;
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    paletteSelect(st.selected + (event.key === 'ArrowDown' ? 1 : -1));
  } else if (event.key === 'Enter' && !event.isComposing && event.target instanceof Element && event.target.id === 'palette-search') {
    event.preventDefault();
    if (st.matches.length) handled(paletteChoose(st.matches[st.selected]));
  }
}

function paletteClick(event) {
  if (!(event.target instanceof Element)) return;
  if (event.target.closest('[data-palette-close]')) {
    paletteClose();
    return;
  }
  const option = event.target.closest('[data-palette-index]');
  if (option) handled(paletteChoose(paletteState.matches[Number(option.dataset.paletteIndex)]));
}

// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installPaletteListeners() {
  paletteDialog().addEventListener('keydown', paletteKeyDown);
  paletteDialog().addEventListener('click', paletteClick);
}
Object.assign(inputHandlers, {
  'palette-search': () => {
    paletteState.selected = 0;
    paletteList();
  },
});
