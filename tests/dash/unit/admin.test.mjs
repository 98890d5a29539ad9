// Form rules of the settings and administration views: what is refused before a request, what
// each request carries, and how the agent's answers are shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  snmpRequest,
  viewerRequest,
  adminPasswordRequest,
  parseThresholds,
  thresholdFields,
  relayError,
  relayRequest,
  auditResult,
  auditMatches,
  cadenceValue,
} from '../../../web/src/views/forms.js';

test('SNMP: a target is required when on; an empty community is left out so the stored one stays', () => {
  assert.deepEqual(snmpRequest({ enabled: true, target: '  ', community: 'x', alarm_on: 'any' }), { error: 'snmp_target_req' });
  assert.deepEqual(snmpRequest({ enabled: false, target: '', community: '', alarm_on: 'down' }).body, { enabled: false, target: '', alarm_on: 'down' });
  assert.deepEqual(snmpRequest({ enabled: true, target: ' nms:162 ', community: 'sec', alarm_on: 'DOWN' }).body, {
    enabled: true,
    target: 'nms:162',
    alarm_on: 'any',
    community: 'sec',
  });
});

test('viewer account: user required when on, password of 8 or more, empty keeps the stored one', () => {
  const cases = [
    [{ enabled: true, user: ' ', password: 'longenough' }, 'access_user_req'],
    [{ enabled: true, user: 'noc', password: 'short' }, 'access_pass_req'],
    [{ enabled: false, user: 'noc', password: '1234567' }, 'access_pass_req'],
    [{ enabled: true, user: 'noc', password: '', hasPassword: false }, 'access_pass_req'],
  ];
  for (const [form, want] of cases) assert.equal(viewerRequest(form).error, want, JSON.stringify(form));
  assert.deepEqual(viewerRequest({ enabled: true, user: ' noc ', password: '', hasPassword: true }).body, { viewer_enabled: true, viewer_user: 'noc' });
  assert.deepEqual(viewerRequest({ enabled: true, user: 'noc', password: '12345678' }).body, {
    viewer_enabled: true,
    viewer_user: 'noc',
    viewer_password: '12345678',
  });
});

test('admin password: current required, new at least 8 and typed twice; the viewer settings ride along', () => {
  const viewer = { viewer_enabled: true, viewer_user: 'noc' };
  const cases = [
    [{ current: '', next: 'abcdefgh', repeat: 'abcdefgh' }, 'access_admin_cur_req'],
    [{ current: 'old', next: 'abc', repeat: 'abc' }, 'access_admin_short'],
    [{ current: 'old', next: 'abcdefgh', repeat: 'abcdefgX' }, 'access_admin_mismatch'],
  ];
  for (const [pw, want] of cases) assert.equal(adminPasswordRequest(pw, viewer).error, want);
  // Without the viewer members the agent would switch the viewer account off.
  assert.deepEqual(adminPasswordRequest({ current: 'old', next: 'abcdefgh', repeat: 'abcdefgh' }, viewer).body, {
    ...viewer,
    admin_password: 'abcdefgh',
    admin_current: 'old',
  });
});

test('thresholds: empty is 0, decimal comma accepted, anything else refused with its field', () => {
  const ok = parseThresholds({ pcr_jitter_max_ms: '40', cc_rate_per_sec: '', min_mbps: '1,5', srt_retrans_max_pct: ' 0.5 ', hls_ratio_max: '-1' });
  assert.deepEqual(ok.value, { pcr_jitter_max_ms: 40, cc_rate_per_sec: 0, min_mbps: 1.5, srt_retrans_max_pct: 0.5, hls_ratio_max: -1 });
  assert.deepEqual(parseThresholds({ pcr_jitter_max_ms: '40', min_mbps: 'abc' }), { error: 'th_zero_hint', field: 'min_mbps' });
  assert.equal(parseThresholds({ cc_rate_per_sec: 'Infinity' }).field, 'cc_rate_per_sec');
  assert.deepEqual(thresholdFields({ pcr_jitter_max_ms: 40, min_mbps: 0, hls_ratio_max: -2 }), {
    pcr_jitter_max_ms: '40',
    cc_rate_per_sec: '',
    min_mbps: '',
    srt_retrans_max_pct: '',
    hls_ratio_max: '',
  });
});

test('relay: refusals map to their texts by code; a passphrase goes only to srt:// and only when typed', () => {
  const cases = [
    [{ status: 400, data: { code: 'loop', error: 'x' } }, ['relay_e_loop', {}]],
    [{ status: 400, data: { code: 'pass_udp', error: 'x' } }, ['relay_e_pass_udp', {}]],
    [{ status: 400, data: { code: 'pass_len', error: 'corta' } }, ['relay_e_pass_len', { err: 'corta' }]],
    [{ status: 400, data: { code: 'bad_url', error: 'mala' } }, ['relay_e_bad_url', { err: 'mala' }]],
    [{ status: 404, data: { error: 'stream no encontrado' } }, ['relay_e_generic', { err: 'stream no encontrado' }]],
    [{ status: 500, data: null }, ['relay_e_generic', { err: '500' }]],
  ];
  for (const [r, want] of cases) assert.deepEqual(relayError(r), want);
  assert.deepEqual(relayRequest({ url: ' udp://h:1 ', enabled: true, passphrase: 'secretsecret' }), { url: 'udp://h:1', enabled: true });
  assert.deepEqual(relayRequest({ url: 'SRT://h:1', enabled: true, passphrase: 'secretsecret' }), { url: 'SRT://h:1', enabled: true, passphrase: 'secretsecret' });
  assert.deepEqual(relayRequest({ url: 'srt://h:1', enabled: false, passphrase: '' }), { url: 'srt://h:1', enabled: false });
});

test('audit: result classes by status, and the filter over user, address, hop, path, target and role', () => {
  for (const [st, want] of [[200, 'audit_r_ok'], [204, 'audit_r_ok'], [401, 'audit_r_denied'], [403, 'audit_r_denied'], [400, 'audit_r_error'], [500, 'audit_r_error'], [undefined, 'audit_r_error']])
    assert.equal(auditResult(st), want, String(st));
  const e = { user: 'Admin', ip: '10.1.2.3', via: '192.168.0.1', path: '/api/snmp', target: 'udp://:5000', role: 'admin', action: 'write' };
  for (const q of ['', 'admin', '10.1.2', '192.168', 'SNMP', ':5000']) assert.ok(auditMatches(e, q), q);
  assert.ok(!auditMatches(e, 'write'), 'the action is not searched');
  assert.ok(!auditMatches({ ip: '1.1.1.1' }, 'viewer'));
});

test('thumbnail cadence: whole seconds within the announced range', () => {
  for (const [text, want] of [['30', 30], [' 1 ', 1], ['3600', 3600], ['0', null], ['3601', null], ['2.5', null], ['', null], ['x', null]])
    assert.equal(cadenceValue(text, 1, 3600), want, text);
});
