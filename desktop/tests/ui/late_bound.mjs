// Late-bound slots in the page's modules: places where a module calls functions that another module
// hands it after loading, so the call goes upward without an import the module graph can see.
// Three shapes count:
// - a registration: an exported function named provide…/set…Calls, or one that stores its argument
//   in a module-level binding the module later calls (Object.assign(slot, arg), slot = arg);
// - an object extended from outside: a module adds functions to an object another module owns
//   (Object.assign(imported, …), imported.name = function).
// The dispatch tables of handlers.js are filled by every view on purpose (the one listener of each
// kind reads them), and test-hooks.js holds observers only the tests' seam sets; both are exempt.
// The scan reads the code with its comments dropped and its strings and regular expressions blanked,
// so a name inside a text never counts.

const exempt = new Set(['handlers.js', 'test-hooks.js']);

// The code with comments removed and the insides of strings, templates and regular expressions
// replaced by spaces; the expressions inside templates stay code. Line breaks are kept.
export function codeOf(text) {
  let out = '';
  const nest = []; // '`' inside a template's text, '{' inside a brace of code within a template
  let last = ''; // the last character of code that is not a space, to tell a regex from a division
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const n = text[i + 1];
    if (nest.length && nest[nest.length - 1] === '`') {
      if (c === '\\') {
        out += blank(text.slice(i, i + 2));
        i += 2;
      } else if (c === '`') {
        nest.pop();
        out += c;
        last = c;
        i += 1;
      } else if (c === '$' && n === '{') {
        nest.push('{');
        out += '${';
        last = '{';
        i += 2;
      } else {
        out += blank(c);
        i += 1;
      }
      continue;
    }
    if (c === '/' && n === '/') {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
      continue;
    }
    if (c === '/' && n === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += blank(text.slice(i, stop));
      i = stop;
      continue;
    }
    if (c === "'" || c === '"' || (c === '/' && (last === '' || '(,=:[!&|?{};+-*%<>~^'.includes(last)))) {
      let j = i + 1;
      let inClass = false;
      while (j < text.length && text[j] !== '\n') {
        if (text[j] === '\\') {
          j += 2;
          continue;
        }
        if (c === '/' && text[j] === '[') inClass = true;
        else if (c === '/' && text[j] === ']') inClass = false;
        else if (text[j] === c && !inClass) break;
        j += 1;
      }
      out += c + blank(text.slice(i + 1, j)) + c;
      last = c;
      i = j + 1;
      continue;
    }
    if (c === '`') nest.push('`');
    else if (c === '{' && nest.length) nest.push('{');
    else if (c === '}' && nest.length) nest.pop();
    out += c;
    if (!/\s/.test(c)) last = c;
    i += 1;
  }
  return out;
}

// The bindings a module imports by name: local name -> the file it comes from.
export function importsOf(text) {
  const bound = new Map();
  for (const m of text.matchAll(/^import\s*\{([^}]*)\}\s*from\s*'\.\/([^']+)'/gm)) {
    for (const part of m[1].split(',')) {
      const names = part.trim().split(/\s+as\s+/);
      if (names[0]) bound.set(names[names.length - 1], m[2]);
    }
  }
  return bound;
}

// The text from an opening brace to its closing one.
function bodyFrom(code, open) {
  let depth = 0;
  for (let i = open; i < code.length; i += 1) {
    if (code[i] === '{') depth += 1;
    else if (code[i] === '}' && (depth -= 1) === 0) return code.slice(open, i + 1);
  }
  return code.slice(open);
}

// The names a module declares at its top level.
function topLevelNames(code) {
  const names = new Set();
  let depth = 0;
  for (const line of code.split('\n')) {
    if (depth === 0) {
      const m = line.match(/^(?:export\s+)?(?:let|const|var|function|async\s+function)\s+(\w+)/);
      if (m) names.add(m[1]);
    }
    for (const c of line) {
      if (c === '{') depth += 1;
      else if (c === '}') depth -= 1;
    }
  }
  return names;
}

const escape = (s) => s.replace(/[$]/g, '\\$');

// The late-bound slots of one module: [{ file, what }].
export function lateBoundSlots(file, text) {
  const code = codeOf(text);
  const found = [];
  const top = topLevelNames(code);
  for (const m of code.matchAll(/^export\s+(?:async\s+)?function\s+(\w+)\s*\(([^)]*)\)\s*\{/gm)) {
    const [, name, list] = m;
    if (/^provide[A-Z]\w*$|^set\w*Calls$/.test(name)) {
      found.push({ file, what: `${name}() takes functions from its callers` });
      continue;
    }
    const body = bodyFrom(code, m.index + m[0].length - 1);
    const params = list.split(',').map((p) => p.trim().match(/^\w+/)).filter(Boolean).map((p) => p[0]);
    for (const p of params) {
      const stored = [
        ...body.matchAll(new RegExp(`Object\\.assign\\(\\s*(\\w+)\\s*,\\s*${escape(p)}\\b`, 'g')),
        ...body.matchAll(new RegExp(`(?<![\\w.$])(\\w+)\\s*=\\s*${escape(p)}\\s*[;\\n]`, 'g')),
      ].map((s) => s[1]);
      for (const slot of stored) {
        if (!top.has(slot) || slot === p) continue;
        const called = new RegExp(`(?<![\\w.$])${escape(slot)}(?:\\.\\w+|\\[[^\\]]*\\])?\\s*\\(`).test(code);
        if (called) found.push({ file, what: `${name}(${p}) keeps its argument in ${slot}, which the module calls` });
      }
    }
  }
  for (const [local, from] of importsOf(text)) {
    if (exempt.has(from)) continue;
    const name = escape(local);
    if (new RegExp(`Object\\.assign\\(\\s*${name}\\s*,`).test(code)) {
      found.push({ file, what: `adds to ${local} of ${from} with Object.assign` });
    }
    const fn = new RegExp(
      `(?<![\\w.$])${name}(?:\\.\\w+|\\[[^\\]]*\\])\\s*=(?![=>])\\s*(?:async\\s+)?(?:function\\b|\\([^()]*\\)\\s*=>|\\w+\\s*=>)`,
    );
    if (fn.test(code)) found.push({ file, what: `sets a function on ${local} of ${from}` });
  }
  return found;
}
