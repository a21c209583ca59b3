// Texts that an agent, a server or a link wrote, in every view that shows them: one table of those
// views, each shown with a fixture whose every such field holds characters that draw as nothing
// (a bidi override, a soft hyphen, a tag character, a zero-width space). In each view every field of
// the table shows its marks, and nothing on the page, text or a read attribute, holds such a
// character as itself. A command a person confirms says how many lines it has.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { assertClean, openPage, openSshSession, routeDriverOutput, waitFor } from './harness.mjs';
import { startPeers } from './file_actions_peers.mjs';
import { agentRequest } from './views_support.mjs';
import { unseenSource } from '../../ui/app/unseen-chars.js';

// Each field of the fixture ends in all four, so each field shows four marks.
const hidden = '\u202e\u00ad\u{e0041}\u200b';
const marked = (text) => text + hidden;
const marksOf = ['<U+202E>', '<U+00AD>', '<U+E0041>', '<U+200B>'];
const linkHidden = '\u00ad\u{e0041}\u200b';

// A runbook an agent saved: a reversed first line, a screen of blank lines, then a second command.
const runbookCommand = 'echo check\u202e; echo done' + '\n'.repeat(41) + 'echo SECOND-COMMAND';
const agentCommand = marked('echo agent') + '\n'.repeat(41) + 'echo SECOND-COMMAND';

let peers, info;
const fixture = {};
before(async () => {
  peers = await startPeers('others-texts', marked('Сервер'));
  const { driver } = peers;
  info = (await driver.send('main', 'app_info', {})).value;
  const file = marked('report') + '.txt';
  peers.put(file, 'first line\n');
  fixture.file = `${peers.remote}/${file}`;
  // An address written by a link: never connected, only asked to sign in.
  fixture.address = await driver.rpc('connection.upsert', { name: marked('Банк'), host: marked('bank.example'), port: 2222, user: marked('root'), group: marked('Ссылки') });
  // A session that ends while the page shows another view.
  fixture.ending = await openSshSession(driver, peers.sshd, marked('Уходящий'));
  fixture.project = await driver.rpc('project.upsert', {
    id: '',
    name: marked('Проект'),
    description: marked('Описание проекта'),
    revision: 0,
    nodes: [{ id: 'node_a', kind: 'server', connectionId: peers.session.connectionId, title: marked('Узел'), role: marked('роль'), notes: '', x: 70, y: 80 }],
    edges: [],
    groups: [],
    runbooks: [{ id: 'runbook_agent', name: marked('Сценарий'), description: marked('Описание'), command: runbookCommand, connectionIds: [peers.session.connectionId], parameters: [] }],
  });
});
after(() => peers?.stop());

// The connection whose next session.open the runtime answers as one whose saved access no longer
// matches its address (the changed-address dialog); every other request goes to the runtime.
let targetChangedFor = null;
async function runtimeRequest(args) {
  if (args.method === 'session.open' && targetChangedFor && args.params?.connectionId === targetChangedFor) {
    return { error: { code: 'CREDENTIAL_TARGET_CHANGED', message: 'The saved access belongs to another address' } };
  }
  const reply = await peers.driver.send('main', 'runtime_request', args);
  if (!reply.ok) throw reply.value;
  return reply.value;
}

async function mainPage() {
  const ui = await openPage(peers.browser, peers.server.origin, {
    driver: peers.driver,
    clock: false,
    viewport: { width: 1280, height: 1000 },
    scripted: { runtime_request: runtimeRequest },
  });
  routeDriverOutput(peers.driver, { main: ui });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  await ui.page.evaluate(async (id) => {
    await __kvTest.refreshData();
    __kvTest.setActiveSession(id);
    if (!__kvTest.state.tabs.includes(id)) __kvTest.state.tabs.push(id);
  }, peers.session.id);
  return ui;
}

const navigate = (p, view) => p.evaluate((v) => __kvTest.navigate(v), view);
const openProject = async (p) => {
  await navigate(p, 'projects');
  await waitFor(p, (id) => document.querySelector(`.pj-list-item[data-id="${id}"]`), fixture.project.id);
  await p.click(`.pj-list-item[data-id="${fixture.project.id}"]`);
  await waitFor(p, () => document.querySelector('.pj-node') && !__kvTest.projectsState.panelLoading);
};

