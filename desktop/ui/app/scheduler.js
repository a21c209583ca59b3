// The one scheduler of the page's periodic jobs. Each job has at most one run in flight and one
// armed timer; its interval counts from the end of one run to the start of the next; nothing runs
// while the page is hidden or outside the desktop program.

import { desktopBridge, insideDesktop } from './bridge.js';
import { activeIsLocal } from './chrome.js';
import { cloudWorkspace } from './cloud-core.js';
import { poll } from './data.js';
import { healthWorkspace } from './health-dialog.js';
import { updateMetrics } from './monitor-view.js';
import { render, terminalSessionShown } from './render.js';
import { current, isDetached, localSession, state } from './store.js';
import { refreshLocalSessions } from './terminal-local.js';
import { readTerminal, stopHiddenStreams, terminalFinished } from './terminal.js';
import { updaterWorkspace } from './updater.js';

export let activitiesEnabled = false;

export function enableActivities() {
  activitiesEnabled = true;
}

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

export const activityJobs = [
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
];

function jobAllowed(job) {
  if (!activitiesEnabled || document.hidden || !insideDesktop()) return false;
  try {
    return Boolean(job.when());
  } catch (_) {
    return false;
  }
}

export function syncActivity() {
  stopHiddenStreams();
  for (const job of activityJobs) {
    if (!jobAllowed(job)) {
      if (job.timer) clearTimeout(job.timer);
      job.timer = null;
      continue;
    }
    if (job.timer || job.running) continue;
    const interval = typeof job.interval === 'function' ? job.interval() : job.interval;
    job.timer = setTimeout(() => runJob(job), interval);
  }
}

async function runJob(job) {
  job.timer = null;
  job.running = true;
  try {
    await job.run();
  } catch (_) {
    // a failed run ends; the next one is armed all the same
  } finally {
    job.running = false;
    syncActivity();
  }
}

// Runs a job at once unless it is in flight or may not run now.
export function runJobNow(name) {
  const job = activityJobs.find((j) => j.name === name);
  if (!job || job.running || !jobAllowed(job)) return;
  if (job.timer) clearTimeout(job.timer);
  runJob(job);
}

export function onVisibilityChange() {
  syncActivity();
  if (document.hidden) return;
  if (!isDetached()) runJobNow('poll');
  runJobNow('terminal');
  if (!isDetached()) runJobNow('metrics');
}
