// Further panels of a running stream's detail: why it is in its state, the transport's native
// statistics (SRT, RTP, HLS) and the internal copies of the stream (taps).
import { h } from 'preact';
import htm from 'htm';
import { fmtNum, fmtInt, fmtDuration, healthName } from '../model.js';
import { healthProblem, CAUSE_TEXT } from '../problems.js';
import { translateDetail } from '../i18n.js';
import { Stat, Panel } from '../atoms.js';

const html = htm.bind(h);

// Why the stream is not simply RECEIVING: its detail, the probable cause and what to do.
export function WhyPanel({ t, lang, s }) {
  const p = healthProblem(s);
  if (!p) return null;
  const [title, diag, rec] = CAUSE_TEXT[p.cause] || CAUSE_TEXT.unknown;
  return html`<section class=${'panel why ' + p.sev} data-why=${p.cause}>
    <h3>${t('why_label')}</h3>
    <p><b>${t(title)}</b>${s.HealthDetail && html` · <span class="muted">${translateDetail(lang, s.HealthDetail)}</span>`}</p>
    <p class="small">${t(diag)}</p>
    <p class="small"><b>${t('rec_label')}</b> ${t(rec)}</p>
    ${healthName(s) === 'DEGRADED' && html`<p class="small muted"><b>${t('why_deg_label')}</b> ${t('why_degraded')}</p>`}
    <p class="small muted">${t('why_uptime')}</p>
  </section>`;
}

export function SRTPanel({ t, s }) {
  const x = s.Transport?.SRT;
  if (!x) return null;
  return html`<${Panel} title=${t('srt_native')}>
    <div class="stats">
      <${Stat} label=${t('loss_retrans_session')} value=${`${fmtInt(x.PktRecvLoss)} / ${fmtInt(x.PktRecvRetrans)}`} title=${t('loss_session_help')} />
      <${Stat} label=${t('retrans_rate_win')} value=${fmtNum(x.PktRecvRetransRate, 2) + ' %'} title=${t('retrans_rate_help')}
        warn=${x.PktRecvRetransRate > (s.Thresholds?.srt_retrans_max_pct > 0 ? s.Thresholds.srt_retrans_max_pct : 0.5)} />
      <${Stat} label=${t('srt_late')} value=${fmtInt(x.PktRecvLate)} />
      <${Stat} label=${t('srt_discards')} value=${fmtInt(x.PktRecvDrop)} title=${t('srt_discards_help')} warn=${x.PktRecvDrop > 0} />
      <${Stat} label=${t('srt_belated')} value=${fmtInt(x.PktRecvBelated)} />
      <${Stat} label=${t('srt_now')} value=${`${fmtInt(x.PktRecvBuf)} · ${fmtInt(x.MsRecvBuf)} ms`} title=${t('srt_now_help')} />
      <${Stat} label=${t('ack_nak_sent')} value=${`${fmtInt(x.PktSentACK)} / ${fmtInt(x.PktSentNAK)}`} />
      <${Stat} label=${t('est_srt')} value=${fmtNum(x.MbpsLinkCapacity, 0) + ' Mbps'} />
    </div>
  </${Panel}>`;
}

export function RTPPanel({ t, s }) {
  const x = s.Transport?.RTP;
  if (!x) return null;
  return html`<${Panel} title=${t('rtp_native')}>
    <div class="stats">
      <${Stat} label=${t('received')} value=${fmtInt(x.PacketsReceived)} />
      <${Stat} label=${t('rtp_lost')} value=${`${fmtInt(x.Lost)} (${fmtNum(x.LossRate, 2)} %)`} warn=${x.Lost > 0} />
    </div>
  </${Panel}>`;
}

export function HLSPanel({ t, s }) {
  const x = s.Transport?.HLS;
  if (!x) return null;
  const stale = x.TargetDuration > 0 && x.PlaylistAge > 2 * x.TargetDuration;
  return html`<${Panel} title=${t('hls_title')}>
    <div class="stats">
      <${Stat} label=${t('hls_playlist_age')} value=${x.PlaylistFetches ? fmtDuration(x.PlaylistAge) : t('not_seen')} warn=${stale} />
      <${Stat} label=${t('hls_target')} value=${fmtDuration(x.TargetDuration)} />
      <${Stat} label=${t('hls_seq')} value=${fmtInt(x.MediaSequence)} />
      <${Stat} label=${t('hls_errors')} value=${fmtInt(x.PlaylistErrors)} warn=${x.PlaylistErrors > 0} />
      ${x.VariantBandwidth > 0 && html`<${Stat} label=${t('hls_bandwidth')} value=${fmtNum(x.VariantBandwidth / 1e6, 2) + ' Mbps'} />`}
    </div>
    ${x.DownloadRatio > 1 && html`<p class="small err">${t('not_realtime')}</p>`}
    ${x.Endlist && html`<p class="small muted">${t('ended_vod')}</p>`}
    ${x.SegmentFormat === 'fmp4' && html`<p class="small muted">${t('fmp4_note')}</p>`}
  </${Panel}>`;
}

// Internal copies of the stream (relay, live view, audio, raw export, capture) and what their
// full queues dropped; the raw transport stream's address, for a media player.
export function TapsPanel({ t, id, s }) {
  const x = s.Taps || {};
  return html`<${Panel} title=${t('tap_reexport')}>
    <div class="stats">
      <${Stat} label=${t('tap_subs')} value=${fmtInt(x.Active)} />
      <${Stat} label=${t('tap_dropped')} value=${fmtInt(x.DroppedChunks)} warn=${x.DroppedChunks > 0} />
    </div>
    <p class="small muted">${t('tap_help')}</p>
    <code class="small copyable">${location.origin}/api/raw?id=${encodeURIComponent(id)}</code>
  </${Panel}>`;
}
