// The monitor view: the server's metrics polled while the view is shown, a five-minute history per
// session for the graphs, threshold breaches and failed services as a notice and one toast per
// distinct set, and the service and process tables. The per-session maps of this view and the
// network view are session-data.js.

import { rpc } from './bridge.js';
import { sessionName } from './chrome.js';
import { toast } from './dialogs.js';
import { formatBytes, metricText } from './format.js';
import { actions, viewPainters } from './handlers.js';
import { button, errorNotice, head } from './helpers.js';
import { icon } from './icons.js';
import { $, html, setHTML } from './markup.js';
import { isFiniteNumber } from './numbers.js';
import { viewEpoch } from './render.js';
import { runJobNow } from './scheduler.js';
import { metricAlerts, metricHistory, metricHistoryOf } from './session-data.js';
import { current, state, store } from './store.js';

let metricBusy = false;

const metricWindowMs = 300000;
const metricSampleLimit = 60;
const bootHelpers = ['systemd-networkd-wait-online.service', 'NetworkManager-wait-online.service'];
const bootHelperHint = 'Ожидает готовность сети при загрузке. Это не проверка текущей доступности сети или DNS.';
const bootHelperParagraph =
  'Wait-online ожидает готовность сети во время загрузки. Его ошибка не доказывает, что сеть или DNS сейчас недоступны; точная причина видна в журнале этой службы.';

const serviceLabels = {
  inactive: 'Неактивен',
  activating: 'Запускается',
  deactivating: 'Останавливается',
  reloading: 'Перезагружается',
  maintenance: 'Обслуживание',
  refreshing: 'Обновляется',
};

const subStateTexts = {
  running: 'Процесс работает',
  exited: 'Процесс завершился',
  dead: 'Процесс не запущен',
  failed: 'Завершился с ошибкой',
  'auto-restart': 'Ожидает перезапуска',
  start: 'Запускается',
  'start-pre': 'Подготовка к запуску',
  'start-post': 'Завершение запуска',
  stop: 'Останавливается',
  'stop-sigterm': 'Ожидает остановки',
  'stop-sigkill': 'Принудительная остановка',
  'stop-post': 'Завершение остановки',
  reload: 'Перезагрузка',
  listening: 'Ожидает подключения',
  waiting: 'Ожидает события',
};

function serviceFailed(service) {
  return metricText(service.status) === 'failed' || metricText(service.subState) === 'failed';
}

function isBootHelper(service) {
  return bootHelpers.includes(metricText(service.name));
}

// {label, tone, title, details} of one service row.
function monitorServiceState(service) {
  const status = metricText(service.status);
  const sub = metricText(service.subState);
  let label;
  if (serviceFailed(service)) label = 'Ошибка';
  else if (status === 'active') label = sub === 'exited' ? 'Выполнен' : sub === 'running' ? 'Работает' : 'Активен';
  else label = Object.prototype.hasOwnProperty.call(serviceLabels, status) ? serviceLabels[status] : 'Неизвестно';
  const tone = serviceFailed(service) ? 'bad' : status === 'active' ? 'good' : '';
  const title = [status, sub].filter(Boolean).join(' · ');
  const details = !sub ? 'Нет подробностей' : Object.prototype.hasOwnProperty.call(subStateTexts, sub) ? subStateTexts[sub] : sub;
  return { label, tone, title, details };
}

function monitorServiceRow(service) {
  const s = monitorServiceState(service);
  return html`<tr><td>${metricText(service.name)}</td><td><span class="${'badge' + (s.tone ? ' ' + s.tone : '')}" title="${s.title}">${s.label}</span></td><td>${s.details}${
    isBootHelper(service) ? html`<div class="service-hint">${bootHelperHint}</div>` : ''
  }</td></tr>`;
}

function memoryPercentOf(sample) {
  return isFiniteNumber(sample.memoryUsed) && isFiniteNumber(sample.memoryTotal) && sample.memoryTotal !== 0
    ? (sample.memoryUsed / sample.memoryTotal) * 100
    : undefined;
}

function percentText(value) {
  return isFiniteNumber(value) ? Math.round(value) + '%' : '—';
}

const graphWidth = 400;

