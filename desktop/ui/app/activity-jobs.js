// The page's periodic jobs, handed to the scheduler (scheduler.js) as this module loads: what each
// runs, how often and when it may run. A round of the scheduler first stops the terminal streams
// of sessions no longer shown.

import { desktopBridge } from './bridge.js';
import { activeIsLocal } from './chrome.js';
import { cloudWorkspace } from './cloud-workspace.js';
import { healthWorkspace } from './health-dialog.js';
import { updateMetrics } from './monitor-view.js';
import { poll } from './poll.js';
import { render, terminalSessionShown } from './render.js';
import { registerJobs, roundStarting } from './scheduler.js';
import { current, isDetached, localSession, state } from './store.js';
import { refreshLocalSessions } from './terminal-local.js';
import { readTerminal, stopHiddenStreams, terminalFinished } from './terminal.js';
import { updaterWorkspace } from './updater.js';

function cloudInterval() {
  const cloud = cloudWorkspace;
  return cloud.status && cloud.status.backgroundSync ? 5000 : 60000;
}

function terminalCanRead() {
  if (state.view !== 'terminal') return false;
  return terminalSessionShown() && !terminalFinished(state.active);
}

// A detached window whose shell has gone repaints to say so.
async function refreshLocalList() {
  try {
    await refreshLocalSessions();
  } catch (_) {
    return;
  }
  if (isDetached() && !localSession(state.terminalWindowSessionId)) await render();
}

registerJobs([
  {
    name: 'updater',
    interval: 1500,
    when: () => state.view === 'settings',
    run: () => updaterWorkspace.refresh({ quiet: true }),
  },
  { name: 'poll', interval: 1800, when: () => !isDetached(), run: () => poll() },
  {
    name: 'cloud',
    interval: cloudInterval,
    when: () => !isDetached() && Boolean(cloudWorkspace.autoEnabled()),
    run: () => cloudWorkspace.tick(),
  },
  { name: 'health', interval: 3500, when: () => state.online, run: () => healthWorkspace.tick() },
  { name: 'local-list', interval: 1800, when: () => state.localSessions.length > 0, run: refreshLocalList },
  {
    name: 'terminal',
    interval: () => (activeIsLocal() && Boolean(desktopBridge && desktopBridge.channel) ? 1000 : 180),
    when: terminalCanRead,
    run: () => readTerminal(),
  },
  {
    name: 'metrics',
    interval: 5000,
    when: () => state.view === 'monitor' && Boolean(current()),
    run: () => updateMetrics(),
  },
]);
roundStarting.subscribe(() => stopHiddenStreams());
