// The module-graph test's scan for emits from outside a signal's owner, on small modules written
// for each shape.
import assert from 'node:assert/strict';
import test from 'node:test';
import { outsideEmits } from '../signal_owners.mjs';

const emitsOf = (text) => outsideEmits('app/x.js', text).map((e) => e.what);

test('an emit from outside the owner, or an emit handed out, is found', () => {
  const cases = [
    ['a call of an imported signal\'s emit', "import { changed } from './state.js';\nchanged.emit(1);\n", 1],
    ['an imported name under another name', "import { changed as c } from './state.js';\nc.emit();\n", 1],
    ['an imported emit handed on as a function', "import { filled } from './folder.js';\np.then(filled.emit);\n", 1],
    ['an emit inside a callback', "import { filled } from './folder.js';\nrequestAnimationFrame(() => filled\n  .emit(x));\n", 1],
    ['two emits of one import', "import {\n  a,\n  b,\n} from './s.js';\na.emit();\nif (y) a.emit();\nb.subscribe(f);\n", 2],
    ['a signal exported whole', "import { signal } from './signal.js';\nexport const changed = signal();\n", 1],
    ['an emit exported', "const s = signal();\nexport const announce = s.emit;\n", 1],
  ];
  for (const [name, text, count] of cases) assert.equal(emitsOf(text).length, count, name);
});

test('the owner\'s own emits, subscriptions and texts are not found', () => {
  const cases = [
    ['the owner emitting', "import { signal } from './signal.js';\nconst changedSignal = signal();\nexport const changed = changedSignal.announcement;\nchangedSignal.emit();\n"],
    ['a subscription to an import', "import { changed } from './state.js';\nconst off = changed.subscribe(() => draw());\n"],
    ['a local object\'s emit', "import { changed } from './state.js';\nconst bus = { emit() {} };\nbus.emit();\nnotchanged.emit();\n"],
    ['a property of the same name', "import { changed } from './state.js';\nrecord.changed.emit();\n"],
    ['names inside texts and comments', "import { changed } from './state.js';\n// changed.emit()\nconst t = 'changed.emit()';\nconst h = html`<p>changed.emit()</p>`;\n"],
  ];
  for (const [name, text] of cases) assert.deepEqual(emitsOf(text), [], name);
});
