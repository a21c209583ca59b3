// The save preview's diff on large files, for bench/ui_diff.sh (not a test): the page's
// lineDiff + diffText on 1 MiB text pairs beside GNU diff -u on the same pairs as files.
// Prints one JSON line per pair and a final JSON summary line.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startAssetServer, waitFor } from './harness.mjs';

const runs = Number(process.env.BENCH_RUNS || 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// About 1 MiB of 64-byte lines with `oldCount` old lines in the middle replaced by `newCount` new ones.
function pair(oldCount, newCount) {
  const line = (tag, i) => `${tag} ${String(i).padStart(7, '0')} ` + 'x'.repeat(50);
  const total = Math.floor((1024 * 1024) / 64);
  const side = Math.floor((total - Math.max(oldCount, newCount)) / 2);
  const head = Array.from({ length: side }, (_, i) => line('head', i));
  const tail = Array.from({ length: side }, (_, i) => line('tail', i));
  const before = [...head, ...Array.from({ length: oldCount }, (_, i) => line('old ', i)), ...tail].join('\n') + '\n';
  const after = [...head, ...Array.from({ length: newCount }, (_, i) => line('new ', i)), ...tail].join('\n') + '\n';
  return { before, after };
}

const pairs = [
  { name: '2000+2000 changed middle', oldCount: 2000, newCount: 2000 },
  { name: '2001+2000 changed middle (past the 4,000-line bound)', oldCount: 2001, newCount: 2000 },
  { name: '500+500 changed middle (the largest table)', oldCount: 500, newCount: 500 },
];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-bench-diff-'));
const server = await startAssetServer();
const browser = await launchBrowser();
const results = [];
try {
  const ui = await openPage(browser, server.origin, { clock: false });
  await waitFor(ui.page, () => typeof window.__kvTest?.fileWorkspace === 'object');
  for (const p of pairs) {
    const { before, after } = pair(p.oldCount, p.newCount);
    const a = path.join(dir, 'a.txt');
    const b = path.join(dir, 'b.txt');
    fs.writeFileSync(a, before);
    fs.writeFileSync(b, after);
    const page = await ui.page.evaluate(
      ([x, y, n]) => {
        const times = [];
        let lines = 0;
        for (let i = 0; i < n; i += 1) {
          const t0 = performance.now();
          const text = __kvTest.fileWorkspace.diffText(x, y, __kvTest.fileWorkspace.lineDiff(x, y));
          times.push(performance.now() - t0);
          lines = text.split('\n').length;
        }
        return { times, lines };
      },
      [before, after, runs],
    );
    const gnu = [];
    for (let i = 0; i < runs; i += 1) {
      const t0 = process.hrtime.bigint();
      const r = spawnSync('diff', ['-u', a, b], { maxBuffer: 64 * 1024 * 1024 });
      gnu.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (r.status !== 1) throw new Error(`diff -u exited ${r.status}`);
    }
    const pageMs = median(page.times);
    const diffMs = median(gnu);
    const r = {
      pair: p.name,
      bytes: Buffer.byteLength(before),
      pageMedianMs: Number(pageMs.toFixed(1)),
      diffMedianMs: Number(diffMs.toFixed(1)),
      ratio: Number((pageMs / diffMs).toFixed(2)),
      shownLines: page.lines,
    };
    results.push(r);
    console.log(JSON.stringify(r));
  }
  await ui.close();
} finally {
  await browser.close();
  await server.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(JSON.stringify({ runs, results }));
