// The two bridges to the desktop program: `invoke` for its commands, `rpc` for runtime methods.
// The program's shell gives every page of its own a frozen `window.kestrelvane`; without it the page
// runs outside the program (a preview) and every call fails with one text.

import { failure } from './failure.js';

export const desktopBridge = (() => {
  const b = window.kestrelvane;
  return b && typeof b.invoke === 'function' && typeof b.listen === 'function' ? b : null;
})();

const outsideDesktopText = 'Эта функция доступна в приложении Kestrelvane.';

export function insideDesktop() {
  return desktopBridge !== null;
}

// A failure value as the bridge gave it, made into an error with a message and, when known, a code.
function bridgeFailure(value) {
  if (value instanceof Error) return value;
  let message = 'Ошибка приложения.';
  if (typeof value === 'string' && value) message = value;
  else if (value && typeof value.message === 'string' && value.message) message = value.message;
  const err = failure(message);
  if (value && typeof value.code === 'string') err.code = value.code;
  return err;
}

function rejectedByBridge(value) {
  throw bridgeFailure(value);
}

// The bridge's answer, or its failure as an error. A plain promise chain rather than an async
// function: the quiet polls of the page call this many times a minute.
export function invoke(command, args) {
  if (!desktopBridge) return Promise.reject(failure(outsideDesktopText));
  let answer;
  try {
    answer = desktopBridge.invoke(command, args === undefined || args === null ? {} : args);
  } catch (value) {
    return Promise.reject(bridgeFailure(value));
  }
  return Promise.resolve(answer).then(undefined, rejectedByBridge);
}

export async function rpc(method, params) {
  const envelope = await invoke('runtime_request', { method, params: params === undefined ? {} : params });
  if (envelope && typeof envelope === 'object' && envelope.error) {
    const e = envelope.error;
    const message = typeof e.message === 'string' && e.message ? e.message : 'Ошибка службы сессий';
    throw failure(message, typeof e === 'object' ? e : {});
  }
  return envelope && typeof envelope === 'object' ? envelope.result : undefined;
}

// Resolves with a function that ends the subscription.
export async function listen(event, handler) {
  if (!desktopBridge) throw failure(outsideDesktopText);
  try {
    return await desktopBridge.listen(event, handler);
  } catch (value) {
    throw bridgeFailure(value);
  }
}

// A one-way channel from the desktop to this page, or null outside the program.
export function outputChannel(onMessage) {
  if (!desktopBridge || typeof desktopBridge.channel !== 'function') return null;
  return desktopBridge.channel(onMessage);
}

const desktopPlatform = 'linux';
export const desktopOSLabel = 'Linux';
export const isMobile = false;

export function desktopHotkey(key) {
  return 'Ctrl+' + key;
}

