// The module-graph test's scan for late-bound slots, on small modules written for each shape.
import assert from 'node:assert/strict';
import test from 'node:test';
import { codeOf, lateBoundSlots } from '../late_bound.mjs';

const slotsOf = (text) => lateBoundSlots('app/x.js', text).map((s) => s.what);

test('each shape of a call handed over from outside is a slot', () => {
  const cases = [
    ['a provide…Calls registration', 'const above = {};\nexport function provideXCalls(calls) {\n  Object.assign(above, calls);\n}\n'],
    ['a set…Calls registration', 'export function setViewCalls(c) {\n  return c;\n}\n'],
    ['a setter keeping a callback it calls', 'let onDone = null;\nexport function whenDone(fn) {\n  onDone = fn;\n}\nfunction end() {\n  onDone();\n}\n'],
    ['a table of calls filled from an argument', 'const calls = {};\nexport function hand(table) {\n  Object.assign(calls, table);\n}\nexport function go() {\n  calls.paint();\n}\n'],
    ['another module\'s object extended', "import { tools } from './tools.js';\nObject.assign(tools, { open: () => 1 });\n"],
    ['a function set on another module\'s object', "import { tools } from './tools.js';\ntools.open = (x) => x;\n"],
    ['an async function set on another module\'s object', "import { tools } from './tools.js';\ntools.open = async function () {};\n"],
  ];
  for (const [name, text] of cases) assert.equal(slotsOf(text).length, 1, name);
});

test('announcements, data setters, the dispatch tables and texts are not slots', () => {
  const cases = [
    ['a subscription', "import { changed } from './state.js';\nchanged.subscribe(() => draw());\n"],
    ['a setter of data never called', 'let theme = "light";\nexport function setTheme(t) {\n  theme = t;\n}\n'],
    ['a listener list', 'const listeners = [];\nexport function subscribe(fn) {\n  listeners.push(fn);\n}\n'],
    ['the dispatch tables', "import { actions, viewPainters } from './handlers.js';\nObject.assign(actions, { go: () => 1 });\nviewPainters.x = () => 2;\n"],
    ['the tests\' hooks', "import { testHooks } from './test-hooks.js';\ntestHooks.toast = (m) => m;\n"],
    ['data written into another module\'s state', "import { folder } from './folder.js';\nfolder.entries = [];\n"],
    ['names inside texts and comments', "// provideXCalls(calls)\nconst t = 'export function provideYCalls(c) {}';\nconst h = html`<p>${'Object.assign(tools, x)'}</p>`;\n"],
  ];
  for (const [name, text] of cases) assert.deepEqual(slotsOf(text), [], name);
});

test('the code keeps its lines and expressions inside templates, and loses strings, regexes and comments', () => {
  const text = "const a = `x ${f('s')} y`; // c\nconst r = /['`]/g; /* d\n e */ g();\n";
  const code = codeOf(text);
  assert.equal(code.split('\n').length, text.split('\n').length);
  assert.match(code, /\$\{f\(' '\)\}/);
  assert.doesNotMatch(code, /x |\/\/ c|d|e \*\//);
  assert.match(code, /g\(\);/);
});
