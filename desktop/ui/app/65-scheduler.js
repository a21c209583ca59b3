// The one scheduler of the page's periodic jobs. Each job has at most one run in flight and one
// armed timer; its interval counts from the end of one run to the start of the next; nothing runs
// while the page is hidden or outside the desktop program.

let activitiesEnabled = false;

function cloudInterval() {
  const cloud = modules.cloudWorkspace;
  return cloud && cloud.status && cloud.status.backgroundSync ? 5000 : 60000;
}

function terminalCanRead() {
  if (typeof readTerminal !== 'function' || state.view !== 'terminal') return false;
  if (typeof terminalFinished === 'function') return terminalSessionShown() && !terminalFinished(state.active);
  return terminalSessionShown();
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

const activityJobs = [
  {
    name: 'updater',
    interval: 1500,
    when: () => state.view === 'settings' && Boolean(modules.updaterWorkspace),
    run: () => callModule('updaterWorkspace', 'refresh', { quiet: true }),
  },
  { name: 'poll', interval: 1800, when: () => !isDetached(), run: () => poll() },
  {
    name: 'cloud',
    interval: cloudInterval,
    when: () => !isDetached() && Boolean(callModule('cloudWorkspace', 'autoEnabled')),
    run: () => callModule('cloudWorkspace', 'tick'),
  },
  { name: 'health', interval: 3500, when: () => state.online && Boolean(modules.healthWorkspace), run: () => callModule('healthWorkspace', 'tick') },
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
    when: () => state.view === 'monitor' && Boolean(current()) && typeof updateMetrics === 'function',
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

function syncActivity() {
  if (typeof stopHiddenStreams === 'function') stopHiddenStreams();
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
function runJobNow(name) {
  const job = activityJobs.find((j) => j.name === name);
  if (!job || job.running || !jobAllowed(job)) return;
  if (job.timer) clearTimeout(job.timer);
  runJob(job);
}

function onVisibilityChange() {
  syncActivity();
  if (document.hidden) return;
  if (!isDetached()) runJobNow('poll');
  runJobNow('terminal');
  if (!isDetached()) runJobNow('metrics');
}
