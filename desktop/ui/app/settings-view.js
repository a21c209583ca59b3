// The settings view: appearance, facts about this program and its runtime, the updates panel and
// the maker's credit. Facts the desktop has not told yet read "—".

import { viewPainters } from './handlers.js';
import { head } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { state } from './store.js';
import { updaterWorkspace } from './updater.js';

function settingsFact(label, value) {
  return html`<div class="setting-row"><div><strong>${label}</strong></div><span class="setting-value">${value}</span></div>`;
}

function renderSettings() {
  const percent = Math.round(state.transparency * 100);
  const info = state.info && typeof state.info === 'object' ? state.info : {};
  const version = typeof info.version === 'string' && info.version ? info.version : '—';
  const runtimeVersion = typeof info.runtimeVersion === 'string' && info.runtimeVersion ? info.runtimeVersion : '—';
  setHTML(
    $('view'),
    html`${head('Настройки', 'Внешний вид и локальное приложение.')}<section class="panel appearance"><h2>Внешний вид</h2><div class="setting-row"><div><strong>Цветовая тема</strong><p>Светлая или тёмная рабочая поверхность</p></div><select id="theme-setting" aria-label="Цветовая тема"><option value="light"${attrs({
      selected: state.theme === 'light',
    })}>Светлая</option><option value="dark"${attrs({ selected: state.theme === 'dark' })}>Тёмная</option></select></div><label class="setting-row"><div><strong>Прозрачность фона</strong><p>От плотного фона до прозрачного стекла. Текст, поля ввода и диалоги не становятся прозрачными.</p></div><input id="transparency" class="range transparency-range" type="range" min="0" max="80" step="1" value="${percent}"><span id="transparency-value">${
      percent + '%'
    }</span></label><label class="setting-row"><div><strong>Размытие поверхности</strong></div><input id="blur" class="range blur-range" type="range" min="0" max="24" step="1" value="${
      state.blur
    }"><span id="blur-value">${state.blur + 'px'}</span></label></section><section class="panel local-facts"><h2>На этом компьютере</h2>${settingsFact('Версия', version)}${settingsFact(
      'Служба сессий',
      state.online ? 'Работает' : 'Недоступна',
    )}${settingsFact('Версия службы', runtimeVersion)}${
      info.runtimeUpdateAvailable === true
        ? html`<div class="notice">Обновление службы готово. Текущие SSH-сессии сохранены; новая версия включится после перезапуска службы.</div>`
        : ''
    }<p class="muted">Каталог хранится на этом устройстве. Синхронизация каталога и зашифрованных доступов настраивается отдельно в Cloud. Закрытие вкладки не завершает сессию — для этого есть отдельная кнопка «Завершить сессию».</p></section><section id="app-updates" class="panel" aria-label="Обновления Kestrelvane"></section><div class="maker-credit"><img src="harrowmerle.svg" alt="" width="28" height="28"><span>Kestrelvane делает команда Harrowmerle.</span><a href="#" class="credit-link" data-action="hosting-site" aria-label="Harrowmerle: хостинг и защита серверов, откроется в браузере">Хостинг и защита серверов ${icon(
      'arrow',
    )}</a></div>`,
  );
  updaterWorkspace.mount();
}

viewPainters.settings = () => renderSettings();
