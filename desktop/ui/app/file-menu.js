// The context menu of a listed entry in the files view: one element appended to the body (outside
// the view), opened by the entry's menu button or a right click, driven by the keyboard, closed by a
// click or scroll outside it, the window's blur or resize.

import { dialogShown } from './dialogs.js';
import { fwContextEntry } from './file-folder.js';
import { isArchive, isOrdinary } from './file-names.js';
import { icon } from './icons.js';
import { attrs, html, setHTML } from './markup.js';
import { isolatedName, visibleTitle } from './visible-text.js';

export let menu = null; // {element, entry, origin}
function menuItems() {
  return menu ? [...menu.element.querySelectorAll('[role="menuitem"]:not([disabled])')] : [];
}

export function menuMarkup(entry) {
  const ordinary = isOrdinary(entry);
  const item = (command, iconName, label, enabled) =>
    html`<button type="button" role="menuitem" class="file-menu-item" data-file-command="${command}"${attrs({
      disabled: !enabled,
    })}>${icon(iconName)}<span>${label}</span></button>`;
  // A link or special file may stand for a folder or a file: it shows all three, disabled.
  let actions;
  if (!ordinary) {
    actions = [
      item('download', 'down', 'Скачать на компьютер', false),
      item('pack', 'package', 'Архивировать и скачать', false),
      item('extract', 'package', 'Распаковать в новую папку', false),
    ];
  } else if (entry.isDir) {
    actions = item('pack', 'package', 'Архивировать и скачать', true);
  } else {
    actions = [
      item('download', 'down', 'Скачать на компьютер', true),
      isArchive(entry) ? item('extract', 'package', 'Распаковать в новую папку', true) : '',
    ];
  }
  return html`<div class="file-menu-title" title="${visibleTitle(entry.name)}">${isolatedName(entry.name)}</div>${item(
    'entry-open',
    entry.isDir ? 'folder' : 'file',
    'Открыть',
    true,
  )}${actions}<div class="file-menu-note">${entry.isDir ? 'ZIP · до 1 ГиБ и 10 000 файлов' : 'Файл скачивается через SFTP'}</div>`;
}

export function closeMenu(restoreFocus) {
  if (!menu) return;
  const { element, origin, entry } = menu;
  menu = null;
  element.remove();
  if (!restoreFocus) return;
  let back = origin && origin.isConnected ? origin : null;
  if (!back) {
    // The listing was drawn again: the same entry's row stands in for the old element.
    const row = [...document.querySelectorAll('.file-entry[data-entry-path]')].find((r) => r.dataset.entryPath === entry.path);
    back = row ? row.querySelector('.file-row') || row : null;
  }
  if (back && typeof back.focus === 'function') back.focus();
}

export function showMenu(path, x, y, origin) {
  closeMenu(false);
  if (dialogShown()) return false;
  const entry = fwContextEntry(path);
  if (!entry) return false;
  const element = document.createElement('div');
  element.className = 'file-context-menu';
  element.setAttribute('role', 'menu');
  element.setAttribute('aria-label', 'Действия с ' + visibleTitle(entry.name));
  element.tabIndex = -1;
  setHTML(element, menuMarkup(entry));
  const width = window.innerWidth;
  const height = window.innerHeight;
  element.style.maxWidth = Math.max(0, Math.min(310, width - 16)) + 'px';
  element.style.maxHeight = Math.max(0, height - 16) + 'px';
  element.style.left = '0px';
  element.style.top = '0px';
  document.body.append(element);
  menu = { element, entry: { ...entry }, origin: origin || null };
  const rect = element.getBoundingClientRect();
  const w = rect.width || 290;
  const h = rect.height || 200;
  element.style.left = Math.max(8, Math.min(Number(x) || 0, width - w - 8)) + 'px';
  element.style.top = Math.max(8, Math.min(Number(y) || 0, height - h - 8)) + 'px';
  const first = menuItems()[0];
  (first || element).focus();
  return true;
}

function moveInMenu(key) {
  const items = menuItems();
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  let next = 0;
  if (key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
  else if (key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  else if (key === 'End') next = items.length - 1;
  items[next].focus();
}

function inMenu(node) {
  return Boolean(menu) && node instanceof Node && menu.element.contains(node);
}

function onContextMenu(event) {
  if (inMenu(event.target)) {
    event.preventDefault();
    return;
  }
  const area = event.target instanceof Element ? event.target.closest('.file-browser') : null;
  if (!area) return;
  event.preventDefault();
  const row = event.target.closest('[data-entry-path]');
  if (!row) {
    closeMenu(false);
    return;
  }
  showMenu(row.dataset.entryPath, event.clientX, event.clientY, row.querySelector('.file-row') || row);
}

function onKeyDown(event) {
  if (menu) {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      closeMenu(true);
    } else if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) {
      event.preventDefault();
      moveInMenu(event.key);
    } else if (event.key === 'Tab') {
      closeMenu(true);
    }
    return;
  }
  if (event.key !== 'ContextMenu' && !(event.shiftKey && event.key === 'F10')) return;
  const focused = document.activeElement;
  const row = focused instanceof Element && focused.closest('.file-browser') ? focused.closest('[data-entry-path]') : null;
  if (!row) return;
  event.preventDefault();
  const rect = row.getBoundingClientRect();
  showMenu(row.dataset.entryPath, rect.left, rect.bottom, focused);
}

function closeOutside(event) {
  if (menu && !inMenu(event.target)) closeMenu(false);
}

// The menu's listeners on the document and window; main.js installs every module's listeners in
// one fixed order (listeners of one kind run in the order they were added).
export function installFileMenuListeners() {
  document.addEventListener('contextmenu', onContextMenu);
  document.addEventListener('keydown', onKeyDown, true);
  document.addEventListener('mousedown', closeOutside, true);
  document.addEventListener('scroll', closeOutside, true);
  window.addEventListener('blur', () => closeMenu(false));
  window.addEventListener('resize', () => closeMenu(false));
}
