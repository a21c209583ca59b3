// The command palette under typing, for bench/ui_palette.sh (not a test). A real runtime holds 50
// projects of 200 nodes (10,000 node items); the palette is open on them and queries are typed one
// key at a time. Each keystroke is timed inside the page from its input event to the result list
// laid out (the script of the match and the paint, and the layout it forces), beside a plain
// Array.filter with includes over the same texts for the same query, timed in the same page.
import { Driver, launchBrowser, openPage, startAssetServer, waitFor } from './harness.mjs';

const projectCount = 50;
const nodesPerProject = 200;
const baselineRuns = Number(process.env.BENCH_BASELINE_RUNS || 5);
// Queries of few matches (the whole list is searched) and of many (the first 60 end the search).
const queries = (process.env.BENCH_QUERIES || 'узел 49-199|postgres реплика|nginx логи|web 12-|zzzz').split('|');

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const median = (xs) => quantile(xs, 0.5);
const round = (x) => Number(x.toFixed(3));

const driver = new Driver();
const roles = ['web', 'db', 'cache', 'queue', 'proxy'];
const connections = [];
// One server node in four; a server appears once in a project, so 50 catalogue entries.
for (let i = 0; i < nodesPerProject / 4; i += 1) {
  connections.push(await driver.rpc('connection.upsert', { name: `Сервер ${i}`, host: `host-${i}.example.test`, port: 22, user: 'deploy', group: 'Нагрузка' }));
}
for (let p = 0; p < projectCount; p += 1) {
  const nodes = Array.from({ length: nodesPerProject }, (_, n) => {
    const server = n % 4 === 0;
    return {
      id: `node_${n}`,
      kind: server ? 'server' : 'note',
      connectionId: server ? connections[n / 4].id : '',
      title: `Узел ${p}-${n}`,
      role: roles[n % roles.length],
      notes: n % 97 === 0 ? 'postgres реплика, проверить отставание' : 'nginx, логи и резервные копии раз в сутки',
      x: 70 + (n % 20) * 290,
      y: 80 + Math.floor(n / 20) * 250,
    };
  });
  await driver.rpc('project.upsert', { id: '', name: `Проект ${p}`, description: 'Нагрузочный проект', revision: 0, nodes, edges: [], groups: [], runbooks: [] });
}

const browser = await launchBrowser();
const server = await startAssetServer();
const ui = await openPage(browser, server.origin, { driver, clock: false });
const { page } = ui;
await waitFor(page, () => __kvTest.state.online, undefined, 60000);
await page.keyboard.press('Control+k');
await waitFor(
  page,
  (n) => document.getElementById('command-palette').open && __kvTest.workspaceTools.palette.items.filter((i) => i.kind === 'node').length === n,
  projectCount * nodesPerProject,
  120000,
);

// Every input event of the field is timed from its first listener to the list laid out after its last.
await page.evaluate(() => {
  window.__keystrokes = [];
  window.__timing = -1; // the index of the query being typed, -1 while not timing
  let t0 = 0;
  window.addEventListener('input', () => { t0 = performance.now(); }, true);
  window.addEventListener('input', (event) => {
    if (window.__timing < 0 || event.target.id !== 'palette-search') return;
    void document.getElementById('palette-results').offsetHeight;
    window.__keystrokes.push({ ms: performance.now() - t0, of: window.__timing, query: event.target.value, shown: __kvTest.workspaceTools.palette.matches.length });
  });
});

const nextFrame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
for (const [index, query] of queries.entries()) {
  await page.fill('#palette-search', '');
  await page.evaluate((i) => { window.__timing = i; }, index);
  for (const ch of query) {
    await page.keyboard.type(ch);
    await nextFrame();
  }
  await page.evaluate(() => { window.__timing = -1; });
}
const keystrokes = await page.evaluate(() => window.__keystrokes);

// The plain filter over the palette's own texts, each keystroke's query, best of a few runs' median.
const baseline = await page.evaluate(
  ([typed, runs]) => {
    const texts = __kvTest.workspaceTools.palette.texts;
    return typed.map((query) => {
      const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean);
      const times = [];
      let found = 0;
      for (let r = 0; r < runs; r += 1) {
        const t0 = performance.now();
        found = texts.filter((t) => words.every((w) => t.includes(w))).length;
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return { ms: times[Math.floor(times.length / 2)], found };
    });
  },
  [keystrokes.map((k) => k.query), baselineRuns],
);
const items = await page.evaluate(() => __kvTest.workspaceTools.palette.items.length);

await ui.close();
await browser.close();
await server.close();
await driver.stop();

const typedMs = keystrokes.map((k) => k.ms);
const plainMs = baseline.map((b) => b.ms);
const perQuery = queries.map((q, index) => {
  const rows = keystrokes.map((k, i) => ({ ...k, plain: baseline[i] })).filter((k) => k.of === index);
  const last = rows[rows.length - 1];
  return { query: q, keystrokes: rows.length, medianMs: round(median(rows.map((r) => r.ms))), plainMedianMs: round(median(rows.map((r) => r.plain.ms))), shown: last.shown, plainFound: last.plain.found };
});
console.log(JSON.stringify({
  projects: projectCount,
  nodeItems: projectCount * nodesPerProject,
  items,
  keystrokes: typedMs.length,
  keystrokeMedianMs: round(median(typedMs)),
  keystrokeP95Ms: round(quantile(typedMs, 0.95)),
  keystrokeMaxMs: round(Math.max(...typedMs)),
  plainMedianMs: round(median(plainMs)),
  ratio: round(median(typedMs) / median(plainMs)),
  perQuery,
}));
