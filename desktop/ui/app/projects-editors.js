// The project map's inspector forms: a node, a line, a group, a node's links; and the element a
// new editor starts from.

import { toast } from './dialogs.js';
import { attrs, html } from './markup.js';
import { PJC, pjGroupsOf, pjNumber } from './projects-geometry.js';
import { pjFrameColour, pjNodeTitle } from './projects-paint.js';
import { pjActive, pjByteError, pjCopy, pjGroupColour, pjPersist, pjPruneReferences, pjRepaint, pjViewKinds,
  projectsState } from './projects-state.js';
import { wtPrepareRunbook } from './runbooks.js';
import { state } from './store.js';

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
  if (kind === 'runbook') return wtPrepareRunbook(value) || null;
  return value;
}

const pjListOfKind = { node: 'nodes', edge: 'edges', group: 'groups', runbook: 'runbooks' };

export async function pjSaveEditor() {
  const s = projectsState;
  const e = s.editor;
  if (!e || s.saving || pjViewKinds.has(e.kind)) return false;
  const value = pjCopy(e.value);
  const tooLong = pjByteError(e.kind, value);
  if (tooLong) {
    s.error = tooLong;
    pjRepaint();
    return false;
  }
  let next;
  let newNode = null;
  if (e.kind === 'project') {
    next = value;
    next.name = String(next.name || '').trim();
  } else {
    const shown = pjActive();
    if (!shown) return false;
    const prepared = pjPrepareElement(e.kind, value);
    if (!prepared) return false;
    next = pjCopy(shown);
    const list = pjListOfKind[e.kind];
    if (!Array.isArray(next[list])) next[list] = [];
    const i = next[list].findIndex((x) => x.id === prepared.id);
    if (i >= 0) next[list][i] = prepared;
    else next[list].push(prepared);
    if (e.kind === 'node') {
      pjPruneReferences(next);
      if (e.isNew) newNode = prepared.id;
    }
  }
  const ok = await pjPersist(next, newNode);
  if (ok) toast('Проект сохранён.');
  return ok;
}
