// The project map against a real runtime: line geometry, free slots and bounds as tables in the
// page, new cards, collapsed groups, labels that step aside, pointer drags with the page's clock
// holding the animation frames, selection, alignment, grouping, keyboard moves and zoom.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, settle, startSuite, waitFor } from './harness.mjs';

let suite;
let server, browser, driver;
let ui;
let page;
before(async () => {
  suite = await startSuite('projects-canvas');
  ({ server, browser, driver } = suite);
  // The page's clock stays paused: animation frames run only when a case moves it.
  ui = await openPage(browser, server.origin, { driver });
  page = ui.page;
  await waitFor(page, () => __kvTest.state.online);
  await page.click('[data-nav="projects"]');
  await waitFor(page, () => document.querySelector('.pj-view') && !__kvTest.projectsState.loading);
});
after(async () => {
  await ui?.close();
  await suite?.stop();
});

const note = (id, x, y, extra = {}) => ({ id, kind: 'note', title: id, role: '', notes: '', x, y, ...extra });
const upserts = () => ui.commands('runtime_request').filter((c) => c.args.method === 'project.upsert');
const idle = () => waitFor(page, () => !__kvTest.projectsState.saving && !__kvTest.projectsState.loading);
const lastToast = () => page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent).at(-1));

async function stored(id) {
  return (await driver.rpc('project.list')).find((p) => p.id === id);
}

// A project saved by another client, then shown on the map.
async function mapOf(name, nodes, edges = [], groups = []) {
  const p = await driver.rpc('project.upsert', { id: '', name, description: '', revision: 0, nodes, edges, groups, runbooks: [] });
  await page.click('.page-head [data-project-action="reload"]');
  await idle();
  await page.click(`.pj-list-item[data-id="${p.id}"]`);
  await waitFor(page, (id) => __kvTest.projectsState.activeId === id && document.getElementById('pj-canvas'), p.id);
  return p;
}

async function scrollMap(x, y) {
  await page.evaluate(([sx, sy]) => {
    const c = document.getElementById('pj-canvas');
    c.scrollLeft = sx;
    c.scrollTop = sy;
  }, [x, y]);
}

const cardLeft = (id) => page.$eval(`.pj-node[data-node-id="${id}"]`, (e) => e.style.left);

