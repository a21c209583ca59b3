// The page's module graph as esbuild saw it when it bundled app.js (its metafile): prints the
// modules and their imports and fails when any import cycle exists, naming the modules of each
// cycle and one closed path through them. A cycle means a module runs before one it needs.
// It fails as well on a late-bound slot (late_bound.mjs), a call upward that no import shows, and
// on an emit from outside a signal's owner (signal_owners.mjs).
//
//   node module_graph.mjs <metafile>
import fs from 'node:fs';
import { lateBoundSlots } from './late_bound.mjs';
import { outsideEmits } from './signal_owners.mjs';

// The metafile names the modules from the folder above the entry's (desktop/ui).
const uiFolder = new URL('../../ui/', import.meta.url);

const meta = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const graph = new Map();
for (const [file, input] of Object.entries(meta.inputs)) {
  graph.set(file, input.imports.filter((i) => meta.inputs[i.path]).map((i) => i.path));
}

// Tarjan's strongly connected components; a component of more than one module, or a module that
// imports itself, is a cycle.
let index = 0;
const stack = [];
const info = new Map();
const cycles = [];
function visit(v) {
  info.set(v, { index, low: index, onStack: true });
  index += 1;
  stack.push(v);
  for (const w of graph.get(v)) {
    if (!info.has(w)) {
      visit(w);
      info.get(v).low = Math.min(info.get(v).low, info.get(w).low);
    } else if (info.get(w).onStack) {
      info.get(v).low = Math.min(info.get(v).low, info.get(w).index);
    }
  }
  if (info.get(v).low === info.get(v).index) {
    const component = [];
    let w;
    do {
      w = stack.pop();
      info.get(w).onStack = false;
      component.push(w);
    } while (w !== v);
    if (component.length > 1 || graph.get(v).includes(v)) cycles.push(component.sort());
  }
}
for (const v of graph.keys()) if (!info.has(v)) visit(v);

// One closed path inside a component, for the message.
function closedPath(component) {
  const inside = new Set(component);
  const start = component[0];
  const seen = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of graph.get(v)) {
      if (w === start) {
        const path = [v];
        for (let x = seen.get(v); x !== null; x = seen.get(x)) path.unshift(x);
        return [...path, start].join(' -> ');
      }
      if (inside.has(w) && !seen.has(w)) {
        seen.set(w, v);
        queue.push(w);
      }
    }
  }
  return start;
}

let edges = 0;
for (const list of graph.values()) edges += list.length;
console.log(`${graph.size} modules, ${edges} imports between them`);
const slots = [];
const emits = [];
for (const file of graph.keys()) {
  if (!file.startsWith('app/')) continue;
  const text = fs.readFileSync(new URL(file, uiFolder), 'utf8');
  slots.push(...lateBoundSlots(file, text));
  emits.push(...outsideEmits(file, text));
}
for (const c of cycles) console.log(`cycle of ${c.length} modules: ${c.join(', ')}\n  e.g. ${closedPath(c)}`);
console.log(cycles.length ? `${cycles.length} import cycle(s)` : 'no import cycle');
for (const s of slots) console.log(`late-bound slot in ${s.file}: ${s.what}`);
console.log(slots.length ? `${slots.length} late-bound slot(s)` : 'no late-bound slot');
for (const e of emits) console.log(`emit from outside the owner in ${e.file}: ${e.what}`);
console.log(emits.length ? `${emits.length} emit(s) from outside the owner` : 'no emit from outside the owner');
if (cycles.length || slots.length || emits.length) process.exit(1);
