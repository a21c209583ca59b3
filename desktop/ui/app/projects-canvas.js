// The project map: geometry (world size, anchors, lines and their labels, free slots, bounds), the
// painting of frames, lines and cards, and the map's own actions (add, edit, link, select, align,
// group, collapse, move by keyboard and pointer, zoom).

import { failure } from './bridge.js';
import { authDialog } from './connect.js';
import { confirmDialog, toast } from './dialogs.js';
import { icon } from './icons.js';
import { $, attrs, html } from './markup.js';
import { pjActive, pjCopy, pjDirty, pjGuardDraft, pjOpenEditor, pjPersist, pjPruneReferences, pjRepaint,
  pjShown, pjUUID, pjWaitText, projectsState } from './projects-state.js';
import { pjDraw } from './projects-view.js';
import { openSessionOf } from './servers-view.js';
import { clamp, state } from './store.js';
import { activateSession } from './terminal.js';
import { testHooks } from './test-hooks.js';
import { workspaceTools } from './workspace-tools.js';

const projectCanvasConstants = Object.freeze({
  WIDTH: 2640,
  HEIGHT: 1810,
  NODE_WIDTH: 220,
  NODE_HEIGHT: 174,
  MAX_X: 9600,
  MAX_Y: 6400,
  MAX_WIDTH: 9840,
  MAX_HEIGHT: 6610,
  COLLAPSED_WIDTH: 260,
  COLLAPSED_HEIGHT: 54,
  GROUP_HEAD: 54,
  STEP: 20,
  FINE_STEP: 1,
  ZOOM_MIN: 0.03,
  ZOOM_MAX: 1.5,
  MAX_NODES: 200,
});
export const PJC = projectCanvasConstants;
const pjGroupColour = '#58b7a8';
const pjColourPattern = /^#[0-9a-fA-F]{6}$/;
const pjDirtyText = 'Сначала сохраните текст или отмените правки.';

function pjGroupsOf(project) {
  return Array.isArray(project.groups) ? project.groups : [];
}

function pjWorldSize(project) {
  let width = PJC.WIDTH;
  let height = PJC.HEIGHT;
  for (const n of project.nodes) {
    width = Math.max(width, n.x + PJC.NODE_WIDTH + 40);
    height = Math.max(height, n.y + PJC.NODE_HEIGHT + 40);
  }
  for (const g of pjGroupsOf(project)) {
    width = Math.max(width, g.x + (g.collapsed ? PJC.COLLAPSED_WIDTH : g.width) + 40);
    height = Math.max(height, g.y + (g.collapsed ? PJC.COLLAPSED_HEIGHT : g.height) + 40);
  }
  return { width, height };
}

// Each node's anchor box: the node itself, or the collapsed box of its group. Obstacles of labels
// are the distinct anchors and the head strip of every expanded group.
function pjAnchors(nodes, groups) {
  const collapsed = new Map();
  const obstacles = [];
  for (const g of groups) {
    const box = g.collapsed
      ? { id: g.id, x: g.x, y: g.y, width: PJC.COLLAPSED_WIDTH, height: PJC.COLLAPSED_HEIGHT }
      : { id: g.id + ':head', x: g.x, y: g.y, width: g.width, height: PJC.GROUP_HEAD };
    obstacles.push(box);
    if (g.collapsed) collapsed.set(g.id, box);
  }
  const anchors = new Map();
  for (const n of nodes) {
    const inGroup = n.groupId ? collapsed.get(n.groupId) : null;
    if (inGroup) anchors.set(n.id, inGroup);
    else {
      const box = { id: n.id, x: n.x, y: n.y, width: PJC.NODE_WIDTH, height: PJC.NODE_HEIGHT };
      anchors.set(n.id, box);
      obstacles.push(box);
    }
  }
  return { anchors, obstacles };
}

export function pjLabelWidth(label) {
  let w = 16;
  for (const ch of String(label)) {
    const cp = ch.codePointAt(0);
    if (ch === ' ') w += 4;
    else if (/[A-ZА-ЯЁ@%]/.test(ch)) w += 11;
    else if (cp >= 0x2e80) w += 13;
    else w += 8;
  }
  return w;
}

function pjOverlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

function pjRound(v) {
  return Math.round(v * 100) / 100;
}

// A curved arrow from one box to another and where its label stands.
export function pjEdgeGeometry(from, to, label, obstacles) {
  const size = (b) => ({
    x: b.x,
    y: b.y,
    width: Number.isFinite(b.width) ? b.width : PJC.NODE_WIDTH,
    height: Number.isFinite(b.height) ? b.height : PJC.NODE_HEIGHT,
  });
  const a = size(from);
  const b = size(to);
  const forward = b.x >= a.x;
  const start = { x: forward ? a.x + a.width : a.x, y: a.y + a.height / 2 };
  const end = { x: forward ? b.x : b.x + b.width, y: b.y + b.height / 2 };
  const c = Math.max(70, 0.45 * Math.abs(end.x - start.x));
  const sign = forward ? 1 : -1;
  const path = `M${pjRound(start.x)} ${pjRound(start.y)} C${pjRound(start.x + sign * c)} ${pjRound(start.y)} ${pjRound(end.x - sign * c)} ${pjRound(end.y)} ${pjRound(end.x)} ${pjRound(end.y)}`;
  const mid = { x: (start.x + end.x) / 2, y: (start.y + end.y) / 2 };
  const out = { path, x: mid.x, y: mid.y - 10 };
  if (label === null || label === undefined || label === '') return out;
  const width = pjLabelWidth(label);
  const list = Array.isArray(obstacles) ? obstacles : [];
  const left = mid.x - width / 2;
  const right = mid.x + width / 2;
  // The label's box against each obstacle grown by 5 on every side.
  const blocked = (y) =>
    list.some((o) => {
      const ow = o.width ?? PJC.NODE_WIDTH;
      const oh = o.height ?? PJC.NODE_HEIGHT;
      return left < o.x + ow + 5 && o.x - 5 < right && y - 15 < o.y + oh + 5 && o.y - 5 < y + 5;
    });
  if (!blocked(out.y)) return out;
  const below = Math.max(a.y + a.height, b.y + b.height) + 24;
  const above = Math.min(a.y, b.y) - 14;
  let y = [below, above].find((v) => v >= 18 && !blocked(v));
  if (y === undefined) {
    let lowest = Math.max(a.y + a.height, b.y + b.height);
    for (const o of list) lowest = Math.max(lowest, o.y + (o.height ?? PJC.NODE_HEIGHT));
    y = lowest + 24;
  }
  const underEnds = y > Math.max(start.y, end.y);
  out.y = y;
  out.labelGuide = { x1: mid.x, y1: mid.y, x2: mid.x, y2: underEnds ? y - 16 : y + 7 };
  return out;
}

