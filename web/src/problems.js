// What is wrong right now, derived in the page from the latest snapshots, the relay status and
// the agent's own figures, grouped by probable cause. Pure: `now` (Unix ms) is always a
// parameter, and the only state is the tracker's memory of shown causes and groups.

export const SEV_RANK = { bad: 3, warn: 2, info: 1 };
export const HOLD_MS = 8000; // a less severe (or equally severe) cause must last this long to replace the shown one
export const FORGET_MS = 60000; // a stream not seen with a problem for this long starts afresh
export const RESOLVED_MS = 600000; // a group whose problems are gone stays shown as resolved this long
const GIB = 1024 ** 3;
const HEALTH = ['CONNECTING', 'NO DATA', 'RECEIVING', 'STALLED', 'DEGRADED', 'DOWN'];

// Title, explanation and recommendation text ids of each cause.
export const CAUSE_TEXT = {
  no_connect: ['pb_g_no_connect', 'diag_down', 'rec_conn'],
  source_cut: ['pb_g_source_cut', 'diag_stall', 'rec_source'],
  no_data: ['pb_g_no_data', 'diag_no_data', 'rec_source'],
  hls_stale: ['pb_g_hls_stale', 'diag_hls_stale', 'rec_hls'],
  hls_slow: ['pb_g_hls_slow', 'diag_hls_slow', 'rec_hls'],
  undecrypt: ['pb_g_undecrypt', 'diag_undecrypt', 'rec_crypto'],
  scrambled: ['pb_g_scrambled', 'diag_scrambled', 'rec_crypto'],
  scrambled_part: ['pb_g_scrambled_part', 'diag_scrambled_part', 'rec_crypto_part'],
  encap: ['pb_g_encap', 'diag_encap', 'rec_encap'],
  sync_loss: ['pb_g_sync_loss', 'diag_syncloss', 'rec_net'],
  crc: ['pb_g_crc', 'diag_crc', 'rec_muxer'],
  pcr_disc: ['pb_g_pcr_disc', 'diag_pcr_disc', 'rec_pcrdisc'],
  pcr_timing: ['pb_g_pcr_timing', 'diag_pcr', 'rec_pcr'],
  srt_link: ['pb_g_srt_link', 'diag_srt', 'rec_net'],
  tables: ['pb_g_tables', 'diag_tables', 'rec_muxer'],
  es_stopped: ['pb_g_es_stopped', 'diag_es_stopped', 'rec_encoder'],
  mdi: ['pb_g_mdi', 'diag_mdi', 'rec_net'],
  packet_loss: ['pb_g_packet_loss', 'diag_loss', 'rec_net'],
  tap_drops: ['pb_g_tap_drops', 'diag_tap', 'rec_tap'],
  unknown: ['pb_g_unknown', 'pb_d_unknown', 'pb_r_unknown'],
  audio_silent: ['pb_g_audio_silent', 'pb_d_audio_silent', 'pb_r_audio_silent'],
  audio_mute: ['pb_g_audio_mute', 'pb_d_audio_mute', 'pb_r_audio_mute'],
  audio_loud: ['pb_g_audio_loud', 'pb_d_audio_loud', 'pb_r_audio_loud'],
  video_frozen: ['pb_g_video_frozen', 'pb_d_video_frozen', 'pb_r_video_frozen'],
  video_black: ['pb_g_video_black', 'pb_d_video_black', 'pb_r_video_black'],
  relay_down: ['pb_g_relay_down', 'pb_d_relay_down', 'pb_r_relay_down'],
  relay_norecv: ['pb_g_relay_norecv', 'pb_d_relay_norecv', 'pb_r_relay_norecv'],
  relay_dropped: ['pb_g_relay_dropped', 'pb_d_relay_dropped', 'pb_r_relay_dropped'],
  agent_load: ['pb_g_agent_load', 'pb_d_agent_load', 'pb_r_agent_load'],
  agent_disk: ['pb_g_agent_disk', 'pb_d_agent_disk', 'pb_r_agent_disk'],
};
export const AGENT_CAUSES = new Set(['agent_load', 'agent_disk']);