// The views that show texts others wrote: how each is shown, the fields that must show their marks
// (selectors, each at least once on the page, one of them with all four marks, or the `marks` the
// view can hold) and, where a person
// confirms a text, its lines, the text as drawn and its box: a Tab stop of its own with a name, whose
// end the keyboard reaches.
const views = [
  {
    name: 'the approval of an agent\'s command and its output header',
    show: async (p) => {
      await agentRequest(info.socketPath, 'operation.run', { sessionId: peers.session.id, command: agentCommand, timeoutSeconds: 30 });
      await navigate(p, 'mcp');
      await waitFor(p, () => document.querySelector('#operation-list [data-allow="true"]'));
    },
    fields: ['#operation-list .operation-command', '#operation-list .operation-head strong'],
    lines: ['#operation-list .command-lines', 'Команда: 42 строки · есть невидимые и управляющие символы, они показаны кодами'],
    box: ['#operation-list .operation-command', 'Команда агента'],
    undo: (p) => p.click('#operation-list [data-allow="false"]'),
  },
  {
    name: 'the runbooks panel',
    show: async (p) => {
      await openProject(p);
      await p.click('[data-project-action="panel"][data-id="runbooks"]');
      await waitFor(p, () => document.querySelector('.wt-runbook'));
    },
    fields: ['.wt-runbook-text strong', '.wt-runbook-about'],
  },
  {
    name: 'the runbook run dialog and its preview',
    show: async (p) => {
      await openProject(p);
      await p.click('[data-project-action="panel"][data-id="runbooks"]');
      await p.click('[data-project-action="runbook-preview"][data-id="runbook_agent"]');
      await waitFor(p, () => document.querySelector('.wt-run'));
      await p.click('[data-project-action="prepare-runbook"]');
      await waitFor(p, () => document.querySelector('.wt-command-box'));
    },
    fields: ['.wt-run-name', '.wt-run .note', '.wt-preview-servers li'],
    lines: ['.wt-preview .command-lines', 'Команда: 42 строки · есть невидимые и управляющие символы, они показаны кодами'],
    command: ['.wt-command-box', 'echo check<U+202E>; echo done' + '\n'.repeat(41) + 'echo SECOND-COMMAND'],
    box: ['.wt-command-box', 'Команда сценария'],
  },
  {
    name: 'project and node names on the map',
    show: openProject,
    fields: ['.pj-list-item strong', '.pj-project-head h2', '.pj-project-head p', '.pj-node'],
  },
  {
    name: 'server names, groups and addresses in the catalogue',
    show: async (p) => {
      await navigate(p, 'servers');
      await waitFor(p, (id) => document.querySelector(`[data-connection-id="${id}"] .server-name`), fixture.address.id);
    },
    fields: () => [`[data-connection-id="${fixture.address.id}"] .server-name`, `[data-connection-id="${fixture.address.id}"] .server-group`, `[data-connection-id="${fixture.address.id}"] .server-endpoint`],
  },
  {
    name: 'the sign-in dialog\'s address',
    show: async (p) => {
      await navigate(p, 'servers');
      await p.click(`[data-connect="${fixture.address.id}"]`);
      await waitFor(p, () => document.getElementById('auth-form'));
    },
    fields: ['#dialog .endpoint-text'],
    undo: (p) => p.evaluate(() => __kvTest.closeDialog('no')),
  },
  {
    name: 'the changed-address dialog\'s address',
    show: async (p) => {
      await navigate(p, 'servers');
      targetChangedFor = fixture.address.id;
      await p.click(`[data-connect="${fixture.address.id}"]`);
      await waitFor(p, () => document.querySelector('#dialog .endpoint-text strong'));
    },
    fields: ['#dialog .endpoint-text'],
    undo: async (p) => {
      targetChangedFor = null;
      await p.evaluate(() => __kvTest.closeDialog('no'));
    },
  },
  {
    // A link's fields may hold every unseen character but the bidi controls, which the desktop
    // refuses in a link.
    name: 'a server link\'s consent',
    show: async (p) => {
      await navigate(p, 'servers');
      const inLink = (text) => text + linkHidden;
      const fields = { v: '1', name: inLink('По ссылке'), host: 'link.example', user: inLink('deploy'), group: inLink('Сайт') };
      await peers.driver.secondStart(['kestrelvane://add-server?' + new URLSearchParams(fields).toString()]);
      await waitFor(p, () => document.querySelector('#dialog .import-name'));
    },
    fields: ['#dialog .import-name', '#dialog .import-endpoint'],
    marks: ['<U+00AD>', '<U+E0041>', '<U+200B>'],
    undo: (p) => p.evaluate(() => __kvTest.closeDialog('no')),
  },
  {
    name: 'the session\'s tab and terminal head',
    show: async (p) => {
      await p.evaluate((id) => __kvTest.activateSession(id), peers.session.id);
      await waitFor(p, () => document.querySelector('.terminal-head'));
    },
    fields: ['#tabbar', '#view .page-head'],
  },
  {
    name: 'the palette\'s servers, sessions, projects and nodes',
    show: async (p) => {
      await navigate(p, 'servers');
      await p.click('#command-button');
      await waitFor(p, () => document.querySelectorAll('#palette-results .palette-option').length > 3);
    },
    fields: ['#palette-results .palette-option strong', '#palette-results .palette-option small'],
    undo: async (p) => {
      await p.keyboard.press('Escape');
      await waitFor(p, () => !document.getElementById('command-palette').open);
    },
  },
  {
    name: 'the toast of a session that ended',
    show: async (p) => {
      await navigate(p, 'servers');
      await peers.driver.rpc('session.write', { sessionId: fixture.ending.id, data: 'exit\n' });
      await waitFor(p, () => [...document.querySelectorAll('#toasts .toast.error')].some((e) => e.textContent.includes('Уходящий')));
    },
    fields: ['#toasts .toast.error'],
  },
  {
    name: 'file names, the open file\'s path and the save diff',
    show: async (p) => {
      await p.evaluate((d) => {
        __kvTest.state.filePath = d;
        return __kvTest.navigate('files');
      }, peers.remote);
      await waitFor(p, () => document.querySelector('#file-list .file-row[data-directory="false"]'));
      await p.click('#file-list .file-row[data-directory="false"]');
      await waitFor(p, () => document.getElementById('file-content') && __kvTest.state.file);
      await p.fill('#file-content', marked('first line') + '\n' + 'line\n'.repeat(300));
      await p.focus('#file-content');
      await p.keyboard.press('Control+s');
      await waitFor(p, () => document.querySelector('#dialog #file-diff-preview')?.textContent);
    },
    fields: ['#file-list .file-entry-name', '.file-editor-name', '#dialog .file-save-target', '#file-diff-preview', '#view .page-head'],
    box: ['#file-diff-preview', 'Разница перед сохранением'],
    // Last: the draft it leaves would stop the next view with its question.
    undo: (p) => p.evaluate(() => __kvTest.closeDialog('no')),
  },
];

