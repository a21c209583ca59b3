// Emits from outside a signal's owner in the page's modules. A signal (signal.js) is announced only
// by the module that makes it: the owner exports the announcement and keeps emit. Two shapes count:
// - an emit from outside: a module reaches .emit of a binding it imports (a call, or the function
//   handed on);
// - an emit handed out: a module exports a signal whole (export const x = signal()) or exports an
//   emit (export const e = x.emit), so that its importers could emit.
// The scan reads the code as late_bound.mjs does (comments dropped, strings blanked).
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { codeOf, importsOf } from './late_bound.mjs';

const escape = (s) => s.replace(/[$]/g, '\\$');

// The emits from outside the owner in one module: [{ file, what }].
export function outsideEmits(file, text) {
  const code = codeOf(text);
  const found = [];
  for (const [local, from] of importsOf(text)) {
    const reached = code.match(new RegExp(`(?<![\\w.$])${escape(local)}\\s*\\.\\s*emit\\b`, 'g')) || [];
    for (let i = 0; i < reached.length; i += 1) found.push({ file, what: `emits ${local}, which ${from} owns` });
  }
  for (const m of code.matchAll(/^export\s+(?:const|let|var)\s+([\w$]+)\s*=\s*(?:signal\s*\(|[\w$.]*\.emit\b)/gm)) {
    found.push({ file, what: `exports ${m[1]} with its emit` });
  }
  return found;
}

// Run directly: node signal_owners.mjs <folder of the page's modules> prints one line per emit found
// in its .js files (scripts/dev/structure_figures.py counts them).
if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const folder = process.argv[2];
  for (const name of fs.readdirSync(folder).filter((n) => n.endsWith('.js')).sort()) {
    for (const e of outsideEmits(`app/${name}`, fs.readFileSync(path.join(folder, name), 'utf8'))) {
      console.log(`${e.file}: ${e.what}`);
    }
  }
}
