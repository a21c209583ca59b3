// The builders every view paints with. Labels, titles and texts are escaped unless they are markup.

import { icon } from './icons.js';
import { attrs, html } from './markup.js';

export function button(label, action, kind, extra) {
  const classes = 'button' + (kind ? ' ' + kind : '');
  return html`<button type="button" class="${classes}" data-action="${action}"${attrs(extra)}>${label}</button>`;
}

export function head(title, subtitle, actions) {
  return html`<div class="page-head"><div class="page-title"><h1>${title}</h1>${
    subtitle ? html`<p>${subtitle}</p>` : ''
  }</div><div class="page-actions">${actions || ''}</div></div>`;
}

export function empty(title, body, actions, iconName) {
  return html`<div class="empty-state"><div class="empty-icon">${icon(iconName || 'server')}</div><h2>${title}</h2><p>${body}</p><div class="empty-actions">${
    actions || ''
  }</div></div>`;
}

// Times as the page shows them everywhere: day, short month, two-digit hour and minute in Russian
// ("16 дек., 22:20").
export const pageTimeFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });

export function errorMessage(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return 'Ошибка приложения.';
}

export function errorNotice(err) {
  return html`<div class="notice error" role="alert">${icon('warning')}<span>${errorMessage(err)}</span></div>`;
}

