// The guard before leaving what is being edited: the project's unsaved text first, then the file
// editor's unsent changes.

import { confirmDialog } from './dialogs.js';
import { html } from './markup.js';
import { pjGuardDraft } from './projects-state.js';
import { state, store } from './store.js';

export async function guardDraft() {
  if (!(await pjGuardDraft())) return false;
  if (state.file && state.file.content !== state.file.saved) {
    const yes = await confirmDialog(
      'Есть несохранённые изменения',
      html`<p>Правки в ${state.file.path} ещё не отправлены на сервер. Можно остаться в редакторе или отменить их.</p>`,
      'Отменить правки и перейти',
      true,
    );
    if (!yes) return false;
    store.setFile(null);
  }
  return true;
}
