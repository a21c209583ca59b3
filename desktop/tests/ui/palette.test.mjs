// The command palette through a real runtime and the test sshd: item kinds and their order, the
// two-word matching, the 60 shown, keys that stop at the ends, hostile texts, its sizes, what each
// kind of item opens, and the load token dropping the replies of an earlier opening (canned, held
// project lists only for that).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, startSuite, waitFor, waitUntil } from './harness.mjs';
import { countToasts, runtimeExcept, toastsSaying } from './views_support.mjs';

const hostile = '<img src=x data-hostile="1">';

let suite;
let server, browser, driver, sshd;
let filesDir;
let session; // open, on the connection "Палитра веб"
let spare; // the connection "Палитра база", never connected
let alpha;
let beta;
let pinPath;

before(async () => {
  suite = await startSuite('palette', { sshd: true, session: 'Палитра веб' });
  ({ server, browser, driver, sshd, session } = suite);
  filesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-ui-palette-files-'));
  fs.chmodSync(filesDir, 0o755);
  pinPath = path.join(filesDir, 'app.conf');
  fs.writeFileSync(pinPath, 'listen 8080\n', { mode: 0o644 });
  spare = await driver.rpc('connection.upsert', { name: 'Палитра база', host: sshd.env.HOST, port: Number(sshd.env.PORT), user: sshd.env.PASSWORD_USER, group: '' });
  await driver.rpc('file.pin.upsert', { connectionId: session.connectionId, path: pinPath, label: '', isDir: false });
  const project = (name, description, nodes) =>
    driver.rpc('project.upsert', { id: '', name, description, revision: 0, nodes: nodes.map((n, i) => ({ x: 80 + i * 300, y: 80, ...n })), edges: [], groups: [], runbooks: [] });
  alpha = await project('Альфа', '', [
    { id: 'node_web', kind: 'server', connectionId: session.connectionId, title: '', role: 'web', notes: 'nginx и certbot' },
    { id: 'node_note', kind: 'note', title: hostile + ' заметка', role: '', notes: 'nginx резерв' },
    { id: 'node_db', kind: 'server', connectionId: spare.id, title: 'База', role: 'db', notes: 'postgres' },
  ]);
  // Enough nodes for more than 60 items.
  const filler = Array.from({ length: 8 }, (_, i) => ({ id: `node_${i}`, kind: 'note', title: `Узел ${i}`, role: 'кэш', notes: '' }));
  beta = await project('Бета', hostile + ' описание', [{ id: 'node_plain', kind: 'note', title: '', role: '', notes: 'web тест' }, ...filler]);
});
after(async () => {
  await suite?.stop();
  if (filesDir) fs.rmSync(filesDir, { recursive: true, force: true });
});

async function onlinePage(canned = {}, viewport) {
  const ui = await openPage(browser, server.origin, { driver, viewport, scripted: { runtime_request: runtimeExcept(driver, canned) } });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled && __kvTest.state.sessions.length > 0);
  return ui;
}

const paletteOpen = (page) => page.evaluate(() => document.getElementById('command-palette').open);
const titles = (page) => page.$$eval('#palette-results [role="option"] strong', (es) => es.map((e) => e.textContent));
const selectedIndex = (page) =>
  page.evaluate(() => {
    const options = [...document.querySelectorAll('#palette-results [role="option"]')];
    const marked = options.filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => options.indexOf(o));
    const active = document.getElementById('palette-search').getAttribute('aria-activedescendant');
    return marked.length === 1 && active === options[marked[0]].id ? marked[0] : `marked ${marked}, active ${active}`;
  });

// Ctrl+K, then waits until the items were built again from the runtime's lists.
async function openLoaded(page) {
  await page.keyboard.press('Control+k');
  await waitFor(page, () => document.getElementById('command-palette').open && __kvTest.workspaceTools.palette.items.some((i) => i.kind === 'preset'));
}

async function search(page, query) {
  await page.fill('#palette-search', query);
  return titles(page);
}

