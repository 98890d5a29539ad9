// Client-side model of the live dashboard: snapshots, recent rings, grouping, filters and the
// small computations the views share. Pure functions, so they run under node's test runner.

export const RING_MAX = 1800;
export const HEALTH = ['CONNECTING', 'NO DATA', 'RECEIVING', 'STALLED', 'DEGRADED', 'DOWN'];
export const PAUSED = 'PAUSED';

export function healthName(snap) {
  if (!snap) return 'UNKNOWN';
  if (snap.paused) return PAUSED;
  return HEALTH[snap.Health] ?? 'UNKNOWN';
}

// Severity class of a health name: bad, warn, idle or ok.
export function severity(name) {
  switch (name) {
    case 'DOWN':
    case 'STALLED':
    case 'NO DATA':
      return 'bad';
    case 'DEGRADED':
      return 'warn';
    case 'RECEIVING':
      return 'ok';
    default:
      return 'idle';
  }
}
const RANK = { bad: 3, warn: 2, idle: 1, ok: 0 };
export const severityRank = (name) => RANK[severity(name)];

// Unix milliseconds of an RFC 3339 instant with any number of fractional digits.
export function parseTime(s) {
  if (typeof s !== 'string') return NaN;
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/.exec(s);
  if (!m) return Date.parse(s);
  const base = Date.parse(m[1] + m[3]);
  const frac = m[2] ? Number(('0.' + m[2]).slice(0, 5)) * 1000 : 0;
  return base + frac;
}

// The auxiliary chart value: SRT round-trip time, else the HLS download ratio, else 0.
export function auxOf(snap) {
  const tr = snap.Transport || {};
  if (tr.SRT) return tr.SRT.MsRTT ?? 0;
  if (tr.HLS) return tr.HLS.DownloadRatio ?? 0;
  return 0;
}

export const newRing = () => ({ t: [], mbps: [], cc: [], aux: [], h: [] });
const RING_KEYS = ['t', 'mbps', 'cc', 'aux', 'h'];

// Appends the snapshot to the ring when it is newer than the ring's last point; returns
// whether it did. The ring keeps the newest RING_MAX points.
export function appendRing(ring, snap) {
  const t = parseTime(snap.At);
  if (!Number.isFinite(t)) return false;
  const n = ring.t.length;
  if (n && t <= ring.t[n - 1]) return false;
  ring.t.push(t);
  ring.mbps.push(snap.TS?.MbpsTotal ?? 0);
  ring.cc.push(snap.TS?.CCErrors ?? 0);
  ring.aux.push(auxOf(snap));
  ring.h.push(snap.Health ?? 0);
  if (ring.t.length > RING_MAX) {
    const drop = ring.t.length - RING_MAX;
    for (const k of RING_KEYS) ring[k].splice(0, drop);
  }
  return true;
}

// A ring from a history frame or a history answer (times in Unix milliseconds).
export function ringFromHistory(h) {
  const n = Math.min(...['t', 'mbps', 'cc', 'aux'].map((k) => (Array.isArray(h?.[k]) ? h[k].length : 0)));
  const from = Math.max(0, n - RING_MAX);
  const pick = (k) => h[k].slice(from, n).map(Number);
  if (!n) return newRing();
  // Health codes come as a Base64 string (a byte array in the agent's JSON) or as numbers.
  const codes = typeof h.h === 'string' ? decodeBytes(h.h) : Array.isArray(h.h) ? h.h.map(Number) : [];
  const hs = codes.length === h.t.length ? codes.slice(from, n) : new Array(n - from).fill(2);
  return { t: pick('t'), mbps: pick('mbps'), cc: pick('cc'), aux: pick('aux'), h: hs };
}

function decodeBytes(b64) {
  try {
    const bin = atob(b64);
    const out = new Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return [];
  }
}

// A health code that means the signal is on air (RECEIVING or DEGRADED).
export const onAirCode = (h) => h === 2 || h === 4;

