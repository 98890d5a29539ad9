// The problems view's derivation: probable causes in their order, severities, the hold before a
// less severe cause replaces the shown one, forgetting, grouping and resolved groups.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { healthCause, healthProblem, sideProblems, relayProblems, agentProblems, ProblemTracker, filterGroups, withoutVideo, HOLD_MS, FORGET_MS, RESOLVED_MS } from '../../../web/src/problems.js';

const H = { CONNECTING: 0, 'NO DATA': 1, RECEIVING: 2, STALLED: 3, DEGRADED: 4, DOWN: 5 };
const S = 1e9;
// A snapshot in state `health` with overrides merged one level deep.
function snap(health, o = {}) {
  return {
    SourceID: o.id || 'udp://:5000',
    Health: H[health],
    TS: { PIDs: [], PCR: [], ...(o.TS || {}) },
    Transport: { ...(o.Transport || {}) },
    Recent: { ...(o.Recent || {}) },
    Thresholds: { ...(o.Thresholds || {}) },
    SRTUnrecovered: !!o.SRTUnrecovered,
    Audio: o.Audio || { Measuring: false },
    HealthDetail: o.detail || '',
  };
}

test('probable cause: the first that applies, with the thresholds and their defaults', () => {
  const video = { Video: [{ PID: 256 }], PIDs: [{ PID: 256, Scrambled: true }], ScrambledPIDs: 1 };
  const cases = [
    ['DOWN', { Recent: { cc_tei: 9 } }, 'no_connect'],
    ['STALLED', {}, 'source_cut'],
    ['NO DATA', { Transport: { HLS: { PlaylistAge: 13 * S, TargetDuration: 6 * S } } }, 'hls_stale'],
    ['NO DATA', { Transport: { HLS: { PlaylistAge: 12 * S, TargetDuration: 6 * S } } }, 'source_cut'],
    ['DEGRADED', { Transport: { SRT: { PktRecvUndecrypt: 3 } }, TS: video }, 'undecrypt'],
    ['DEGRADED', { TS: video }, 'scrambled'],
    // video found through the program's stream type when the video list is empty
    ['DEGRADED', { TS: { Programs: [{ Streams: [{ PID: 300, StreamType: 0x1b }] }], PIDs: [{ PID: 300, Scrambled: true }], ScrambledPIDs: 1 } }, 'scrambled'],
    ['DEGRADED', { TS: { ScrambledPIDs: 1, PIDs: [{ PID: 257, Scrambled: true }], Video: [{ PID: 256 }] } }, 'scrambled_part'],
    ['DEGRADED', { TS: { Encap: { Detected: true } }, Recent: { sync_losses: 1 } }, 'encap'],
    ['DEGRADED', { Recent: { sync_losses: 1, crc_error: 1 } }, 'sync_loss'],
    ['DEGRADED', { Recent: { crc_error: 1, pcr_discontinuity: 1 } }, 'crc'],
    ['DEGRADED', { Recent: { pcr_discontinuity: 1 } }, 'pcr_disc'],
    // a lost packet also breaks the PCR sequence: still the network
    ['DEGRADED', { Recent: { pcr_discontinuity: 1, cc_tei: 1 } }, 'packet_loss'],
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 41 }] } }, 'pcr_timing'],
    ['DEGRADED', { TS: { PCR: [{ IntervalMs: 45 }] } }, 'pcr_timing'],
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 3 }, { JitterMs: 90 }] } }, 'unknown'],
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 41 }] }, Thresholds: { pcr_jitter_max_ms: 50 } }, 'unknown'],
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 1 }] }, Recent: { pcr_repetition: 101 } }, 'pcr_timing'],
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 1 }] }, Recent: { pcr_repetition: 100 } }, 'unknown'],
    // as in the agent: without PCR the PCR rule does not apply at all
    ['DEGRADED', { Recent: { pcr_repetition: 500 } }, 'unknown'],
    // ffmpeg's PCR every ~70 ms with recent losses: the network, not the multiplexer
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 5, IntervalMs: 70 }] }, Recent: { cc_tei: 4 } }, 'packet_loss'],
    ['DEGRADED', { TS: { PCR: [{ JitterMs: 60 }] }, Transport: { SRT: { PktRecvRetransRate: 3 } } }, 'srt_link'],
    ['DEGRADED', { Transport: { SRT: { PktRecvRetransRate: 0.6 } } }, 'srt_link'],
    ['DEGRADED', { Transport: { SRT: { PktRecvRetransRate: 0.6 } }, Thresholds: { srt_retrans_max_pct: 1 } }, 'unknown'],
    // retransmission no longer repairs the losses: not a link at its limit
    ['DEGRADED', { Transport: { SRT: { PktRecvRetransRate: 5 } }, SRTUnrecovered: true, Recent: { cc_tei: 4 } }, 'packet_loss'],
    ['DEGRADED', { Transport: { HLS: { DownloadRatio: 1.2 } } }, 'hls_slow'],
    ['DEGRADED', { Transport: { HLS: { DownloadRatio: 1.2 } }, Thresholds: { hls_ratio_max: 1.5 } }, 'unknown'],
    ['DEGRADED', { Recent: { pmt_error: 1 } }, 'tables'],
    ['DEGRADED', { Recent: { pmt_error: 1, cc_tei: 1 } }, 'packet_loss'],
    ['DEGRADED', { Recent: { cc_tei: 2 } }, 'packet_loss'],
    ['DEGRADED', {}, 'unknown'],
  ];
  for (const [health, o, want] of cases) assert.equal(healthCause(snap(health, o)), want, `${health} ${JSON.stringify(o)}`);
});

