// Incidents of a stream over the last week and its 24-hour availability (SLA), from the polls of
// /api/incidents?since=168h and /api/uptime?since=24h.
import { h } from 'preact';
import htm from 'htm';
import { live } from '../live.js';
import { fmtDuration, fmtWhen, parseTime } from '../model.js';
import { translateDetail } from '../i18n.js';
import { slaFigures } from '../sla.js';
import { CAUSE_TEXT } from '../problems.js';

const html = htm.bind(h);

// "SLA 99.95%" of the detail line, with an asterisk when the 24 hours are not all covered.
export function SLA({ t, id }) {
  const f = slaFigures(live.uptime?.[id]);
  if (!f) return null;
  return html`<span title=${f.partial ? t('uptime_partial_help') : t('uptime_24h')} data-sla>SLA ${f.pct}%${f.partial ? '*' : ''}</span>`;
}

export function IncidentsPanel({ t, lang, id }) {
  const list = (live.incidents || []).filter((i) => i.source === id).slice(0, 20);
  const f = slaFigures(live.uptime?.[id]);
  const now = Date.now();
  const when = fmtWhen;
  return html`<section class="panel incidents" data-incidents>
    <h3>${t('incidents')}</h3>
    <div class="sla">
      ${f
        ? html`<div class="stat"><span class="stat-l">${t('uptime_24h')}</span>
              <span class="stat-v" data-sla-pct>${f.pct}%${f.partial ? '*' : ''}</span>
              ${f.partial && html`<span class="small muted" title=${t('uptime_partial_help')}>${t('uptime_partial', { t: fmtDuration(f.monitored * 1e9) })}</span>`}</div>
            <div class=${'stat' + (f.degraded > 0 ? ' warn' : '')} title=${t('degraded_help')}><span class="stat-l">${t('degraded_24h')}</span>
              <span class="stat-v">${fmtDuration(f.degraded * 1e9)}</span></div>
            <div class="sla-bar" title=${t('uptime_24h')}><span class="ok" style=${`width:${f.okShare * 100}%`}></span><span class="warn" style=${`width:${f.degShare * 100}%`}></span><span class="bad" style=${`width:${f.offShare * 100}%`}></span></div>`
        : html`<div class="stat" title=${t('uptime_no_data_help')}><span class="stat-l">${t('uptime_24h')}</span><span class="stat-v">${t('uptime_no_data')}</span></div>`}
    </div>
    ${list.length
      ? html`<table class="tbl">
          <thead><tr><th>${t('th_opened')}</th><th>${t('th_cause')}</th><th class="num">${t('th_duration')}</th><th>${t('th_status')}</th></tr></thead>
          <tbody>
            ${list.map((i) => {
              const from = parseTime(i.opened_at);
              const to = i.closed_at ? parseTime(i.closed_at) : now;
              const cat = CAUSE_TEXT[i.category] ? t(CAUSE_TEXT[i.category][0]) : '';
              return html`<tr key=${i.id} class=${i.closed_at ? '' : 'warn'}>
                <td class="mono">${when(from)}</td>
                <td title=${translateDetail(lang, i.detail || '')}>${t(i.cause)}${cat && html` · <span class="muted">${cat}</span>`}</td>
                <td class="num">${fmtDuration((to - from) * 1e6)}</td>
                <td>${t(i.closed_at ? 'inc_closed' : 'inc_open')}</td>
              </tr>`;
            })}
          </tbody>
        </table>`
      : html`<p class="muted">${t('no_incidents')}</p>`}
  </section>`;
}
