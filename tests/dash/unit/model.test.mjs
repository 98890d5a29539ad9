// The dashboard's client-side model: rings, rates, grouping, filters, mosaic layout, bulk text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  appendRing, newRing, ringFromHistory, ccRates, parseTime, parseBulk, mosaicColumns, tileClass,
  groupIds, groupSummary, filterIds, sortForMosaic, displayURL, RING_MAX, onAir, setFormatLang, fmtInt, fmtNum, fmtWhen,
} from '../../../web/src/model.js';

const snap = (at, mbps = 5, cc = 0, extra = {}) => ({ At: at, TS: { MbpsTotal: mbps, CCErrors: cc }, Transport: {}, ...extra });

test('ring: a snapshot not newer than the last point is not charted twice', () => {
  const r = newRing();
  assert.equal(appendRing(r, snap('2026-01-01T00:00:01.000000001Z', 4)), true);
  assert.equal(appendRing(r, snap('2026-01-01T00:00:01.000000001Z', 9)), false);
  assert.equal(appendRing(r, snap('2026-01-01T00:00:00.5Z', 9)), false);
  assert.equal(appendRing(r, snap('2026-01-01T00:00:01.5-03:00', 6, 2, { Transport: { SRT: { MsRTT: 12 } } })), true);
  assert.deepEqual(r.mbps, [4, 6]);
  assert.deepEqual(r.aux, [0, 12]);
  assert.equal(r.t[1] - r.t[0], 3 * 3600e3 + 500);
  assert.equal(appendRing(r, snap('not a time')), false);
});

test('ring: keeps the newest points and takes history frames as they come', () => {
  const r = newRing();
  const t0 = Date.parse('2026-01-01T00:00:00Z');
  for (let i = 0; i < RING_MAX + 5; i++) appendRing(r, snap(new Date(t0 + i * 500).toISOString(), i));
  assert.equal(r.t.length, RING_MAX);
  assert.equal(r.mbps[0], 5);
  const h = ringFromHistory({ source: 'x', t: [1000, 2000], mbps: [1, 2], cc: [0, 3], aux: [0, 0], h: 'AgI=' });
  assert.deepEqual(h, { t: [1000, 2000], mbps: [1, 2], cc: [0, 3], aux: [0, 0], h: [2, 2] });
  assert.deepEqual(ringFromHistory(null).t, []);
  assert.equal(parseTime('2026-01-01T00:00:00.123456789+00:00'), Date.parse('2026-01-01T00:00:00.123Z'));
});

test('CC errors per second from cumulative counts', () => {
  const cases = [
    { t: [0, 500, 1500], cc: [0, 5, 5], want: [0, 10, 0], why: 'difference over the time difference' },
    { t: [0, 1000], cc: [9, 2], want: [0, 0], why: 'a counter reset is never negative' },
    { t: [0, 0], cc: [0, 1], want: [0, 1000], why: 'the time difference is at least 1 ms' },
    { t: [], cc: [], want: [], why: 'empty' },
  ];
  for (const c of cases) assert.deepEqual(ccRates(c.t, c.cc), c.want, c.why);
});

