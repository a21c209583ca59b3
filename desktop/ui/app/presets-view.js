// The presets view: the runtime's catalogue of ready-made server actions. The user picks one and an
// open SSH session, fills in its parameters, reads the command the runtime prepared, and only then
// runs that command unchanged as an operation of the session. A prepared command is valid only while
// the inputs it was prepared from are unchanged.

import { desktopHotkey, rpc } from './bridge.js';
import { renderChrome, sessionName } from './chrome.js';
import { refreshData } from './data.js';
import { toast } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { failure } from './failure.js';
import { changeHandlers, dataClickHandlers, formHandlers, inputHandlers, viewPainters } from './handlers.js';
import { errorMessage, errorNotice, head, pageDateText } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';
import { commandToConfirm } from './visible-text.js';
import { clamp, isFiniteNumber } from './numbers.js';
import { navigate, openSessions, viewEpoch } from './render.js';
import { newTab } from './servers-view.js';
import { state, store } from './store.js';
import { setActiveSession } from './terminal.js';

const presetRiskLabels = {
  read: 'Только чтение',
  change: 'Изменяет настройки',
  restart: 'Перезапускает сервис',
  install: 'Устанавливает компоненты',
  backup: 'Создаёт резервную копию',
};
const presetIntegerMax = 9007199254740991;
const presetStaleText = 'Параметры изменились. Снова покажите команду перед запуском.';

function presetText(value) {
  return typeof value === 'string' ? value : value === null || value === undefined ? '' : String(value);
}

function presetList(value) {
  return Array.isArray(value) ? value.map(presetText).filter(Boolean) : [];
}

function presetRiskLabel(risk) {
  const r = presetText(risk);
  return Object.prototype.hasOwnProperty.call(presetRiskLabels, r) ? presetRiskLabels[r] : r;
}

function presetParameters(preset) {
  return Array.isArray(preset && preset.parameters) ? preset.parameters.filter((p) => p && typeof p.name === 'string' && p.name) : [];
}

