// The 24-hour availability figures of the detail and the incidents panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { slaFigures } from '../../../web/src/sla.js';

test('SLA: two decimals, partial day marked, shares of the observed time', () => {
  assert.equal(slaFigures(null), null);
  assert.equal(slaFigures({ monitored_seconds: 0, ratio: 1 }), null, 'nothing monitored yet');
  const full = slaFigures({ monitored_seconds: 86400, available_seconds: 86356.8, degraded_seconds: 3600, ratio: 0.9995 });
  assert.deepEqual([full.pct, full.partial], ['99,95', false]);
  assert.ok(Math.abs(full.okShare + full.degShare + full.offShare - 1) < 1e-9);
  assert.ok(Math.abs(full.degShare - 3600 / 86400) < 1e-9);
  const part = slaFigures({ monitored_seconds: 600, available_seconds: 300, degraded_seconds: 0, ratio: 0.5 });
  assert.deepEqual([part.pct, part.partial, part.offShare], ['50,00', true, 0.5]);
  assert.equal(slaFigures({ monitored_seconds: 86350, available_seconds: 86350, ratio: 1 }).partial, false, 'a minute of slack');
  assert.equal(slaFigures({ monitored_seconds: 10, available_seconds: 12, ratio: 1.2 }).pct, '100,00', 'clamped');
});
