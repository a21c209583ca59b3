// What the page keeps per server session beside the page state: the monitor's five-minute metric
// history and its last announced warnings, and the network view's snapshot. The data refresh
// clears them for sessions the runtime no longer lists.

export const metricHistory = new Map(); // session id -> samples, oldest first
export const metricAlerts = new Map(); // session id -> key of the warnings last announced
export const networkCache = new Map(); // session id -> {at, pending, request}

export function metricHistoryOf(id) {
  return (id && metricHistory.get(id)) || [];
}

// The data refresh's hook: sessions the runtime no longer lists lose their history, their
// announced warnings and their network snapshot.
export function forgetSessionData(known) {
  for (const map of [metricHistory, metricAlerts, networkCache]) {
    for (const id of [...map.keys()]) if (!known.has(id)) map.delete(id);
  }
}
