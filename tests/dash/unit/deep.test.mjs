// Problems from the deeper analysis: a stopped or slow elementary stream and the MDI delay factor
// are their own causes, and a stream without a name of its own shows its SDT service names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthCause, CAUSE_TEXT } from '../../../web/src/problems.js';
import { ANALYSIS } from '../../../web/src/dict/analysis.js';

const DEGRADED = 4;
const snap = (detail, recent = {}) => ({ Health: DEGRADED, HealthDetail: detail, TS: {}, Transport: {}, Recent: recent, Thresholds: {} });

test('stopped elementary streams and the delay factor have their own cause and texts', () => {
  const cases = [
    ['el video dejó de llegar: sin PES en PID 0x100 hace 4.0s', {}, 'es_stopped'],
    ['el audio dejó de llegar: sin PES en PID 0x101 hace 12.5s (Canal Uno)', { pat_error: 1 }, 'es_stopped'],
    ['el video llega a 10.0 imágenes/s, menos de la mitad de 25.0 en PID 0x100', {}, 'es_stopped'],
    ['delay factor MDI alto (80.0 > 50.0 ms)', {}, 'mdi'],
    ['errores de continuidad/TEI recientes', { cc_tei: 3 }, 'packet_loss'],
  ];
  for (const [detail, recent, want] of cases) assert.equal(healthCause(snap(detail, recent)), want, detail);
  for (const cause of ['es_stopped', 'mdi']) {
    for (const id of CAUSE_TEXT[cause]) assert.ok(id.startsWith('rec_net') || ANALYSIS[id]?.length === 3, id);
  }
});