// In the page: each field's marks, and every text node and read attribute that holds an unseen
// character as itself (inputs and textareas hold data; the terminal draws the shell's own screen).
function pageMarks([fields, source]) {
  const unseen = new RegExp(source, 'u');
  const found = fields.map((sel) => [sel, [...document.querySelectorAll(sel)].map((e) => [...e.querySelectorAll('.unseen-char')].map((m) => m.textContent))]);
  const raw = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest('textarea, .xterm, script, style')) continue;
    if (unseen.test(n.data)) raw.push(`text in ${n.parentElement.tagName.toLowerCase()}.${n.parentElement.className}: ${JSON.stringify(n.data)}`);
  }
  for (const e of document.body.querySelectorAll('*')) {
    for (const name of ['title', 'aria-label', 'aria-description', 'placeholder', 'alt']) {
      const v = e.getAttribute(name);
      if (v && unseen.test(v)) raw.push(`${name} of ${e.tagName.toLowerCase()}.${e.className}: ${JSON.stringify(v)}`);
    }
  }
  return { found, raw };
}

describe('texts others wrote', () => {
  test('every view of the table shows each field\'s marks and no unseen character as itself; a confirmed command says its lines', async (t) => {
    const ui = await mainPage();
    const { page } = ui;
    const failures = [];
    for (const view of views) {
      await view.show(page);
      const fields = typeof view.fields === 'function' ? view.fields() : view.fields;
      const { found, raw } = await page.evaluate(pageMarks, [fields, unseenSource]);
      for (const [sel, elements] of found) {
        if (!elements.length) failures.push(`${view.name}: ${sel} not shown`);
        else if (!elements.some((marks) => (view.marks || marksOf).every((m) => marks.includes(m)))) failures.push(`${view.name}: ${sel} shows ${JSON.stringify(elements)}`);
      }
      for (const r of raw) failures.push(`${view.name}: ${r}`);
      if (view.lines) {
        const [sel, text] = view.lines;
        const shown = await page.$eval(sel, (e) => e.textContent).catch(() => null);
        if (shown !== text) failures.push(`${view.name}: lines ${JSON.stringify(shown)}`);
      }
      if (view.command) {
        const [sel, text] = view.command;
        const shown = await page.$eval(sel, (e) => e.textContent).catch(() => null);
        if (shown !== text) failures.push(`${view.name}: command ${JSON.stringify(shown)}`);
      }
      if (view.box) {
        const [sel, name] = view.box;
        const stop = await page.$eval(sel, (e) => [e.getAttribute('tabindex'), e.getAttribute('aria-label'), e.scrollHeight > e.clientHeight]);
        if (JSON.stringify(stop) !== JSON.stringify(['0', name, true])) failures.push(`${view.name}: box ${JSON.stringify(stop)}`);
        await page.focus(sel);
        await page.keyboard.press('End');
        const atEnd = await waitFor(page, (x) => {
          const e = document.querySelector(x);
          return e.scrollTop + e.clientHeight >= e.scrollHeight - 1 ? 'end' : null;
        }, sel, 5000).catch(() => 'not at its end');
        if (atEnd !== 'end') failures.push(`${view.name}: End leaves the box ${atEnd}`);
      }
      if (view.undo) await view.undo(page);
    }
    assert.deepEqual(failures, []);
    await assertClean(t, ui);
    await ui.close();
  });
});