test('severity: bad for DOWN, STALLED and NO DATA, warn otherwise; no problem when receiving, connecting or paused', () => {
  const cases = [
    ['DOWN', 'bad'], ['STALLED', 'bad'], ['NO DATA', 'bad'], ['DEGRADED', 'warn'], ['RECEIVING', null], ['CONNECTING', null],
  ];
  for (const [health, want] of cases) assert.equal(healthProblem(snap(health))?.sev ?? null, want, health);
  assert.equal(healthProblem({ ...snap('DOWN'), paused: true }), null);
  assert.equal(healthProblem({ ...snap('DOWN'), Health: 9 }).sev, 'warn', 'an unknown state is still a problem');
});

test('side, relay and agent problems', () => {
  const audio = { Measuring: true, Silent: true, SilentSeconds: 12.4, MuteChannels: [1], LoudnessOff: true, LUFSIntegrated: -31.26 };
  const side = sideProblems(snap('RECEIVING', { Recent: { tap_dropped: 5 }, Audio: audio }));
  assert.deepEqual(side.map((p) => [p.cause, p.sev]), [['tap_drops', 'warn'], ['audio_silent', 'warn'], ['audio_mute', 'warn'], ['audio_loud', 'info']]);
  assert.deepEqual(side[1].ev, ['pb_ev_silence', { s: 12 }]);
  assert.deepEqual(side[3].ev, ['pb_ev_lufs', { lufs: '-31,3' }]);
  assert.deepEqual(sideProblems(snap('RECEIVING', { Audio: { ...audio, Measuring: false } })), [], 'audio not measured');

  const relay = [
    [{ running: true }, undefined, []],
    [{ running: true, refused: 4, refused_since: '2026-01-01T00:00:00Z' }, { enabled: true }, ['relay_norecv']],
    [{ running: false, conn_error: 'connection refused' }, { enabled: true }, ['relay_down']],
    [{ running: true, dropped: 3 }, null, ['relay_dropped']],
    [{ running: false }, { enabled: false }, []],
    [undefined, { enabled: true }, []],
  ];
  for (const [st, setting, want] of relay) assert.deepEqual(relayProblems(st, setting).map((p) => p.cause), want, JSON.stringify(st));
  assert.equal(relayProblems({ running: false, conn_error: 'x' })[0].note, 'x');

  const agent = [
    [{ load1: 2.5, num_cpu: 2, disk_free_bytes: 0 }, ['agent_load']],
    [{ load1: 2, num_cpu: 2, disk_free_bytes: 512 * 1048576 }, ['agent_disk']],
    [{ load1: 0.1, num_cpu: 2, disk_free_bytes: 2 * 1024 ** 3 }, []],
    [null, []],
  ];
  for (const [self, want] of agent) assert.deepEqual(agentProblems(self).map((p) => p.cause), want, JSON.stringify(self));
});

// Feeds one stream through the tracker: steps of [time in s, snapshot] → shown cause per step.
function shownCauses(steps) {
  const tr = new ProblemTracker();
  return steps.map(([t, s]) => {
    const r = tr.update({ streams: s ? [{ id: 'a', name: 'A', snap: s }] : [] }, t * 1000);
    return r.groups.find((g) => !g.resolved && g.items.some((i) => i.id === 'a'))?.cause ?? null;
  });
}

test('shown cause: more severe at once, equal or less severe only after 8 s, forgotten after 60 s', () => {
  const crc = snap('DEGRADED', { Recent: { crc_error: 1 } });
  const loss = snap('DEGRADED', { Recent: { cc_tei: 1 } });
  const down = snap('DOWN');
  const cases = [
    // two causes of the same severity flipping every few seconds: the first stays
    ['flip', [[0, crc], [3, loss], [6, crc], [9, loss], [12, crc], [15, loss]], ['crc', 'crc', 'crc', 'crc', 'crc', 'crc']],
    // the other one lasting 8 s takes over
    ['lasting', [[0, crc], [1, loss], [8.9, loss], [9, loss]], ['crc', 'crc', 'crc', 'packet_loss']],
    ['more severe at once', [[0, crc], [1, down]], ['crc', 'no_connect']],
    ['less severe waits', [[0, down], [1, crc], [8, crc], [9, crc]], ['no_connect', 'no_connect', 'no_connect', 'crc']],
    // back to the shown cause cancels the pending one; its 8 s start over
    ['pending reset', [[0, crc], [1, loss], [5, crc], [6, loss], [13, loss], [14, loss]], ['crc', 'crc', 'crc', 'crc', 'crc', 'packet_loss']],
    // healthy for a while, then a new cause: remembered within 60 s, fresh after
    ['remembered', [[0, crc], [30, null], [40, loss]], ['crc', null, 'crc']],
    ['forgotten', [[0, crc], [30, null], [61, loss]], ['crc', null, 'packet_loss']],
  ];
  for (const [name, steps, want] of cases) assert.deepEqual(shownCauses(steps), want, name);
  assert.ok(HOLD_MS === 8000 && FORGET_MS === 60000);
});

