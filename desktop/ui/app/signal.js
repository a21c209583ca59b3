// A feature's announcements: the module that owns a change emits it and the modules above it that
// follow the change subscribe. signal() gives the owner both sides; the owner keeps emit to itself
// and exports only the announcement, so no other module can announce the owner's change:
//
//   const filled = signal();
//   export const folderFilled = filled.announcement;   // folderFilled.subscribe(listener)
//   ... filled.emit(target);
//
// subscribe(listener) returns that subscription's own unsubscribe. Listeners run at once, in the
// order they subscribed; one that subscribes while an emit runs hears the next emit, one that is
// unsubscribed while an emit runs is not called after. What a listener throws reaches the emitter
// as a call would; the emitter reads nothing back.

export function signal() {
  let subscriptions = [];
  return {
    emit(...args) {
      for (const s of subscriptions) if (s.active) s.listener(...args);
    },
    announcement: Object.freeze({
      subscribe(listener) {
        const s = { listener, active: true };
        subscriptions = [...subscriptions, s];
        return () => {
          s.active = false;
          subscriptions = subscriptions.filter((x) => x !== s);
        };
      },
    }),
  };
}