import { fmtNum } from './model.js';

const VIDEO_TYPES = new Set([0x01, 0x02, 0x10, 0x1b, 0x24, 0x42, 0xd1, 0xea]);
const limit = (v, dflt) => (Number(v) > 0 ? Number(v) : dflt);

// The video PIDs of a snapshot: those with decoded parameters and those the PMTs declare video.
function videoPIDs(ts) {
  const video = new Set((ts.Video || []).map((v) => v.PID));
  for (const p of ts.Programs || []) for (const e of p.Streams || []) if (VIDEO_TYPES.has(e.StreamType)) video.add(e.PID);
  return video;
}

// Whether the video of a snapshot is scrambled (any video PID flagged scrambled).
export function videoScrambled(s) {
  const ts = s?.TS || {};
  const video = videoPIDs(ts);
  return (ts.PIDs || []).some((p) => p.Scrambled && video.has(p.PID));
}

// True once the stream's programs are known and none carries video (audio or data only).
export const withoutVideo = (s) => (s?.TS?.Programs || []).length > 0 && videoPIDs(s.TS).size === 0;

// The probable cause of a stream's bad health, the first that applies.
export function healthCause(s) {
  const health = HEALTH[s.Health] ?? 'UNKNOWN';
  const ts = s.TS || {};
  const tr = s.Transport || {};
  const rec = s.Recent || {};
  const th = s.Thresholds || {};
  if (health === 'DOWN') return 'no_connect';
  // Silent since the agent started, past the start-up grace: the agent counts it as an outage.
  if (health === 'NO DATA' && s.HealthDetail === 'conectado, sin datos desde el arranque') return 'no_data';
  if (health === 'STALLED' || health === 'NO DATA') {
    const h = tr.HLS;
    return h && h.TargetDuration > 0 && h.PlaylistAge > 2 * h.TargetDuration ? 'hls_stale' : 'source_cut';
  }
  // The picture check's own finding, when the health reports it (as the agent categorizes it).
  if (s.Video?.Black && (s.HealthDetail || '').startsWith('imagen en negro')) return 'video_black';
  if (s.Video?.Frozen && (s.HealthDetail || '').startsWith('imagen congelada')) return 'video_frozen';
  if (tr.SRT?.PktRecvUndecrypt > 0) return 'undecrypt';
  if (videoScrambled(s)) return 'scrambled';
  if (ts.ScrambledPIDs > 0) return 'scrambled_part';
  if (ts.Encap?.Detected) return 'encap';
  if (rec.sync_losses > 0) return 'sync_loss';
  if (rec.crc_error > 0) return 'crc';
  // Network before multiplexer, in the agent's order: recent losses (or a busy SRT link) send the
  // engineer to the network even when the PCR is off as well.
  if (tr.SRT && tr.SRT.PktRecvRetransRate > limit(th.srt_retrans_max_pct, 0.5) && !s.SRTUnrecovered) return 'srt_link';
  if (rec.cc_tei > 0) return 'packet_loss';
  if (rec.pcr_discontinuity > 0) return 'pcr_disc';
  const pcrMax = limit(th.pcr_jitter_max_ms, 40);
  // The first PCR (lowest PID) carries the programme's clock; without PCR the rule does not apply.
  const pcr = (ts.PCR || [])[0];
  if (pcr && (pcr.JitterMs > pcrMax || pcr.IntervalMs > pcrMax || rec.pcr_repetition > 100)) return 'pcr_timing';
  if (tr.HLS && tr.HLS.DownloadRatio > limit(th.hls_ratio_max, 1)) return 'hls_slow';
  if (/dejó de llegar: sin PES|imágenes\/s, menos de la mitad/.test(s.HealthDetail || '')) return 'es_stopped';
  if ((s.HealthDetail || '').startsWith('delay factor MDI alto')) return 'mdi';
  if (rec.pat_error > 0 || rec.pmt_error > 0) return 'tables';
  return 'unknown';
}