describe('geometry', () => {
  test('edgeGeometry: ends, curve strength, label places and guides', async () => {
    const box = (x, y, w, h) => (w ? { x, y, width: w, height: h } : { x, y });
    const cases = [
      { name: 'forward', from: box(0, 0), to: box(400, 0), label: '', obstacles: [], want: { path: 'M220 87 C301 87 319 87 400 87', x: 310, y: 77 } },
      { name: 'backward', from: box(600, 0), to: box(0, 300), label: '', obstacles: [], want: { path: 'M600 87 C429 87 391 387 220 387', x: 410, y: 227 } },
      { name: 'close ends keep 70', from: box(0, 0), to: box(250, 0), label: '', obstacles: [], want: { path: 'M220 87 C290 87 180 87 250 87', x: 235, y: 77 } },
      { name: 'sized boxes', from: box(0, 0, 260, 54), to: box(400, 100), label: '', obstacles: [], want: { path: 'M260 27 C330 27 330 187 400 187', x: 330, y: 97 } },
      { name: 'free label', from: box(0, 0), to: box(600, 0), label: 'API', obstacles: [box(0, 0), box(600, 0)], want: { path: 'M220 87 C391 87 429 87 600 87', x: 410, y: 77 } },
      {
        name: 'covered label goes below both ends',
        from: box(0, 0), to: box(600, 0), label: 'API', obstacles: [box(0, 0), box(300, 0), box(600, 0)],
        want: { path: 'M220 87 C391 87 429 87 600 87', x: 410, y: 198, labelGuide: { x1: 410, y1: 87, x2: 410, y2: 182 } },
      },
      {
        name: 'below taken, above free',
        from: box(0, 300), to: box(600, 300), label: 'API', obstacles: [box(300, 300), box(300, 500)],
        want: { path: 'M220 387 C391 387 429 387 600 387', x: 410, y: 286, labelGuide: { x1: 410, y1: 387, x2: 410, y2: 293 } },
      },
      {
        name: 'neither free: below every obstacle',
        from: box(0, 0), to: box(600, 0), label: 'API', obstacles: [box(300, 0), box(300, 200)],
        want: { path: 'M220 87 C391 87 429 87 600 87', x: 410, y: 398, labelGuide: { x1: 410, y1: 87, x2: 410, y2: 382 } },
      },
    ];
    const got = await page.evaluate((list) => list.map((c) => __kvTest.projectWorkspace.edgeGeometry(c.from, c.to, c.label, c.obstacles)), cases);
    cases.forEach((c, i) => assert.deepEqual(got[i], c.want, c.name));

    const widths = [['', 16], ['api', 40], ['API', 49], ['Ёж @ 中', 67], ['Бэк-энд%', 16 + 11 + 8 * 6 + 11]];
    const measured = await page.evaluate((list) => list.map(([t]) => __kvTest.pjLabelWidth(t)), widths);
    assert.deepEqual(measured, widths.map(([, w]) => w));
  });

  test('offset: squares of growing radius over real rectangles; 200 nodes refuse', async () => {
    const cases = [
      { name: 'empty', nodes: [], want: { x: 70, y: 80 } },
      { name: 'second', nodes: [[70, 80]], want: { x: 360, y: 80 } },
      { name: 'third', nodes: [[70, 80], [360, 80]], want: { x: 70, y: 330 } },
      { name: 'fourth', nodes: [[70, 80], [360, 80], [70, 330]], want: { x: 360, y: 330 } },
      { name: 'fifth', nodes: [[70, 80], [360, 80], [70, 330], [360, 330]], want: { x: 650, y: 80 } },
      { name: 'moved off the grid', nodes: [[75, 85]], want: { x: 360, y: 80 } },
      { name: 'straddling two slots', nodes: [[215, 80]], want: { x: 70, y: 330 } },
      { name: 'full', nodes: Array.from({ length: 200 }, (_, i) => [(i % 33) * 290, Math.floor(i / 33) * 250]), want: 'В проекте уже 200 узлов. Создайте ещё один проект.' },
    ];
    const got = await page.evaluate((list) =>
      list.map((c) => {
        try {
          return __kvTest.projectWorkspace.offset({ nodes: c.nodes.map(([x, y], i) => ({ id: 'n' + i, x, y })) });
        } catch (e) {
          return e.message;
        }
      }), cases);
    cases.forEach((c, i) => assert.deepEqual(got[i], c.want, c.name));
  });

  test('boundedPosition rounds and clamps; a non-number fails', async () => {
    const cases = [
      [[10.4, 20.6], { x: 10, y: 21 }],
      [[-5, 7000], { x: 0, y: 6400 }],
      [[9600.4, 6399.6], { x: 9600, y: 6400 }],
      [['12', '7'], { x: 12, y: 7 }],
      [['x', 1], 'Координаты должны быть числами.'],
      [['', 1], 'Координаты должны быть числами.'],
      [[null, 1], 'Координаты должны быть числами.'],
      [['Infinity', 0], 'Координаты должны быть числами.'],
    ];
    const got = await page.evaluate((list) =>
      list.map(([[x, y]]) => {
        try {
          return __kvTest.projectWorkspace.boundedPosition(x, y);
        } catch (e) {
          return e.message;
        }
      }), cases);
    cases.forEach(([args, want], i) => assert.deepEqual(got[i], want, JSON.stringify(args)));
  });
});