// The first free grid slot for a new card, searched in squares of growing radius.
export function pjOffset(project) {
  const nodes = project && Array.isArray(project.nodes) ? project.nodes : [];
  if (nodes.length >= PJC.MAX_NODES) throw failure('В проекте уже 200 узлов. Создайте ещё один проект.');
  const columns = Math.floor((PJC.MAX_X - 70) / 290);
  const rows = Math.floor((PJC.MAX_Y - 80) / 250);
  const grown = (x, y) => ({ x, y, width: PJC.NODE_WIDTH + 20, height: PJC.NODE_HEIGHT + 20 });
  const taken = nodes.map((n) => grown(n.x, n.y));
  for (let radius = 0; radius <= columns; radius += 1) {
    for (let row = 0; row <= Math.min(radius, rows); row += 1) {
      for (let column = 0; column <= Math.min(radius, columns); column += 1) {
        if (Math.max(row, column) !== radius) continue;
        const slot = grown(70 + column * 290, 80 + row * 250);
        if (!taken.some((t) => pjOverlaps(slot, t))) return { x: slot.x, y: slot.y };
      }
    }
  }
  throw failure('На карте нет свободного места. Переместите узлы или создайте ещё один проект.');
}

function pjNumber(v) {
  if (typeof v === 'string' && v.trim() !== '') return Number(v);
  return typeof v === 'number' ? v : NaN;
}

export function pjBoundedPosition(x, y) {
  const nx = pjNumber(x);
  const ny = pjNumber(y);
  if (!Number.isFinite(nx) || !Number.isFinite(ny)) throw failure('Координаты должны быть числами.');
  return { x: clamp(Math.round(nx), 0, PJC.MAX_X), y: clamp(Math.round(ny), 0, PJC.MAX_Y) };
}

// How far a drag may carry its members (and frame) from where they started.
function pjDragLimits(members, frame) {
  const lim = { minX: -Infinity, maxX: Infinity, minY: -Infinity, maxY: Infinity };
  for (const m of members) {
    lim.minX = Math.max(lim.minX, -m.x);
    lim.maxX = Math.min(lim.maxX, PJC.MAX_X - m.x);
    lim.minY = Math.max(lim.minY, -m.y);
    lim.maxY = Math.min(lim.maxY, PJC.MAX_Y - m.y);
  }
  if (frame) {
    lim.minX = Math.max(lim.minX, -frame.x);
    lim.maxX = Math.min(lim.maxX, Math.min(PJC.MAX_X, PJC.MAX_WIDTH - frame.width) - frame.x);
    lim.minY = Math.max(lim.minY, -frame.y);
    lim.maxY = Math.min(lim.maxY, Math.min(PJC.MAX_Y, PJC.MAX_HEIGHT - frame.height) - frame.y);
  }
  return lim;
}

function pjBoundOffset(lim, dx, dy) {
  return { dx: Math.round(clamp(dx, lim.minX, lim.maxX)), dy: Math.round(clamp(dy, lim.minY, lim.maxY)) };
}

// ---- painting ----

function pjConnectionOf(node) {
  return node.kind === 'server' && node.connectionId ? state.connections.find((c) => c.id === node.connectionId) || null : null;
}

export function pjNodeTitle(node) {
  if (node.title) return node.title;
  const c = pjConnectionOf(node);
  if (c) return c.name;
  return node.kind === 'note' ? 'Заметка' : 'Сервер удалён';
}

function pjHiddenIds(project) {
  const collapsed = new Set(pjGroupsOf(project).filter((g) => g.collapsed).map((g) => g.id));
  return new Set(project.nodes.filter((n) => n.groupId && collapsed.has(n.groupId)).map((n) => n.id));
}

const pjHealthStatuses = ['healthy', 'failed', 'unknown', 'stale'];

export function pjMeta(node) {
  if (node.kind === 'note') return { text: 'Текст проекта', status: '', tip: 'Нет свежих проверок' };
  const h = node.connectionId ? projectsState.health[node.connectionId] : null;
  if (h && typeof h === 'object') {
    const status = pjHealthStatuses.includes(h.status) ? h.status : 'unknown';
    return { text: String(h.label || ''), status, tip: String(h.label || 'Нет свежих проверок') };
  }
  const c = pjConnectionOf(node);
  return { text: c ? c.user + '@' + c.host : 'Удалён из каталога', status: '', tip: 'Нет свежих проверок' };
}

function pjIconButton(label, action, id, iconName, extra) {
  return html`<button type="button" class="icon-button pj-card-button" data-project-action="${action}" data-id="${id}" aria-label="${label}" title="${label}"${attrs(extra)}>${icon(iconName)}</button>`;
}

function pjNodeCard(node) {
  const s = projectsState;
  const c = pjConnectionOf(node);
  const session = c ? openSessionOf(c.id) : null;
  const title = pjNodeTitle(node);
  const meta = pjMeta(node);
  const classes = ['pj-node', node.kind === 'note' ? 'note' : 'server'];
  if (s.selection.includes(node.id) || s.selected === node.id) classes.push('selected');
  if (s.linkSource === node.id) classes.push('link-source');
  if (node.kind === 'server' && !c) classes.push('missing');
  let status = '';
  if (node.kind === 'server') status = session ? 'SSH открыт' : !c ? 'Нет подключения' : 'Из каталога';
  const role = node.role || (node.kind === 'note' ? 'Заметка' : 'Сервер');
  const linkLabel = s.linkSource ? 'Соединить с этим узлом' : 'Провести связь';
  return html`<article class="${classes.join(' ')}" data-node-id="${node.id}" style="left:${node.x}px;top:${node.y}px"><button type="button" class="pj-handle" data-pj-handle="node" data-id="${
    node.id
  }" aria-label="${'Переместить ' + title + '. Стрелки — 20, Shift — 1'}" title="Перетащите или используйте стрелки">${icon(node.kind === 'note' ? 'file' : 'server')}<span class="pj-role">${role}</span>${icon(
    'move',
  )}</button><button type="button" class="pj-node-title" data-project-action="edit-node" data-id="${node.id}">${title}</button><span class="pj-meta${
    meta.status ? ' ' + meta.status : ''
  }" title="${meta.tip}">${meta.text}</span><p class="pj-notes">${node.notes || 'Добавить заметки…'}</p><div class="pj-card-actions"><span class="pj-card-status">${status}</span>${
    c ? pjIconButton('Проверки сервисов', 'health-node', node.id, 'pulse') : ''
  }${c ? pjIconButton(session ? 'Открыть терминал' : 'Подключиться', 'connect-node', node.id, session ? 'terminal' : 'arrow') : ''}${pjIconButton(
    linkLabel,
    'link-node',
    node.id,
    'link',
  )}${pjIconButton('Редактировать', 'edit-node', node.id, 'settings')}</div></article>`;
}