// The small line graph of one field of the samples.
function graph(samples, field, maximum = 100) {
  const values = samples.map((s) => s[field]).filter(isFiniteNumber);
  if (!values.length) return html`<p class="muted graph-empty">Ожидание измерений</p>`;
  const top = Math.max(maximum, ...values);
  const n = values.length;
  const points = values
    .map((v, i) => {
      const x = n === 1 ? 0 : (i / (n - 1)) * graphWidth;
      const y = 95 - (v / top) * 85;
      return Math.round(x * 100) / 100 + ',' + Math.round(y * 100) / 100;
    })
    .join(' ');
  return html`<svg class="metric-graph" viewBox="0 0 400 110" preserveAspectRatio="none" role="img" aria-label="Последние измерения"><line class="graph-guide" x1="0" y1="95" x2="400" y2="95"></line><line class="graph-guide" x1="0" y1="50" x2="400" y2="50"></line><polyline class="graph-line" points="${points}"></polyline></svg>`;
}

function metricWarnings(sample) {
  const warnings = [];
  const services = Array.isArray(sample.services) ? sample.services : [];
  for (const s of services) {
    if (!s || !serviceFailed(s)) continue;
    warnings.push(metricText(s.name) + (isBootHelper(s) ? ' — ошибка ожидания сети при загрузке' : ' — ошибка службы'));
  }
  if (isFiniteNumber(sample.cpuPercent) && sample.cpuPercent > 90) warnings.push('CPU выше 90%');
  const memory = memoryPercentOf(sample);
  if (isFiniteNumber(memory) && memory > 90) warnings.push('Память заполнена больше чем на 90%');
  if (isFiniteNumber(sample.diskUsedPercent) && sample.diskUsedPercent > 90) warnings.push('На диске осталось меньше 10%');
  return warnings;
}

function counterRate(now, previous, field) {
  if (!previous) return undefined;
  const seconds = (now.at - previous.at) / 1000;
  const a = previous[field];
  const b = now[field];
  if (!(seconds > 0) || !isFiniteNumber(a) || !isFiniteNumber(b) || b < a) return undefined;
  return (b - a) / seconds;
}

function metricCard(title, value, body, footLeft, footRight) {
  return html`<section class="panel metric-card"><div class="metric-head"><h2>${title}</h2><strong class="metric-value">${value}</strong></div>${body}<div class="metric-foot"><span>${footLeft}</span><span>${footRight}</span></div></section>`;
}

function paintMetrics(samples, rx, tx) {
  const last = samples[samples.length - 1];
  const withMemory = samples.map((s) => ({ ...s, memoryPercent: memoryPercentOf(s) }));
  const load = metricText(last.load);
  const services = Array.isArray(last.services) ? last.services.filter(Boolean) : [];
  const processes = Array.isArray(last.processes) ? last.processes.filter(Boolean) : [];
  const used = formatBytes(last.memoryUsed);
  const total = formatBytes(last.memoryTotal);
  setHTML(
    $('metric-content'),
    html`<div class="metric-grid">${metricCard('Процессор', percentText(last.cpuPercent), graph(samples, 'cpuPercent'), 'Нагрузка ' + (load || '—'), 'Последние 5 минут')}${metricCard(
      'Память',
      percentText(memoryPercentOf(last)),
      graph(withMemory, 'memoryPercent'),
      used + ' / ' + total,
      'RAM',
    )}${metricCard('Диск', percentText(last.diskUsedPercent), graph(samples, 'diskUsedPercent'), 'Занято на /', 'Файловая система')}${metricCard(
      'Сеть',
      isFiniteNumber(rx) ? formatBytes(rx) + '/s' : '—',
      html`<dl class="metric-rows"><div><dt>Входящий трафик</dt><dd>${formatBytes(last.networkRxBytes)}</dd></div><div><dt>Исходящий трафик</dt><dd>${formatBytes(
        last.networkTxBytes,
      )}</dd></div></dl>`,
      isFiniteNumber(tx) ? 'Передача ' + formatBytes(tx) + '/s' : 'Передача ожидаем второй замер',
      'Счётчики хоста',
    )}</div>${
      services.length
        ? html`<section class="panel"><h2>Сервисы</h2><table class="metric-table"><thead><tr><th>Сервис</th><th>Состояние</th><th>Подробности</th></tr></thead><tbody>${services.map(
            monitorServiceRow,
          )}</tbody></table></section>`
        : ''
    }${
      processes.length
        ? html`<section class="panel"><h2>Процессы</h2><table class="metric-table"><thead><tr><th>Процесс</th><th>PID</th><th>CPU</th><th>Память</th></tr></thead><tbody>${processes.map(
            (p) =>
              html`<tr><td>${metricText(p.name)}</td><td>${metricText(p.pid)}</td><td>${(isFiniteNumber(p.cpuPercent) ? p.cpuPercent : '—') + '%'}</td><td>${
                isFiniteNumber(p.memoryPercent) ? p.memoryPercent + '%' : '—'
              }</td></tr>`,
          )}</tbody></table></section>`
        : ''
    }`,
  );
}

