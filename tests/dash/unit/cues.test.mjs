// The SCTE-35 cue chart: bars above the axis for cues announced ahead, proportional to their
// pre-roll; late cues below it; every bar inside the chart however many cues there are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cueBars, isLate } from '../../../web/src/cues.js';

test('cue bars: classes, heights proportional to the pre-roll, late cues below the axis', () => {
  const cues = [
    { OutOfNetwork: true, HasPreRoll: true, PreRollMs: 4000 },
    { OutOfNetwork: false, HasPreRoll: true, PreRollMs: 2000 },
    { OutOfNetwork: true, Immediate: true },
    { OutOfNetwork: true, HasPreRoll: false },
    { OutOfNetwork: false, HasPreRoll: true, PreRollMs: -1000 },
  ];
  assert.deepEqual(cues.map(isLate), [false, false, false, true, true]);
  const H = 70;
  const mid = H * 0.7;
  const bars = cueBars(cues, 360, H);
  assert.deepEqual(bars.map((b) => b.cls), ['out', 'in', 'out', 'late', 'late']);
  assert.equal(bars[0].y + bars[0].h, mid, 'announced cues stand on the axis');
  assert.ok(Math.abs(bars[0].h - 2 * bars[1].h) < 1e-9, 'height proportional to the pre-roll');
  for (const b of bars.slice(3)) assert.equal(b.y, mid, 'late cues hang from the axis');
  assert.ok(bars[4].y + bars[4].h <= H, 'inside the chart');
  assert.deepEqual(cueBars([], 360, H), []);
  const many = cueBars(Array.from({ length: 100 }, () => cues[0]), 360, H);
  assert.ok(many.every((b) => b.x >= 0 && b.x + b.w <= 360 && b.w > 0 && b.h >= 2), 'a hundred cues fit');
});
