// When the page redraws: the first burst of snapshots once, as soon as every stream the agent
// listed is in (not piecemeal, not held back by the answers drawn just before it), later changes
// at most once per 500 ms.
// Its own file: the schedule is module state that other tests would have moved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { live, subscribe, onSnapshot, setPaused } from '../../../web/src/live.js';

const snap = (id, at) => ({ SourceID: id, At: at, Health: 2, TS: { MbpsTotal: 1, CCErrors: 0 }, Transport: {} });
const next = () => new Promise((res) => { const off = subscribe(() => (off(), res())); });
// Which comes first: the next drawing or a timer of ms (timers fire in the order they are due,
// however late a busy machine runs them).
const race = (ms) => Promise.race([next().then(() => 'drawn'), new Promise((res) => setTimeout(() => res('timer'), ms))]);

test('the first burst is drawn once, as soon as every listed stream is in; later changes wait for the 500 ms spacing', async () => {
  let draws = 0;
  subscribe(() => draws++);
  // The agent's list (three running streams, one paused) is drawn first.
  setPaused([{ url: 'udp://:0' }, { url: 'udp://:1' }, { url: 'udp://:2' }, { url: 'srt://:9', paused: true }]);
  await next();
  assert.equal(draws, 1);
  // The burst in two pieces with a pause between them: not drawn piecemeal...
  onSnapshot(snap('udp://:0', '2026-01-01T00:00:01Z'));
  onSnapshot(snap('udp://:1', '2026-01-01T00:00:01Z'));
  assert.equal(await race(100), 'timer');
  assert.equal(draws, 1);
  // ...but at once when the last one is in, although the list was drawn less than 500 ms ago.
  onSnapshot(snap('udp://:2', '2026-01-01T00:00:01Z'));
  assert.equal(await race(300), 'drawn');
  assert.equal(draws, 2);
  assert.deepEqual(live.order, ['srt://:9', 'udp://:0', 'udp://:1', 'udp://:2']);
  // Once the streams are drawn, a change right after a drawing waits for the spacing.
  onSnapshot(snap('udp://:0', '2026-01-01T00:00:02Z'));
  assert.equal(await race(300), 'timer');
  await next();
  assert.equal(draws, 3);
});
