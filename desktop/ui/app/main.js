// The page's entry module, the one esbuild bundles into app.js: every module of the page, then the
// start. Modules register their handlers as they load; the start runs after all of them.
import './bridge.js';
import './markup.js';
import './store.js';
import './icons.js';
import './helpers.js';
import { toastError } from './dialogs.js';
import { init } from './init.js';
import { installTestSeam } from './test-seam.js';
import './chrome.js';
import './render.js';
import './data.js';
import './scheduler.js';
import './window-controls.js';
import './server-links.js';
import './actions.js';
import './events.js';
import './collections.js';
import './servers-view.js';
import './connect.js';
import './keys-view.js';
import './terminal-local.js';
import './terminal.js';
import './mcp-view.js';
import './monitor-view.js';
import './network-view.js';
import './presets-view.js';
import './settings-view.js';
import './projects-canvas.js';
import './projects-state.js';
import './projects-view.js';
import './file-diff.js';
import './file-editor.js';
import './file-pins.js';
import './file-workspace.js';
import './file-actions.js';
import './file-uploads.js';
import './health-checks.js';
import './health-dialog.js';
import './runbooks.js';
import './workspace-tools.js';
import './palette.js';
import './cloud-core.js';
import './cloud-vault.js';
import './cloud-view.js';
import './cloud-workspace.js';
import './updater.js';

// Statements labelled KV_TEST_SEAM are dropped from the shipped bundle (esbuild --drop-labels) and
// kept in the one staged for the browser tests.
KV_TEST_SEAM: installTestSeam();
init().catch(toastError);