function pjFrameColour(g) {
  return pjColourPattern.test(String(g.color || '')) ? g.color : '';
}

function pjGroupFrame(project, g) {
  const members = project.nodes.filter((n) => n.groupId === g.id).length;
  const colour = pjFrameColour(g);
  const width = g.collapsed ? PJC.COLLAPSED_WIDTH : g.width;
  const height = g.collapsed ? PJC.COLLAPSED_HEIGHT : g.height;
  const style = `left:${g.x}px;top:${g.y}px;width:${width}px;height:${height}px` + (colour ? `;--pj-frame:${colour}` : '');
  return html`<section class="pj-group${g.collapsed ? ' collapsed' : ''}" data-group-id="${g.id}" style="${style}"><div class="pj-group-head"><button type="button" class="pj-handle pj-group-handle" data-pj-handle="group" data-id="${
    g.id
  }" aria-label="${'Переместить группу ' + g.title + '. Стрелки — 20, Shift — 1'}" title="Перетащите группу или используйте стрелки">${icon('folder')}<span class="pj-group-title">${
    g.title
  }</span><span class="pj-group-count">${members}</span></button>${pjIconButton(g.collapsed ? 'Развернуть группу' : 'Свернуть группу', 'toggle-group', g.id, g.collapsed ? 'down' : 'up', {
    'aria-expanded': g.collapsed ? 'false' : 'true',
  })}${pjIconButton('Настроить группу', 'edit-group', g.id, 'settings')}</div></section>`;
}

function pjEdgeMarkup(edge, geometry) {
  const guide = geometry.labelGuide;
  return html`<a class="pj-edge" data-project-action="edit-edge" data-id="${edge.id}" data-edge-id="${edge.id}"><path class="pj-edge-hit" d="${geometry.path}"></path><path class="pj-edge-line" d="${
    geometry.path
  }" marker-end="url(#pj-arrow)"></path><path class="pj-edge-guide" d="${guide ? `M${guide.x1} ${guide.y1}L${guide.x2} ${guide.y2}` : ''}"></path><text class="pj-edge-label" x="${pjRound(
    geometry.x,
  )}" y="${pjRound(geometry.y)}" text-anchor="middle">${edge.label || ''}</text></a>`;
}

// The drawable lines of a project with the geometry each gets from the given positions.
function pjEdgeGeometries(edges, anchors, obstacles) {
  const out = [];
  for (const e of edges) {
    const from = anchors.get(e.from);
    const to = anchors.get(e.to);
    if (!from || !to || from === to) continue;
    out.push({ edge: e, geometry: pjEdgeGeometry(from, to, e.label, obstacles) });
  }
  return out;
}

export function pjMapBoard(project) {
  const s = projectsState;
  const world = pjWorldSize(project);
  const z = s.zoom;
  const groups = pjGroupsOf(project);
  const hidden = pjHiddenIds(project);
  const { anchors, obstacles } = pjAnchors(project.nodes, groups);
  const lines = pjEdgeGeometries(project.edges || [], anchors, obstacles);
  const emptyMap = project.nodes.length
    ? ''
    : html`<div class="pj-map-empty"><h3>Начните с одного сервера</h3><p>Добавьте его из каталога, укажите роль и соедините с другими узлами. Заметки можно разместить рядом.</p><button type="button" class="button primary" data-project-action="add-server">Добавить сервер</button></div>`;
  return html`<div id="pj-canvas" class="pj-canvas" role="region" aria-label="Карта проекта"><div class="pj-world-size" style="width:${world.width * z}px;height:${
    world.height * z
  }px"><div class="pj-world" style="width:${world.width}px;height:${world.height}px;transform:scale(${z})">${groups.map((g) =>
    pjGroupFrame(project, g),
  )}<svg class="pj-lines" width="${world.width}" height="${world.height}" aria-hidden="false"><defs><marker id="pj-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse"><path d="M1 1L9 5L1 9" fill="none" stroke="context-stroke"></path></marker></defs>${lines.map(
    (l) => pjEdgeMarkup(l.edge, l.geometry),
  )}</svg>${project.nodes.filter((n) => !hidden.has(n.id)).map(pjNodeCard)}${emptyMap}</div></div></div>`;
}

