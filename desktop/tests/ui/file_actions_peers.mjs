// What the file action and upload suites share: a folder on the fixture's server (its "remote"
// folders are local, so both ends can be compared), the files view showing a folder, and a small
// stand-in for the files view's module for builds that do not have it yet.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Driver, launchBrowser, openPage, openSshSession, routeDriverOutput, startAssetServer, startSshd, waitFor } from './harness.mjs';

// Runs in the page before its scripts. A plain global, so that a build with the real files view
// (a top-level `const fileWorkspace`) shadows it: the suites then drive the real view.
export function standInWorkspace() {
  const fw = {
    standIn: true,
    entries: [],
    target: null,
    refreshed: [],
    async render(epoch) {
      const s = current();
      fw.target = null;
      fw.entries = [];
      callModule('fileActions', 'closeMenu', false);
      setHTML(
        $('view'),
        html`<div class="page-head"><div class="page-title"><h1>Файлы сервера</h1></div></div><section id="file-uploads" class="file-uploads"></section><section id="file-actions-queue" class="file-actions-queue"></section><div class="file-layout"><div class="file-browser"><ul id="file-list" class="file-list"></ul></div><div id="file-editor" class="file-editor"></div></div>`,
      );
      callModule('fileUploads', 'render');
      callModule('fileActions', 'render');
      const listing = await rpc('files.list', { sessionId: s.id, path: state.filePath });
      if (epoch !== undefined && epoch !== viewEpoch) return;
      state.filePath = listing.path;
      fw.target = { sessionId: s.id, remoteDir: listing.path, name: s.name };
      fw.draw(listing.entries);
      callModule('fileUploads', 'render');
      callModule('fileActions', 'render');
    },
    draw(entries) {
      fw.entries = entries;
      setHTML(
        $('file-list'),
        entries.map(
          (e) =>
            html`<li class="file-entry" data-entry-path="${e.path}"><button type="button" class="file-row" data-file-path="${e.path}" data-directory="${String(
              e.isDir,
            )}" title="${e.name}">${e.name}</button><button type="button" class="icon-button file-more" data-file-menu="${e.path}" aria-label="${
              'Действия: ' + e.name
            }">…</button></li>`,
        ),
      );
    },
    uploadTarget() {
      const s = current();
      if (state.view !== 'files' || !s || s.status !== 'open' || !fw.target) return null;
      return fw.target.sessionId === s.id && fw.target.remoteDir === state.filePath ? { ...fw.target } : null;
    },
    contextEntry(p) {
      const t = fw.uploadTarget();
      const e = t && fw.entries.find((x) => x.path === p);
      return e ? { ...t, path: e.path, name: e.name, isDir: e.isDir, size: e.size, mode: e.mode, serverName: t.name } : null;
    },
    async openFile(p, isDir) {
      fw.opened = [p, isDir];
      if (isDir) {
        state.filePath = p;
        state.file = null;
        await navigate('files');
      }
    },
    async refreshUploaded(target) {
      fw.refreshed.push(target);
      const t = fw.uploadTarget();
      if (!t || t.sessionId !== target.sessionId || t.remoteDir !== target.remoteDir) return;
      const listing = await rpc('files.list', { sessionId: t.sessionId, path: t.remoteDir });
      fw.draw(listing.entries);
    },
  };
  window.fileWorkspace = fw;
}

// Runs in the page before its scripts: every toast ever shown, in order (the page keeps three).
export function toastRecorder() {
  window.__kvToasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n instanceof Element) window.__kvToasts.push((n.classList.contains('error') ? 'error: ' : '') + n.textContent);
        }
      }
    }).observe(document.getElementById('toasts'), { childList: true });
  });
}

// The suite's peers: the fixture sshd, the staged page, Chromium, the desktop's driver with a real
// runtime, an open session of the password login and a fresh folder in that login's home.
export async function startPeers(tmp) {
  fs.mkdirSync(path.join(tmp, 'sshd'));
  const sshd = await startSshd(path.join(tmp, 'sshd'));
  const server = await startAssetServer();
  const browser = await launchBrowser();
  const driver = new Driver();
  const session = await openSshSession(driver, sshd, 'Файловый');
  const home = execFileSync('getent', ['passwd', sshd.env.PASSWORD_USER], { encoding: 'utf8' }).split(':')[5];
  const owner = fs.statSync(home);
  const remote = path.join(home, `kv-ui-${path.basename(tmp)}`);
  fs.mkdirSync(remote, { mode: 0o755 });
  fs.chownSync(remote, owner.uid, owner.gid);
  const local = path.join(tmp, 'local');
  fs.mkdirSync(local);
  const peers = {
    sshd,
    server,
    browser,
    driver,
    session,
    remote,
    local,
    // A file or folder in the remote folder, owned by the login.
    put(name, data) {
      const p = path.join(remote, name);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      if (data === null) fs.mkdirSync(p, { recursive: true });
      else fs.writeFileSync(p, data);
      execFileSync('chown', ['-R', `${owner.uid}:${owner.gid}`, remote]);
      return p;
    },
    async stop() {
      await driver.stop().catch(() => {});
      await browser.close().catch(() => {});
      await server.close().catch(() => {});
      await sshd.stop().catch(() => {});
      fs.rmSync(remote, { recursive: true, force: true });
    },
  };
  return peers;
}

// The page of the main window with the files view of the session at `dir`.
export async function filesPage(peers, dir, options = {}) {
  const ui = await openPage(peers.browser, peers.server.origin, {
    driver: peers.driver,
    clock: false,
    init: [standInWorkspace, toastRecorder],
    viewport: { width: 1280, height: 1400 },
    ...options,
  });
  routeDriverOutput(peers.driver, { main: ui });
  await waitFor(ui.page, () => state.online && activitiesEnabled);
  await showFolder(ui, peers.session.id, dir);
  return ui;
}

export async function showFolder(ui, sessionId, dir) {
  await ui.page.evaluate(
    async ([id, d]) => {
      await refreshData();
      setActiveSession(id);
      if (!state.tabs.includes(id)) state.tabs.push(id);
      state.filePath = d;
      await navigate('files');
    },
    [sessionId, dir],
  );
  await waitFor(ui.page, (d) => {
    const t = fileWorkspace.uploadTarget();
    return t && t.remoteDir === d;
  }, dir);
}

// The listing's row of a path and its parts, found by the path as data (names may hold quotes).
export async function entryRow(page, p, part = '') {
  const handle = await page.evaluateHandle(
    ([x, sel]) => {
      const row = [...document.querySelectorAll('.file-entry')].find((e) => e.dataset.entryPath === x);
      return row && sel ? row.querySelector(sel) : row;
    },
    [p, part],
  );
  const element = handle.asElement();
  if (!element) throw new Error(`no listed entry ${p}`);
  return element;
}

// Every toast shown so far (errors prefixed "error: "), merged repeats counted once.
export function toasts(page) {
  return page.evaluate(() => window.__kvToasts.slice());
}

// Waits until a toast with this text has been shown.
export function toastShown(page, text, timeoutMs = 20000) {
  return waitFor(page, (t) => window.__kvToasts.includes(t), text, timeoutMs);
}
