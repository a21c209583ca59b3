// The project map under a drag, for bench/ui_canvas.sh (not a test). A real runtime holds a project
// of 200 nodes and 400 lines; the page shows it, ten nodes are selected and one of them is dragged
// with the pointer moving every frame. Each preview step is timed inside the page (the step's
// script and the layout it forces) beside full repaints of the map timed the same way.
import { Driver, launchBrowser, openPage, startAssetServer, waitFor } from './harness.mjs';

const steps = Number(process.env.BENCH_STEPS || 240);
const repaints = Number(process.env.BENCH_REPAINTS || 40);
const nodeCount = 200;

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const driver = new Driver();
const nodes = Array.from({ length: nodeCount }, (_, i) => ({
  id: `note_${i}`,
  kind: 'note',
  title: `Узел ${i}`,
  role: '',
  notes: 'Заметка к узлу, две строки текста на карточке. '.repeat(4),
  x: 70 + (i % 20) * 290,
  y: 80 + Math.floor(i / 20) * 250,
}));
const edges = [];
for (let i = 0; i < nodeCount; i += 1) {
  edges.push({ id: `edge_${i}_a`, from: `note_${i}`, to: `note_${(i + 1) % nodeCount}`, label: i % 2 ? 'HTTPS' : '' });
  edges.push({ id: `edge_${i}_b`, from: `note_${i}`, to: `note_${(i + 21) % nodeCount}`, label: i % 3 ? '' : 'события' });
}
const project = await driver.rpc('project.upsert', { id: '', name: 'Нагрузка', description: '', revision: 0, nodes, edges, groups: [], runbooks: [] });

const browser = await launchBrowser();
const server = await startAssetServer();
const ui = await openPage(browser, server.origin, { driver, clock: false });
const { page } = ui;
await waitFor(page, () => __kvTest.state.online, undefined, 60000);
await page.click('[data-nav="projects"]');
await waitFor(page, (n) => document.querySelectorAll('.pj-node').length === n && !__kvTest.projectsState.loading, nodeCount, 60000);

// Full repaints of the map, each with the layout it forces.
const repaintMs = await page.evaluate((n) => {
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const t0 = performance.now();
    __kvTest.projectWorkspace.draw();
    void document.getElementById('pj-canvas').offsetWidth;
    out.push(performance.now() - t0);
  }
  return out;
}, repaints);

// Ten selected nodes in the first row; the preview step is timed where the frame runs it.
await page.evaluate(() => {
  __kvTest.projectsState.selection = Array.from({ length: 10 }, (_, i) => `note_${i}`);
  __kvTest.projectWorkspace.draw();
  window.__stepMs = [];
  __kvTest.hooks.dragStep = (step) => {
    const t0 = performance.now();
    step();
    void document.getElementById('pj-canvas').offsetWidth;
    window.__stepMs.push(performance.now() - t0);
  };
});
const handle = await (await page.$('[data-pj-handle="node"][data-id="note_1"]')).boundingBox();
const x0 = handle.x + 20;
const y0 = handle.y + handle.height / 2;
await page.mouse.move(x0, y0);
await page.mouse.down();
for (let i = 1; i <= steps; i += 1) {
  await page.mouse.move(x0 + 5 + (i % 100), y0 + 5 + (Math.floor(i / 4) % 50));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}
const before = ui.commands('runtime_request').filter((c) => c.args.method === 'project.upsert').length;
await page.mouse.up();
await waitFor(page, () => !__kvTest.projectsState.saving, undefined, 60000);
const stepMs = await page.evaluate(() => window.__stepMs);
const saves = ui.commands('runtime_request').filter((c) => c.args.method === 'project.upsert').length - before;

await ui.close();
await browser.close();
await server.close();
await driver.stop();

const stepMedian = quantile(stepMs, 0.5);
const repaintMedian = quantile(repaintMs, 0.5);
console.log(JSON.stringify({
  project: project.id,
  nodes: nodeCount,
  edges: edges.length,
  selected: 10,
  steps: stepMs.length,
  stepMedianMs: Number(stepMedian.toFixed(2)),
  stepP95Ms: Number(quantile(stepMs, 0.95).toFixed(2)),
  repaintMedianMs: Number(repaintMedian.toFixed(2)),
  ratio: Number((stepMedian / repaintMedian).toFixed(3)),
  savesOnRelease: saves,
}));