export function pjToolbar(project) {
  const s = projectsState;
  const h = s.histories[project.id];
  const canRedo = Boolean(h && h.redo.length);
  const b = (label, action, iconName, disabled, extra) =>
    html`<button type="button" class="button small" data-project-action="${action}"${attrs({ disabled, ...(extra || {}) })}>${iconName ? icon(iconName) : ''}${label}</button>`;
  const ib = (label, action, iconName, disabled) =>
    html`<button type="button" class="icon-button" data-project-action="${action}" aria-label="${label}" title="${label}"${attrs({ disabled })}>${icon(iconName)}</button>`;
  const edges = (project.edges || []).length;
  const bar = html`<div class="pj-toolbar"><div class="pj-tool-group" role="group" aria-label="Добавить">${b('Сервер', 'add-server', 'server', s.saving)}${b('Заметка', 'add-note', 'file', s.saving)}${b(
    'Связь',
    'add-edge',
    'link',
    s.saving || project.nodes.length < 2,
  )}${b('Связи · ' + edges, 'links', '', false)}${b('Группа', 'add-group', 'folder', false)}${ib('Отменить · Ctrl+Z', 'undo', 'undo', false)}${ib(
    'Повторить · Ctrl+Shift+Z',
    'redo',
    'redo',
    !canRedo,
  )}</div><div class="pj-tool-group" role="group" aria-label="Масштаб">${ib('Уменьшить', 'zoom-out', 'minimize', false)}<span class="pj-zoom">${Math.round(
    s.zoom * 100,
  )}%</span>${ib('Увеличить', 'zoom-in', 'plus', false)}${ib('Показать всю карту', 'fit', 'fit', false)}</div></div>`;
  const chosen = s.selection.length;
  const selectionBar =
    chosen >= 2
      ? html`<div class="pj-selection-bar" role="group" aria-label="Выбранные узлы"><span>${'Выбрано: ' + chosen}</span>${b('В группу', 'group-selection', '', false)}${b('По левому краю', 'align', '', false, {
          'data-id': 'left',
        })}${b('В одну строку', 'align', '', false, { 'data-id': 'row' })}${b('В один столбец', 'align', '', false, { 'data-id': 'column' })}${b('Снять выбор', 'clear-selection', '', false)}</div>`
      : '';
  const hint = s.linkSource
    ? html`<div class="pj-link-hint" role="status"><span>Выберите кнопку связи на другом узле.</span>${b('Отмена', 'cancel-link', '', false)}</div>`
    : '';
  return html`${bar}${selectionBar}${hint}`;
}

// ---- editors of map elements ----

function pjOption(value, label, selected) {
  return html`<option value="${value}"${attrs({ selected: Boolean(selected) })}>${label}</option>`;
}

function pjNodeForm(project, node) {
  const server = node.kind === 'server';
  const usedByOthers = new Set(project.nodes.filter((n) => n.id !== node.id && n.kind === 'server').map((n) => n.connectionId));
  const gone = server && node.connectionId && !state.connections.some((c) => c.id === node.connectionId);
  const serverField = server
    ? html`<label class="field"><span>Сервер</span><select name="connectionId" required>${pjOption('', 'Выберите из каталога', !node.connectionId)}${
        gone ? pjOption(node.connectionId, 'Удалён из каталога', true) : ''
      }${state.connections.filter((c) => !usedByOthers.has(c.id)).map((c) => pjOption(c.id, c.name + ' · ' + c.host, c.id === node.connectionId))}</select></label>`
    : '';
  const roles = ['Бэкенд', 'API', 'Фронтенд', 'Бот', 'База данных', 'Кеш'];
  return html`${serverField}<label class="field"><span>${server ? 'Название на карте' : 'Заголовок'}</span><input name="title" maxlength="100" value="${node.title || ''}" placeholder="${
    server ? 'Как в каталоге' : 'Что нужно сделать'
  }"${attrs({ required: !server })}></label>${
    server
      ? html`<label class="field"><span>Роль</span><input name="role" maxlength="64" list="pj-roles" value="${node.role || ''}" placeholder="Бэкенд, API, фронтенд, бот…"><datalist id="pj-roles">${roles.map(
          (r) => html`<option value="${r}"></option>`,
        )}</datalist></label>`
      : ''
  }<label class="field"><span>Группа</span><select name="groupId">${pjOption('', 'Без группы', !node.groupId)}${pjGroupsOf(project).map((g) =>
    pjOption(g.id, g.title, g.id === node.groupId),
  )}</select></label><label class="field"><span>Заметки</span><textarea name="notes" rows="8">${node.notes || ''}</textarea></label><div class="pj-field-pair"><label class="field"><span>X</span><input name="x" type="number" min="0" max="9600" step="1" required value="${
    node.x
  }"></label><label class="field"><span>Y</span><input name="y" type="number" min="0" max="6400" step="1" required value="${node.y}"></label></div>`;
}

function pjNodeOptionLabel(n) {
  return pjNodeTitle(n) + (n.role ? ' · ' + n.role : '');
}

function pjEdgeForm(project, edge) {
  const list = (name, label, value) =>
    html`<label class="field"><span>${label}</span><select name="${name}" required>${project.nodes.map((n) => pjOption(n.id, pjNodeOptionLabel(n), n.id === value))}</select></label>`;
  return html`${list('from', 'Откуда', edge.from)}${list('to', 'Куда', edge.to)}<label class="field"><span>Подпись</span><input name="label" maxlength="100" value="${
    edge.label || ''
  }" placeholder="HTTPS, запросы, события…"></label><p class="note">Линия описывает связь в проекте. Настройки сети не меняются.</p>`;
}

function pjGroupForm(group) {
  return html`<label class="field"><span>Название</span><input name="title" maxlength="100" required value="${group.title || ''}" placeholder="Продакшен, разработка…"></label><label class="field"><span>Цвет рамки</span><input name="color" type="color" value="${
    pjFrameColour(group) || pjGroupColour
  }"></label><div class="pj-field-pair"><label class="field"><span>Ширина</span><input name="width" type="number" min="260" max="${PJC.MAX_WIDTH - group.x}" step="1" required value="${
    group.width
  }"></label><label class="field"><span>Высота</span><input name="height" type="number" min="220" max="${PJC.MAX_HEIGHT - group.y}" step="1" required value="${
    group.height
  }"></label></div><p class="note">Shift + нажатие выбирает несколько узлов. Их можно объединить кнопкой «В группу».</p>`;
}

function pjLinksView(project) {
  const byId = new Map(project.nodes.map((n) => [n.id, n]));
  const name = (id) => (byId.has(id) ? pjNodeTitle(byId.get(id)) : '');
  const edges = project.edges || [];
  const rows = edges.length
    ? html`<ul class="pj-links">${edges.map(
        (e) =>
          html`<li><button type="button" class="pj-link-row" data-project-action="edit-edge" data-id="${e.id}"><span>${name(e.from)} → ${name(e.to)}</span><small>${
            e.label || 'Без подписи'
          }</small></button></li>`,
      )}</ul>`
    : html`<p class="note">Связей пока нет. Соедините два узла на карте.</p>`;
  return html`${rows}<button type="button" class="button" data-project-action="add-edge"${attrs({ disabled: project.nodes.length < 2 })}>Добавить связь</button>`;
}

