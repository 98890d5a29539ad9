// The hub chip's state from the reporter's status record.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hubState } from '../../../web/src/hub.js';

test('hub state: off, waiting for the first post, ok with its age, failing with the error', () => {
  const now = Date.parse('2026-12-14T12:00:10Z');
  const zero = '0001-01-01T00:00:00Z';
  const cases = [
    [{ enabled: false }, null],
    [null, null],
    [{ enabled: true, last_ok: zero, last_try: zero, pending: 3, failures: 0 }, { state: 'waiting', agoMs: null, pending: 3, capped: false, err: '' }],
    [{ enabled: true, last_ok: '2026-12-14T12:00:00.5Z', pending: 0, failures: 0 }, { state: 'ok', agoMs: 9500, pending: 0, capped: false, err: '' }],
    [{ enabled: true, last_ok: zero, last_err: 'hub: 503', pending: 1000, pending_capped: true, failures: 4 }, { state: 'failing', agoMs: null, pending: 1000, capped: true, err: 'hub: 503' }],
  ];
  for (const [h, want] of cases) assert.deepEqual(hubState(h, now), want, JSON.stringify(h));
});
