// Form rules of the settings and administration views, kept apart from the views so they can be
// checked without a browser. Each check answers null when the input is acceptable, else the id
// of the text that explains the problem.

export const MIN_PASSWORD = 8;

// SNMP settings: a target is required when traps are on. An empty community is left out of the
// request so the stored one is kept (the agent never sends it back).
export function snmpRequest({ enabled, target, community, alarm_on }) {
  const tgt = (target || '').trim();
  if (enabled && !tgt) return { error: 'snmp_target_req' };
  const body = { enabled: !!enabled, target: tgt, alarm_on: alarm_on === 'down' ? 'down' : 'any' };
  if (community) body.community = community;
  return { body };
}

// Viewer account: a user when it is on, and a password of at least 8 characters when one is
// typed or none is stored yet. An empty password keeps the stored one.
export function viewerRequest({ enabled, user, password, hasPassword }) {
  const u = (user || '').trim();
  if (enabled && !u) return { error: 'access_user_req' };
  if (password ? password.length < MIN_PASSWORD : enabled && !hasPassword) return { error: 'access_pass_req' };
  const body = { viewer_enabled: !!enabled, viewer_user: u };
  if (password) body.viewer_password = password;
  return { body };
}

// Admin password change: the current one, then the new one twice.
export function adminPasswordRequest({ current, next, repeat }, viewer) {
  if (!current) return { error: 'access_admin_cur_req' };
  if ((next || '').length < MIN_PASSWORD) return { error: 'access_admin_short' };
  if (next !== repeat) return { error: 'access_admin_mismatch' };
  return { body: { ...viewer, admin_password: next, admin_current: current } };
}

// The five thresholds in the order the editor shows them, with their text ids.
export const THRESHOLDS = [
  ['pcr_jitter_max_ms', 'th_pcr'],
  ['cc_rate_per_sec', 'th_cc'],
  ['min_mbps', 'th_minmbps'],
  ['srt_retrans_max_pct', 'th_srtretrans'],
  ['hls_ratio_max', 'th_hlsratio'],
];

// Editor texts → a Thresholds object. Empty means 0 (check off); anything that is not a finite
// number is refused with the key of the first bad field.
export function parseThresholds(fields) {
  const out = {};
  for (const [key] of THRESHOLDS) {
    const raw = String(fields[key] ?? '').trim().replace(',', '.');
    const v = raw === '' ? 0 : Number(raw);
    if (!Number.isFinite(v)) return { error: 'th_zero_hint', field: key };
    out[key] = v;
  }
  return { value: out };
}

// A Thresholds object → editor texts (a disabled check shows empty).
export const thresholdFields = (th) => Object.fromEntries(THRESHOLDS.map(([k]) => [k, th?.[k] > 0 ? String(th[k]) : '']));

// Refusals of PUT /api/relay → the text to show. The agent's own message goes in {err}.
export function relayError(r) {
  const err = r?.data?.error || '';
  switch (r?.data?.code) {
    case 'loop':
      return ['relay_e_loop', {}];
    case 'pass_udp':
      return ['relay_e_pass_udp', {}];
    case 'pass_len':
      return ['relay_e_pass_len', { err }];
    case 'bad_url':
      return ['relay_e_bad_url', { err }];
    default:
      return ['relay_e_generic', { err: err || String(r?.status ?? '') }];
  }
}

// Relay setting to send: a passphrase only for srt:// destinations, and only when one is typed
// (an absent member keeps the stored one).
export function relayRequest({ url, enabled, passphrase }) {
  const u = (url || '').trim();
  const body = { url: u, enabled: !!enabled };
  if (passphrase && /^srt:\/\//i.test(u)) body.passphrase = passphrase;
  return body;
}

// Audit entries: the result class of a status, the text of an action, and the text filter.
export function auditResult(status) {
  if (status >= 200 && status < 300) return 'audit_r_ok';
  if (status === 401 || status === 403) return 'audit_r_denied';
  return 'audit_r_error';
}

const ACTIONS = { login: 'audit_a_login', login_fail: 'audit_a_login_fail', logout: 'audit_a_logout', write: 'audit_a_write' };
export const auditAction = (a) => ACTIONS[a] || null;

export function auditMatches(e, text) {
  const q = (text || '').trim().toLowerCase();
  if (!q) return true;
  return [e.user, e.ip, e.via, e.path, e.target, e.role].some((v) => v && String(v).toLowerCase().includes(q));
}

// Thumbnail cadence typed in the support view: a whole number of seconds within the range the
// agent announced.
export function cadenceValue(text, min, max) {
  const v = Number(String(text).trim());
  if (!Number.isInteger(v) || v < min || v > max) return null;
  return v;
}