// Title, fields and delete button of a map element's editor.
export function pjMapEditor(project, editor) {
  const v = editor.value;
  if (editor.kind === 'node') {
    return {
      title: v.kind === 'server' ? 'Сервер в проекте' : 'Заметка',
      fields: pjNodeForm(project, v),
      remove: editor.isNew ? null : ['Убрать с карты', 'delete-node', v.id],
    };
  }
  if (editor.kind === 'edge') {
    return { title: editor.isNew ? 'Новая связь' : 'Связь', fields: pjEdgeForm(project, v), remove: editor.isNew ? null : ['Удалить связь', 'delete-edge', v.id] };
  }
  if (editor.kind === 'group') {
    return { title: editor.isNew ? 'Новая группа' : 'Группа', fields: pjGroupForm(v), remove: editor.isNew ? null : ['Удалить рамку', 'delete-group', v.id] };
  }
  if (editor.kind === 'links') return { title: 'Связи проекта', view: pjLinksView(project) };
  return null;
}

// What saving an element's editor writes: numbers where the form has text; null saves nothing.
export function pjPrepareElement(kind, value) {
  if (kind === 'node') {
    const x = pjNumber(value.x);
    const y = pjNumber(value.y);
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    value.x = x;
    value.y = y;
    if (!value.groupId) delete value.groupId;
    if (value.kind !== 'server') delete value.connectionId;
    return value;
  }
  if (kind === 'group') {
    const fit = (entered, low, room, fallback) => {
      const n = pjNumber(entered);
      return Math.max(low, Math.min(room, Number.isFinite(n) && n !== 0 ? n : fallback));
    };
    value.width = fit(value.width, 260, PJC.MAX_WIDTH - value.x, 600);
    value.height = fit(value.height, 220, PJC.MAX_HEIGHT - value.y, 420);
    return value;
  }
  // A runbook's parameters and servers are prepared by the workspace tools.
  if (kind === 'runbook') return workspaceTools.prepareRunbook(value) || null;
  return value;
}

// ---- map actions ----

function pjRefuseWhileDirty() {
  if (projectsState.saving) {
    toast(pjWaitText);
    return true;
  }
  if (pjDirty()) {
    toast(pjDirtyText);
    return true;
  }
  return false;
}

export function pjFocusNode(id) {
  const canvas = $('pj-canvas');
  const shown = pjActive();
  const node = shown ? shown.nodes.find((n) => n.id === id) : null;
  if (!canvas || !node) return;
  const z = projectsState.zoom;
  canvas.scrollLeft = (node.x + PJC.NODE_WIDTH / 2) * z - canvas.clientWidth / 2;
  canvas.scrollTop = (node.y + PJC.NODE_HEIGHT / 2) * z - canvas.clientHeight / 2;
}

function pjWithElement(list, id, change) {
  const shown = pjActive();
  if (!shown) return null;
  const next = pjCopy(shown);
  if (!Array.isArray(next[list])) next[list] = [];
  const item = next[list].find((x) => x.id === id);
  if (!item) return null;
  change(next, item);
  return next;
}

export function pjToggleSelection(id) {
  const s = projectsState;
  const shown = pjActive();
  if (!shown || !shown.nodes.some((n) => n.id === id)) return false;
  if (s.saving || pjDirty()) {
    toast(pjDirtyText);
    return false;
  }
  if (s.editor) s.editor = null;
  s.selected = null;
  s.selection = s.selection.includes(id) ? s.selection.filter((x) => x !== id) : [...s.selection, id];
  pjDraw();
  return true;
}

function pjSelectedNodes(project) {
  const chosen = new Set(projectsState.selection);
  return project.nodes.filter((n) => chosen.has(n.id));
}

export async function pjAlignSelection(mode) {
  const shown = pjActive();
  if (!shown || pjRefuseWhileDirty()) return false;
  const picked = pjSelectedNodes(shown).sort((a, b) => a.x - b.x || a.y - b.y);
  if (picked.length < 2) return false;
  const left = Math.min(...picked.map((n) => n.x));
  const top = Math.min(...picked.map((n) => n.y));
  const last = picked.length - 1;
  if ((mode === 'row' && left + last * 260 > PJC.MAX_X) || (mode === 'column' && top + last * 214 > PJC.MAX_Y)) {
    toast('Выбранные узлы не поместятся в один ряд. Выберите меньше узлов или перенесите их ближе к началу карты.');
    return false;
  }
  const next = pjCopy(shown);
  picked.forEach((n, i) => {
    let x = n.x;
    let y = n.y;
    if (mode === 'left') x = left;
    else if (mode === 'row') [x, y] = [left + i * 260, top];
    else if (mode === 'column') [x, y] = [left, top + i * 214];
    else return;
    const p = pjBoundedPosition(x, y);
    const target = next.nodes.find((m) => m.id === n.id);
    target.x = p.x;
    target.y = p.y;
  });
  return pjPersist(next);
}

export async function pjGroupSelection() {
  const shown = pjActive();
  if (!shown || pjRefuseWhileDirty()) return false;
  const picked = pjSelectedNodes(shown);
  if (picked.length < 2) return false;
  const xs = picked.map((n) => n.x);
  const ys = picked.map((n) => n.y);
  const x = Math.max(0, Math.min(...xs) - 24);
  const y = Math.max(0, Math.min(...ys) - 60);
  const group = {
    id: 'group_' + pjUUID(),
    title: 'Новая группа',
    color: pjGroupColour,
    x,
    y,
    width: Math.min(PJC.MAX_WIDTH - x, Math.max(...xs) + 244 - x),
    height: Math.min(PJC.MAX_HEIGHT - y, Math.max(...ys) + 198 - y),
    collapsed: false,
  };
  const next = pjCopy(shown);
  if (!Array.isArray(next.groups)) next.groups = [];
  next.groups.push(group);
  const chosen = new Set(picked.map((n) => n.id));
  for (const n of next.nodes) if (chosen.has(n.id)) n.groupId = group.id;
  if (!(await pjPersist(next))) return false;
  const saved = pjActive();
  const stored = saved && pjGroupsOf(saved).find((g) => g.id === group.id);
  if (stored) await pjOpenEditor('group', stored, false);
  return true;
}