// Health problem of a stream: null for RECEIVING, CONNECTING and paused streams.
export function healthProblem(s) {
  if (!s || s.paused) return null;
  const health = HEALTH[s.Health] ?? 'UNKNOWN';
  if (health === 'RECEIVING' || health === 'CONNECTING') return null;
  const sev = health === 'DOWN' || health === 'STALLED' || health === 'NO DATA' ? 'bad' : 'warn';
  return { cause: healthCause(s), sev, health, detail: s.HealthDetail || '' };
}

// Problems of a stream beside its health: tap drops and audio.
export function sideProblems(s) {
  const out = [];
  if (!s || s.paused) return out;
  if (s.Recent?.tap_dropped > 0) out.push({ cause: 'tap_drops', sev: 'warn', ev: ['pb_ev_tap', { n: s.Recent.tap_dropped }] });
  const a = s.Audio;
  if (a?.Measuring) {
    if (a.Silent) out.push({ cause: 'audio_silent', sev: 'warn', ev: ['pb_ev_silence', { s: Math.round(a.SilentSeconds || 0) }] });
    if (a.MuteChannels?.length) out.push({ cause: 'audio_mute', sev: 'warn', ev: ['pb_ev_channels', { ch: a.MuteChannels.map((c) => Number(c) + 1).join(', ') }] });
    if (a.LoudnessOff) out.push({ cause: 'audio_loud', sev: 'info', ev: ['pb_ev_lufs', { lufs: fmtNum(a.LUFSIntegrated ?? 0, 1) }] });
  }
  return out;
}

// Relay problems of a stream from /api/relay (status record and setting).
export function relayProblems(status, setting) {
  if (!status || setting?.enabled === false) return [];
  const out = [];
  if (status.running && status.refused_since) out.push({ cause: 'relay_norecv', sev: 'warn', ev: ['pb_ev_dropped', { n: status.refused ?? 0 }] });
  if (!status.running) out.push({ cause: 'relay_down', sev: 'warn', note: status.conn_error || status.error || '' });
  if (status.dropped > 0) out.push({ cause: 'relay_dropped', sev: 'warn', ev: ['pb_ev_dropped', { n: status.dropped }] });
  return out;
}

// Agent-wide problems from /api/self.
export function agentProblems(self) {
  const out = [];
  if (!self) return out;
  if (self.num_cpu > 0 && self.load1 > self.num_cpu)
    out.push({ cause: 'agent_load', sev: 'warn', ev: ['pb_ev_load', { load: fmtNum(self.load1, 2), n: self.num_cpu }] });
  if (self.disk_free_bytes > 0 && self.disk_free_bytes < GIB)
    out.push({ cause: 'agent_disk', sev: 'warn', ev: ['pb_ev_disk', { mib: Math.floor(self.disk_free_bytes / 1048576) }] });
  // The history's database refuses writes (full disk, read-only): they wait in memory and are lost
  // once its queue is full.
  const h = self.history;
  if (h?.state === 'failing')
    out.push({ cause: 'agent_disk', sev: 'bad', note: `historial: ${h.error || ''} · ${h.queued} en cola · ${h.lost_events} perdidos` });
  return out;
}

const worse = (a, b) => (SEV_RANK[a] >= SEV_RANK[b] ? a : b);

// Keeps the shown cause of each stream steady: a more severe cause replaces it at once; any
// other different cause must persist HOLD_MS first. Memory of a stream not seen with a problem
// for FORGET_MS is dropped. Groups keep their first position and stay RESOLVED_MS once empty.
export class ProblemTracker {
  constructor() {
    this.shown = new Map(); // id → {cause, sev, since, seen, pending, pendingSince}
    this.groups = []; // [{cause, resolvedAt}] in order of first appearance
  }

