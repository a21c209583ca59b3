// The cloud view's painting: the head, the error and notice lines, the sign-in screen and the
// account screen with its synchronisation, about, vault and devices panels. User, device and
// conflict names and the endpoint come from outside and are always text.

import { head } from './helpers.js';
import { icon } from './icons.js';
import { $, attrs, html, setHTML } from './markup.js';

export const cloudViewPanel = {
  scopeList() {
    const item = (title, body) => html`<li><strong>${title}</strong><span>${body}</span></li>`;
    return html`<ul class="cloud-scope">${item('Каталог серверов', 'Название, адрес, порт, пользователь и группа.')}${item(
      'Проекты и заметки',
      'Карты, связи, группы, рабочие места и сохранённые сценарии.',
    )}${item(
      'Пароли и ключи — по вашему выбору',
      'По умолчанию пароли и SSH-ключи не отправляются. Их можно отдельно включить в зашифрованное хранилище. Сессии, вывод и разрешения агентов остаются на устройстве.',
    )}</ul><p class="cloud-disclosure">Каталог и проекты хранятся на серверах Harrowmerle без сквозного шифрования. Не записывайте секреты в заметки и команды сценариев.</p>`;
  },

  actionButton(label, action, kind, extra) {
    const classes = 'button' + (kind ? ' ' + kind : '');
    return html`<button type="button" class="${classes}" data-cloud-action="${action}"${attrs(extra)}>${label}</button>`;
  },

  paintView() {
    const st = this.state;
    const s = st.status;
    const busy = Boolean(st.busy);
    st.statusDirty = false;
    const refresh = s ? this.actionButton('Обновить', 'refresh', 'small', { disabled: busy }) : '';
    const error = st.error || (s ? s.error : '');
    const lines = html`${error ? html`<div class="notice error cloud-error" role="alert">${icon('warning')}<span>${error}</span></div>` : ''}${
      st.notice ? html`<div class="notice cloud-notice" role="status"><span>${st.notice}</span></div>` : ''
    }`;
    let body;
    if (!s && st.loading) body = html`<p class="cloud-loading">Проверяем подключение к Cloud…</p>`;
    else if (!s) {
      body = html`<section class="panel cloud-missing"><p>Не удалось получить состояние Cloud из службы Kestrelvane.</p>${this.actionButton(
        'Повторить',
        'refresh',
        'primary',
      )}</section>`;
    } else body = s.connected ? this.accountScreen() : this.signInScreen();
    setHTML($('view'), html`<div class="cloud-view">${head('Harrowmerle Cloud', 'Ваш каталог и проекты — на ваших устройствах.', refresh)}${lines}${body}</div>`);
    if (s && s.connected) this.renderVault();
  },

  signInScreen() {
    const st = this.state;
    const busy = Boolean(st.busy);
    const register = st.mode === 'register';
    const tab = (label, action, pressed) =>
      this.actionButton(label, action, pressed ? 'cloud-tab active' : 'cloud-tab', { 'aria-pressed': pressed ? 'true' : 'false', disabled: busy });
    const submit = st.busy === 'auth' ? 'Подключаем…' : register ? 'Создать бесплатно' : 'Войти';
    return html`<div class="cloud-columns"><section class="panel cloud-auth"><div class="cloud-tabs">${tab('Войти', 'login-mode', !register)}${tab(
      'Создать аккаунт',
      'register-mode',
      register,
    )}</div><h2>${register ? 'Бесплатный аккаунт Harrowmerle' : 'Войти в своё пространство'}</h2><form id="cloud-auth-form" class="form" autocomplete="off"><label class="field"><span>Имя пользователя</span><input name="username" maxlength="64" autocomplete="username" value="${
      st.username
    }"${attrs({ disabled: busy })}></label><label class="field"><span>Пароль аккаунта Cloud</span><input name="password" type="password" maxlength="72" autocomplete="${
      register ? 'new-password' : 'current-password'
    }"${attrs({ disabled: busy })}>${register ? html`<small class="help">Нужен для входа в Cloud на ваших устройствах.</small>` : ''}</label><label class="field"><span>Имя этого устройства</span><input name="deviceName" maxlength="100" value="${
      st.deviceName
    }"${attrs({ disabled: busy })}></label><button type="submit" class="button primary"${attrs({ disabled: busy })}>${submit}</button></form><p class="help">Вход не отправляет ваши данные. Пустой каталог автоматически получит серверы из Cloud; для объединения с местными записями потребуется подтверждение.</p></section><section class="panel cloud-about"><p class="cloud-eyebrow">Harrowmerle Cloud</p><h2>Один каталог на ваших устройствах</h2><p>Серверы и проекты остаются под рукой после входа на другом устройстве. Синхронизируются настройки рабочего пространства.</p>${this.scopeList()}</section></div>`;
  },

  accountScreen() {
    const st = this.state;
    const s = st.status;
    const busy = Boolean(st.busy);
    const name = (s.user && s.user.username) || 'Ваш аккаунт';
    return html`<section class="panel cloud-account"><div class="cloud-account-row"><div><strong class="cloud-user">${name}</strong><span class="cloud-endpoint">${
      s.endpoint
    }</span></div><div class="cloud-account-actions">${this.actionButton('Изменить пароль', 'password', '', { disabled: busy })}${this.actionButton('Выйти', 'logout', '', {
      disabled: busy,
    })}</div></div></section>${this.syncPanel()}<section class="panel cloud-about"><h2>Что входит в синхронизацию</h2>${this.scopeList()}<p class="help">Регистрация и синхронизация бесплатны. Фоновый мониторинг серверов пока не подключён.</p></section><section id="cloud-vault" class="panel cloud-vault"></section>${this.devicesPanel()}`;
  },

  syncPanel() {
    const st = this.state;
    const s = st.status;
    const busy = Boolean(st.busy);
    const first = !s.lastSyncAt;
    const conflict = st.conflicts.length > 0 || s.errorCode === 'CLOUD_CONFLICT';
    const parts = [];
    parts.push(
      first
        ? html`<h2>Готово к первой синхронизации</h2><p>Каталог ещё не отправлялся из этого аккаунта на этом устройстве.</p>`
        : html`<h2>Синхронизация пространства</h2><p>Последняя успешная: <span class="cloud-last-sync">${this.formatDate(s.lastSyncAt)}</span></p>`,
    );
    if (st.counts) {
      const c = st.counts;
      parts.push(
        html`<p class="cloud-counts"><span>${c.connections} ${this.plural(c.connections, 'сервер', 'сервера', 'серверов')}</span><span>${c.projects} ${this.plural(
          c.projects,
          'проект',
          'проекта',
          'проектов',
        )}</span></p>`,
      );
    }
    if (conflict) {
      const count = st.conflicts.length ? String(st.conflicts.length) : 'Несколько';
      parts.push(
        html`<div class="notice warning cloud-conflict-notice"><span><strong>Нужно выбрать изменения</strong> ${count} записей изменились на этом устройстве и в облаке. Автосинхронизация приостановлена.</span>${this.actionButton(
          'Разобрать конфликт',
          'conflicts',
          'small',
          { disabled: busy },
        )}</div>`,
      );
    }
    const primary = st.busy === 'sync' ? 'Синхронизируем…' : first ? 'Настроить синхронизацию' : 'Синхронизировать сейчас';
    let stateText = 'На этом устройстве и в облаке';
    if (st.busy === 'sync') stateText = 'Сверяем изменения';
    else if (st.autoBlocked) stateText = 'Автосинхронизация приостановлена';
    else if (first) stateText = 'Первый запуск — вручную';
    parts.push(html`<div class="cloud-sync-row">${this.actionButton(primary, 'sync', 'primary', { disabled: busy })}<span class="cloud-sync-state">${stateText}</span></div>`);
    if (st.autoOffer) {
      parts.push(
        html`<div class="cloud-auto"><label class="check"><input type="checkbox" id="cloud-auto-offer"${attrs({
          checked: st.autoChoice,
          disabled: busy,
        })}> Продолжать синхронизацию автоматически</label><p class="help">Добавленные серверы и изменения проектов появятся на остальных устройствах.</p>${this.actionButton(
          'Сохранить режим',
          'save-auto',
          'small',
          { disabled: busy },
        )}</div>`,
      );
    } else {
      const hint = s.backgroundSync
        ? 'После изменений, пока работает служба Kestrelvane, даже когда окно скрыто. Изменения с других устройств проверяются автоматически. Несохранённые черновики на экране не заменяются.'
        : 'Раз в минуту, пока приложение видно. Во время редактирования и открытых диалогов синхронизация откладывается.';
      parts.push(
        html`<div class="cloud-auto"><label class="check"><input type="checkbox" id="cloud-auto-sync"${attrs({
          checked: s.autoSync,
          disabled: first || busy,
        })}> Синхронизировать автоматически</label><p class="help">${hint}</p>${
          first ? html`<p class="help">Автоматический режим станет доступен после первой успешной синхронизации.</p>` : ''
        }</div>`,
      );
    }
    return html`<section class="panel cloud-sync">${parts}</section>`;
  },

  devicesPanel() {
    const st = this.state;
    const s = st.status;
    const busy = Boolean(st.busy);
    let body;
    if (st.devicesLoading) body = html`<p class="help">Загружаем устройства…</p>`;
    else if (st.devicesError) body = html`<div class="notice error" role="alert"><span>${st.devicesError}</span></div>`;
    else if (!st.devices.length) body = html`<p class="help">Список устройств пока пуст. Обновите его.</p>`;
    else {
      body = html`<ul class="cloud-devices">${st.devices.map(
        (d) =>
          html`<li class="cloud-device"><div><strong class="cloud-device-name">${d.name}</strong><span class="help">Добавлено ${this.formatDate(d.createdAt)} · вход до ${this.formatDate(
            d.expiresAt,
          )}</span></div>${
            d.id === s.deviceId
              ? html`<span class="badge good">Это устройство</span>`
              : this.actionButton('Отозвать', 'revoke', 'small danger', { 'data-id': d.id, disabled: busy })
          }</li>`,
      )}</ul>`;
    }
    return html`<section class="panel cloud-devices-panel"><div class="cloud-panel-head"><div><h2>Устройства</h2><p class="help">Отзыв доступа отключает Cloud на выбранном устройстве.</p></div>${this.actionButton(
      'Обновить',
      'devices',
      'small',
      { disabled: busy || st.devicesLoading },
    )}</div>${body}</section>`;
  },
};
