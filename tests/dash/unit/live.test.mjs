// The page's live state: snapshots, history frames, paused entries and removals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { live, onSnapshot, onHistory, setPaused, forget } from '../../../web/src/live.js';

const snap = (id, at, mbps = 1) => ({ SourceID: id, At: at, Health: 2, TS: { MbpsTotal: mbps, CCErrors: 0 }, Transport: {} });

test('snapshots are stored always but charted only when newer; history frames replace the ring', () => {
  onSnapshot(snap('udp://:1', '2026-01-01T00:00:01Z', 1));
  onSnapshot(snap('udp://:1', '2026-01-01T00:00:01Z', 7));
  assert.equal(live.snaps.get('udp://:1').TS.MbpsTotal, 7);
  assert.deepEqual(live.rings.get('udp://:1').mbps, [1]);
  onHistory({ source: 'udp://:1', t: [5, 6], mbps: [2, 3], cc: [0, 0], aux: [0, 0], h: 'AgI=' });
  assert.deepEqual(live.rings.get('udp://:1').t, [5, 6]);
  onSnapshot({ At: 'x' }); // no SourceID: ignored
  assert.deepEqual(live.order, ['udp://:1']);
});

test('paused streams get an entry until they are no longer paused; a removal forgets everything', () => {
  setPaused([{ url: 'srt://:9', name: 'Pausado', paused: true }, { url: 'udp://:1', name: '' }]);
  assert.equal(live.snaps.get('srt://:9').paused, true);
  assert.equal(live.snaps.get('srt://:9').Name, 'Pausado');
  assert.equal(live.snaps.get('udp://:1').paused, undefined, 'a running stream keeps its snapshot');
  // Resumed: its first snapshot replaces the paused entry, and the next poll leaves it alone.
  onSnapshot(snap('srt://:9', '2026-01-01T00:00:02Z'));
  setPaused([{ url: 'udp://:1' }]);
  assert.equal(live.snaps.get('srt://:9').Health, 2);
  // Paused then resumed elsewhere before any snapshot: the stale paused entry is dropped.
  setPaused([{ url: 'rtp://:3', paused: true }]);
  setPaused([]);
  assert.equal(live.snaps.has('rtp://:3'), false);
  forget('srt://:9');
  assert.deepEqual(live.order, ['udp://:1']);
  assert.equal(live.rings.has('srt://:9'), false);
});

test('the stream the page head opened is taken over with its kept messages in order; one for another stream is closed', async () => {
  const { connect } = await import('../../../web/src/live.js');
  const opened = [];
  class FakeSource {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSED = 2;
    constructor(url) {
      this.url = url;
      this.readyState = FakeSource.OPEN;
      this.listeners = {};
      opened.push(this);
    }
    addEventListener(type, fn) {
      (this.listeners[type] ||= []).push(fn);
    }
    close() {
      this.readyState = FakeSource.CLOSED;
    }
  }
  globalThis.EventSource = FakeSource;
  globalThis.window = globalThis;
  const early = (history) => ({ history, source: new FakeSource('/events?history=' + history), kept: [] });
  try {
    // Kept before the script ran: a snapshot, the stream's history, then its removal and another.
    const e = early('udp://:7');
    e.kept.push(
      ['message', JSON.stringify(snap('udp://:7', '2026-01-01T00:00:09Z', 3))],
      ['history', JSON.stringify({ source: 'udp://:7', t: [1, 2], mbps: [1, 1], cc: [0, 0], aux: [0, 0] })],
      ['message', 'not json'],
      ['removed', 'udp://:7'],
      ['message', JSON.stringify(snap('udp://:8', '2026-01-01T00:00:09Z', 4))],
    );
    window.__swEarlyEvents = e;
    connect('udp://:7');
    assert.equal(opened.length, 1, 'no second connection');
    assert.equal(e.kept, null, 'the early listeners stop keeping');
    assert.equal(live.snaps.has('udp://:7'), false);
    assert.equal(live.snaps.get('udp://:8').TS.MbpsTotal, 4);
    assert.equal(live.online, true);
    // Later messages reach the page's own handlers.
    e.source.onmessage({ data: JSON.stringify(snap('udp://:8', '2026-01-01T00:00:10Z', 5)) });
    assert.equal(live.snaps.get('udp://:8').TS.MbpsTotal, 5);
    // Opened for another stream's history: closed, and the page opens its own.
    const other = early('udp://:1');
    window.__swEarlyEvents = other;
    connect('udp://:8');
    assert.equal(other.source.readyState, FakeSource.CLOSED);
    assert.equal(opened.at(-1).url, '/events?history=' + encodeURIComponent('udp://:8'));
  } finally {
    delete globalThis.EventSource;
    delete globalThis.window;
  }
});