// How long the stream has been on air: since its last outage as far as the page can tell (the
// recent ring, then the outage incidents of the event store), else since monitoring began.
// Returns {never} for a stream that never received a byte, {off, since} while it is off air,
// else {since, cut}: since = when it came back (Unix ms), cut = {from, to} of the last outage
// when one is known, and atLeast when the page cannot see back to the start of monitoring.
export function onAir(snap, ring, incidents = null) {
  if (!snap || snap.paused) return null;
  const tr = snap.Transport || {};
  if (!(tr.PacketsReceived > 0) && !(parseTime(tr.LastPacketAt) > 0)) return { never: true };
  const at = parseTime(snap.At);
  const started = at - (snap.Uptime || 0) / 1e6;
  const t = ring?.t || [];
  const hs = ring?.h || [];
  let i = hs.length - 1;
  if (!onAirCode(snap.Health)) {
    // Off air: since the first off-air point after the last on-air one.
    while (i >= 0 && !onAirCode(hs[i])) i--;
    return { off: true, since: i + 1 < t.length ? t[i + 1] : at };
  }
  while (i >= 0 && onAirCode(hs[i])) i--;
  if (i >= 0) {
    let j = i;
    while (j > 0 && !onAirCode(hs[j - 1])) j--;
    const since = t[i + 1] ?? at;
    // Connecting at the start of monitoring is no outage.
    if (j === 0 && t[0] <= started + 15000) return { since };
    return { since, cut: { from: t[j], to: since } };
  }
  // The ring saw no outage: the latest outage incident that has ended, if any.
  let last = null;
  for (const x of incidents || []) {
    if (!x?.outage || x.source !== snap.SourceID || !x.closed_at) continue;
    const to = parseTime(x.closed_at);
    if (to >= started && (!last || to > last.to)) last = { from: parseTime(x.opened_at), to };
  }
  if (last) return { since: last.to, cut: last };
  // Nothing seen: on air since monitoring began, if the ring or the store (a week of
  // incidents; null without a store) reaches back that far.
  const seesStart = (t.length > 0 && t[0] <= started + 15000) || (incidents !== null && at - started < 7 * 86400e3);
  return seesStart || !t.length ? { since: started } : { since: t[0], atLeast: true };
}

// CC errors per second between consecutive cumulative counts: the difference over the time
// difference (at least 1 ms), never negative (a counter reset reads as 0). The first point is 0.
export function ccRates(t, cc) {
  const out = new Array(t.length);
  for (let i = 0; i < t.length; i++) {
    if (i === 0) {
      out[i] = 0;
      continue;
    }
    const dt = Math.max(0.001, (t[i] - t[i - 1]) / 1000);
    out[i] = Math.max(0, (cc[i] - cc[i - 1]) / dt);
  }
  return out;
}

export function schemeOf(url) {
  const m = /^([a-z][a-z0-9+.-]*):\/\//i.exec(String(url || ''));
  return m ? m[1].toLowerCase() : '';
}

