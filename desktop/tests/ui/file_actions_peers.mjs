// What the file action and upload suites share: a folder on the fixture's server (its "remote"
// folders are local, so both ends can be compared), the files view showing a folder, its rows, and
// a record of the toasts shown.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openPage, routeDriverOutput, startSuite, waitFor } from './harness.mjs';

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

// The suite's peers (startSuite) with an open session of the password login and a fresh folder
// in that login's home (the session's name is `sessionName`); `local` is a folder of the suite's own.
export async function startPeers(name, sessionName = 'Файловый') {
  const suite = await startSuite(name, { sshd: true, session: sessionName });
  const home = execFileSync('getent', ['passwd', suite.sshd.env.PASSWORD_USER], { encoding: 'utf8' }).split(':')[5];
  const owner = fs.statSync(home);
  const remote = path.join(home, path.basename(suite.tmp));
  fs.mkdirSync(remote, { mode: 0o755 });
  fs.chownSync(remote, owner.uid, owner.gid);
  const local = path.join(suite.tmp, 'local');
  fs.mkdirSync(local);
  return {
    ...suite,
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
      await suite.stop();
      fs.rmSync(remote, { recursive: true, force: true });
    },
  };
}

// The page of the main window with the files view of the session at `dir`.
export async function filesPage(peers, dir, options = {}) {
  const ui = await openPage(peers.browser, peers.server.origin, {
    driver: peers.driver,
    clock: false,
    init: [toastRecorder],
    viewport: { width: 1280, height: 1400 },
    ...options,
  });
  routeDriverOutput(peers.driver, { main: ui });
  await waitFor(ui.page, () => __kvTest.state.online && __kvTest.activitiesEnabled);
  await showFolder(ui, peers.session.id, dir);
  return ui;
}

export async function showFolder(ui, sessionId, dir) {
  await ui.page.evaluate(
    async ([id, d]) => {
      await __kvTest.refreshData();
      __kvTest.setActiveSession(id);
      if (!__kvTest.state.tabs.includes(id)) __kvTest.state.tabs.push(id);
      __kvTest.state.filePath = d;
      await __kvTest.navigate('files');
    },
    [sessionId, dir],
  );
  await waitFor(ui.page, (d) => {
    const t = __kvTest.fileWorkspace.uploadTarget();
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
