// What the page benchmarks share: counting the page's DOM changes, and the page's scripting time
// read from a sampling CPU profile. Chromium's ScriptDuration does not see script run through
// DevTools, and in these benchmarks the page's clock fires its timers and the stand-in bridge
// delivers its replies that way, so the time is taken from the samples instead.

// From now on the page counts every DOM change; `countedMutations` reads the count.
export async function countMutations(page) {
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((records) => {
      window.__mutations += records.length;
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

export function countedMutations(page) {
  return page.evaluate(() => window.__mutations);
}

// A CDP session whose profiler samples every 100 µs.
export async function sampler(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 100 });
  return cdp;
}

// Milliseconds of two kinds of samples in a profile: `withBridge`, every sample whose stack holds a
// frame of app.js (which also counts the test's stand-in bridge that app.js calls); `page`, the
// samples whose nearest script frame is app.js's own (native frames such as innerHTML count with
// the script that called them; the stand-in bridge, a script the real program does not have, does
// not).
export function appScriptMs(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const isApp = (n) => n.callFrame.url.endsWith('/app.js');
  const held = new Map();
  const holdsApp = (id) => {
    if (!held.has(id)) held.set(id, isApp(byId.get(id)) || (parent.has(id) && holdsApp(parent.get(id))));
    return held.get(id);
  };
  const nearestIsApp = (id) => {
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const n = byId.get(at);
      if (n.callFrame.scriptId !== '0') return isApp(n);
    }
    return false;
  };
  let withBridge = 0;
  let page = 0;
  for (let i = 0; i < profile.samples.length; i += 1) {
    const delta = profile.timeDeltas[i + 1] ?? 0; // the time until the next sample belongs to this one
    if (holdsApp(profile.samples[i])) withBridge += delta;
    if (nearestIsApp(profile.samples[i])) page += delta;
  }
  return { page: page / 1000, withBridge: withBridge / 1000 };
}
