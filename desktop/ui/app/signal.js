// A feature's announcements: the module that owns a change emits it and the modules above it that
// follow the change subscribe. Listeners run at once, in the order they subscribed, and what they
// throw reaches the emitter as a call would; the emitter reads nothing back.

export function signal() {
  const listeners = [];
  return {
    subscribe(listener) {
      listeners.push(listener);
    },
    emit(...args) {
      for (const listener of listeners) listener(...args);
    },
  };
}