export async function pjMoveNode(id, x, y) {
  const shown = pjActive();
  if (!shown || pjRefuseWhileDirty()) return false;
  const node = shown.nodes.find((n) => n.id === id);
  if (!node) return false;
  const p = pjBoundedPosition(x, y);
  if (p.x === node.x && p.y === node.y) return false;
  const next = pjWithElement('nodes', id, (_, n) => {
    n.x = p.x;
    n.y = p.y;
  });
  const ok = await pjPersist(next);
  pjFocusHandle('node', id);
  return ok;
}

export async function pjMoveGroup(id, dx, dy) {
  const shown = pjActive();
  if (!shown || pjRefuseWhileDirty()) return false;
  const group = pjGroupsOf(shown).find((g) => g.id === id);
  if (!group) return false;
  const members = shown.nodes.filter((n) => n.groupId === id);
  const frame = { x: group.x, y: group.y, width: group.collapsed ? PJC.COLLAPSED_WIDTH : group.width, height: group.collapsed ? PJC.COLLAPSED_HEIGHT : group.height };
  const d = pjBoundOffset(pjDragLimits(members, frame), dx, dy);
  if (!d.dx && !d.dy) return false;
  const ok = await pjPersist(pjMovedProject(shown, id, new Set(members.map((n) => n.id)), d));
  pjFocusHandle('group', id);
  return ok;
}

function pjMovedProject(project, groupId, memberIds, d) {
  const next = pjCopy(project);
  for (const n of next.nodes) {
    if (!memberIds.has(n.id)) continue;
    n.x += d.dx;
    n.y += d.dy;
  }
  const g = groupId ? pjGroupsOf(next).find((x) => x.id === groupId) : null;
  if (g) {
    g.x += d.dx;
    g.y += d.dy;
  }
  return next;
}

export function pjFocusHandle(kind, id) {
  const h = document.querySelector(`[data-pj-handle="${kind}"][data-id="${CSS.escape(id)}"]`);
  if (h) h.focus();
}

function pjSetZoom(zoom, centre) {
  const s = projectsState;
  const canvas = $('pj-canvas');
  const before = s.zoom;
  s.zoom = clamp(Math.round(zoom * 100) / 100, PJC.ZOOM_MIN, PJC.ZOOM_MAX);
  let point = centre;
  if (!point && canvas) {
    point = { x: (canvas.scrollLeft + canvas.clientWidth / 2) / before, y: (canvas.scrollTop + canvas.clientHeight / 2) / before };
  }
  pjDraw();
  const after = $('pj-canvas');
  if (after && point) {
    after.scrollLeft = point.x * s.zoom - after.clientWidth / 2;
    after.scrollTop = point.y * s.zoom - after.clientHeight / 2;
  }
}

function pjFit() {
  const shown = pjActive();
  const canvas = $('pj-canvas');
  if (!shown || !canvas) return;
  const hidden = pjHiddenIds(shown);
  let left = 0;
  let top = 0;
  let right = 700;
  let bottom = 450;
  for (const n of shown.nodes) {
    if (hidden.has(n.id)) continue;
    left = Math.min(left, n.x - 40);
    top = Math.min(top, n.y - 40);
    right = Math.max(right, n.x + 280);
    bottom = Math.max(bottom, n.y + 234);
  }
  for (const g of pjGroupsOf(shown)) {
    left = Math.min(left, g.x - 20);
    top = Math.min(top, g.y - 20);
    right = Math.max(right, g.x + (g.collapsed ? PJC.COLLAPSED_WIDTH : g.width) + 40);
    bottom = Math.max(bottom, g.y + (g.collapsed ? PJC.COLLAPSED_HEIGHT : g.height) + 40);
  }
  const s = projectsState;
  s.zoom = Math.max(PJC.ZOOM_MIN, Math.min(1, canvas.clientWidth / (right - left), canvas.clientHeight / (bottom - top)));
  pjDraw();
  const after = $('pj-canvas');
  if (after) {
    after.scrollLeft = left * s.zoom;
    after.scrollTop = top * s.zoom;
  }
}

async function pjConfirmRemoval(title, text) {
  return confirmDialog(title, html`<p>${text}</p>`, 'Удалить', true);
}

async function pjDeleteNode(id) {
  if (!(await pjConfirmRemoval('Убрать узел с карты?', 'Удалятся заметки этого узла и его связи. Серверы в каталоге и SSH-сессии сохранятся.'))) return;
  const shown = pjActive();
  if (!shown) return;
  const next = pjCopy(shown);
  next.nodes = next.nodes.filter((n) => n.id !== id);
  next.edges = (next.edges || []).filter((e) => e.from !== id && e.to !== id);
  pjPruneReferences(next);
  if (await pjPersist(next)) {
    projectsState.selection = [];
    projectsState.selected = null;
    pjRepaint();
  }
}

async function pjDeleteEdge(id) {
  if (!(await pjConfirmRemoval('Удалить связь?', 'Удалится только линия на карте. Серверы в каталоге и SSH-сессии сохранятся.'))) return;
  const shown = pjActive();
  if (!shown) return;
  const next = pjCopy(shown);
  next.edges = (next.edges || []).filter((e) => e.id !== id);
  if (await pjPersist(next)) {
    projectsState.selection = [];
    projectsState.selected = null;
    pjRepaint();
  }
}

async function pjDeleteGroup(id) {
  if (!(await pjConfirmRemoval('Удалить группу?', 'Рамка исчезнет. Узлы и связи сохранятся.'))) return;
  const shown = pjActive();
  if (!shown) return;
  const next = pjCopy(shown);
  next.groups = pjGroupsOf(next).filter((g) => g.id !== id);
  for (const n of next.nodes) if (n.groupId === id) delete n.groupId;
  await pjPersist(next);
}

async function pjLinkNode(id) {
  const s = projectsState;
  if (!(await pjGuardDraft())) return;
  s.editor = null;
  if (!s.linkSource) s.linkSource = id;
  else if (s.linkSource === id) s.linkSource = null;
  else {
    const from = s.linkSource;
    s.linkSource = null;
    await pjOpenEditor('edge', { id: 'edge_' + pjUUID(), from, to: id, label: '' }, true);
    return;
  }
  pjDraw();
}