const SECRET = /(pass|token|key|secret|sig|auth|credential)/i;
// The address as the page shows it: user information and secret query values masked.
export function displayURL(url) {
  let s = String(url || '');
  s = s.replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/@?#]+@(?=[^/?#])/i, '$1');
  return s.replace(/([?&])([^=&#]+)=([^&#]*)/g, (m, sep, k, v) => (SECRET.test(k) && v ? `${sep}${k}=***` : m));
}

export const displayName = (id, snap, names) => names?.[id] || snap?.Name || displayURL(snap?.URI || id);

// Groups the ids for the side bar and the mosaic: groups in the agent's order first, then
// groups without an order entry alphabetically, then ungrouped streams ("" name).
export function groupIds(ids, groupOf, order) {
  const byGroup = new Map();
  for (const id of ids) {
    const g = groupOf[id] || '';
    if (!byGroup.has(g)) byGroup.set(g, []);
    byGroup.get(g).push(id);
  }
  const ordered = (order || []).filter((g) => g && byGroup.has(g));
  const rest = [...byGroup.keys()].filter((g) => g && !ordered.includes(g)).sort((a, b) => a.localeCompare(b));
  const names = [...ordered, ...rest];
  if (byGroup.has('')) names.push('');
  return names.map((name) => ({ name, ids: byGroup.get(name) }));
}

// Worst health of a set of streams and how many of them are in bad states.
export function groupSummary(ids, healthOf) {
  let worst = 'RECEIVING';
  let bad = 0;
  for (const id of ids) {
    const h = healthOf(id);
    if (severity(h) === 'bad') bad++;
    if (severityRank(h) > severityRank(worst)) worst = h;
  }
  return { worst, bad };
}

// Applies the side-bar filters: health state, protocol, group ("" = all, "__none__" = no group)
// and a case-insensitive text over id and name.
export function filterIds(ids, f, { healthOf, nameOf, groupOf }) {
  const text = (f.text || '').trim().toLowerCase();
  return ids.filter((id) => {
    if (f.health && healthOf(id) !== f.health) return false;
    if (f.proto && schemeOf(id) !== f.proto) return false;
    if (f.group === '__none__' && groupOf[id]) return false;
    if (f.group && f.group !== '__none__' && groupOf[id] !== f.group) return false;
    if (text && !id.toLowerCase().includes(text) && !String(nameOf(id)).toLowerCase().includes(text)) return false;
    return true;
  });
}

// Mosaic sort: by health (worst first, then name) or by order of addition (ids as given).
export function sortForMosaic(ids, mode, healthOf, nameOf) {
  if (mode !== 'health') return ids.slice();
  return ids.slice().sort(
    (a, b) => severityRank(healthOf(b)) - severityRank(healthOf(a)) || String(nameOf(a)).localeCompare(String(nameOf(b))) || a.localeCompare(b),
  );
}

// Columns the mosaic uses: the preference (1..12) clamped to the window width over 110 px.
export function mosaicColumns(pref, width) {
  const want = Math.min(12, Math.max(1, Math.round(Number(pref) || 4)));
  const fit = Math.max(1, Math.floor(width / 110));
  return { cols: Math.min(want, fit), want, clamped: want > fit };
}

export function tileClass(width) {
  if (width < 165) return 'small';
  if (width < 215) return 'medium';
  return 'large';
}

// Reads the bulk import text: JSON (an array, or an object's streams member) keeping entries
// with a url as {url, name, group} trimmed; otherwise one URL per line, optionally "URL | name".
export function parseBulk(text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    data = undefined;
  }
  if (data !== undefined && data !== null && typeof data === 'object') {
    const list = Array.isArray(data) ? data : Array.isArray(data.streams) ? data.streams : [];
    return list
      .filter((e) => e && typeof e === 'object' && typeof e.url === 'string' && e.url.trim())
      .map((e) => ({
        url: e.url.trim(),
        name: typeof e.name === 'string' ? e.name.trim() : '',
        group: typeof e.group === 'string' ? e.group.trim() : '',
      }));
  }
  const out = [];
  for (const raw of String(text).split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const bar = line.indexOf('|');
    const url = (bar < 0 ? line : line.slice(0, bar)).trim();
    const name = bar < 0 ? '' : line.slice(bar + 1).trim();
    if (url) out.push({ url, name });
  }
  return out;
}

// Numbers and dates follow the page language's conventions (1.127.945 and 0,05 in Spanish and
// Portuguese, 1,127,945 and 0.05 in English); every view formats through these.
const LOCALES = { es: 'es-AR', en: 'en-US', pt: 'pt-BR' };
// Formatters are costly to build (tens of milliseconds each on a slow machine): each is made on
// first use and kept per locale, so a page that switches language back and forth builds each
// one once.
const fmts = new Map(); // locale → {num: Map(digits → NumberFormat), when, time}
let locale = 'es-AR';
let cur = null;
export function setFormatLang(lang) {
  locale = LOCALES[lang] || 'en-US';
  cur = null;
}
function fmtsOf() {
  if (cur) return cur;
  cur = fmts.get(locale);
  if (!cur) fmts.set(locale, (cur = { num: new Map(), when: null, time: null }));
  return cur;
}
function numFmt(d) {
  const m = fmtsOf().num;
  let f = m.get(d);
  if (!f) m.set(d, (f = new Intl.NumberFormat(locale, { minimumFractionDigits: d, maximumFractionDigits: d })));
  return f;
}
function whenFmt() {
  const c = fmtsOf();
  return (c.when ||= new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }));
}
function timeFmt() {
  const c = fmtsOf();
  return (c.time ||= new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }));
}
export const fmtNum = (v, d = 2) => (Number.isFinite(v) ? numFmt(d).format(v) : '–');
export const fmtInt = (v) => (Number.isFinite(v) ? numFmt(0).format(Math.round(v)) : '–');
// An instant (Unix ms) as date and time, and as time of day, in the one format of the page.
export const fmtWhen = (ms) => (Number.isFinite(ms) && ms > 0 ? whenFmt().format(new Date(ms)) : '–');
export const fmtClock = (ms) => (Number.isFinite(ms) && ms > 0 ? timeFmt().format(new Date(ms)) : '–');

// A duration in nanoseconds in the compact form 3h2m, 4m10s, 12.3s.
export function fmtDuration(ns) {
  if (!Number.isFinite(ns) || ns <= 0) return '0s';
  let s = Math.floor(ns / 1e9);
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  if (d) return `${d}d${h}h`;
  if (h) return `${h}h${m}m`;
  if (m) return `${m}m${s}s`;
  return `${(ns / 1e9).toFixed(1)}s`;
}
