// The preview of the line diff the files view shows before every save: the counts as markup and
// the diff's text (the diff itself is line-diff.js).

import { fwDiffText, fwLineDiff } from './line-diff.js';
import { html } from './markup.js';

// The preview shown in the save confirmation: the counts as markup and the diff as plain text,
// which the caller puts into the block `file-diff-preview` as its text (never as markup).
export function fwPreview(before, after) {
  const changes = fwLineDiff(before, after);
  let added = 0;
  let removed = 0;
  for (const c of changes) {
    if (c.type === 'add') added += 1;
    else if (c.type === 'remove') removed += 1;
  }
  const text = fwDiffText(before, after, changes);
  const markup = html`<div class="file-diff-summary"><span class="file-diff-added">${'+' + added + ' строк'}</span><span class="file-diff-removed">${
    '−' + removed + ' строк'
  }</span><span class="file-diff-note">Полные изменения · UTF-8</span></div><pre id="file-diff-preview" class="file-diff" tabindex="0" aria-label="Разница перед сохранением"></pre>`;
  return { markup, text, added, removed };
}