test('grouping: by cause, worst severity first, items by name then id, first position kept within a severity, resolved for 10 minutes, agent apart', () => {
  const tr = new ProblemTracker();
  const loss = (id) => snap('DEGRADED', { id, Recent: { cc_tei: 1 } });
  const streams = (list) => list.map(([id, name, s]) => ({ id, name, snap: s }));
  let r = tr.update({ streams: streams([['b', 'Beta', loss('b')], ['a2', 'Alfa', snap('DOWN')], ['a1', 'Alfa', loss('a1')]]) }, 0);
  // A critical group never sits under a warning, even when the warning came first.
  assert.deepEqual(r.groups.map((g) => [g.cause, g.sev, g.items.map((i) => i.id)]), [
    ['no_connect', 'bad', ['a2']],
    ['packet_loss', 'warn', ['a1', 'b']],
  ]);
  assert.equal(r.streams, 3);
  assert.equal(r.badge, 3);
  // A side problem of the same stream joins another group; the stream is counted once.
  r = tr.update({
    streams: streams([['b', 'Beta', { ...snap('DOWN'), Recent: { tap_dropped: 1 } }], ['a1', 'Alfa', loss('a1')]]),
    self: { load1: 9, num_cpu: 2 },
  }, 1000);
  assert.deepEqual(r.groups.map((g) => [g.cause, g.sev, g.resolved]), [
    ['no_connect', 'bad', false],
    ['packet_loss', 'warn', false],
    ['tap_drops', 'warn', false],
  ]);
  assert.deepEqual(r.groups[0].items.map((i) => i.id), ['b'], 'b went DOWN at once: more severe');
  assert.deepEqual(r.agent.map((g) => [g.cause, g.scope]), [['agent_load', 'agent']]);
  assert.equal(r.streams, 2);
  assert.equal(r.badge, 3, 'the overloaded agent counts on the badge');
  // Everything clears: groups stay resolved, in place, for 10 minutes.
  r = tr.update({ streams: [] }, 2000);
  assert.deepEqual(r.groups.map((g) => [g.cause, g.resolved]), [['packet_loss', true], ['no_connect', true], ['tap_drops', true]]);
  assert.equal(r.badge, 0);
  assert.equal(r.streams, 0);
  // A resolved group that comes back keeps its position.
  r = tr.update({ streams: streams([['c', 'C', snap('STALLED')], ['d', 'D', loss('d')]]) }, 3000);
  assert.deepEqual(r.groups.map((g) => [g.cause, g.resolved]), [['source_cut', false], ['packet_loss', false], ['no_connect', true], ['tap_drops', true]]);
  r = tr.update({ streams: streams([['d', 'D', loss('d')]]) }, 2000 + RESOLVED_MS);
  assert.deepEqual(r.groups.map((g) => g.cause), ['packet_loss', 'source_cut'], 'resolved 10 minutes ago: gone; a resolved group goes last');
  assert.deepEqual(filterGroups(r.groups, 'bad').map((g) => g.cause), ['source_cut'], 'a resolved group shows under every chip');
  assert.deepEqual(filterGroups(r.groups, 'warn').map((g) => g.cause), ['packet_loss', 'source_cut']);
});

test('paused streams have no problem', () => {
  const r = new ProblemTracker().update({ streams: [{ id: 'p', name: 'P', snap: { SourceID: 'p', paused: true } }] }, 0);
  assert.deepEqual([r.groups, r.streams], [[], 0]);
});

test('without video: only once the programs are known, and video declared by type or decoded counts', () => {
  const prog = (...types) => [{ Number: 1, Streams: types.map((t, i) => ({ PID: 256 + i, StreamType: t })) }];
  for (const [ts, want] of [
    [{}, false], // programs not known yet
    [{ Programs: prog(0x03, 0x06) }, true], // audio and data only
    [{ Programs: prog(0x02, 0x03) }, false], // MPEG-2 video declared, no parameters decoded
    [{ Programs: prog(0x06), Video: [{ PID: 256 }] }, false],
  ]) {
    assert.equal(withoutVideo({ TS: ts }), want, JSON.stringify(ts));
  }
});
