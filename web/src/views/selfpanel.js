// The agent's own figures: the resource chip with its panel (last 120 readings of processor and
// memory, the host's figures) and the hub chip with the reporting state.
import { h } from 'preact';
import { useState } from 'preact/hooks';
import htm from 'htm';
import { live, api, changed } from '../live.js';
import { fmtNum, fmtInt, fmtDuration } from '../model.js';
import { Spark } from '../chart.js';
import { hubState } from '../hub.js';
import { Stat, fmtBytes, useEscape } from '../atoms.js';

const html = htm.bind(h);

export async function pollHub() {
  if (!live.caps?.hub) return;
  const r = await api('/api/hub');
  if (r?.ok) {
    live.hub = r.data;
    changed();
  }
}

// One line of the hub's reporting state.
function HubLine({ t }) {
  const st = hubState(live.hub, Date.now());
  if (!st) return null;
  const text =
    st.state === 'ok' ? t('hub_ok_ago', { t: fmtDuration(st.agoMs * 1e6) }) : st.state === 'failing' ? t('hub_failing', { err: st.err || '–' }) : t('hub_waiting');
  return html`<div class=${'hub-line ' + (st.state === 'failing' ? 'bad' : st.state === 'ok' ? 'ok' : 'idle')} data-hub=${st.state}>
    <b>${t('hub_report')}</b> <span>${text}</span>
    ${st.pending > 0 && html`<span class="muted" title=${t('hub_pending_help')}>${t('hub_pending', { n: fmtInt(st.pending) + (st.capped ? '+' : '') })}</span>`}
  </div>`;
}

export function HubChip({ t }) {
  const [open, setOpen] = useState(false);
  useEscape(() => setOpen(false), open);
  const st = hubState(live.hub, Date.now());
  if (!st) return null;
  const sev = st.state === 'failing' ? 'bad' : st.state === 'ok' ? 'ok' : 'idle';
  return html`<div class="res">
    <button class=${'chip ' + sev} onClick=${() => setOpen(!open)} title=${t('hub_report')} data-hub-chip><span class=${'dot ' + sev}></span>hub</button>
    ${open && html`<div class="res-panel"><${HubLine} t=${t} /></div>`}
  </div>`;
}

export function ResourceChip({ t, theme }) {
  const [open, setOpen] = useState(false);
  useEscape(() => setOpen(false), open);
  const s = live.self;
  if (!s) return null;
  const ring = live.selfRing;
  const xs = ring.map((r) => r.t);
  const loadHigh = s.load1 >= s.num_cpu;
  return html`<div class="res">
    <button class="chip" onClick=${() => setOpen(!open)} title=${t('self_of_host')} data-self>
      ${fmtNum(s.cpu_percent / Math.max(1, s.num_cpu), 0)}% · ${fmtBytes(s.rss_bytes)}
    </button>
    ${open &&
    html`<div class="res-panel" data-self-panel>
      <h3>${t('self_title')}</h3>
      <${Spark} xs=${xs} ys=${ring.map((r) => r.cpu)} label=${t('self_cpu_proc')} theme=${theme} max=${5} />
      ${s.sys_cpu_percent >= 0 && html`<${Spark} xs=${xs} ys=${ring.map((r) => Math.max(0, r.sys))} label=${t('self_cpu_sys')} theme=${theme} max=${10} />`}
      <${Spark} xs=${xs} ys=${ring.map((r) => r.rss / 1048576)} label=${t('self_ram') + ' (MiB)'} theme=${theme} />
      <div class="stats">
        <${Stat} label=${t('self_cores')} value=${s.num_cpu} />
        <${Stat} label=${t('self_load')} value=${fmtNum(s.load1, 2)} warn=${loadHigh} />
        <${Stat} label=${t('self_tasks')} value=${fmtInt(s.tasks)} />
        <${Stat} label=${t('self_fds')} value=${s.open_fds >= 0 ? fmtInt(s.open_fds) : '–'} />
        <${Stat} label=${t('self_streams')} value=${fmtInt(s.streams)} />
        <${Stat} label=${t('self_uptime')} value=${fmtDuration(s.uptime_seconds * 1e9)} />
        ${s.disk_free_bytes > 0 && html`<${Stat} label=${t('self_disk')} value=${fmtBytes(s.disk_free_bytes)} />`}
        ${s.db_bytes > 0 && html`<${Stat} label=${t('self_db')} value=${fmtBytes(s.db_bytes)} />`}
      </div>
      <${HubLine} t=${t} />
      <p class="muted small">${t('self_cpu_legend')}</p>
      ${live.caps?.diag && live.caps.role !== 'viewer' &&
      html`<div class="diag-box" data-diag>
        <b>${t('diag_title')}</b>
        <p class="muted small">${t('diag_help')}</p>
        <a class="button" href="/api/diag" download>${t('diag_btn')}</a>
      </div>`}
    </div>`}
  </div>`;
}
