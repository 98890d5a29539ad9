// History navigation windows: older/newer steps and the custom window's fields.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shiftRange, toLocalInput, fromLocalInput } from '../../../web/src/timerange.js';

test('older and newer move by half the window, never past now, keeping its length', () => {
  const H = 3600e3;
  const now = 100 * H;
  const live1h = { from: now - H, to: now, span: H, present: true };
  const cases = [
    [live1h, -1, { from: now - 1.5 * H, to: now - 0.5 * H, span: H, present: false }],
    [{ from: now - 1.5 * H, to: now - 0.5 * H, span: H }, 1, live1h],
    [{ from: now - 1.2 * H, to: now - 0.2 * H, span: H }, 1, live1h],
    // back from an older window a few seconds later: at the present again
    [{ from: now - 1.5 * H - 4000, to: now - 0.5 * H - 4000, span: H }, 1, live1h],
    // a custom window (no preset span) keeps its own length
    [{ from: now - 10 * H, to: now - 6 * H, span: 0 }, -1, { from: now - 12 * H, to: now - 8 * H, span: 0, present: false }],
  ];
  for (const [r, dir, want] of cases) assert.deepEqual(shiftRange(r, dir, now), want);
});

test('custom window fields: local time both ways; empty or impossible dates are unreadable', () => {
  const ms = new Date(2026, 11, 14, 9, 5).getTime();
  assert.equal(toLocalInput(ms), '2026-12-14T09:05');
  assert.equal(fromLocalInput('2026-12-14T09:05'), ms);
  assert.equal(fromLocalInput('2026-12-14T09:05:30'), ms + 30000);
  for (const bad of ['', null, '2026-13-01T00:00', '2026-02-30T00:00', '14/12/2026 09:05']) assert.ok(Number.isNaN(fromLocalInput(bad)), String(bad));
});
