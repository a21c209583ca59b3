// The browser tests' one way into the page's internals: window.__kvTest, installed by main.js only in
// the test bundle (its KV_TEST_SEAM statements). Each member reads the module's binding when used, so a test sees the
// current value of a module's variable.

import { rpc } from './bridge.js';
import { activeIsLocal, renderChrome } from './chrome.js';
import { cloudErrorTexts } from './cloud-core.js';
import { cloudWorkspace } from './cloud-workspace.js';
import { authDialog } from './connect.js';
import { refreshData } from './data.js';
import { closeDialog, openDialog, toast } from './dialogs.js';
import { guardDraft } from './draft-guard.js';
import { fileActions } from './file-actions.js';
import { fileFolder } from './file-folder.js';
import { fileUploads } from './file-uploads.js';
import { fileWorkspace } from './file-workspace.js';
import { formatBytes, utf8Bytes } from './format.js';
import { actions } from './handlers.js';
import { hw } from './health-checks.js';
import { healthWorkspace } from './health-dialog.js';
import { button, errorNotice } from './helpers.js';
import { icon } from './icons.js';
import { $, esc, setHTML } from './markup.js';
import { cacheOperationDetail, operationDetails } from './mcp-view.js';
import { paletteState } from './palette.js';
import { poll, polling } from './poll.js';
import { presetWorkspace } from './presets-view.js';
import { pjPerform } from './projects-canvas.js';
import { pjLabelWidth } from './projects-geometry.js';
import { projectsState } from './projects-state.js';
import { projectWorkspace } from './projects-view.js';
import { navigate, paintedEpoch, render, viewEpoch } from './render.js';
import { activitiesEnabled, activityJobs } from './scheduler.js';
import { newTab } from './servers-view.js';
import { metricAlerts, metricHistoryOf, networkCache } from './session-data.js';
import { state } from './store.js';
import { openLocalTerminal, refreshLocalSessions } from './terminal-local.js';
import { activateSession, expiredLine, setActiveSession, terminalSettings, terminals } from './terminal.js';
import { testHooks } from './test-hooks.js';
import { updaterWorkspace } from './updater.js';
import { workspaceTools, wtMemory } from './workspace-tools.js';

export function installTestSeam() {
  const seam = {
    hooks: testHooks,
    get $() {
      return $;
    },
    get actions() {
      return actions;
    },
    get activateSession() {
      return activateSession;
    },
    get activeIsLocal() {
      return activeIsLocal;
    },
    get activitiesEnabled() {
      return activitiesEnabled;
    },
    get activityJobs() {
      return activityJobs;
    },
    get authDialog() {
      return authDialog;
    },
    get button() {
      return button;
    },
    get cacheOperationDetail() {
      return cacheOperationDetail;
    },
    get closeDialog() {
      return closeDialog;
    },
    get cloudErrorTexts() {
      return cloudErrorTexts;
    },
    get cloudWorkspace() {
      return cloudWorkspace;
    },
    get errorNotice() {
      return errorNotice;
    },
    get esc() {
      return esc;
    },
    get expiredLine() {
      return expiredLine;
    },
    get fileActions() {
      return fileActions;
    },
    get fileUploads() {
      return fileUploads;
    },
    // The files view's operations over the folder and pins they show (file-folder.js).
    get fileWorkspace() {
      return Object.assign(Object.create(fileFolder), fileWorkspace);
    },
    get formatBytes() {
      return formatBytes;
    },
    get guardDraft() {
      return guardDraft;
    },
    get healthWorkspace() {
      return healthWorkspace;
    },
    get hw() {
      return hw;
    },
    get icon() {
      return icon;
    },
    get metricAlerts() {
      return metricAlerts;
    },
    get metricHistoryOf() {
      return metricHistoryOf;
    },
    get navigate() {
      return navigate;
    },
    get networkCache() {
      return networkCache;
    },
    get newTab() {
      return newTab;
    },
    get openDialog() {
      return openDialog;
    },
    get openLocalTerminal() {
      return openLocalTerminal;
    },
    get operationDetails() {
      return operationDetails;
    },
    // The last render whose frame has been drawn (viewEpoch once the page is painted).
    get paintedEpoch() {
      return paintedEpoch;
    },
    get pjLabelWidth() {
      return pjLabelWidth;
    },
    get poll() {
      return poll;
    },
    get polling() {
      return polling;
    },
    get presetWorkspace() {
      return presetWorkspace;
    },
    // The projects view's operations with the map's action dispatch (projects-canvas.js).
    get projectWorkspace() {
      return { ...projectWorkspace, perform: pjPerform };
    },
    get projectsState() {
      return projectsState;
    },
    get refreshData() {
      return refreshData;
    },
    get refreshLocalSessions() {
      return refreshLocalSessions;
    },
    get render() {
      return render;
    },
    get renderChrome() {
      return renderChrome;
    },
    get rpc() {
      return rpc;
    },
    get setActiveSession() {
      return setActiveSession;
    },
    get setHTML() {
      return setHTML;
    },
    get state() {
      return state;
    },
    get terminalSettings() {
      return terminalSettings;
    },
    get terminals() {
      return terminals;
    },
    get toast() {
      return toast;
    },
    get updaterWorkspace() {
      return updaterWorkspace;
    },
    get utf8Bytes() {
      return utf8Bytes;
    },
    get viewEpoch() {
      return viewEpoch;
    },
    // The workspace tools with the command palette's state (palette.js).
    get workspaceTools() {
      return { ...workspaceTools, palette: paletteState };
    },
    get wtMemory() {
      return wtMemory;
    },
  };
  Object.defineProperty(window, '__kvTest', { value: Object.freeze(seam) });
}