describe('the palette over the real runtime', () => {
  test('items in kind order, two-word matching, 60 shown, keys without wrap, text stays text', async (t) => {
    const ui = await onlinePage();
    const { page } = ui;
    await openLoaded(page);
    const field = await page.$eval('#palette-search', (e) => [e.getAttribute('role'), e.getAttribute('aria-label'), e.placeholder, e.autocomplete, document.activeElement === e]);
    assert.deepEqual(field, ['combobox', 'Поиск серверов, проектов, заметок и действий', 'Сервер, проект, заметка или действие…', 'off', true]);
    assert.equal(await page.$eval('#palette-results', (e) => e.getAttribute('role') + ' ' + e.getAttribute('aria-label')), 'listbox Результаты поиска');

    // Kinds in order: each project followed by its nodes, sessions, servers, pins, presets, views, the action.
    const presets = (await driver.rpc('preset.list')).length;
    const runs = await page.evaluate(() =>
      __kvTest.workspaceTools.palette.items.reduce((out, i) => {
        const last = out[out.length - 1];
        if (last && last[0] === i.kind) last[1] += 1;
        else out.push([i.kind, 1]);
        return out;
      }, []),
    );
    assert.deepEqual(runs, [['project', 1], ['node', 3], ['project', 1], ['node', 9], ['session', 1], ['server', 2], ['file', 1], ['preset', presets], ['route', 10], ['action', 1]]);
    const items = await page.evaluate(() => __kvTest.workspaceTools.palette.items);
    const byTitle = (title) => items.find((i) => i.title === title);
    assert.deepEqual(
      [byTitle('Альфа'), byTitle('Палитра веб'), byTitle('Заметка'), byTitle('app.conf'), byTitle('Добавить сервер')].map((i) => [i.kind, i.detail, i.symbol]),
      [
        ['project', 'Проект · Карта серверов', 'network'],
        ['node', 'Альфа · web', 'server'],
        ['node', 'Бета · Заметки', 'file'],
        ['file', 'Палитра веб · ' + pinPath, 'file'],
        ['action', 'Новое SSH-подключение', 'plus'],
      ],
    );
    assert.equal(items.find((i) => i.kind === 'server' && i.id === spare.id).detail, `${sshd.env.PASSWORD_USER}@${sshd.env.HOST} · Личные`);

    // An empty query shows the first 60 items.
    assert.ok(items.length > 60);
    assert.deepEqual(await search(page, ''), items.slice(0, 60).map((i) => i.title));

    const cases = [
      ['nginx web', ['Палитра веб']], // the note holds "nginx" but not "web"
      ['альфа db', ['База']], // the project's name and the node's role
      ['  NGINX   Резерв ', [hostile + ' заметка']],
      ['бета web', ['Заметка']],
      ['палитра веб', ['Палитра веб', 'Палитра веб', 'Палитра веб', 'app.conf']], // the node by its server, the session, the server, the pin
      ['палитра база', ['База', 'Палитра база']],
      ['открыть раздел мониторинг', ['Мониторинг']],
      ['zzz нет такого', []],
    ];
    for (const [query, expected] of cases) assert.deepEqual(await search(page, query), expected, query);
    assert.equal(await page.$eval('#palette-empty', (e) => (e.hidden ? '' : e.textContent)), 'Ничего не найдено. Попробуйте имя сервера, роль или текст заметки.');
    await search(page, 'палитра веб');
    assert.equal(await page.$eval('#palette-empty', (e) => e.hidden), true);
    assert.equal(await page.$$eval('#command-palette [data-hostile]', (e) => e.length), 0);

    // ArrowUp on the first keeps it; ArrowDown stops at the last; typing selects the first again.
    const keys = [['ArrowUp', 0], ['ArrowDown', 1], ['ArrowDown', 2], ['ArrowDown', 3], ['ArrowDown', 3], ['ArrowUp', 2]];
    for (const [key, index] of keys) {
      await page.keyboard.press(key);
      assert.equal(await selectedIndex(page), index, key);
    }
    await page.keyboard.type(' ');
    assert.equal(await selectedIndex(page), 0);
    assert.deepEqual(await titles(page), ['Палитра веб', 'Палитра веб', 'Палитра веб', 'app.conf']);
    await page.keyboard.press('Escape');
    assert.equal(await paletteOpen(page), false);

    // While the shell's dialog is open Ctrl+K only says so.
    await countToasts(page);
    await page.evaluate(() => __kvTest.openDialog('Диалог', '', null));
    await page.keyboard.press('Control+k');
    assert.equal(await toastsSaying(page, 'Сначала завершите работу в открытом диалоге.'), 1);
    assert.equal(await paletteOpen(page), false);
    await page.evaluate(() => __kvTest.closeDialog('no'));
    await assertClean(t, ui);
    await ui.close();
  });

  test('sizes follow the window', async (t) => {
    const ui = await onlinePage();
    const { page } = ui;
    const cases = [
      [{ width: 1280, height: 820 }, { width: 660, listHeight: 480, maxHeight: 620 }],
      [{ width: 600, height: 500 }, { width: 568, listHeight: 290, maxHeight: 420 }],
    ];
    for (const [viewport, expected] of cases) {
      await page.setViewportSize(viewport);
      await openLoaded(page);
      await search(page, '');
      const shown = await page.evaluate(() => {
        const box = document.getElementById('command-palette').getBoundingClientRect();
        const list = document.getElementById('palette-results');
        return { width: Math.round(box.width), height: box.height, listHeight: Math.round(list.getBoundingClientRect().height), scrolls: list.scrollHeight > list.clientHeight };
      });
      assert.deepEqual([shown.width, shown.listHeight, shown.scrolls], [expected.width, expected.listHeight, true], JSON.stringify(viewport));
      assert.ok(shown.height <= expected.maxHeight, `${shown.height} > ${expected.maxHeight}`);
      await page.keyboard.press('Escape');
    }
    await assertClean(t, ui);
    await ui.close();
  });

  test('each kind of item opens its place', async (t) => {
    const ui = await onlinePage();
    const { page } = ui;
    const preset = (await driver.rpc('preset.list')).find((p) => p.id === 'diagnostics-disk');
    // [query, ArrowDown presses, Enter or a click, what the page shows then]
    const cases = [
      ['альфа db', 0, 'Enter', (x) => __kvTest.state.view === 'projects' && __kvTest.projectsState.activeId === x.alpha && __kvTest.projectsState.selected === 'node_db', 'the node on its map'],
      ['бета', 0, 'click', (x) => __kvTest.state.view === 'projects' && __kvTest.projectsState.activeId === x.beta, 'the project'],
      [preset.name, 0, 'click', () => __kvTest.state.view === 'presets' && __kvTest.presetWorkspace.state.selectedId === 'diagnostics-disk' && document.querySelector('.preset-title'), 'the preset'],
      ['app.conf', 0, 'Enter', (x) => __kvTest.state.view === 'files' && __kvTest.state.file && __kvTest.state.file.path === x.pinPath && __kvTest.state.active === x.session, 'the pinned file'],
      ['открытый терминал', 0, 'Enter', (x) => __kvTest.state.view === 'terminal' && __kvTest.state.active === x.session, 'the session'],
      ['открыть раздел сеть', 0, 'Enter', () => __kvTest.state.view === 'network', 'the view'],
      ['палитра база', 1, 'Enter', () => document.getElementById('auth-form') && document.getElementById('dialog').open, 'the connect form of a server without a session'],
      ['добавить сервер', 0, 'Enter', () => document.getElementById('connection-form') && document.getElementById('dialog').open, 'the new-connection form'],
    ];
    const ids = { alpha: alpha.id, beta: beta.id, session: session.id, pinPath };
    for (const [query, downs, how, shows, what] of cases) {
      await openLoaded(page);
      await search(page, query);
      for (let i = 0; i < downs; i += 1) await page.keyboard.press('ArrowDown');
      if (how === 'Enter') await page.keyboard.press('Enter');
      else await page.click(`#palette-option-${downs}`);
      await waitFor(page, shows, ids);
      assert.equal(await paletteOpen(page), false, what);
      if (await page.evaluate(() => document.getElementById('dialog').open)) await page.keyboard.press('Escape');
    }
    // The close button closes.
    await openLoaded(page);
    await page.click('[data-palette-close]');
    assert.equal(await paletteOpen(page), false);
    await assertClean(t, ui);
    await ui.close();
  });
});

