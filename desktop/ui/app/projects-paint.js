// The project map as markup: the cards of its nodes, the frames of its groups, the lines between
// them with their labels, the board and the toolbar.

import { icon } from './icons.js';
import { attrs, html } from './markup.js';
import { PJC, pjAnchors, pjEdgeGeometry, pjGroupsOf, pjRound, pjWorldSize } from './projects-geometry.js';
import { pjColourPattern, projectsState } from './projects-state.js';
import { openSessionOf, state } from './store.js';

export function pjConnectionOf(node) {
  return node.kind === 'server' && node.connectionId ? state.connections.find((c) => c.id === node.connectionId) || null : null;
}

export function pjNodeTitle(node) {
  if (node.title) return node.title;
  const c = pjConnectionOf(node);
  if (c) return c.name;
  return node.kind === 'note' ? 'Заметка' : 'Сервер удалён';
}

export function pjHiddenIds(project) {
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

export function pjFrameColour(g) {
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