test('bulk text: JSON when it parses, else lines with an optional name after the first "|"', () => {
  const cases = [
    ['udp://:5000\n\n  srt://:9000 | Estudio | B  \n', [{ url: 'udp://:5000', name: '' }, { url: 'srt://:9000', name: 'Estudio | B' }]],
    ['[{"url":" udp://:1 ","name":" a ","group":" g "},{"name":"no url"},{"url":"  "},7]', [{ url: 'udp://:1', name: 'a', group: 'g' }]],
    ['{"streams":[{"url":"udp://:2","group":5}]}', [{ url: 'udp://:2', name: '', group: '' }]],
    ['{"other":[]}', []],
    ['{"url": broken', [{ url: '{"url": broken', name: '' }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseBulk(text), want, text);
});

test('mosaic columns are clamped to the window width over 110 px; tile sizes by width', () => {
  assert.deepEqual(mosaicColumns(12, 660), { cols: 6, want: 12, clamped: true });
  assert.deepEqual(mosaicColumns(3, 1440), { cols: 3, want: 3, clamped: false });
  assert.deepEqual(mosaicColumns(40, 5000), { cols: 12, want: 12, clamped: false });
  assert.deepEqual(mosaicColumns('x', 300), { cols: 2, want: 4, clamped: true });
  assert.deepEqual(mosaicColumns(2, 50), { cols: 1, want: 2, clamped: true });
  assert.deepEqual([164.9, 165, 214.9, 215].map(tileClass), ['small', 'medium', 'medium', 'large']);
});

test('groups: the agent order first, other groups alphabetically, ungrouped last', () => {
  const groupOf = { a: 'Zeta', b: '', c: 'Alfa', d: 'Norte', e: 'Zeta' };
  const got = groupIds(['a', 'b', 'c', 'd', 'e'], groupOf, ['Norte', 'Vacío', 'Zeta']);
  assert.deepEqual(got, [
    { name: 'Norte', ids: ['d'] },
    { name: 'Zeta', ids: ['a', 'e'] },
    { name: 'Alfa', ids: ['c'] },
    { name: '', ids: ['b'] },
  ]);
  const health = { a: 'RECEIVING', d: 'DEGRADED', e: 'DOWN', c: 'STALLED' };
  assert.deepEqual(groupSummary(['a', 'd', 'e', 'c'], (id) => health[id]), { worst: 'DOWN', bad: 2 });
  assert.deepEqual(groupSummary(['a', 'd'], (id) => health[id]), { worst: 'DEGRADED', bad: 0 });
});

test('filters and mosaic order', () => {
  const ids = ['srt://:9000', 'udp://:5000', 'udp://:5001', 'https://cdn/x.m3u8'];
  const names = { 'udp://:5001': 'Canal Norte' };
  const health = { 'srt://:9000': 'DOWN', 'udp://:5000': 'RECEIVING', 'udp://:5001': 'RECEIVING', 'https://cdn/x.m3u8': 'DEGRADED' };
  const env = { healthOf: (id) => health[id], nameOf: (id) => names[id] || id, groupOf: { 'udp://:5000': 'G' } };
  const cases = [
    [{ text: 'NORTE' }, ['udp://:5001']],
    [{ text: '9000' }, ['srt://:9000']],
    [{ proto: 'udp' }, ['udp://:5000', 'udp://:5001']],
    [{ health: 'RECEIVING', group: '__none__' }, ['udp://:5001']],
    [{ group: 'G' }, ['udp://:5000']],
    [{}, ids],
  ];
  for (const [f, want] of cases) assert.deepEqual(filterIds(ids, f, env), want, JSON.stringify(f));
  assert.deepEqual(sortForMosaic(ids, 'health', env.healthOf, env.nameOf), ['srt://:9000', 'https://cdn/x.m3u8', 'udp://:5001', 'udp://:5000']);
  assert.deepEqual(sortForMosaic(ids, 'added', env.healthOf, env.nameOf), ids);
});

test('addresses shown without credentials or secret values', () => {
  const cases = [
    ['srt://host:9000?passphrase=abcdefghij&latency=200', 'srt://host:9000?passphrase=***&latency=200'],
    ['https://user:pw@cdn.example/live.m3u8?token=x', 'https://cdn.example/live.m3u8?token=***'],
    ['udp://@239.1.1.1:5000', 'udp://@239.1.1.1:5000'],
    ['srt://:9000?latency=120', 'srt://:9000?latency=120'],
  ];
  for (const [url, want] of cases) assert.equal(displayURL(url), want);
});

test('on air: since the last outage the page can see, never received, off air', () => {
  const at = Date.parse('2026-01-01T01:00:00Z');
  const iso = (ms) => new Date(ms).toISOString();
  const snap = (health, o = {}) => ({ SourceID: 'x', At: iso(at), Uptime: 3600e9, Health: health, Transport: { PacketsReceived: 10 }, ...o });
  const ring = (codes) => ({ t: codes.map((_, i) => at - (codes.length - 1 - i) * 1000), h: codes });
  const started = at - 3600e3;
  const cases = [
    ['never received', snap(1, { Transport: { PacketsReceived: 0 } }), ring([1, 1]), null, { never: true }],
    // the runner's age is not the answer: the ring saw a cut 3 s ago
    ['after a cut', snap(2), ring([2, 2, 3, 3, 2, 2, 2]), null, { since: at - 2000, cut: { from: at - 4000, to: at - 2000 } }],
    ['degraded counts as on air', snap(4), ring([3, 4, 2]), null, { since: at - 1000, cut: { from: at - 2000, to: at - 1000 } }],
    ['off air now', snap(3), ring([2, 3, 3]), null, { off: true, since: at - 1000 }],
    ['the ring reaches the start: connecting is no outage', snap(2, { Uptime: 5e9 }), ring([0, 0, 2, 2, 2]), null, { since: at - 2000 }],
    ['an ended outage incident', snap(2), ring([2, 2]), [{ source: 'x', outage: true, opened_at: iso(at - 900e3), closed_at: iso(at - 600e3) }, { source: 'y', outage: true, closed_at: iso(at - 5e3) }, { source: 'x', outage: false, closed_at: iso(at - 10e3) }], { since: at - 600e3, cut: { from: at - 900e3, to: at - 600e3 } }],
    ['store without outages: since monitoring began', snap(2), ring([2, 2]), [], { since: started }],
    ['no store and a short ring: at least the ring', snap(2), ring([2, 2]), null, { since: at - 1000, atLeast: true }],
  ];
  for (const [why, s, r, inc, want] of cases) assert.deepEqual(onAir(s, r, inc), want, why);
  assert.equal(onAir({ paused: true }), null);
});

test('numbers and dates follow the page language', () => {
  const cases = [
    ['es', 1127945, 0.05, '1.127.945', '0,05'],
    ['pt', 1127945, 0.05, '1.127.945', '0,05'],
    ['en', 1127945, 0.05, '1,127,945', '0.05'],
  ];
  for (const [lang, n, x, wantInt, wantNum] of cases) {
    setFormatLang(lang);
    assert.equal(fmtInt(n), wantInt, lang);
    assert.equal(fmtNum(x), wantNum, lang);
    assert.equal(fmtNum(NaN), '–');
    assert.match(fmtWhen(Date.UTC(2026, 0, 2, 3, 4, 5)), /2026.*\d\d:04:05$/, lang);
  }
  setFormatLang('es');
});
