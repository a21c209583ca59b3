// The page's dispatch tables, filled by the views as their modules load and read by the one
// listener of each kind (events.js) and by the view painter (render.js). This module imports
// nothing, so every view can register here whatever the order in which the modules load.

// Button actions by data-action.
export const actions = {};
// Clicks on elements with these data attributes (by dataset name), inputs and changes of fields by
// id, and form submissions by form id.
export const dataClickHandlers = {};
export const inputHandlers = {};
export const changeHandlers = {};
export const formHandlers = {};
// The painter of each view by route id; a view without one shows its head only.
export const viewPainters = {};
