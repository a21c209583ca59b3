// Helpers of the monitor, MCP and presets suites: a bridge answer that sends runtime requests to
// the real runtime except the methods a case cans, a count of every toast a page shows, and a
// request as an agent makes it.
import http from 'node:http';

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

// One request on the runtime's socket (`socketPath`, from app_info) as an agent does it: the actor
// "mcp", so a command waits for approval; `client` names the agent's client.
export function agentRequest(socketPath, method, params, client = 'ui-test') {
  const body = JSON.stringify({ method, params });
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        socketPath,
        path: '/rpc',
        method: 'POST',
        agent: false,
        timeout: 30000,
        headers: { 'Content-Type': 'application/json', 'X-Pelkin-Actor': 'mcp', 'X-Pelkin-Client': client, 'Content-Length': Buffer.byteLength(body) },
      },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (data += c));
        res.on('end', () => {
          const v = JSON.parse(data);
          v.error ? reject(Object.assign(new Error(v.error.message), v.error)) : resolve(v.result);
        });
      },
    );
    req.on('timeout', () => req.destroy(new Error('agent request timed out')));
    req.on('error', reject);
    req.end(body);
  });
}