describe('the map', () => {
  test('new notes take the free slots in order; with 200 nodes "Заметка" is refused', async () => {
    const p = await mapOf('Слоты', []);
    for (let i = 0; i < 5; i += 1) {
      await page.click('[data-project-action="add-note"]');
      await page.fill('#pj-editor-form [name="title"]', 'Заметка ' + i);
      await page.click('#pj-editor-form button[type="submit"]');
      await idle();
    }
    assert.deepEqual((await stored(p.id)).nodes.map((n) => [n.x, n.y]), [[70, 80], [360, 80], [70, 330], [360, 330], [650, 80]]);
    assert.equal(await lastToast(), 'Проект сохранён.');

    await mapOf('Сдвинутый', [note('note_a', 75, 85)]);
    await page.click('[data-project-action="add-note"]');
    assert.deepEqual(await page.$$eval('#pj-editor-form [name="x"], #pj-editor-form [name="y"]', (els) => els.map((e) => e.value)), ['360', '80']);
    await page.click('.pj-form-actions [data-project-action="close-editor"]');

    const full = await mapOf('Полный', Array.from({ length: 200 }, (_, i) => note('note_' + i, (i % 33) * 290, Math.floor(i / 33) * 250)));
    const before = upserts().length;
    await page.click('[data-project-action="add-note"]');
    await waitFor(page, () => [...document.querySelectorAll('#toasts .toast.error')].some((e) => e.textContent === 'В проекте уже 200 узлов. Создайте ещё один проект.'));
    assert.equal(await page.$('#pj-editor-form'), null);
    assert.equal(upserts().length, before);
    assert.equal((await stored(full.id)).nodes.length, 200);
  });

  test('a collapsed group hides its nodes: lines start at its box, a line inside it goes', async () => {
    const p = await mapOf(
      'Свёртка',
      [note('note_a', 70, 80, { groupId: 'group_g' }), note('note_b', 360, 80, { groupId: 'group_g' }), note('note_c', 900, 80)],
      [{ id: 'edge_in', from: 'note_a', to: 'note_b', label: '' }, { id: 'edge_out', from: 'note_a', to: 'note_c', label: '' }],
      [{ id: 'group_g', title: 'Прод', color: '#58b7a8', x: 40, y: 40, width: 600, height: 420, collapsed: false }],
    );
    assert.equal(await page.$$eval('.pj-edge', (els) => els.length), 2);
    await page.click('[data-project-action="toggle-group"][data-id="group_g"]');
    await idle();
    assert.equal((await stored(p.id)).groups[0].collapsed, true);
    assert.deepEqual(await page.$$eval('.pj-node', (els) => els.map((e) => e.dataset.nodeId)), ['note_c']);
    assert.deepEqual(await page.$$eval('.pj-edge', (els) => els.map((e) => e.dataset.edgeId)), ['edge_out']);
    assert.match(await page.$eval('.pj-edge-line', (e) => e.getAttribute('d')), /^M300 67 /);
    assert.deepEqual(await page.$eval('.pj-group', (e) => [e.style.width, e.style.height, e.className]), ['260px', '54px', 'pj-group collapsed']);
    assert.equal(await page.$eval('[data-project-action="toggle-group"]', (e) => e.getAttribute('aria-label')), 'Развернуть группу');
  });

  test('a label that would cover a node moves below the end boxes with a dashed guide', async () => {
    await mapOf('Подписи', [note('note_a', 70, 80), note('note_m', 370, 80), note('note_b', 670, 80)], [{ id: 'edge_l', from: 'note_a', to: 'note_b', label: 'HTTPS' }]);
    assert.deepEqual(await page.$eval('.pj-edge-label', (e) => [e.getAttribute('x'), e.getAttribute('y'), e.textContent]), ['480', '278', 'HTTPS']);
    const guide = await page.$eval('.pj-edge-guide', (e) => [e.getAttribute('d'), getComputedStyle(e).strokeDasharray]);
    assert.equal(guide[0], 'M480 167L480 262');
    assert.notEqual(guide[1], 'none');
    await page.click('.pj-edge-label');
    await waitFor(page, () => document.querySelector('.pj-inspector h2')?.textContent === 'Связь');
    assert.equal(await page.$eval('#pj-editor-form [name="label"]', (e) => e.value), 'HTTPS');
    await page.click('.pj-form-actions [data-project-action="close-editor"]');
  });

  test('a line drawn from one card\'s link button to another\'s is saved from its editor; Escape cancels drawing', async () => {
    const p = await mapOf('Связи', [note('note_from', 70, 80), note('note_to', 400, 80)]);
    await page.click('.pj-node[data-node-id="note_from"] [data-project-action="link-node"]');
    assert.equal(await page.$eval('.pj-link-hint span', (e) => e.textContent), 'Выберите кнопку связи на другом узле.');
    assert.equal(await page.$eval('.pj-node[data-node-id="note_to"] [data-project-action="link-node"]', (e) => e.getAttribute('aria-label')), 'Соединить с этим узлом');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('.pj-link-hint'), null);
    await page.click('.pj-node[data-node-id="note_from"] [data-project-action="link-node"]');
    await page.click('.pj-node[data-node-id="note_to"] [data-project-action="link-node"]');
    await waitFor(page, () => document.querySelector('.pj-inspector h2')?.textContent === 'Новая связь');
    assert.deepEqual(await page.$$eval('#pj-editor-form select', (els) => els.map((e) => e.value)), ['note_from', 'note_to']);
    await page.fill('#pj-editor-form [name="label"]', 'запросы');
    await page.click('#pj-editor-form button[type="submit"]');
    await idle();
    const edges = (await stored(p.id)).edges;
    assert.deepEqual(edges.map((e) => [e.from, e.to, e.label]), [['note_from', 'note_to', 'запросы']]);
    assert.match(edges[0].id, /^edge_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  test('drags: one preview step per frame, one save on release, the bounds hold; a lost pointer saves nothing', async () => {
    const p = await mapOf(
      'Перетаскивание',
      [note('note_d', 9500, 100), note('note_e', 9000, 100)],
      [{ id: 'edge_de', from: 'note_e', to: 'note_d', label: '' }],
      [{ id: 'group_empty', title: 'Пустая', color: '#58b7a8', x: 8900, y: 700, width: 600, height: 300, collapsed: false }],
    );
    await scrollMap(9000, 0);
    const handle = await page.$('[data-pj-handle="node"][data-id="note_d"]');
    const at = await handle.boundingBox();
    const before = upserts().length;
    const lineBefore = await page.$eval('.pj-edge-line', (e) => e.getAttribute('d'));
    await page.mouse.move(at.x + 20, at.y + at.height / 2);
    await page.mouse.down();
    for (const dx of [40, 120, 200]) await page.mouse.move(at.x + 20 + dx, at.y + at.height / 2 + 5);
    assert.equal(await cardLeft('note_d'), '9500px');
    await page.clock.runFor(20);
    assert.equal(await cardLeft('note_d'), '9600px');
    assert.notEqual(await page.$eval('.pj-edge-line', (e) => e.getAttribute('d')), lineBefore);
    assert.equal(upserts().length, before);
    await page.mouse.up();
    await idle();
    assert.equal(upserts().length, before + 1);
    let now = await stored(p.id);
    assert.deepEqual(now.nodes.map((n) => [n.id, n.x, n.y]), [['note_d', 9600, 105], ['note_e', 9000, 100]]);

    // The frame's head starts left of the scrolled viewport: the press lands on its visible part.
    await scrollMap(9000, 500);
    const canvas = await (await page.$('#pj-canvas')).boundingBox();
    const frame = await (await page.$('[data-pj-handle="group"][data-id="group_empty"]')).boundingBox();
    await page.mouse.move(canvas.x + 50, frame.y + frame.height / 2);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 550, frame.y + frame.height / 2);
    await page.clock.runFor(20);
    await page.mouse.up();
    await idle();
    now = await stored(p.id);
    assert.deepEqual([now.groups[0].x, now.groups[0].y], [9240, 700]);
    assert.equal(upserts().length, before + 2);

    await scrollMap(9000, 0);
    const e = await (await page.$('[data-pj-handle="node"][data-id="note_e"]')).boundingBox();
    await page.mouse.move(e.x + 20, e.y + e.height / 2);
    await page.mouse.down();
    await page.mouse.move(e.x + 120, e.y + e.height / 2);
    await page.clock.runFor(20);
    assert.equal(await cardLeft('note_e'), '9100px');
    await page.evaluate(() => {
      const d = __kvTest.projectsState.drag;
      d.handle.dispatchEvent(new PointerEvent('pointercancel', { pointerId: d.pointerId, bubbles: true }));
    });
    assert.equal(await page.evaluate(() => __kvTest.projectsState.drag), null);
    assert.equal(await cardLeft('note_e'), '9000px');
    await page.mouse.up();
    // No further save meanwhile.
    await settle(200);
    assert.equal(upserts().length, before + 2);
  });

  test('Shift-click selects instead of connecting; a row that would pass 9600 is refused; column and "В группу"', async () => {
    const conn = await driver.rpc('connection.upsert', { name: 'Карта', host: '192.0.2.20', port: 22, user: 'ops', group: 'Тест' });
    // The page learns the catalogue from its poll, which runs on the page's clock.
    await page.clock.runFor(2000);
    await waitFor(page, (id) => __kvTest.state.connections.some((c) => c.id === id), conn.id);
    const p = await mapOf('Выбор', [
      { id: 'node_s', kind: 'server', connectionId: conn.id, title: '', role: 'API', notes: '', x: 9200, y: 100 },
      note('note_2', 9300, 300),
      note('note_3', 9400, 500),
    ]);
    await scrollMap(9000, 0);
    const sessionOpens = () => ui.commands('runtime_request').filter((c) => c.args.method === 'session.open').length;
    await page.click('.pj-node[data-node-id="node_s"] [data-project-action="connect-node"]', { modifiers: ['Shift'] });
    // Nothing connects meanwhile.
    await settle(200);
    assert.deepEqual(await page.evaluate(() => __kvTest.projectsState.selection), ['node_s']);
    assert.equal(sessionOpens(), 0);
    assert.equal(await page.evaluate(() => document.getElementById('dialog').open), false);
    assert.match(await page.$eval('.pj-node[data-node-id="node_s"]', (e) => e.className), /selected/);
    await page.click('.pj-node[data-node-id="note_2"] .pj-notes', { modifiers: ['Shift'] });
    await page.click('.pj-node[data-node-id="note_3"] .pj-node-title', { modifiers: ['Shift'] });
    assert.equal(await page.$eval('.pj-selection-bar span', (e) => e.textContent), 'Выбрано: 3');
    assert.equal(await page.$('#pj-editor-form'), null);
    // Shift+Space and Shift+Enter on a card's handle toggle it once each.
    await page.focus('[data-pj-handle="node"][data-id="note_2"]');
    await page.keyboard.press('Shift+Space');
    assert.deepEqual(await page.evaluate(() => __kvTest.projectsState.selection), ['node_s', 'note_3']);
    await page.focus('[data-pj-handle="node"][data-id="note_2"]');
    await page.keyboard.press('Shift+Enter');
    assert.deepEqual(await page.evaluate(() => __kvTest.projectsState.selection), ['node_s', 'note_3', 'note_2']);

    const before = upserts().length;
    await page.click('[data-project-action="align"][data-id="row"]');
    assert.equal(await lastToast(), 'Выбранные узлы не поместятся в один ряд. Выберите меньше узлов или перенесите их ближе к началу карты.');
    assert.equal(upserts().length, before);

    await page.click('[data-project-action="align"][data-id="column"]');
    await idle();
    assert.deepEqual((await stored(p.id)).nodes.map((n) => [n.x, n.y]), [[9200, 100], [9200, 314], [9200, 528]]);

    await page.click('[data-project-action="group-selection"]');
    await waitFor(page, () => __kvTest.projectsState.editor && __kvTest.projectsState.editor.kind === 'group' && !__kvTest.projectsState.saving);
    const now = await stored(p.id);
    const g = now.groups[0];
    assert.deepEqual([g.title, g.color, g.x, g.y, g.width, g.height, g.collapsed], ['Новая группа', '#58b7a8', 9176, 40, 268, 686, false]);
    assert.deepEqual(now.nodes.map((n) => n.groupId), [g.id, g.id, g.id]);
    assert.equal(await page.$eval('.pj-inspector h2', (e) => e.textContent), 'Группа');
    await page.clock.runFor(7000); // the toasts over the inspector go
    await page.click('.pj-form-actions [data-project-action="close-editor"]');
  });

  test('arrow keys move a card by 20 and with Shift by 1, keeping the focus; zoom stays within 0.03..1.5', async () => {
    const p = await mapOf('Клавиши', [note('note_k', 100, 100)]);
    await page.focus('[data-pj-handle="node"][data-id="note_k"]');
    await page.keyboard.press('ArrowRight');
    await idle();
    await page.keyboard.press('Shift+ArrowDown');
    await idle();
    await page.keyboard.press('ArrowLeft');
    await idle();
    const n = (await stored(p.id)).nodes[0];
    assert.deepEqual([n.x, n.y], [100, 101]);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'note_k');
    const before = upserts().length;
    await page.evaluate(() => {
      __kvTest.projectsState.zoom = 0.1;
      __kvTest.projectWorkspace.draw();
    });
    await page.click('[data-project-action="zoom-out"]');
    assert.deepEqual([await page.evaluate(() => __kvTest.projectsState.zoom), await page.$eval('.pj-zoom', (e) => e.textContent)], [0.03, '3%']);
    await page.click('[data-project-action="zoom-out"]');
    assert.equal(await page.evaluate(() => __kvTest.projectsState.zoom), 0.03);
    await page.click('[data-project-action="zoom-in"]');
    assert.equal(await page.evaluate(() => __kvTest.projectsState.zoom), 0.13);
    await page.evaluate(() => {
      __kvTest.projectsState.zoom = 1.45;
      __kvTest.projectWorkspace.draw();
    });
    await page.click('[data-project-action="zoom-in"]');
    assert.equal(await page.evaluate(() => __kvTest.projectsState.zoom), 1.5);
    // "fit" over one card near the origin: the 700 × 450 least area fills the viewport.
    await page.click('[data-project-action="fit"]');
    const fit = await page.evaluate(() => {
      const c = document.getElementById('pj-canvas');
      return [__kvTest.projectsState.zoom, Math.max(0.03, Math.min(1, c.clientWidth / 700, c.clientHeight / 450))];
    });
    assert.equal(fit[0], fit[1]);
    assert.equal(upserts().length, before);
  });

  test('health summaries rewrite the meta lines in place; a project saved elsewhere waits while the editor is dirty', async () => {
    const conn = await driver.rpc('connection.upsert', { name: 'Здоровье', host: '192.0.2.30', port: 22, user: 'web', group: 'Тест' });
    await page.clock.runFor(2000);
    await waitFor(page, (id) => __kvTest.state.connections.some((c) => c.id === id), conn.id);
    const p = await mapOf('Проверки', [{ id: 'node_h', kind: 'server', connectionId: conn.id, title: '', role: '', notes: '', x: 70, y: 80 }]);
    const meta = () => page.$eval('.pj-node[data-node-id="node_h"] .pj-meta', (e) => [e.textContent, e.className, e.title]);
    assert.deepEqual(await meta(), ['web@192.0.2.30', 'pj-meta', 'Нет свежих проверок']);
    const cases = [
      [{ [conn.id]: { status: 'failed', label: 'nginx не отвечает', checkedAt: '2026-01-05T09:00:00Z' } }, ['nginx не отвечает', 'pj-meta failed', 'nginx не отвечает']],
      [{ [conn.id]: { status: 'strange', label: 'Непонятно' } }, ['Непонятно', 'pj-meta unknown', 'Непонятно']],
      [{}, ['web@192.0.2.30', 'pj-meta', '']],
    ];
    for (const [map, want] of cases) {
      await page.evaluate((m) => __kvTest.projectWorkspace.updateHealth(m), map);
      assert.deepEqual(await meta(), want, JSON.stringify(map));
    }

    await page.click('[data-project-action="edit-project"]');
    await page.fill('#pj-editor-form [name="description"]', 'черновик');
    const elsewhere = await driver.rpc('project.upsert', { ...(await stored(p.id)), description: 'из проверки' });
    await page.evaluate((x) => __kvTest.projectWorkspace.updateProject(x), elsewhere);
    assert.equal(await page.$eval('#pj-editor-form .pj-error', (e) => e.textContent), 'Проект изменился. Сохраните или скопируйте текущий текст перед обновлением.');
    assert.equal(await page.$eval('#pj-editor-form [name="description"]', (e) => e.value), 'черновик');
    assert.equal(await page.evaluate(() => __kvTest.projectWorkspace.activeProject().revision), 1);
    await page.clock.runFor(7000);
    await page.click('.pj-form-actions [data-project-action="close-editor"]');
    await page.click('#dialog [data-action="confirm-dialog"]');
    await page.evaluate((x) => __kvTest.projectWorkspace.updateProject(x), elsewhere);
    assert.equal(await page.$eval('.pj-project-head p', (e) => e.textContent), 'из проверки');
    assert.equal(await page.evaluate(() => __kvTest.projectWorkspace.activeProject().revision), 2);
  });

  test('the page met no policy violation or script error', async (t) => {
    await assertClean(t, ui);
  });
});
