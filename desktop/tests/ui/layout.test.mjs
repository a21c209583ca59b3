// The page as drawn at the window sizes people use (800×580, the window's smallest, 1024×700 and
// 1920×1080) in both themes, against the real runtime and the test sshd: every text readable over
// what is drawn under it on every view, no button or text cut, the terminal filling its view and
// refitting as the window changes, ten listing rows beside a queued download and pins, and the
// small layouts of the keys, presets and projects views.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, routeDriverOutput, settle, waitFor } from './harness.mjs';
import { filesPage, startPeers } from './file_actions_peers.mjs';
import { clippedParts, textContrasts, whollyVisible } from './layout_support.mjs';

const smallest = { width: 800, height: 580 };
const small = { width: 1024, height: 700 };
const large = { width: 1920, height: 1080 };

let tmp;
let peers;
let project;
let mapProject;
before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-layout-'));
  peers = await startPeers(tmp);
  for (let i = 0; i < 30; i += 1) peers.put(`file-${String(i).padStart(2, '0')}.txt`, 'x'.repeat(i));
  project = await peers.driver.rpc('project.upsert', { id: '', name: 'Подсказки', description: '', revision: 0, nodes: [], edges: [], groups: [], runbooks: [] });
  // A map with a red group holding a server, beside a note, for the texts over its tint.
  mapProject = await peers.driver.rpc('project.upsert', {
    id: '',
    name: 'Карта',
    description: 'Группа на красном',
    revision: 0,
    nodes: [
      { id: 'node_web', kind: 'server', connectionId: peers.session.connectionId, title: 'Веб', role: 'web', notes: 'nginx', x: 40, y: 80, groupId: 'group_red' },
      { id: 'node_note', kind: 'note', title: 'Заметка', role: '', notes: 'резерв', x: 320, y: 80 },
    ],
    edges: [],
    // Small enough for its head, the count included, to be in sight at 800 px.
    groups: [{ id: 'group_red', title: 'Срочные', color: '#c0392b', x: 20, y: 20, width: 260, height: 280 }],
    runbooks: [],
  });
});
after(async () => {
  await peers?.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function page(viewport, theme = 'light') {
  const ui = await openPage(peers.browser, peers.server.origin, {
    driver: peers.driver,
    clock: false,
    viewport,
    storage: { 'kestrelvane-native-appearance': JSON.stringify({ theme }) },
  });
  routeDriverOutput(peers.driver, { main: ui });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  return ui;
}

// The SSH terminal of the suite's session, shown and fitted.
async function showTerminal(ui) {
  await ui.page.evaluate((id) => __kvTest.refreshData().then(() => __kvTest.activateSession(id)), peers.session.id);
  await waitFor(ui.page, (id) => {
    const rec = __kvTest.terminals.get(id);
    return rec && rec.opened && document.querySelector('#control-bar .button') && rec.fit.proposeDimensions()?.rows === rec.terminal.rows;
  }, peers.session.id);
}

// Where the terminal's parts stand in its view, as the user sees them without scrolling.
function terminalLayout() {
  const view = document.getElementById('view');
  const box = view.getBoundingClientRect();
  const inside = (selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return r.height > 0 && r.top >= box.top && r.bottom <= box.bottom;
  };
  const rec = __kvTest.terminals.get(__kvTest.state.active);
  const screen = rec.container.querySelector('.xterm-screen').getBoundingClientRect();
  const container = rec.container.getBoundingClientRect();
  return {
    scrolls: view.scrollHeight > view.clientHeight,
    controlBar: inside('#control-bar'),
    terminate: inside('[data-action="terminate"]'),
    // The frame reaches the bottom of the view's content box.
    frameGap: Math.round(box.bottom - parseFloat(getComputedStyle(view).paddingBottom) - document.querySelector('.terminal-frame').getBoundingClientRect().bottom),
    // What the widget leaves empty under its last row is less than a row.
    emptyBelowRows: (container.bottom - screen.bottom) / (screen.height / rec.terminal.rows),
    rows: rec.terminal.rows,
    cols: rec.terminal.cols,
  };
}

// Each view as the checks see it: shown with what it holds on screen (the terminal fitted, a file
// open with its row marked, a preset that installs, the map of a red group, the catalogue with the
// picker, the palette with its chosen row, toasts of both kinds).
const views = [
  ['terminal', async (p, ui) => showTerminal(ui)],
  ['files', async (p) => {
    await p.click('.file-row[data-directory="false"]');
    await waitFor(p, () => document.querySelector('.file-row.active') && document.getElementById('file-content'));
  }],
  ['monitor'],
  ['network'],
  ['keys'],
  ['mcp', async (p) => waitFor(p, () => document.getElementById('session-policy'))],
  ['settings'],
  ['cloud'],
  ['presets', async (p) => {
    await waitFor(p, () => !__kvTest.presetWorkspace.state.loading && document.querySelector('.preset-item'));
    const id = await p.evaluate(() => __kvTest.presetWorkspace.state.items.find((x) => x.risk === 'install').id);
    await p.click(`[data-preset-action="select"][data-preset-id="${id}"]`);
    await waitFor(p, (x) => __kvTest.presetWorkspace.state.selectedId === x && document.querySelector('.badge.risk-change'), id);
  }],
  ['projects', async (p) => {
    await waitFor(p, (id) => document.querySelector(`.pj-list-item[data-id="${id}"]`), mapProject.id);
    await p.click(`.pj-list-item[data-id="${mapProject.id}"]`);
    await waitFor(p, () => document.querySelector('.pj-group-count') && !__kvTest.projectsState.panelLoading);
  }],
  ['servers', async (p) => {
    await p.evaluate(() => __kvTest.newTab());
    await waitFor(p, () => document.querySelector('#dialog .picker-row.current'));
  }, async (p) => p.evaluate(() => __kvTest.closeDialog('no'))],
  ['palette', async (p) => {
    await p.evaluate(() => __kvTest.navigate('servers'));
    await p.click('#command-button');
    await waitFor(p, () => document.querySelector('#palette-results .palette-option.selected'));
  }, async (p) => {
    await p.keyboard.press('Escape');
    await waitFor(p, () => !document.getElementById('command-palette').open);
  }],
  ['toasts', async (p) => {
    await p.evaluate(() => {
      __kvTest.toast('Сохранено.');
      __kvTest.toast('Не удалось сохранить: сервер не ответил.', true);
    });
    await waitFor(p, () => document.querySelectorAll('#toasts .toast').length === 2);
  }],
];

// Shows one view of the table and runs `check`; the view's own steps undo what they opened.
async function onView(ui, [view, prepare, undo], check) {
  const p = ui.page;
  if (!['terminal', 'palette', 'toasts'].includes(view)) {
    await p.evaluate(([v, folder]) => {
      __kvTest.state.filePath = folder;
      return __kvTest.navigate(v);
    }, [view, peers.remote]);
    await waitFor(p, (v) => __kvTest.state.view === v && document.querySelector('#view .page-head'), view);
    await settle(800);
  }
  if (prepare) await prepare(p, ui);
  await settle(300);
  const result = await check(p);
  if (undo) await undo(p);
  return result;
}

describe('the page at 800×580, 1024×700 and 1920×1080', () => {
  test('every text stands at least 4.5:1 against the pixels under it, in both themes, on every view', async (t) => {
    const failures = [];
    for (const theme of ['light', 'dark']) {
      const ui = await page(small, theme);
      const measured = new Set();
      for (const entry of views) {
        for (const { text, ratio, where, background } of await onView(ui, entry, textContrasts)) {
          measured.add(text);
          measured.add(where);
          if (ratio < 4.5) failures.push(`${theme} ${entry[0]}: "${text}" (${where}) ${ratio}:1 on ${background}`);
        }
      }
      for (const text of ['Файлы', 'Мониторинг', 'Сеть и порты', 'Права MCP', 'Завершить сессию', 'Устанавливает компоненты', 'Хранится на этом компьютере', 'Не удалось сохранить: сервер не ответил.', 'pj-group-count']) {
        if (!measured.has(text)) failures.push(`${theme}: "${text}" was not measured`);
      }
      await assertClean(t, ui);
      await ui.close();
    }
    assert.deepEqual(failures, []);
  });

  test('no button or text is cut, in both themes, at each size, on every view', async (t) => {
    const failures = [];
    for (const viewport of [smallest, small, large]) {
      for (const theme of ['light', 'dark']) {
        const ui = await page(viewport, theme);
        for (const entry of views) {
          for (const cut of await onView(ui, entry, (p) => p.evaluate(clippedParts))) failures.push(`${viewport.width}×${viewport.height} ${theme} ${entry[0]}: ${cut}`);
        }
        await assertClean(t, ui);
        await ui.close();
      }
    }
    assert.deepEqual(failures, []);
  });

  test('the settings and theme buttons show different drawings in both themes; the catalogue search shows where the keyboard is', async (t) => {
    for (const theme of ['light', 'dark']) {
      const ui = await page(small, theme);
      const { page: p } = ui;
      const drawings = await p.evaluate(() => ['settings-button', 'theme-toggle'].map((id) => document.querySelector(`#${id} svg`).innerHTML));
      assert.notEqual(drawings[0], drawings[1], theme);
      const field = () => {
        const s = getComputedStyle(document.querySelector('.search-field'));
        return [s.borderColor, s.boxShadow, s.outlineStyle];
      };
      await p.evaluate(() => __kvTest.navigate('servers'));
      await waitFor(p, () => document.getElementById('server-search'));
      const resting = await p.evaluate(field);
      await p.focus('#server-search');
      const focused = await p.evaluate(field);
      assert.notDeepEqual(focused, resting, `${theme}: the focused search field looks as it does at rest`);
      await assertClean(t, ui);
      await ui.close();
    }
  });

  test('the terminal fills its view, control bar and "Завершить сессию" in sight, and refits as the window grows', async (t) => {
    const ui = await page(small);
    const { page: p } = ui;
    await showTerminal(ui);
    const fits = (m) => {
      assert.equal(m.scrolls, false);
      assert.equal(m.controlBar, true);
      assert.equal(m.terminate, true);
      assert.ok(Math.abs(m.frameGap) <= 1, `the frame ends ${m.frameGap} px above the view's bottom`);
      assert.ok(m.emptyBelowRows < 1, `${m.emptyBelowRows} rows left empty under the widget`);
    };
    const smaller = await p.evaluate(terminalLayout);
    fits(smaller);

    await p.setViewportSize(large);
    await waitFor(p, (rows) => __kvTest.terminals.get(__kvTest.state.active).terminal.rows > rows, smaller.rows);
    await settle(300);
    const larger = await p.evaluate(terminalLayout);
    fits(larger);
    assert.ok(larger.cols > smaller.cols);
    // The shell on the server reads the new size.
    const resize = ui.commands('runtime_request').filter((c) => c.args.method === 'session.resize').at(-1);
    assert.deepEqual(resize.args.params, { sessionId: peers.session.id, cols: larger.cols, rows: larger.rows });
    await p.click('#terminal-mount .xterm');
    await p.keyboard.type("echo size-$(stty size | tr ' ' x)");
    await p.keyboard.press('Enter');
    const shown = `size-${larger.rows}x${larger.cols}`;
    await waitFor(p, (s) => document.querySelector('#terminal-mount .xterm-rows').textContent.includes(s), shown);
    await assertClean(t, ui);
    await ui.close();
  });

  test('the listing keeps ten rows in sight at 1024×700 beside a queued download and six pins', async (t) => {
    for (let i = 0; i < 6; i += 1) {
      await peers.driver.rpc('file.pin.upsert', { connectionId: peers.session.connectionId, path: `/etc/pinned-${i}.conf`, label: '', isDir: false });
    }
    const ui = await filesPage(peers, peers.remote, { viewport: small });
    const { page: p } = ui;
    await waitFor(p, () => document.querySelectorAll('.file-entry').length === 30 && document.querySelectorAll('.file-pin').length === 6);
    await peers.driver.dialog({ save: path.join(peers.local, 'file-00.txt') });
    // The menu of the first row (scrolled into sight first: a scroll after it opened would close it).
    const more = (await p.evaluateHandle(() => document.querySelector('.file-entry .file-more'))).asElement();
    await more.scrollIntoViewIfNeeded();
    await settle(100);
    await more.click();
    await p.click('.file-context-menu [data-file-command="download"]');
    await waitFor(p, () => __kvTest.fileActions.jobs.at(-1)?.state === 'completed' && document.querySelector('#file-actions-queue .file-job'));
    await p.evaluate(() => {
      __kvTest.$('view').scrollTop = 0;
      __kvTest.$('file-list').scrollTop = 0;
    });
    const rows = await p.evaluate(whollyVisible, '.file-entry');
    assert.ok(rows >= 10, `${rows} listing rows in sight`);
    assert.equal(await p.evaluate(whollyVisible, '#file-actions-queue .file-job'), 1);
    // The pins give way in their own box: its head stays, the rest scrolls.
    assert.equal(await p.evaluate(whollyVisible, '.file-pins-head'), 1);
    assert.ok(await p.$eval('#file-pins', (e) => e.scrollHeight > e.clientHeight && getComputedStyle(e).overflowY === 'auto'));
    await assertClean(t, ui);
    await ui.close();
    for (let i = 0; i < 6; i += 1) await peers.driver.rpc('file.pin.delete', { connectionId: peers.session.connectionId, path: `/etc/pinned-${i}.conf` });
  });

  test('keys, presets and projects at 1024×700: the notice spans its panel, the whole placeholder shows, labels are set off, hints only under the map', async (t) => {
    const ui = await page(small);
    const { page: p } = ui;
    await p.evaluate(() => __kvTest.navigate('keys'));
    await waitFor(p, () => document.querySelector('.key-storage-notice'));
    const notice = await p.$eval('.key-storage-notice', (n) => {
      const style = getComputedStyle(n);
      const width = n.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const text = n.querySelector('span').getBoundingClientRect();
      return { share: text.width / width, belowHeading: text.top >= n.querySelector('strong').getBoundingClientRect().bottom };
    });
    assert.ok(notice.share > 0.9, `the notice's text takes ${notice.share} of its width`);
    assert.equal(notice.belowHeading, true);

    await p.evaluate(() => __kvTest.navigate('presets'));
    await waitFor(p, () => !__kvTest.presetWorkspace.state.loading && document.querySelector('.preset-needs'));
    const search = await p.$eval('#preset-search', (i) => {
      const style = getComputedStyle(i);
      const measure = document.createElement('canvas').getContext('2d');
      measure.font = style.font;
      return { text: measure.measureText(i.placeholder).width, room: i.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) };
    });
    assert.ok(search.text <= search.room, `placeholder ${search.text} px in ${search.room} px`);
    const labels = await p.$$eval('.preset-needs dt', (dts) => dts.map((dt) => [dt.textContent, getComputedStyle(dt, '::after').content]));
    assert.deepEqual(labels, [['Система', '":"'], ['Нужно на сервере', '":"']]);

    await p.evaluate(() => __kvTest.navigate('projects'));
    await waitFor(p, (id) => document.querySelector(`.pj-list-item[data-id="${id}"]`), project.id);
    await p.click(`.pj-list-item[data-id="${project.id}"]`);
    const hints = {};
    for (const panel of ['map', 'workspace', 'runbooks', 'history']) {
      await p.click(`.pj-tab[data-id="${panel}"]`);
      await waitFor(p, (x) => __kvTest.projectsState.panel === x && !__kvTest.projectsState.panelLoading && document.querySelector('.pj-footer'), panel);
      hints[panel] = await p.$$eval('.pj-hint', (els) => els.map((e) => e.textContent));
    }
    assert.deepEqual(hints, { map: ['Shift + нажатие — выбор узлов · Ctrl+Z — отмена'], workspace: [], runbooks: [], history: [] });
    await assertClean(t, ui);
    await ui.close();
  });
});
