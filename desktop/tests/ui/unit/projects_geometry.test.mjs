// The project map's geometry in node, imported from the page's module as it stands.
import assert from 'node:assert/strict';
import test from 'node:test';
import { PJC, pjBoundedPosition, pjEdgeGeometry, pjLabelWidth, pjOffset } from '../../../ui/app/projects-geometry.js';

test('an edge leaves the side facing its target and curves at least 70 units out', () => {
  const cases = [
    // [from, to, path]
    [{ x: 0, y: 0 }, { x: 400, y: 0 }, 'M220 87 C301 87 319 87 400 87'],
    [{ x: 400, y: 0 }, { x: 0, y: 0 }, 'M400 87 C319 87 301 87 220 87'],
    [{ x: 0, y: 0 }, { x: 230, y: 100 }, 'M220 87 C290 87 160 187 230 187'],
    [{ x: 0, y: 0, width: 260, height: 54 }, { x: 1000, y: 0 }, 'M260 27 C593 27 667 87 1000 87'],
  ];
  for (const [from, to, path] of cases) {
    const g = pjEdgeGeometry(from, to, '', []);
    assert.equal(g.path, path, JSON.stringify([from, to]));
    assert.equal(g.labelGuide, undefined);
  }
});

test('a label stands above the middle, or below both ends when a box is in its way', () => {
  const from = { x: 0, y: 0 };
  const to = { x: 400, y: 0 };
  assert.deepEqual(pjEdgeGeometry(from, to, 'db', []), { path: 'M220 87 C301 87 319 87 400 87', x: 310, y: 77 });
  const blocked = pjEdgeGeometry(from, to, 'db', [{ x: 250, y: 50, width: 100, height: 100 }]);
  assert.equal(blocked.y, 198); // 24 below the lower of the two boxes
  assert.deepEqual(blocked.labelGuide, { x1: 310, y1: 87, x2: 310, y2: 182 });
  // Blocked below as well: above both boxes when there is room there.
  const low = { x: 0, y: 200 };
  const high = { x: 400, y: 200 };
  const both = pjEdgeGeometry(low, high, 'db', [
    { x: 250, y: 250, width: 100, height: 100 },
    { x: 250, y: 380, width: 100, height: 100 },
  ]);
  assert.equal(both.y, 186);
  // No room anywhere: under the lowest obstacle.
  const none = pjEdgeGeometry(from, to, 'db', [
    { x: 250, y: 50, width: 100, height: 100 },
    { x: 250, y: 160, width: 100, height: 100 },
  ]);
  assert.equal(none.y, 284);
});

test('label widths: capitals and wide scripts count wider than small letters and spaces', () => {
  const cases = [
    ['', 16],
    ['ab', 32],
    ['A b', 39],
    ['Яд', 35],
    ['漢', 29],
    ['@%', 38],
  ];
  for (const [label, width] of cases) assert.equal(pjLabelWidth(label), width, label);
});

test('a new card takes the first free slot of the grid; a full project is refused', () => {
  assert.deepEqual(pjOffset({ nodes: [] }), { x: 70, y: 80 });
  assert.deepEqual(pjOffset({ nodes: [{ x: 70, y: 80 }] }), { x: 360, y: 80 });
  assert.deepEqual(pjOffset({ nodes: [{ x: 70, y: 80 }, { x: 360, y: 80 }, { x: 70, y: 330 }] }), { x: 360, y: 330 });
  // A card off the grid blocks every slot its box (grown by 20 on each side) overlaps.
  assert.deepEqual(pjOffset({ nodes: [{ x: 100, y: 100 }] }), { x: 360, y: 80 });
  const full = { nodes: Array.from({ length: PJC.MAX_NODES }, (_, i) => ({ x: i, y: 0 })) };
  assert.throws(() => pjOffset(full), { message: 'В проекте уже 200 узлов. Создайте ещё один проект.' });
});

test('positions are rounded numbers inside the map; other values are refused', () => {
  assert.deepEqual(pjBoundedPosition('12.6', 99999), { x: 13, y: PJC.MAX_Y });
  assert.deepEqual(pjBoundedPosition(-5, 7.4), { x: 0, y: 7 });
  for (const bad of [['x', 1], [1, ''], [null, 1], [1, NaN], [Infinity, 0]]) {
    assert.throws(() => pjBoundedPosition(...bad), { message: 'Координаты должны быть числами.' }, JSON.stringify(bad));
  }
});