// One reply of metrics.get applied to the session's history and painted.
function applyMetrics(session, reply) {
  if (!reply || typeof reply !== 'object' || reply.available === false) {
    const reason = reply && typeof reply.error === 'string' && reply.error ? reply.error : 'Метрики пока недоступны для этой ОС.';
    setHTML($('metric-content'), errorNotice(reason));
    return;
  }
  const now = Date.now();
  const samples = metricHistoryOf(session.id).filter((s) => now - s.at <= metricWindowMs);
  const previous = samples[samples.length - 1];
  const sample = { ...reply, at: now };
  samples.push(sample);
  while (samples.length > metricSampleLimit) samples.shift();
  metricHistory.set(session.id, samples);
  store.setMetrics(samples);

  const warnings = metricWarnings(sample);
  const services = Array.isArray(sample.services) ? sample.services.filter(Boolean) : [];
  const helperFailed = services.some((s) => serviceFailed(s) && isBootHelper(s));
  setHTML(
    $('monitor-notice'),
    warnings.length
      ? html`<div class="notice error" role="alert">${icon('warning')}<span>${warnings.join(' · ')}</span></div>${
          helperFailed ? html`<p class="monitor-paragraph">${bootHelperParagraph}</p>` : ''
        }`
      : '',
  );
  if (warnings.length) {
    const key = [...warnings].sort().join('\n');
    if (metricAlerts.get(session.id) !== key) {
      metricAlerts.set(session.id, key);
      toast(sessionName(session) + ': ' + warnings.join(' · '), true);
    }
  } else {
    metricAlerts.delete(session.id);
  }
  paintMetrics(samples, counterRate(sample, previous, 'networkRxBytes'), counterRate(sample, previous, 'networkTxBytes'));
}

// The scheduler's metrics job: one request for the whole page at a time.
export async function updateMetrics() {
  if (document.hidden || metricBusy || state.view !== 'monitor') return;
  const session = current();
  if (!session) return;
  metricBusy = true;
  const epoch = viewEpoch;
  const unchanged = () => state.view === 'monitor' && state.active === session.id && viewEpoch === epoch;
  try {
    const reply = await rpc('metrics.get', { sessionId: session.id });
    if (unchanged()) applyMetrics(current() || session, reply);
  } catch (err) {
    if (unchanged()) setHTML($('monitor-notice'), errorNotice(err));
  } finally {
    metricBusy = false;
  }
}

function renderMonitor() {
  const session = current();
  setHTML(
    $('view'),
    html`${head('Мониторинг', sessionName(session) + ' · реальные измерения по SSH', button(html`${icon('refresh')} Обновить`, 'refresh-metrics'))}<div id="monitor-notice"></div><div id="metric-content"><div class="notice">Получаю показатели сервера…</div></div><p class="small-note">Обновление каждые 5 секунд, пока этот экран виден. В этой версии уведомления обрыва сессии и превышения порогов появляются внутри приложения; фонового облачного мониторинга пока нет.</p>`,
  );
  // The scheduler owns the run, so its next one counts from this one's end.
  runJobNow('metrics');
}

Object.assign(actions, { 'refresh-metrics': () => runJobNow('metrics') });

viewPainters.monitor = () => renderMonitor();
