// Server links handed over by the desktop: each new server is saved only after the user agreed,
// since any web page can hand the browser such a link.

import { invoke, rpc } from './bridge.js';
import { dropDataRequest, refreshData } from './data.js';
import { confirmDialog, dialogShown, dialogsFree, toast, toastError } from './dialogs.js';
import { failure } from './failure.js';
import { errorMessage } from './helpers.js';
import { html } from './markup.js';
import { render } from './render.js';
import { state, store } from './store.js';

let serverImportsReady = false;

export function markServerImportsReady() {
  serverImportsReady = true;
}
let serverImportRunning = false;
let serverImportsRequested = false;

// A host as the catalogue compares it: trimmed, one pair of brackets and one trailing dot removed,
// lower case, then as a web address's parser reads it (an IPv6 literal in its short form).
function normalizeHost(host) {
  const trimmed = String(host === null || host === undefined ? '' : host).trim();
  let h = trimmed;
  if (h.startsWith('[') && h.endsWith(']')) h = h.slice(1, -1);
  h = h.toLowerCase();
  if (h.endsWith('.')) h = h.slice(0, -1);
  try {
    const name = new URL('http://' + (h.includes(':') ? '[' + h + ']' : h) + '/').hostname;
    return name.startsWith('[') && name.endsWith(']') ? name.slice(1, -1) : name;
  } catch (_) {
    return trimmed;
  }
}

function portOf(value) {
  return value === undefined || value === null || value === '' || value === 0 ? 22 : Number(value);
}

function sameEndpoint(a, b) {
  return normalizeHost(a.host) === normalizeHost(b.host) && portOf(a.port) === portOf(b.port) && a.user === b.user;
}

function consentToImport(server) {
  return dialogsFree().then(() =>
    confirmDialog(
      'Добавить сервер из ссылки?',
      html`<p class="import-name">«${server.name}»</p><p class="import-endpoint">${server.user + '@' + server.host + ':' + server.port + ' · ' + server.group}</p><p class="notice warning">Ссылку передал браузер. Добавьте сервер, только если сами нажали кнопку на сайте.</p>`,
      'Добавить',
      false,
    ),
  );
}

async function importServerLink(link) {
  const server = { name: link.name, host: link.host, port: link.port, user: link.user, group: link.group };
  const list = await rpc('connection.list');
  if (!Array.isArray(list)) throw failure('Не удалось прочитать каталог серверов.');
  if (list.some((c) => sameEndpoint(c, server))) {
    toast('«' + server.name + '» уже есть в каталоге.');
    return;
  }
  if (!(await consentToImport(server))) return;
  const saved = await rpc('connection.upsert', server);
  if (!saved || !saved.id) throw failure('Служба не подтвердила добавление сервера. Нажмите кнопку на сайте ещё раз.');
  dropDataRequest();
  try {
    await refreshData();
  } catch (_) {
    store.addConnectionIfMissing(saved);
  }
  if (state.view === 'servers' && !dialogShown()) {
    store.setQuery('');
    store.setGroup('all');
    render();
  }
  toast('«' + (saved.name || server.name) + '» добавлен в каталог.');
}

export async function drainServerImports() {
  serverImportsRequested = true;
  if (!serverImportsReady || serverImportRunning) return;
  serverImportRunning = true;
  try {
    while (serverImportsRequested) {
      serverImportsRequested = false;
      const reply = await invoke('take_pending_server_imports');
      if (!reply || !Array.isArray(reply.entries)) throw failure('Не удалось получить ссылку добавления сервера.');
      for (const entry of reply.entries) {
        if (entry && entry.error) {
          toast((entry.error && entry.error.message) || 'Ссылка добавления сервера недействительна.', true);
        } else if (!entry || !entry.server) {
          toast('Ссылка добавления сервера недействительна.', true);
        } else {
          try {
            await importServerLink(entry.server);
          } catch (err) {
            toast('Не удалось добавить сервер: ' + errorMessage(err) + ' Повторите нажатие на сайте.', true);
          }
        }
      }
      if (reply.dropped) toast('Получено слишком много ссылок. Добавьте оставшиеся серверы по одному.', true);
    }
  } catch (err) {
    toastError(err);
  } finally {
    serverImportRunning = false;
  }
}
