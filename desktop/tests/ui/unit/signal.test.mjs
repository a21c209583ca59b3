// The page's signals in node, from signal.js as it stands: what the owner exports, the order of the
// listeners, and subscriptions that end, also while an emit runs.
import assert from 'node:assert/strict';
import test from 'node:test';
import { signal } from '../../../ui/app/signal.js';

test('the announcement only subscribes, and cannot be given an emit', () => {
  const s = signal();
  assert.deepEqual(Object.keys(s.announcement), ['subscribe']);
  assert.throws(() => {
    s.announcement.emit = () => {};
  }, TypeError);
});

test('listeners hear each emit in the order they subscribed, until their own unsubscribe', () => {
  const s = signal();
  const heard = [];
  const offA = s.announcement.subscribe((x, y) => heard.push(['a', x, y]));
  // The same function subscribed twice is two subscriptions, each ended by its own unsubscribe.
  const twice = (x) => heard.push(['t', x]);
  const offT1 = s.announcement.subscribe(twice);
  s.announcement.subscribe(twice);
  s.emit(1, 2);
  assert.deepEqual(heard, [['a', 1, 2], ['t', 1], ['t', 1]]);
  heard.length = 0;
  offT1();
  offT1();
  offA();
  s.emit(3);
  assert.deepEqual(heard, [['t', 3]]);
});

test('while an emit runs, a new subscription waits for the next emit and an ended one is not called', () => {
  const s = signal();
  const heard = [];
  let offLast = null;
  s.announcement.subscribe((x) => {
    heard.push(['first', x]);
    if (x === 1) {
      offLast();
      s.announcement.subscribe((y) => heard.push(['late', y]));
    }
  });
  s.announcement.subscribe((x) => heard.push(['second', x]));
  offLast = s.announcement.subscribe((x) => heard.push(['last', x]));
  s.emit(1);
  s.emit(2);
  assert.deepEqual(heard, [['first', 1], ['second', 1], ['first', 2], ['second', 2], ['late', 2]]);
});

test('a listener that throws stops the emit and the throw reaches the emitter', () => {
  const s = signal();
  const heard = [];
  s.announcement.subscribe(() => {
    throw new Error('listener failed');
  });
  s.announcement.subscribe(() => heard.push('after'));
  assert.throws(() => s.emit(), /listener failed/);
  assert.deepEqual(heard, []);
});