export const presetWorkspace = {
  state: {
    items: [],
    selectedId: null,
    category: 'all',
    query: '',
    sessionId: null,
    values: {},
    prepared: null,
    loading: false,
    preparing: false,
    running: false,
    error: '',
    request: 0,
  },

  selected() {
    const st = this.state;
    return st.items.find((p) => p && p.id === st.selectedId) || null;
  },

  signature() {
    const st = this.state;
    return JSON.stringify([st.selectedId, st.sessionId, st.values]);
  },

  sessionOpen(id) {
    return Boolean(id) && openSessions().some((s) => s.id === id);
  },

  // Values afresh: every parameter that is not secret starts from its default as text.
  resetValues() {
    const st = this.state;
    st.values = {};
    for (const p of presetParameters(this.selected())) {
      if (p.secret === true) continue;
      st.values[p.name] = p.defaultValue === null || p.defaultValue === undefined ? '' : String(p.defaultValue);
    }
    st.prepared = null;
    st.error = '';
  },

  chooseSession() {
    const st = this.state;
    if (this.sessionOpen(st.sessionId)) return;
    const open = openSessions();
    st.sessionId = this.sessionOpen(state.active) ? state.active : open.length ? open[0].id : null;
  },

  async render(epoch) {
    const st = this.state;
    st.request += 1;
    const request = st.request;
    st.loading = true;
    st.prepared = null;
    st.error = '';
    this.paint();
    try {
      const reply = await rpc('preset.list');
      if (request !== st.request) return;
      if (!Array.isArray(reply)) throw failure('Служба не вернула каталог готовых действий.');
      st.items = reply.filter((p) => p && typeof p === 'object' && typeof p.id === 'string');
      if (!this.selected()) {
        st.selectedId = st.items.length ? st.items[0].id : null;
        this.resetValues();
      }
      this.chooseSession();
    } catch (err) {
      if (request !== st.request) return;
      st.error = err && err.code === 'METHOD_NOT_FOUND' ? 'Для готовых действий нужна служба из обновлённой версии Kestrelvane.' : errorMessage(err);
    } finally {
      if (request === st.request) {
        st.loading = false;
        if (state.view === 'presets' && (epoch === undefined || epoch === viewEpoch)) this.paint();
      }
    }
  },

  async open(id) {
    if (!(await guardDraft())) return false;
    store.setView('presets');
    await this.render();
    if (id && this.state.items.some((p) => p.id === id)) this.select(id);
    renderChrome();
    return true;
  },

  listItems() {
    return this.state.items.map((p) => ({ ...p }));
  },

  // Command palette items of the given catalogue (the loaded one when none is given).
  paletteItems(list) {
    const items = Array.isArray(list) ? list : this.state.items;
    return items
      .filter((p) => p && typeof p === 'object' && typeof p.id === 'string')
      .map((p) => {
        const name = presetText(p.name);
        const category = presetText(p.category);
        const description = presetText(p.description);
        return { kind: 'preset', id: p.id, title: name, detail: category + ' · ' + description, search: [name, category, description].join(' '), symbol: 'package' };
      });
  },

  filteredItems() {
    const st = this.state;
    const words = st.query.trim().toLowerCase().split(/\s+/).filter(Boolean);
    return st.items.filter((p) => {
      if (st.category !== 'all' && presetText(p.category) !== st.category) return false;
      const hay = [presetText(p.name), presetText(p.category), presetText(p.description), ...presetList(p.dependencies)].join(' ').toLowerCase();
      return words.every((w) => hay.includes(w));
    });
  },

  select(id) {
    const st = this.state;
    st.request += 1;
    st.loading = false;
    st.preparing = false;
    st.selectedId = id;
    this.resetValues();
    this.paint();
  },

  // Inputs changed: the prepared command is gone, and the preview says so at once.
  inputsChanged() {
    const st = this.state;
    st.prepared = null;
    st.error = '';
    const preview = $('preset-preview');
    if (preview) setHTML(preview, html`<div class="notice">${presetStaleText}</div>`);
    const line = $('preset-error');
    if (line) line.textContent = '';
    const submit = $('preset-submit');
    if (submit) {
      submit.disabled = !this.sessionOpen(st.sessionId);
      submit.classList.add('primary');
    }
  },

  async prepare() {
    const st = this.state;
    if (st.preparing || st.running) return false;
    const preset = this.selected();
    if (!preset || !this.sessionOpen(st.sessionId)) {
      st.error = 'Выберите открытую SSH-сессию.';
      this.paint();
      return false;
    }
    const signature = this.signature();
    const id = preset.id;
    const parameters = { ...st.values };
    st.preparing = true;
    st.prepared = null;
    st.error = '';
    this.paint();
    try {
      const reply = await rpc('preset.prepare', { id, parameters });
      if (signature !== this.signature()) return false;
      if (!reply || typeof reply.command !== 'string' || !reply.command || reply.presetId !== id) {
        throw failure('Служба не подтвердила подготовку команды.');
      }
      st.prepared = { ...reply, sessionId: st.sessionId, signature };
      return true;
    } catch (err) {
      if (signature === this.signature()) st.error = errorMessage(err);
      return false;
    } finally {
      st.preparing = false;
      this.paint();
    }
  },

  async execute() {
    const st = this.state;
    if (st.running || st.preparing) return false;
    const prepared = st.prepared;
    if (!prepared || !this.sessionOpen(prepared.sessionId) || prepared.signature !== this.signature()) {
      st.error = 'Сессия или параметры изменились. Подготовьте команду заново.';
      st.prepared = null;
      this.paint();
      return false;
    }
    st.running = true;
    st.error = '';
    this.paint();
    let timeout = Number(prepared.timeoutSeconds);
    if (typeof prepared.timeoutSeconds !== 'number' || !Number.isFinite(timeout) || timeout === 0) timeout = 120;
    timeout = clamp(Math.round(timeout), 1, 600);
    try {
      const op = await rpc('operation.run', { sessionId: prepared.sessionId, command: prepared.command, timeoutSeconds: timeout });
      st.prepared = null;
      await refreshData().catch(() => {});
      setActiveSession(prepared.sessionId);
      st.running = false;
      await navigate('mcp');
      toast(
        op && op.status === 'pending'
          ? 'Операция ожидает подтверждения в разделе «MCP и агенты».'
          : 'Операция передана службе. Вывод — в разделе «MCP и агенты».',
      );
      return true;
    } catch (err) {
      st.prepared = null;
      st.error = errorMessage(err) + ' Проверьте список операций перед повторным запуском.';
      return false;
    } finally {
      st.running = false;
      this.paint();
    }
  },

  async copy(text, done) {
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch (_) {
      toast('Не удалось скопировать. Выделите текст и нажмите ' + desktopHotkey('C') + '.', true);
      return;
    }
    toast(done);
  },

  perform(action, id) {
    const st = this.state;
    if (st.running && action !== 'copy-command') return undefined;
    switch (action) {
      case 'select':
        return this.select(id);
      case 'reload':
        return this.render();
      case 'execute':
        return this.execute();
      case 'copy-command':
        return this.copy(st.prepared && st.prepared.command, 'Команда скопирована.');
      case 'copy-source': {
        const p = this.selected();
        return this.copy(p && presetText(p.sourceURL), 'Ссылка скопирована.');
      }
      case 'open-server':
        return newTab();
      default:
        return undefined;
    }
  },

  paintList() {
    const box = $('preset-list-box');
    if (!box) return;
    const st = this.state;
    const shown = this.filteredItems();
    let list;
    if (st.loading) list = html`<p class="muted">Загружаем…</p>`;
    else if (!shown.length) list = html`<p class="muted">Ничего не найдено. Измените запрос или категорию.</p>`;
    else {
      list = html`<ul class="preset-list">${shown.map(
        (p) =>
          html`<li><button type="button" class="${'preset-item' + (p.id === st.selectedId ? ' current' : '')}" data-preset-action="select" data-preset-id="${p.id}"${attrs({
            'aria-current': p.id === st.selectedId ? 'true' : null,
          })}><strong>${presetText(p.name)}</strong><small>${[presetText(p.category), presetRiskLabel(p.risk)].filter(Boolean).join(' · ')}</small></button></li>`,
      )}</ul>`;
    }
    setHTML(box, html`<p class="preset-count">${shown.length + ' из ' + st.items.length}</p>${list}`);
  },

  sessionOptions() {
    const st = this.state;
    const open = openSessions();
    if (!open.length) {
      return html`<div class="notice">Сначала подключитесь к серверу.</div><button type="button" class="button" data-preset-action="open-server">Открыть сервер</button>`;
    }
    return html`<label class="field"><span>Выполнить на сервере</span><select id="preset-session" required><option value="">Выберите открытую SSH-сессию</option>${open.map((s) => {
      const c = state.connections.find((x) => x.id === s.connectionId);
      return html`<option value="${s.id}"${attrs({ selected: s.id === st.sessionId })}>${sessionName(s) + (c ? ' · ' + c.user + '@' + c.host : '')}</option>`;
    })}</select></label>`;
  },

  parameterField(p, index) {
    const st = this.state;
    const common = {
      id: 'preset-param-' + index,
      'data-preset-param': p.name,
      required: p.required === true,
      autocomplete: 'off',
      spellcheck: 'false',
      autocapitalize: 'off',
    };
    const value = Object.prototype.hasOwnProperty.call(st.values, p.name) ? st.values[p.name] : '';
    const input =
      p.type === 'integer'
        ? html`<input type="number" step="1" inputmode="numeric"${attrs({
            ...common,
            min: String(isFiniteNumber(p.min) && p.min !== 0 ? p.min : 0),
            max: String(isFiniteNumber(p.max) && p.max !== 0 ? p.max : presetIntegerMax),
          })} value="${value}">`
        : html`<input type="text" maxlength="4096"${attrs(common)} value="${value}">`;
    return html`<label class="field" for="${'preset-param-' + index}"><span>${presetText(p.label) || p.name}</span>${input}</label>`;
  },

  preview() {
    const st = this.state;
    const p = st.prepared;
    if (!p) return '';
    const session = state.sessions.find((s) => s.id === p.sessionId && s.status === 'open');
    const c = session ? state.connections.find((x) => x.id === session.connectionId) : null;
    return html`<section class="panel preset-preview"><h3>Команда к выполнению</h3><p>${session ? sessionName(session) : 'Сессия закрыта'}${
      c ? ' · ' + c.user + '@' + c.host : ''
    }</p>${commandToConfirm(presetText(p.command), 'preset-command', 'Подготовленная команда')}<div class="preset-actions"><button type="button" class="button primary" data-preset-action="execute"${attrs({
      disabled: st.running,
    })}>${st.running ? 'Запускаем…' : 'Выполнить на этом сервере'}</button><button type="button" class="button" data-preset-action="copy-command">Копировать</button><span class="badge">${
      presetText(p.risk) ? presetRiskLabel(p.risk) : 'Действие на сервере'
    }</span></div></section>`;
  },

  detail() {
    const st = this.state;
    const preset = this.selected();
    if (!preset) {
      if (st.error && !st.loading) return errorNotice(st.error);
      return html`<div class="empty-state"><h2>${st.loading ? 'Загружаем каталог…' : 'Выберите готовое действие'}</h2><p>Установка, обслуживание и диагностика — с параметрами и просмотром команды перед запуском.</p></div>`;
    }
    const needs = presetList(preset.dependencies);
    if (preset.requiresRoot === true) needs.push('пользователь root');
    const busy = st.preparing || st.running;
    const fields = presetParameters(preset)
      .map((p, i) => (p.secret === true ? '' : this.parameterField(p, i)));
    const source = presetText(preset.sourceURL);
    const reviewed = presetText(preset.lastReviewed);
    return html`<div class="preset-title"><h2>${presetText(preset.name)}</h2><span class="${'badge ' + (preset.risk === 'read' ? 'risk-read' : 'risk-change')}">${presetRiskLabel(
      preset.risk,
    )}</span></div><p>${presetText(preset.description)}</p><dl class="preset-needs"><div><dt>Система</dt><dd>${presetList(preset.platforms).join(', ') || 'Linux'}</dd></div><div><dt>Нужно на сервере</dt><dd>${
      needs.join(', ') || 'Открытая SSH-сессия'
    }</dd></div></dl>${presetText(preset.nextStep) ? html`<p class="preset-next">${presetText(preset.nextStep)}</p>` : ''}<form id="preset-form" class="form preset-form"><fieldset${attrs({
      disabled: busy,
    })}>${this.sessionOptions()}<div class="preset-fields">${fields}</div><p id="preset-error" class="form-error" role="alert">${st.error}</p><button id="preset-submit" type="submit" class="${
      'button' + (st.prepared ? '' : ' primary')
    }"${attrs({ disabled: !this.sessionOpen(st.sessionId) })}>${st.preparing ? 'Подготавливаем…' : 'Показать команду'}</button><p class="note">На этом шаге ничего не запускается.</p></fieldset></form><div id="preset-preview">${this.preview()}</div><p class="preset-source">${source ? html`Источник: <span class="selectable">${source}</span>` : ''}${reviewed ? html` · Проверено ${pageDateText(reviewed)}` : ''}${
      source ? html` <button type="button" class="button small" data-preset-action="copy-source">Скопировать ссылку</button>` : ''
    }</p>`;
  },

  paint() {
    if (state.view !== 'presets') return;
    const st = this.state;
    const categories = [...new Set(st.items.map((p) => presetText(p.category)).filter(Boolean))];
    if (st.category !== 'all' && !categories.includes(st.category)) st.category = 'all';
    const search = $('preset-search');
    const focused = Boolean(search) && document.activeElement === search;
    setHTML(
      $('view'),
      html`${head(
        'Готовые действия',
        'Проверенные шаблоны для сервера. Сначала параметры и команда, затем запуск.',
        html`<button type="button" class="button" data-preset-action="reload"${attrs({ disabled: st.loading })}>${icon('refresh')} Обновить</button>`,
      )}<div class="presets-layout"><aside class="preset-catalog" aria-label="Каталог готовых действий"><input id="preset-search" type="search" placeholder="Remnawave, Docker, обновления…" aria-label="Найти готовое действие" autocomplete="off" value="${
        st.query
      }"><select id="preset-category" aria-label="Категория"><option value="all">Все категории</option>${categories.map(
        (c) => html`<option value="${c}"${attrs({ selected: st.category === c })}>${c}</option>`,
      )}</select><div id="preset-list-box"></div></aside><section class="preset-detail">${this.detail()}</section></div>`,
    );
    this.paintList();
    if (focused) $('preset-search').focus();
  },
};