describe('the palette with held project lists', () => {
  test('opens on what the page holds; a reopened palette drops the earlier replies; failed sources leave their items out', async (t) => {
    const held = [];
    let hold = false;
    const ui = await onlinePage({
      'project.list': (params) => {
        if (!hold) return runtimeExcept(driver, {})({ method: 'project.list', params });
        return new Promise((resolve) => held.push(resolve));
      },
      'file.pin.list': () => ({ error: { code: 'RUNTIME_ERROR', message: 'pins broke' } }),
    });
    const { page } = ui;
    await page.click('[data-nav="projects"]');
    await waitFor(page, () => !__kvTest.projectsState.loading && __kvTest.projectsState.items.length === 2);
    hold = true;
    const list = (name) => ({ result: [{ id: 'project_' + name, name, description: '', revision: 1, nodes: [], edges: [], groups: [], runbooks: [] }] });

    const projectTitles = () => page.evaluate(() => __kvTest.workspaceTools.palette.items.filter((i) => i.kind === 'project').map((i) => i.title));
    await page.keyboard.press('Control+k');
    await waitUntil(() => held.length === 1, 20000, 'the palette to ask for the projects');
    assert.equal(await paletteOpen(page), true);
    assert.deepEqual(await projectTitles(), ['Альфа', 'Бета']);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+k');
    await waitUntil(() => held.length === 2, 20000, 'the second opening to ask for the projects');

    held[0](list('Поздний'));
    // One more round trip through the bridge: the late reply has reached the page before it.
    await page.evaluate(() => __kvTest.rpc('connection.list'));
    assert.deepEqual(await projectTitles(), ['Альфа', 'Бета']);
    held[1](list('Текущий'));
    await waitFor(page, () => __kvTest.workspaceTools.palette.items.some((i) => i.kind === 'preset'));
    const kinds = await page.evaluate(() => [...new Set(__kvTest.workspaceTools.palette.items.map((i) => i.kind))]);
    assert.deepEqual(kinds, ['project', 'session', 'server', 'preset', 'route', 'action']);
    assert.deepEqual(await projectTitles(), ['Текущий']);
    await assertClean(t, ui);
    await ui.close();
  });
});
