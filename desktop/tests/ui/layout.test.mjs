// The page's own layouts at the window sizes people use, against the real runtime and the test
// sshd: the settings and theme drawings and the search field's focus mark, the terminal filling its
// view and refitting as the window changes, ten listing rows beside a queued download and pins, and
// the small layouts of the keys, presets and projects views. Every text's contrast and the cut
// parts of every view are the suites layout_contrast and layout_clipping_*.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { assertClean, nextFrames, waitFor, waitUntil } from './harness.mjs';
import { filesPage } from './file_actions_peers.mjs';
import { whollyVisible } from './layout_support.mjs';
import { large, layout, page, showTerminal, small, useLayoutPeers } from './layout_views.mjs';

useLayoutPeers('layout');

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

describe('the page at 1024×700 and 1920×1080', () => {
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
    // Refitted: more rows, and the widget's size is the one its box proposes.
    await waitFor(p, (rows) => {
      const rec = __kvTest.terminals.get(__kvTest.state.active);
      const fit = rec.fit.proposeDimensions();
      return rec.terminal.rows > rows && fit?.rows === rec.terminal.rows && fit?.cols === rec.terminal.cols;
    }, smaller.rows);
    const larger = await p.evaluate(terminalLayout);
    fits(larger);
    assert.ok(larger.cols > smaller.cols);
    // The shell on the server reads the new size.
    const lastResize = () => ui.commands('runtime_request').filter((c) => c.args.method === 'session.resize').at(-1);
    await waitUntil(() => lastResize()?.args.params.rows === larger.rows, 20000, 'the new size sent to the server');
    assert.deepEqual(lastResize().args.params, { sessionId: layout.peers.session.id, cols: larger.cols, rows: larger.rows });
    await p.click('#terminal-mount .xterm');
    await p.keyboard.type("echo size-$(stty size | tr ' ' x)");
    await p.keyboard.press('Enter');
    const shown = `size-${larger.rows}x${larger.cols}`;
    await waitFor(p, (s) => document.querySelector('#terminal-mount .xterm-rows').textContent.includes(s), shown);
    await assertClean(t, ui);
    await ui.close();
  });

  test('the listing keeps ten rows in sight at 1024×700 beside a queued download and six pins', async (t) => {
    const { peers } = layout;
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
    await nextFrames(p); // the scroll's event has come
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

  test('a 30-character file name shows whole in the listing at 1024×700', async (t) => {
    const { peers } = layout;
    const name = 'kestrel-deploy-report-2026.log';
    assert.equal(name.length, 30);
    const file = peers.put(name, 'report\n');
    t.after(() => fs.rmSync(file, { force: true }));
    const ui = await filesPage(peers, peers.remote, { viewport: small });
    const { page: p } = ui;
    const shown = await waitFor(p, (n) => {
      const e = [...document.querySelectorAll('.file-entry-name')].find((x) => x.textContent === n);
      return e && { whole: e.scrollWidth <= e.clientWidth, width: e.clientWidth, needs: e.scrollWidth };
    }, name);
    assert.equal(shown.whole, true, `the name needs ${shown.needs} px, its box is ${shown.width} px`);
    await assertClean(t, ui);
    await ui.close();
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
    await waitFor(p, (id) => document.querySelector(`.pj-list-item[data-id="${id}"]`), layout.project.id);
    await p.click(`.pj-list-item[data-id="${layout.project.id}"]`);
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

