// Every text of every view readable over what is drawn under it, in both themes at 1024×700,
// against the real runtime and the test sshd.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { assertClean } from './harness.mjs';
import { textContrasts } from './layout_support.mjs';
import { onView, page, small, useLayoutPeers, views } from './layout_views.mjs';

useLayoutPeers('layout-contrast');

describe('the page at 1024×700', () => {
  test('every text stands at least 4.5:1 against the pixels under it, in both themes, on every view', async (t) => {
    const failures = [];
    for (const theme of ['light', 'dark']) {
      const ui = await page(small, theme);
      const measured = new Set();
      for (const entry of views) {
        for (const { text, ratio, where, background } of await onView(ui, entry, textContrasts)) {
          measured.add(text);
          measured.add(where);
          if (ratio < 4.5) failures.push(`${theme} ${entry[0]}: "${text}" (${where}) ${ratio}:1 on ${background}`);
        }
      }
      for (const text of ['Файлы', 'Мониторинг', 'Сеть и порты', 'Права MCP', 'Завершить сессию', 'Устанавливает компоненты', 'Хранится на этом компьютере', 'Не удалось сохранить: сервер не ответил.', 'pj-group-count']) {
        if (!measured.has(text)) failures.push(`${theme}: "${text}" was not measured`);
      }
      await assertClean(t, ui);
      await ui.close();
    }
    assert.deepEqual(failures, []);
  });
});
