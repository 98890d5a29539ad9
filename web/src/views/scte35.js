// SCTE-35 panel of the detail: the counters of the snapshot, a chart of each cue's pre-roll (how
// long before its splice point it arrived) and the list of distinct cues (/api/scte35 every 10 s).
import { h } from 'preact';
import { useState, useEffect } from 'preact/hooks';
import htm from 'htm';
import { api } from '../live.js';
import { fmtInt, fmtNum, fmtClock, parseTime } from '../model.js';
import { cueBars, isLate } from '../cues.js';

const html = htm.bind(h);

export function Scte35Panel({ t, lang, id, s }) {
  const [cues, setCues] = useState([]);
  const sc = s.TS?.SCTE35 || {};
  useEffect(() => {
    let gone = false;
    const poll = async () => {
      const r = await api('/api/scte35?source=' + encodeURIComponent(id));
      if (!gone && r?.ok) setCues(r.data?.cues || []);
    };
    poll();
    const timer = setInterval(poll, 10000);
    return () => ((gone = true), clearInterval(timer));
  }, [id]);
  const W = 360;
  const H = 70;
  const bars = cueBars(cues, W, H);
  const last = cues[cues.length - 1];
  const when = (c) => {
    const ms = parseTime(c.At);
    return fmtClock(ms);
  };
  return html`<section class="panel scte35" data-scte35>
    <h3>${t('scte35')}</h3>
    <div class="stats">
      <div class="stat"><span class="stat-l">${t('scte35_marks')}</span><span class="stat-v">${fmtInt(sc.Messages)}</span></div>
      <div class=${'stat' + (sc.Invalid > 0 ? ' warn' : '')}><span class="stat-l">${t('scte35_invalid')}</span><span class="stat-v">${fmtInt(sc.Invalid)}</span></div>
      <div class="stat"><span class="stat-l">${t('scte35_encrypted')}</span><span class="stat-v">${fmtInt(sc.Encrypted)}</span></div>
      <div class="stat"><span class="stat-l">PID</span><span class="stat-v">${(sc.PIDs || []).join(', ') || '–'}</span></div>
    </div>
    ${cues.length > 0 &&
    html`<div class="chart-title">${t('scte35_preroll_chart')}</div>
      <svg class="cue-chart" viewBox=${`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img">
        <line x1="0" x2=${W} y1=${H * 0.7} y2=${H * 0.7} class="axis" />
        ${bars.map(
          (b) => html`<rect x=${b.x} y=${b.y} width=${b.w} height=${b.h} class=${b.cls}><title>${b.c.Command} #${b.c.EventID} · ${when(b.c)}</title></rect>`,
        )}
      </svg>
      ${last && html`<p class="small muted">${t('scte35_last')}: ${last.Command} #${last.EventID} · ${when(last)}</p>`}
      <table class="tbl">
        <thead><tr><th>${t('th_time')}</th><th>${t('th_type')}</th><th class="num">ID</th><th></th><th class="num">${t('scte35_duration')}</th><th class="num">${t('scte35_preroll')}</th></tr></thead>
        <tbody>
          ${cues
            .slice()
            .reverse()
            .slice(0, 30)
            .map(
              (c) => html`<tr key=${c.Command + c.EventID + c.PTSMs}>
                <td class="mono">${when(c)}</td>
                <td>${c.Command}${c.Cancel ? ' ✕' : ''}${c.Encrypted ? html` <span class="tag">${t('scte35_encrypted')}</span>` : ''}</td>
                <td class="num">${c.EventID}</td>
                <td>${c.OutOfNetwork ? t('scte35_out') : t('scte35_in')}${c.Immediate ? ' · ' + t('scte35_immediate') : ''}</td>
                <td class="num">${c.HasDuration ? fmtNum(c.DurationMs / 1000, 1) + ' s' : '–'}</td>
                <td class=${'num' + (isLate(c) ? ' err' : '')}>
                  ${c.HasPreRoll ? fmtNum(c.PreRollMs / 1000, 2) + ' s' : c.Immediate ? '–' : t('scte35_late')}
                </td>
              </tr>`,
            )}
        </tbody>
      </table>`}
  </section>`;
}
