// Helpers of the monitor, MCP and presets suites: a bridge answer that sends runtime requests to
// the real runtime except the methods a case cans, and a count of every toast a page shows.

// The `runtime_request` answer for openPage's `scripted`: `canned` maps a method to a function of
// its params giving the runtime's envelope ({result} or {error}); every other method goes to the
// driver and so to the real runtime.
export function runtimeExcept(driver, canned) {
  return async (args) => {
    const answer = canned[args.method];
    if (answer) return answer(args.params);
    const r = await driver.send('main', 'runtime_request', args);
    if (!r.ok) throw r.value;
    return r.value;
  };
}

// Counts each toast the page shows, also one equal to a toast still on screen (which the page
// shows once); `toastsSaying` reads the count of one text.
export async function countToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    __kvTest.hooks.toast = (message) => {
      window.__toasts.push(String(message));
    };
  });
}

export function toastsSaying(page, message) {
  return page.evaluate((m) => window.__toasts.filter((t) => t === m).length, message);
}
