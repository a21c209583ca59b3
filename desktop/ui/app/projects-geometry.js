// The project map's geometry: its constants, the world size, the anchors of nodes and collapsed
// groups, the curved lines and where their labels stand, the free slot for a new card and the
// bounds of positions and drags. No DOM.

import { failure } from './failure.js';
import { clamp } from './numbers.js';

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

export function pjGroupsOf(project) {
  return Array.isArray(project.groups) ? project.groups : [];
}

export function pjWorldSize(project) {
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
export function pjAnchors(nodes, groups) {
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

export function pjRound(v) {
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

export function pjNumber(v) {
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
export function pjDragLimits(members, frame) {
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

export function pjBoundOffset(lim, dx, dy) {
  return { dx: Math.round(clamp(dx, lim.minX, lim.maxX)), dy: Math.round(clamp(dy, lim.minY, lim.maxY)) };
}
