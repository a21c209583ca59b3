/*
 * Holds the page's half of the bridge as one script. Calls leave through the WebKit message
 * handler as JSON text, and the promise given to the caller settles from the JSON reply. Events
 * and channel frames come the other way, through the dispatcher, which looks the name up in
 * `listeners` or `channels`. Both tables live in the script's closure, so page code reaches them
 * only through the functions of the frozen object.
 */
#include "desktop/shell/page_bridge.hpp"

namespace kv::desktop {

// The result points to a string literal, so callers must not free it. A second run in the same
// document stops at the first guard, which keeps existing listeners. `dispatch` copies the
// listener set before running it, so a handler may remove itself mid-round. The count includes
// handlers that threw: two listeners, one throwing, still give 2.
const char* page_bridge_script() {
  // Calls travel as one JSON text; the reply is a JSON text {"ok":bool,"value":…}. The
  // dispatcher and the bridge object are non-writable, non-configurable properties, set before
  // any page script runs.
  return R"JS((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'kestrelvane-app:' || window.kestrelvane) return;
  const handler = window.webkit.messageHandlers.kestrelvane;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const listeners = new Map();
  const channels = new Map();
  let lastChannel = 0;

  const invoke = (command, args) => {
    if (typeof command !== 'string') return Promise.reject('command name must be a string');
    let message;
    try {
      message = {kind: 'invoke', cmd: command, args: args === undefined ? null : args};
      return post(message).then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.value;
      });
    } catch (e) {
      return Promise.reject(String(e));
    }
  };

  const listen = (event, handler) => {
    if (typeof event !== 'string' || typeof handler !== 'function')
      return Promise.reject('listen takes an event name and a function');
    const entry = (payload) => handler(payload);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return Promise.resolve(() => { const set = listeners.get(event); if (set) set.delete(entry); });
  };

  const channel = (onMessage) => {
    if (typeof onMessage !== 'function') throw new TypeError('channel takes a function');
    const id = 'channel-' + (++lastChannel);
    channels.set(id, onMessage);
    return Object.freeze({
      id,
      close() { if (channels.delete(id)) post({kind: 'channel-close', id}).catch(() => {}); },
      toJSON() { return {__kvChannel: id}; },
    });
  };

  const dispatch = (kind, name, data) => {
    let payload;
    try { payload = JSON.parse(data); } catch (e) { return; }
    const run = (f) => { try { f(payload); } catch (e) { console.error(e); } };
    if (kind === 'event') {
      const taking = Array.from(listeners.get(name) || []);
      for (const f of taking) run(f);
      return taking.length;
    } else if (kind === 'channel') {
      const f = channels.get(name);
      if (f) run(f);
    }
  };

  Object.defineProperty(window, '__kestrelvaneDispatch', {value: dispatch});
  Object.defineProperty(window, 'kestrelvane', {value: Object.freeze({invoke, listen, channel}), enumerable: true});
})();
)JS";
}

}  // namespace kv::desktop