async function pjConnectNode(id) {
  const shown = pjActive();
  const node = shown ? shown.nodes.find((n) => n.id === id) : null;
  const c = node ? pjConnectionOf(node) : null;
  if (!c || !(await pjGuardDraft())) return;
  const session = openSessionOf(c.id);
  if (session) await activateSession(session.id);
  else await authDialog(c.id);
}

export const pjMapActions = {
  'add-server': async (shown) => {
    const used = new Set(shown.nodes.map((n) => n.connectionId).filter(Boolean));
    const c = state.connections.find((x) => !used.has(x.id));
    if (!c) {
      toast('Все серверы каталога уже на карте. Добавьте новое подключение в разделе «Серверы».');
      return;
    }
    const at = pjOffset(shown);
    await pjOpenEditor('node', { id: 'node_' + pjUUID(), kind: 'server', connectionId: c.id, title: '', role: '', notes: '', x: at.x, y: at.y }, true);
  },
  'add-note': async (shown) => {
    const at = pjOffset(shown);
    await pjOpenEditor('node', { id: 'note_' + pjUUID(), kind: 'note', title: '', role: '', notes: '', x: at.x, y: at.y }, true);
  },
  'edit-node': async (shown, id) => {
    const node = shown.nodes.find((n) => n.id === id);
    if (!node) return;
    if (!(await pjGuardDraft())) return;
    projectsState.selection = [id];
    projectsState.selected = id;
    await pjOpenEditor('node', node, false);
  },
  'delete-node': (_, id) => pjDeleteNode(id),
  'add-edge': async (shown) => {
    if (shown.nodes.length < 2) return;
    await pjOpenEditor('edge', { id: 'edge_' + pjUUID(), from: shown.nodes[0].id, to: shown.nodes[1].id, label: '' }, true);
  },
  'edit-edge': async (shown, id) => {
    const edge = (shown.edges || []).find((e) => e.id === id);
    if (edge) await pjOpenEditor('edge', edge, false);
  },
  'delete-edge': (_, id) => pjDeleteEdge(id),
  links: () => pjOpenEditor('links', {}, false),
  'link-node': (_, id) => pjLinkNode(id),
  'cancel-link': () => {
    projectsState.linkSource = null;
    pjDraw();
  },
  'connect-node': (_, id) => pjConnectNode(id),
  'health-node': async (shown, id) => {
    const node = shown.nodes.find((n) => n.id === id);
    if (node && (await pjGuardDraft())) await workspaceTools.configureHealth(pjCopy(shown), pjCopy(node));
  },
  'add-group': () =>
    pjOpenEditor('group', { id: 'group_' + pjUUID(), title: '', color: pjGroupColour, x: 40, y: 40, width: 600, height: 420, collapsed: false }, true),
  'edit-group': async (shown, id) => {
    const g = pjGroupsOf(shown).find((x) => x.id === id);
    if (g) await pjOpenEditor('group', g, false);
  },
  'toggle-group': async (shown, id) => {
    if (!(await pjGuardDraft())) return;
    const next = pjWithElement('groups', id, (_, g) => {
      g.collapsed = !g.collapsed;
    });
    if (next) await pjPersist(next);
  },
  'delete-group': (_, id) => pjDeleteGroup(id),
  'group-selection': () => pjGroupSelection(),
  align: (_, mode) => pjAlignSelection(mode),
  'clear-selection': () => {
    projectsState.selection = [];
    pjDraw();
  },
  'zoom-in': () => pjSetZoom(projectsState.zoom + 0.1),
  'zoom-out': () => pjSetZoom(projectsState.zoom - 0.1),
  fit: () => pjFit(),
};

// ---- pointer drags ----

export function pjCancelDrag(repaint) {
  const d = projectsState.drag;
  if (!d) return;
  projectsState.drag = null;
  if (d.frame) cancelAnimationFrame(d.frame);
  if (repaint) pjRepaint();
}

function pjDragCurrent(d) {
  return projectsState.drag === d && pjShown() && pjActive() === d.project;
}

export function pjStartDrag(event, handle) {
  const s = projectsState;
  const shown = pjActive();
  if (!shown || s.saving) return;
  if (pjDirty()) {
    toast(pjDirtyText);
    return;
  }
  pjCancelDrag(false);
  const kind = handle.dataset.pjHandle;
  const id = handle.dataset.id;
  let members;
  let group = null;
  if (kind === 'group') {
    group = pjGroupsOf(shown).find((g) => g.id === id);
    if (!group) return;
    members = shown.nodes.filter((n) => n.groupId === id);
  } else {
    if (!s.selection.includes(id)) {
      s.selection = [id];
      for (const card of document.querySelectorAll('.pj-node.selected')) card.classList.remove('selected');
      const card = document.querySelector(`.pj-node[data-node-id="${CSS.escape(id)}"]`);
      if (card) card.classList.add('selected');
    }
    const chosen = new Set(s.selection);
    members = shown.nodes.filter((n) => chosen.has(n.id));
  }
  const canvas = $('pj-canvas');
  const frame = group
    ? { x: group.x, y: group.y, width: group.collapsed ? PJC.COLLAPSED_WIDTH : group.width, height: group.collapsed ? PJC.COLLAPSED_HEIGHT : group.height }
    : null;
  s.drag = {
    project: shown,
    groupId: group ? group.id : null,
    members: members.map((n) => ({ id: n.id, x: n.x, y: n.y })),
    group: frame,
    limits: pjDragLimits(members, frame),
    pointer: { x: event.clientX, y: event.clientY },
    last: { x: event.clientX, y: event.clientY },
    scroll: { x: canvas ? canvas.scrollLeft : 0, y: canvas ? canvas.scrollTop : 0 },
    pointerId: event.pointerId,
    handle,
    preview: null,
    frame: 0,
    offset: { dx: 0, dy: 0 },
  };
  try {
    handle.setPointerCapture(event.pointerId);
  } catch (_) {
    // a pointer that is already gone ends the drag at its cancel
  }
}

function pjDragOffsetNow(d) {
  const canvas = $('pj-canvas');
  const z = projectsState.zoom;
  const sx = canvas ? canvas.scrollLeft - d.scroll.x : 0;
  const sy = canvas ? canvas.scrollTop - d.scroll.y : 0;
  return pjBoundOffset(d.limits, (d.last.x - d.pointer.x + sx) / z, (d.last.y - d.pointer.y + sy) / z);
}

