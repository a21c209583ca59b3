// Pointer drags on the project map: a node, a group or the selection follows the pointer in
// animation frames and is saved once at the end; a cancelled drag puts everything back.

import { toast } from './dialogs.js';
import { $ } from './markup.js';
import { PJC, pjAnchors, pjBoundOffset, pjDragLimits, pjEdgeGeometry, pjGroupsOf, pjRound, pjWorldSize } from './projects-geometry.js';
import { pjMovedProject } from './projects-selection.js';
import { pjActive, pjDirty, pjDirtyText, pjPersist, pjRepaint, pjShown, projectsState } from './projects-state.js';
import { testHooks } from './test-hooks.js';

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