// Parameter fields carry their name in data-preset-param; the page-wide input handler knows ids only.
// This module's listeners on the document and window; main.js installs every module's listeners
// in one fixed order (listeners of one kind run in the order they were added).
export function installPresetsViewListeners() {
  document.addEventListener('input', (event) => {
    const el = event.target;
    if (!(el instanceof HTMLInputElement) || el.dataset.presetParam === undefined) return;
    const st = presetWorkspace.state;
    if (st.preparing || st.running) return;
    st.values[el.dataset.presetParam] = el.value;
    presetWorkspace.inputsChanged();
  });
}

Object.assign(inputHandlers, {
  'preset-search': (el) => {
    presetWorkspace.state.query = el.value;
    presetWorkspace.paintList();
  },
});
Object.assign(changeHandlers, {
  'preset-category': (el) => {
    presetWorkspace.state.category = el.value || 'all';
    presetWorkspace.paintList();
  },
  'preset-session': (el) => {
    const st = presetWorkspace.state;
    if (st.preparing || st.running) return;
    st.sessionId = el.value || null;
    presetWorkspace.inputsChanged();
  },
});
Object.assign(dataClickHandlers, {
  presetAction: (action, target) => presetWorkspace.perform(action, target.dataset.presetId),
});
formHandlers['preset-form'] = () => presetWorkspace.prepare();

viewPainters.presets = (epoch) => presetWorkspace.render(epoch);
