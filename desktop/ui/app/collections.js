// The collection state shared by the catalogue, the key list and the picker, with its matching,
// paging and pager.

import { actions } from './handlers.js';
import { $, attrs, html } from './markup.js';
import { clamp } from './numbers.js';
import { signal } from './signal.js';
import { catalogLayout, state } from './store.js';

// A page step of a collection (its kind: servers, keys or picker), after its page moved: the view
// of that kind repaints its list before the focus moves.
const collectionPagedSignal = signal();
export const collectionPaged = collectionPagedSignal.announcement;

export const collectionUI = {
  layout: catalogLayout,
  page: 0,
  status: 'all',
  keyQuery: '',
  keyPage: 0,
  picker: { kind: 'servers', query: '', page: 0 },
};

export const collectionSizes = { servers: { cards: 24, list: 50 }, keys: 20, picker: 30 };
export const personalGroup = 'Личные';

export function groupOf(c) {
  return c && typeof c.group === 'string' && c.group.trim() ? c.group : personalGroup;
}

export function collectionMatches(query, values) {
  const terms = String(query || '').trim().toLocaleLowerCase().split(/\s+/).filter(Boolean);
  if (!terms.length) return true;
  const hay = values.filter((v) => v !== null && v !== undefined).map(String).join(' ').toLocaleLowerCase();
  return terms.every((t) => hay.includes(t));
}

export function collectionSlice(items, page, size) {
  const count = items.length;
  const pages = Math.max(1, Math.ceil(count / size));
  let index = Math.floor(Number(page));
  if (!Number.isFinite(index)) index = 0;
  index = clamp(index, 0, pages - 1);
  return {
    items: items.slice(index * size, (index + 1) * size),
    page: index,
    pages,
    count,
    start: count ? index * size + 1 : 0,
    end: Math.min(count, (index + 1) * size),
  };
}

const pagerLabels = { servers: 'Страницы серверов', keys: 'Страницы ключей', picker: 'Страницы выбора' };

export function collectionPager(kind, slice) {
  const status = slice.count ? slice.start + '–' + slice.end + ' из ' + slice.count : 'Ничего не найдено';
  const step = (label, aria, target, disabled) =>
    html`<button type="button" class="button small" data-action="collection-page" data-kind="${kind}" data-page="${target}" aria-label="${aria}"${attrs({ disabled })}>${label}</button>`;
  return html`<nav class="pager" aria-label="${pagerLabels[kind]}" data-pager="${kind}"><span class="pager-status">${status}</span>${
    slice.pages > 1
      ? html`${step('Назад', 'Предыдущая страница', slice.page - 1, slice.page === 0)}<span class="pager-page">${
          slice.page + 1 + ' / ' + slice.pages
        }</span>${step('Далее', 'Следующая страница', slice.page + 1, slice.page >= slice.pages - 1)}`
      : ''
  }</nav>`;
}

export function effectiveLayout() {
  if (collectionUI.layout === 'cards' || collectionUI.layout === 'list') return collectionUI.layout;
  return state.connections.length >= 50 ? 'list' : 'cards';
}

// A page step repaints only its list and moves the focus to the first enabled step of its kind.
function collectionPage(target) {
  const kind = target.dataset.kind;
  const page = Number(target.dataset.page);
  if (kind === 'servers') collectionUI.page = page;
  else if (kind === 'keys') collectionUI.keyPage = page;
  else if (kind === 'picker') collectionUI.picker.page = page;
  else return;
  collectionPagedSignal.emit(kind);
  if (kind !== 'picker') $('view').scrollTop = 0;
  const first = document.querySelector(`[data-pager="${kind}"] button:not([disabled])`);
  if (first) first.focus();
}

Object.assign(actions, { 'collection-page': collectionPage });
