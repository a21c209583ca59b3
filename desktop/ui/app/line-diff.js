// The line diff of two texts: the changes between them and their unified-style text with line
// numbers and context. No page and no DOM: node's tests import it as it stands.

const fwDiffProductBound = 250000; // line-count product of the two middles
const fwDiffLinesBound = 4000; // lines of both middles together
const fwDiffContext = 3;

// The changes from `before` to `after`, line by line ("\n" splits; "\r" stays part of its line):
// {type: 'same' | 'remove' | 'add', text}. Ties put removals before additions.
export function fwLineDiff(before, after) {
  if (before === after) return [];
  const a = String(before).split('\n');
  const b = String(after).split('\n');
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start += 1;
  let end = 0;
  while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end += 1;
  const n = a.length - start - end;
  const m = b.length - start - end;
  const changes = [];
  for (let i = 0; i < start; i += 1) changes.push({ type: 'same', text: a[i] });
  if (n * m <= fwDiffProductBound && n + m <= fwDiffLinesBound) {
    fwDiffMiddle(a, b, start, n, m, changes);
  } else {
    // Too large for the table: the old middle leaves whole, the new one arrives whole.
    for (let i = 0; i < n; i += 1) changes.push({ type: 'remove', text: a[start + i] });
    for (let j = 0; j < m; j += 1) changes.push({ type: 'add', text: b[start + j] });
  }
  for (let i = a.length - end; i < a.length; i += 1) changes.push({ type: 'same', text: a[i] });
  return changes;
}

// Longest-common-subsequence lengths of the middles' suffixes, walked from the front.
function fwDiffMiddle(a, b, start, n, m, changes) {
  const width = m + 1;
  const table = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i -= 1) {
    const row = i * width;
    const below = row + width;
    const line = a[start + i];
    for (let j = m - 1; j >= 0; j -= 1) {
      table[row + j] = line === b[start + j] ? table[below + j + 1] + 1 : Math.max(table[below + j], table[row + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[start + i] === b[start + j]) {
      changes.push({ type: 'same', text: a[start + i] });
      i += 1;
      j += 1;
    } else if (i < n && (j >= m || table[(i + 1) * width + j] >= table[i * width + j + 1])) {
      changes.push({ type: 'remove', text: a[start + i] });
      i += 1;
    } else {
      changes.push({ type: 'add', text: b[start + j] });
      j += 1;
    }
  }
}

const fwDiffPrefix = { same: '  ', remove: '- ', add: '+ ' };

function fwLineEnds(text) {
  return text.includes('\r\n') ? 'CRLF' : 'LF';
}

// The changes as text: hunks of changed lines with 3 lines of context, each hunk headed by the
// old and new line numbers of its first line, then the notes about the final newline and line ends.
export function fwDiffText(before, after, changes) {
  if (!changes || !changes.length) return 'Изменений нет.';
  const oldText = String(before);
  const newText = String(after);
  const count = changes.length;
  const oldLine = new Uint32Array(count);
  const newLine = new Uint32Array(count);
  const shown = new Uint8Array(count);
  let o = 1;
  let w = 1;
  for (let k = 0; k < count; k += 1) {
    oldLine[k] = o;
    newLine[k] = w;
    const type = changes[k].type;
    if (type !== 'add') o += 1;
    if (type !== 'remove') w += 1;
    if (type !== 'same') {
      const last = Math.min(count - 1, k + fwDiffContext);
      for (let x = Math.max(0, k - fwDiffContext); x <= last; x += 1) shown[x] = 1;
    }
  }
  const lines = [];
  let previous = -2;
  for (let k = 0; k < count; k += 1) {
    if (!shown[k]) continue;
    if (k !== previous + 1) lines.push('@@ строка ' + oldLine[k] + ' → ' + newLine[k] + ' @@');
    lines.push(fwDiffPrefix[changes[k].type] + changes[k].text);
    previous = k;
  }
  const oldEnds = oldText.endsWith('\n');
  const newEnds = newText.endsWith('\n');
  if (oldEnds !== newEnds) {
    lines.push(newEnds ? '↳ Добавлен перевод строки в конце файла.' : '↳ Удалён перевод строки в конце файла.');
  }
  const oldForm = fwLineEnds(oldText);
  const newForm = fwLineEnds(newText);
  if (oldForm !== newForm) lines.push('↳ Переводы строк: ' + oldForm + ' → ' + newForm + '.');
  return lines.join('\n');
}
