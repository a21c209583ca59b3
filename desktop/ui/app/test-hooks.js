// Observers that the browser tests' seam sets; the page calls them only in statements labelled
// KV_TEST_SEAM, which the shipped bundle drops, so it carries neither the calls nor this object.

export const testHooks = {
  toast: null, // (message, error) on every toast the page asks for, also one already on screen
  dragStep: null, // (step) in place of the map's drag step in its frame; calls step() itself
};