  // Smooths one stream's health problem at now; returns the cause to show.
  steady(id, p, now) {
    let st = this.shown.get(id);
    if (!st || now - st.seen > FORGET_MS) {
      st = { cause: p.cause, sev: p.sev, since: now, seen: now, pending: null, pendingSince: 0 };
      this.shown.set(id, st);
      return st;
    }
    st.seen = now;
    if (p.cause === st.cause) {
      st.sev = p.sev;
      st.pending = null;
    } else if (SEV_RANK[p.sev] > SEV_RANK[st.sev]) {
      Object.assign(st, { cause: p.cause, sev: p.sev, pending: null });
    } else {
      if (st.pending !== p.cause) (st.pending = p.cause), (st.pendingSince = now);
      if (now - st.pendingSince >= HOLD_MS) Object.assign(st, { cause: p.cause, sev: p.sev, pending: null });
    }
    return st;
  }

  // streams: [{id, name, snap}] (non-paused); relay: /api/relay answer or null; self: /api/self
  // or null. Returns {agent: [group], groups: [group], streams: count of streams with a
  // problem, badge: that count plus the agent-wide problems}; a group is {cause, sev, items,
  // resolved, scope}.
  update({ streams = [], relay = null, self = null }, now) {
    const items = [];
    for (const { id, name, snap } of streams) {
      if (!snap || snap.paused) continue;
      const p = healthProblem(snap);
      if (p) {
        const st = this.steady(id, p, now);
        items.push({ id, name, cause: st.cause, sev: p.sev, health: p.health, detail: p.detail, since: st.since });
      }
      for (const q of sideProblems(snap)) items.push({ id, name, ...q });
      for (const q of relayProblems(relay?.status?.[id], relay?.streams?.[id])) items.push({ id, name, ...q });
    }
    for (const [id, st] of this.shown) if (now - st.seen > FORGET_MS) this.shown.delete(id);
    for (const q of agentProblems(self)) items.push({ id: '', name: '', ...q });

    const byCause = new Map();
    for (const it of items) {
      if (!byCause.has(it.cause)) byCause.set(it.cause, []);
      byCause.get(it.cause).push(it);
    }
    // Positions: known groups keep theirs, new ones go last; long-resolved ones are dropped.
    for (const g of this.groups) {
      if (byCause.has(g.cause)) g.resolvedAt = 0;
      else if (!g.resolvedAt) g.resolvedAt = now;
    }
    this.groups = this.groups.filter((g) => !g.resolvedAt || now - g.resolvedAt < RESOLVED_MS);
    for (const cause of byCause.keys()) if (!this.groups.some((g) => g.cause === cause)) this.groups.push({ cause, resolvedAt: 0 });

    const out = { agent: [], groups: [], streams: 0 };
    for (const g of this.groups) {
      const list = (byCause.get(g.cause) || []).sort(
        (a, b) => String(a.name).localeCompare(String(b.name)) || a.id.localeCompare(b.id),
      );
      const sev = list.reduce((s, it) => worse(s, it.sev), 'info');
      const group = { cause: g.cause, sev: list.length ? sev : 'ok', items: list, resolved: !list.length, resolvedAt: g.resolvedAt, scope: AGENT_CAUSES.has(g.cause) ? 'agent' : 'stream' };
      (group.scope === 'agent' ? out.agent : out.groups).push(group);
    }
    // Worst first: a critical group never sits under warnings; within a severity, groups keep
    // the order in which they appeared (the sort is stable), and resolved ones go last.
    const rank = (g) => (g.resolved ? 0 : SEV_RANK[g.sev] || 0);
    out.groups.sort((a, b) => rank(b) - rank(a));
    out.agent.sort((a, b) => rank(b) - rank(a));
    out.streams = new Set(items.filter((it) => it.id).map((it) => it.id)).size;
    // The badge counts the streams with a problem and each agent-wide problem (an overloaded
    // agent makes every figure doubtful).
    out.badge = out.streams + out.agent.filter((g) => !g.resolved).length;
    return out;
  }
}

// Groups that pass a severity chip ("" = all); resolved groups show under every chip.
export const filterGroups = (groups, sev) => (sev ? groups.filter((g) => g.resolved || g.sev === sev) : groups);
