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
// A calendar date without a time ("2026-09-24") in the same form without the hour: "24 сент.".
const pageDayFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short', timeZone: 'UTC' });

// A date or a time as the page shows it; a text that is neither stays as it is.
export function pageDateText(text) {
  const value = String(text);
  const day = value.match(/^(\d{4})-(\d{2})-(\d{2})$/);
  if (day) {
    const d = new Date(Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3])));
    return d.getUTCDate() === Number(day[3]) ? pageDayFormat.format(d) : value;
  }
  const d = new Date(value);
  return /^\d{4}-\d{2}-\d{2}T/.test(value) && !Number.isNaN(d.getTime()) ? pageTimeFormat.format(d) : value;
}

export function errorMessage(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return 'Ошибка приложения.';
}

export function errorNotice(err) {
  return html`<div class="notice error" role="alert">${icon('warning')}<span>${errorMessage(err)}</span></div>`;
}

