// The project map's selection and moves: selecting nodes, aligning and grouping the selection,
// moving a node or a group by keyboard, and the focus after a move.

import { toast } from './dialogs.js';
import { PJC, pjBoundOffset, pjBoundedPosition, pjDragLimits, pjGroupsOf } from './projects-geometry.js';
import { pjActive, pjCopy, pjDirty, pjDirtyText, pjGroupColour, pjOpenEditor, pjPersist, pjRepaint, pjUUID, pjWaitText,
  projectsState } from './projects-state.js';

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
  pjRepaint();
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

export function pjMovedProject(project, groupId, memberIds, d) {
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

export function pjWithElement(list, id, change) {
  const shown = pjActive();
  if (!shown) return null;
  const next = pjCopy(shown);
  if (!Array.isArray(next[list])) next[list] = [];
  const item = next[list].find((x) => x.id === id);
  if (!item) return null;
  change(next, item);
  return next;
}
