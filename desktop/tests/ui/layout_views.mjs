// What the layout suites share: the window sizes, the suite's peers (the test sshd with thirty
// files in the session's folder, a project of hints and a map with a red group), a page in a theme,
// the SSH terminal shown and fitted, and the table of views as the checks see them, each shown
// and measured once the page has painted it; the case of cut parts at some of the sizes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, nextFrames, openPage, routeDriverOutput, waitFor } from './harness.mjs';
import { startPeers } from './file_actions_peers.mjs';
import { clippedParts } from './layout_support.mjs';
import { isViewId, routes, sessionRoutes } from '../../ui/app/store.js';

export const smallest = { width: 800, height: 580 };
export const small = { width: 1024, height: 700 };
export const large = { width: 1920, height: 1080 };

// The suite's peers and projects, filled by its `before`.
export const layout = { peers: null, project: null, mapProject: null };

export function useLayoutPeers(name) {
  before(async () => {
    const peers = await startPeers(name);
    layout.peers = peers;
    for (let i = 0; i < 30; i += 1) peers.put(`file-${String(i).padStart(2, '0')}.txt`, 'x'.repeat(i));
    layout.project = await peers.driver.rpc('project.upsert', { id: '', name: 'Подсказки', description: '', revision: 0, nodes: [], edges: [], groups: [], runbooks: [] });
    // A map with a red group holding a server, beside a note, for the texts over its tint.
    layout.mapProject = await peers.driver.rpc('project.upsert', {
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
  after(() => layout.peers?.stop());
}

export async function page(viewport, theme = 'light') {
  const { peers } = layout;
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

// Waits until the page's last render is on screen (its paintedEpoch mark) and the frame after what
// a step changed outside a render (a dialog, a toast) has been drawn.
export async function painted(p) {
  await waitFor(p, () => __kvTest.paintedEpoch === __kvTest.viewEpoch);
  await nextFrames(p);
}

// The SSH terminal of the suite's session, shown and fitted.
export async function showTerminal(ui) {
  await ui.page.evaluate((id) => __kvTest.refreshData().then(() => __kvTest.activateSession(id)), layout.peers.session.id);
  await waitFor(ui.page, (id) => {
    const rec = __kvTest.terminals.get(id);
    return rec && rec.opened && document.querySelector('#control-bar .button') && rec.fit.proposeDimensions()?.rows === rec.terminal.rows;
  }, layout.peers.session.id);
}

// How a view is shown to the checks beyond opening it, by its id: with what it holds on screen
// (the terminal fitted, a file open with its row marked, a preset that installs, the map of a red
// group, the catalogue with the picker), as [prepare, undo].
const shown = {
  terminal: [async (p, ui) => showTerminal(ui)],
  files: [async (p) => {
    await p.click('.file-row[data-directory="false"]');
    await waitFor(p, () => document.querySelector('.file-row.active') && document.getElementById('file-content'));
  }],
  // The metrics come after the view's render, from the scheduler's job.
  monitor: [async (p) => waitFor(p, () => document.querySelector('#metric-content .metric-grid, #metric-content .notice.error'))],
  mcp: [async (p) => waitFor(p, () => document.getElementById('session-policy'))],
  // The updates panel asks for its state after the view's render.
  settings: [async (p) => waitFor(p, () => (__kvTest.updaterWorkspace.state.status || __kvTest.updaterWorkspace.state.error) && !__kvTest.updaterWorkspace.state.loading)],
  presets: [async (p) => {
    await waitFor(p, () => !__kvTest.presetWorkspace.state.loading && document.querySelector('.preset-item'));
    const id = await p.evaluate(() => __kvTest.presetWorkspace.state.items.find((x) => x.risk === 'install').id);
    await p.click(`[data-preset-action="select"][data-preset-id="${id}"]`);
    await waitFor(p, (x) => __kvTest.presetWorkspace.state.selectedId === x && document.querySelector('.badge.risk-change'), id);
  }],
  projects: [async (p) => {
    await waitFor(p, (id) => document.querySelector(`.pj-list-item[data-id="${id}"]`), layout.mapProject.id);
    await p.click(`.pj-list-item[data-id="${layout.mapProject.id}"]`);
    await waitFor(p, () => document.querySelector('.pj-group-count') && !__kvTest.projectsState.panelLoading);
  }],
  servers: [async (p) => {
    await p.evaluate(() => __kvTest.newTab());
    await waitFor(p, () => document.querySelector('#dialog .picker-row.current'));
  }, async (p) => p.evaluate(() => __kvTest.closeDialog('no'))],
};

// What shows over any view: the palette with its chosen row, toasts of both kinds.
const overlays = [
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

// Every view the page can show, from its own route list (and the cloud view, which has no route of
// its own): the session's views first, the terminal leading (it opens the session they show), then
// the other routes and the overlays. A new screen is measured as soon as it has a route.
const screens = [...sessionRoutes, ...routes.map((r) => r.id).filter((id) => !sessionRoutes.includes(id)), 'cloud'];
assert.equal(screens[0], 'terminal');
for (const id of [...screens, ...Object.keys(shown)]) assert.ok(isViewId(id), `${id} is no view of the page`);
export const views = [...screens.map((id) => [id, ...(shown[id] || [])]), ...overlays];
const overlayIds = overlays.map(([id]) => id);

// Shows one view of the table and runs `check` once the page has painted what the view's steps
// showed; the view's own steps undo what they opened.
export async function onView(ui, [view, prepare, undo], check) {
  const p = ui.page;
  if (view !== 'terminal' && !overlayIds.includes(view)) {
    await p.evaluate(([v, folder]) => {
      __kvTest.state.filePath = folder;
      return __kvTest.navigate(v);
    }, [view, layout.peers.remote]);
    await waitFor(p, (v) => __kvTest.state.view === v && document.querySelector('#view .page-head'), view);
  }
  if (prepare) await prepare(p, ui);
  await painted(p);
  const result = await check(p);
  if (undo) await undo(p);
  return result;
}

const sizeName = (v) => `${v.width}×${v.height}`;

// The case of a suite: no button or text is cut on any view, in both themes, at each of `viewports`.
export function noCutPartsAt(viewports) {
  describe(`the page at ${viewports.map(sizeName).join(' and ')}`, () => {
    test('no button or text is cut, in both themes, at each size, on every view', async (t) => {
      const failures = [];
      for (const viewport of viewports) {
        for (const theme of ['light', 'dark']) {
          const ui = await page(viewport, theme);
          for (const entry of views) {
            for (const cut of await onView(ui, entry, (p) => p.evaluate(clippedParts))) failures.push(`${sizeName(viewport)} ${theme} ${entry[0]}: ${cut}`);
          }
          await assertClean(t, ui);
          await ui.close();
        }
      }
      assert.deepEqual(failures, []);
    });
  });
}
