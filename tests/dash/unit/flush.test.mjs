// When the page redraws: a burst of snapshots is drawn once, the first burst as soon as it is in
// (not held back by the answers drawn just before it), later changes at most once per 500 ms.
// Its own file: the schedule is module state that other tests would have moved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { live, subscribe, onSnapshot, setPaused } from '../../../web/src/live.js';

const snap = (id, at) => ({ SourceID: id, At: at, Health: 2, TS: { MbpsTotal: 1, CCErrors: 0 }, Transport: {} });
const next = () => new Promise((res) => { const off = subscribe(() => (off(), res())); });
// Which comes first: the next drawing or a timer of ms (timers fire in the order they are due,
// however late a busy machine runs them).
const race = (ms) => Promise.race([next().then(() => 'drawn'), new Promise((res) => setTimeout(() => res('timer'), ms))]);

test('the first burst is drawn once and at once; later changes wait for the 500 ms spacing', async () => {
  let draws = 0;
  subscribe(() => draws++);
  // An answer before any snapshot (the stream list) is drawn.
  setPaused([]);
  await next();
  assert.equal(draws, 1);
  // The burst right after it: 200 snapshots, one drawing, well before 500 ms have passed.
  const drawn = race(300);
  for (let i = 0; i < 200; i++) onSnapshot(snap(`udp://:${i}`, '2026-01-01T00:00:01Z'));
  assert.equal(await drawn, 'drawn');
  assert.equal(draws, 2);
  assert.equal(live.order.length, 200);
  // Once the streams are drawn, a change right after a drawing waits for the spacing.
  onSnapshot(snap('udp://:0', '2026-01-01T00:00:02Z'));
  assert.equal(await race(300), 'timer');
  await next();
  assert.equal(draws, 3);
});
