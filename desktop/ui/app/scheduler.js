// The one scheduler of the page's periodic jobs. Each job has at most one run in flight and one
// armed timer; its interval counts from the end of one run to the start of the next; nothing runs
// while the page is hidden or outside the desktop program.

import { insideDesktop } from './bridge.js';
import { signal } from './signal.js';
import { isDetached } from './store.js';

export let activitiesEnabled = false;

// The jobs in the order they are armed: the table is activity-jobs.js, which hands them over as it
// loads.
export const activityJobs = [];
// The start of every round, before any job is armed or stopped.
const roundStartingSignal = signal();
export const roundStarting = roundStartingSignal.announcement;

export function registerJobs(jobs) {
  activityJobs.push(...jobs);
}

export function enableActivities() {
  activitiesEnabled = true;
}

function jobAllowed(job) {
  if (!activitiesEnabled || document.hidden || !insideDesktop()) return false;
  try {
    return Boolean(job.when());
  } catch (_) {
    return false;
  }
}

export function syncActivity() {
  roundStartingSignal.emit();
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
