// The keys view, key creation and installing a key into the active SSH session.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { collectionMatches, collectionPaged, collectionPager, collectionSizes, collectionSlice, collectionUI } from './collections.js';
import { refreshData } from './data.js';
import { closeDialog, openDialog, toast, toastError } from './dialogs.js';
import { failure } from './failure.js';
import { utf8Bytes } from './format.js';
import { actions, formHandlers, inputHandlers, viewPainters } from './handlers.js';
import { button, head } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { navigate, viewEpoch } from './render.js';
import { nameBytesText } from './servers-view.js';
import { current, state, store } from './store.js';

async function renderKeys(epoch) {
  const sshActive = Boolean(current() && current().status === 'open');
  setHTML(
    $('view'),
    html`${head(
      'Доступ и SSH-ключи',
      'Локальные ключи и доступы через зашифрованное хранилище Cloud.',
      button(html`${icon('plus')} Создать ключ`, 'generate-key', 'primary'),
    )}<div class="keys-layout"><section class="panel"><h2>Ключи Kestrelvane</h2><label class="search-field">${icon(
      'search',
    )}<input id="key-search" type="search" aria-label="Найти SSH-ключ" placeholder="Название, отпечаток или путь" value="${
      collectionUI.keyQuery
    }" autocomplete="off"></label><div id="key-results"><p>Загружаю…</p></div></section><section class="panel"><h2>Первый вход по паролю</h2><p>Если сервер разрешает пароль, используйте его при подключении. Можно сразу создать ключ или выбрать существующий — приложение добавит публичную часть и проверит новый вход.</p><p>Другие ключи не удаляются. Сохранение привязки происходит только после успешной проверки.</p><div class="notice key-storage-notice"><strong>Хранение в версии 0.1</strong><span>Новые ключи — файлы Ed25519 без кодовой фразы в закрытой папке приложения с правами 0600. Для ключа с кодовой фразой укажите существующий файл при входе.</span></div>${
      sshActive ? button('Установить ключ в текущую сессию', 'install-key', 'primary') : button('Подключиться к серверу', 'new-tab', 'primary')
    }</section></div>`,
  );
  const keys = await rpc('key.list');
  if (epoch !== viewEpoch) return;
  store.setKeys(Array.isArray(keys) ? keys : []);
  drawKeys();
}

export function drawKeys() {
  const box = $('key-results');
  if (!box) return;
  if (!state.keys.length) {
    setHTML(box, html`<p>Здесь пока нет ключей. Создайте ключ или настройте его при первом подключении к серверу.</p>`);
    return;
  }
  const matches = state.keys.filter((k) => collectionMatches(collectionUI.keyQuery, [k.name, k.fingerprint, k.path]));
  const slice = collectionSlice(matches, collectionUI.keyPage, collectionSizes.keys);
  collectionUI.keyPage = slice.page;
  if (!matches.length) {
    setHTML(box, html`${collectionPager('keys', slice)}<p>Измените поисковый запрос, чтобы найти ключ.</p>`);
    return;
  }
  const rows = slice.items.map(
    (k) =>
      html`<li class="key-row">${icon('key')}<div class="key-text"><span class="key-name">${k.name}</span><span class="badge">Ed25519</span><code class="key-fingerprint">${
        k.fingerprint
      }</code><details><summary>Расположение ключа</summary><code class="key-path">${k.path}</code><button type="button" class="text-button" data-action="copy-key-path" data-path="${
        k.path
      }">Копировать путь</button></details></div></li>`,
  );
  setHTML(box, html`${collectionPager('keys', slice)}<ul class="key-list">${rows}</ul>${slice.pages > 1 ? collectionPager('keys', slice) : ''}`);
}

async function copyKeyPath(target) {
  await navigator.clipboard.writeText(target.dataset.path || '');
  toast('Путь к ключу скопирован.');
}

function generateKey() {
  openDialog(
    'Новый SSH-ключ',
    html`<p class="help">Создадим Ed25519 в закрытой папке Kestrelvane. Приватная часть не отправляется на сервер и не выдаётся через MCP.</p><form id="key-form" class="form"><label class="field"><span>Название</span><input name="name" required maxlength="64" placeholder="Например, Personal"></label><p class="note">В этой версии новый ключ сохраняется без кодовой фразы. Доступ к файлу разрешён только вашей учётной записи системы.</p><p class="form-error" role="alert"></p><div class="dialog-actions"><button type="submit" class="button primary">Создать ключ</button></div></form>`,
  );
}

async function createKey(form) {
  const name = form.elements.name.value.trim();
  if (utf8Bytes(name) > 100) throw failure(nameBytesText);
  await rpc('key.generate', { name });
  closeDialog('no');
  await navigate('keys');
  toast('SSH-ключ создан на этом устройстве.');
}

async function installKeyDialog() {
  const s = current();
  if (!s || s.status !== 'open') throw failure('Сначала откройте SSH-сессию.');
  const keys = await rpc('key.list');
  if (state.active !== s.id) return;
  store.setKeys(Array.isArray(keys) ? keys : []);
  if (!state.keys.length) {
    generateKey();
    return;
  }
  openDialog(
    'Вход по SSH-ключу',
    html`<p class="help">${sessionName(s) + ' · добавим публичную часть, сохраним существующие ключи и проверим новое SSH-подключение.'}</p><form id="install-key-form" class="form" data-session-id="${
      s.id
    }"><label class="field"><span>Ключ</span><select name="keyId">${state.keys.map((k) => html`<option value="${k.id}">${k.name}</option>`)}</select></label><p class="form-error" role="alert"></p><div class="dialog-actions"><button type="submit" class="button primary">Установить и проверить</button></div></form>`,
  );
}

async function installKey(form) {
  const submit = form.querySelector('button[type="submit"]');
  submit.disabled = true;
  setHTML(submit, html`<span class="spinner" aria-hidden="true"></span> Проверяем…`);
  try {
    await rpc('key.install', { sessionId: form.dataset.sessionId, keyId: form.elements.keyId.value });
  } catch (err) {
    submit.disabled = false;
    submit.textContent = 'Установить и проверить';
    throw err;
  }
  closeDialog('no');
  await refreshData().catch(toastError);
  toast('Публичный ключ добавлен. Новый вход проверен.');
}

viewPainters.keys = (epoch) => renderKeys(epoch);
Object.assign(actions, {
  'generate-key': generateKey,
  'install-key': installKeyDialog,
  'copy-key-path': copyKeyPath,
});
inputHandlers['key-search'] = (el) => {
  collectionUI.keyQuery = el.value;
  collectionUI.keyPage = 0;
  drawKeys();
};
formHandlers['key-form'] = createKey;
formHandlers['install-key-form'] = installKey;
collectionPaged.subscribe((kind) => {
  if (kind === 'keys') drawKeys();
});
