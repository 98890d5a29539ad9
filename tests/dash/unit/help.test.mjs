// The help dialog's sections: each one only when its condition holds; API examples follow the
// capabilities; the search narrows them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { helpSections, SECTIONS } from '../../../web/src/helptext.js';

const ids = (caps, lang = 'en', q) => helpSections(caps, lang, q).map((s) => s.id);

test('sections by condition', () => {
  const always = ['start', 'read', 'detail', 'grid', 'versus', 'integrations', 'api', 'faq'];
  assert.deepEqual(ids({ role: 'viewer' }), always);
  const everything = { role: 'admin', live: true, audio: true, relay: true, problems: true, events: true, snmp: true };
  assert.deepEqual(ids(everything), SECTIONS.map((s) => s[0]).filter((id) => id !== 'support'));
  assert.ok(!ids({ role: 'viewer', audio: true, relay: true, snmp: true }).some((id) => ['audio', 'relay', 'settings', 'add'].includes(id)), 'admin-only');
  assert.ok(ids({ role: 'super', auth: true }).includes('support'));
  assert.ok(!ids({ role: 'super', auth: false }).includes('support'), 'support only with logins');
  for (const s of SECTIONS) for (const x of [...s[2], ...s[3]]) assert.ok(x.trim(), `${s[0]} has every text`);
});

test('API examples follow the capabilities; the search is case-insensitive over every text', () => {
  const api = (caps) => helpSections(caps, 'es').find((s) => s.id === 'api').api;
  assert.ok(!api({ role: 'viewer' }).some((l) => /history|diag|POST/.test(l)));
  assert.ok(api({ role: 'admin', history: true, diag: true }).some((l) => l.startsWith('GET /api/history')));
  assert.ok(api({ role: 'admin', diag: true }).includes('GET /api/diag'));
  assert.deepEqual(ids({ role: 'viewer' }, 'es', 'PTS'), ['versus']);
  assert.deepEqual(ids({ role: 'viewer' }, 'en', '/api/scte35'), ['api']);
  assert.deepEqual(ids({ role: 'viewer' }, 'pt', 'zzz'), []);
});
