// The project map's own actions: add, edit, link and delete its elements, collapse, zoom and fit;
// and the dispatch of every projects action (data-project-action): the frame's, the map's and the
// workspace tools'.
// The map's geometry is projects-geometry.js, its painting projects-paint.js, the editors of its
// elements projects-editors.js, selection and moves projects-selection.js, pointer drags
// projects-drag.js.

import { authDialog } from './connect.js';
import { confirmDialog, toast } from './dialogs.js';
import { dataClickHandlers } from './handlers.js';
import { healthWorkspace } from './health-dialog.js';
import { $, html } from './markup.js';
import { clamp } from './numbers.js';
import { PJC, pjGroupsOf, pjOffset } from './projects-geometry.js';
import { pjConnectionOf, pjHiddenIds } from './projects-paint.js';
import { pjAlignSelection, pjGroupSelection, pjWithElement } from './projects-selection.js';
import { nodeFocusWanted, pjActive, pjCopy, pjGroupColour, pjGuardDraft, pjOpenEditor, pjPersist, pjPruneReferences,
  pjRepaint, pjUUID, pjWaitText, projectsState } from './projects-state.js';
import { pjDraw, pjFrameActions, pjHas, pjZoomActions } from './projects-view.js';
import { openSessionOf, state } from './store.js';
import { activateSession } from './terminal.js';
import { workspaceTools } from './workspace-tools.js';

export function pjFocusNode(id) {
  const canvas = $('pj-canvas');
  const shown = pjActive();
  const node = shown ? shown.nodes.find((n) => n.id === id) : null;
  if (!canvas || !node) return;
  const z = projectsState.zoom;
  canvas.scrollLeft = (node.x + PJC.NODE_WIDTH / 2) * z - canvas.clientWidth / 2;
  canvas.scrollTop = (node.y + PJC.NODE_HEIGHT / 2) * z - canvas.clientHeight / 2;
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
    if (node && (await pjGuardDraft())) await healthWorkspace.configure(pjCopy(shown), pjCopy(node));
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

// The workspace and runbook panels and the health display are served by the workspace tools.
const pjToolActions = ['save-workspace', 'restore-workspace', 'add-runbook', 'edit-runbook', 'delete-runbook', 'runbook-preview', 'prepare-runbook', 'execute-runbook'];

export async function pjPerform(name, id) {
  const s = projectsState;
  if (s.saving && !pjZoomActions.has(name)) {
    toast(pjWaitText);
    return;
  }
  if (pjHas(pjFrameActions, name)) {
    await pjFrameActions[name](id);
    return;
  }
  const shown = pjActive();
  if (!shown) return;
  if (pjHas(pjMapActions, name)) {
    await pjMapActions[name](shown, id);
    return;
  }
  if (pjToolActions.includes(name)) await workspaceTools.projectAction(name, id, pjCopy(shown));
}

dataClickHandlers.projectAction = (name, target) => pjPerform(name, target.dataset.id);
nodeFocusWanted.subscribe((id) => pjFocusNode(id));