// The light copy a drag repaints from: positions only, never notes, runbooks or the workspace.
function pjDragPreview(d) {
  const project = d.project;
  const nodes = project.nodes.map((n) => ({ id: n.id, x: n.x, y: n.y, groupId: n.groupId }));
  const groups = pjGroupsOf(project).map((g) => ({ id: g.id, x: g.x, y: g.y, width: g.width, height: g.height, collapsed: g.collapsed }));
  const moving = new Set(d.members.map((m) => m.id));
  const touching = (project.edges || []).filter((e) => moving.has(e.from) || moving.has(e.to));
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const cards = new Map();
  for (const m of d.members) {
    const card = document.querySelector(`.pj-node[data-node-id="${CSS.escape(m.id)}"]`);
    if (card) cards.set(m.id, card);
  }
  const lines = new Map();
  for (const e of touching) {
    const el = document.querySelector(`.pj-edge[data-edge-id="${CSS.escape(e.id)}"]`);
    if (el) lines.set(e.id, { el, line: el.querySelector('.pj-edge-line'), hit: el.querySelector('.pj-edge-hit'), guide: el.querySelector('.pj-edge-guide'), label: el.querySelector('.pj-edge-label') });
  }
  // The anchors and obstacles are built once; each step moves the members' boxes in place.
  const { anchors, obstacles } = pjAnchors(nodes, groups);
  const frameBox = d.groupId ? obstacles.find((o) => o.id === d.groupId || o.id === d.groupId + ':head') : null;
  return {
    anchors,
    obstacles,
    frameBox,
    nodes,
    groups,
    byId,
    touching,
    cards,
    lines,
    frameEl: d.groupId ? document.querySelector(`.pj-group[data-group-id="${CSS.escape(d.groupId)}"]`) : null,
    world: document.querySelector('.pj-world'),
    worldSize: document.querySelector('.pj-world-size'),
    svg: document.querySelector('.pj-lines'),
    size: pjWorldSize(project),
  };
}

function pjDragFrame(d) {
  KV_TEST_SEAM: if (testHooks.dragStep) return testHooks.dragStep(() => pjDragStep(d));
  return pjDragStep(d);
}

function pjDragStep(d) {
  d.frame = 0;
  if (!pjDragCurrent(d)) {
    pjCancelDrag(false);
    return;
  }
  if (!d.preview) d.preview = pjDragPreview(d);
  const p = d.preview;
  const off = pjDragOffsetNow(d);
  d.offset = off;
  let right = 0;
  let bottom = 0;
  for (const m of d.members) {
    const n = p.byId.get(m.id);
    n.x = m.x + off.dx;
    n.y = m.y + off.dy;
    right = Math.max(right, n.x + PJC.NODE_WIDTH + 40);
    bottom = Math.max(bottom, n.y + PJC.NODE_HEIGHT + 40);
    const box = p.anchors.get(m.id);
    if (box && box.id === m.id) {
      box.x = n.x;
      box.y = n.y;
    }
    const card = p.cards.get(m.id);
    if (card) {
      card.style.left = n.x + 'px';
      card.style.top = n.y + 'px';
    }
  }
  if (d.groupId) {
    const g = p.groups.find((x) => x.id === d.groupId);
    g.x = d.group.x + off.dx;
    g.y = d.group.y + off.dy;
    if (p.frameBox) {
      p.frameBox.x = g.x;
      p.frameBox.y = g.y;
    }
    right = Math.max(right, g.x + d.group.width + 40);
    bottom = Math.max(bottom, g.y + d.group.height + 40);
    if (p.frameEl) {
      p.frameEl.style.left = g.x + 'px';
      p.frameEl.style.top = g.y + 'px';
    }
  }
  if (p.lines.size) {
    const { anchors, obstacles } = p;
    for (const e of p.touching) {
      const l = p.lines.get(e.id);
      if (!l) continue;
      const from = anchors.get(e.from);
      const to = anchors.get(e.to);
      if (!from || !to || from === to) continue;
      const g = pjEdgeGeometry(from, to, e.label, obstacles);
      l.line.setAttribute('d', g.path);
      l.hit.setAttribute('d', g.path);
      const guide = g.labelGuide;
      l.guide.setAttribute('d', guide ? `M${guide.x1} ${guide.y1}L${guide.x2} ${guide.y2}` : '');
      l.label.setAttribute('x', pjRound(g.x));
      l.label.setAttribute('y', pjRound(g.y));
    }
  }
  if (right > p.size.width || bottom > p.size.height) {
    p.size = { width: Math.max(p.size.width, right), height: Math.max(p.size.height, bottom) };
    const z = projectsState.zoom;
    if (p.world) {
      p.world.style.width = p.size.width + 'px';
      p.world.style.height = p.size.height + 'px';
    }
    if (p.worldSize) {
      p.worldSize.style.width = p.size.width * z + 'px';
      p.worldSize.style.height = p.size.height * z + 'px';
    }
    if (p.svg) {
      p.svg.setAttribute('width', p.size.width);
      p.svg.setAttribute('height', p.size.height);
    }
  }
}

export function pjDragMove(event) {
  const d = projectsState.drag;
  if (!d || event.pointerId !== d.pointerId) return;
  d.last = { x: event.clientX, y: event.clientY };
  if (!d.frame) d.frame = requestAnimationFrame(() => pjDragFrame(d));
}

export async function pjDragEnd(event) {
  const d = projectsState.drag;
  if (!d || event.pointerId !== d.pointerId) return;
  d.last = { x: event.clientX, y: event.clientY };
  if (!pjDragCurrent(d)) {
    pjCancelDrag(false);
    return;
  }
  const off = pjDragOffsetNow(d);
  pjCancelDrag(false);
  try {
    d.handle.releasePointerCapture(d.pointerId);
  } catch (_) {
    // already released
  }
  if (!off.dx && !off.dy) return;
  await pjPersist(pjMovedProject(d.project, d.groupId, new Set(d.members.map((m) => m.id)), off));
}

export function pjDragCancelled(event) {
  const d = projectsState.drag;
  if (!d || (event && event.pointerId !== undefined && event.pointerId !== d.pointerId)) return;
  pjCancelDrag(true);
}
