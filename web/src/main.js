// The dashboard application: top bar, list view with side bar and detail, mosaic, add bar and
// bulk import, on the live state of live.js.
import { h, render, Fragment } from 'preact';
import { useState, useEffect, useLayoutEffect, useRef, useMemo } from 'preact/hooks';
import htm from 'htm';
import { tr, translateDetail, setPageLang, agentText } from './i18n.js';
import { LANGS, pickLang } from './lang.js';
import { getPref, setPref, getJSONPref, currentTheme } from './prefs.js';
import { live, subscribe, connect, api, setPaused, changed, forget, ensureRecent, drawn } from './live.js';
import {
  HEALTH,
  PAUSED,
  healthName,
  severity,
  schemeOf,
  displayURL,
  displayName,
  groupIds,
  groupSummary,
  filterIds,
  sortForMosaic,
  mosaicColumns,
  tileClass,
  parseBulk,
  fmtNum,
  fmtInt,
  fmtDuration,
  ringFromHistory,
  parseTime,
  onAir,
  setFormatLang,
  fmtWhen,
} from './model.js';
import { ProblemsView, currentProblems, pollProblemInputs } from './views/problems.js';
import { VersusView } from './views/versus.js';
import { Scte35Panel } from './views/scte35.js';
import { Charts } from './views/history.js';
import { IncidentsPanel, SLA } from './views/incidents.js';
import { CapturesPanel } from './views/captures.js';
import { ResourceChip, HubChip, pollHub } from './views/selfpanel.js';
import { HelpDialog } from './views/help.js';
import { WhyPanel, SRTPanel, RTPPanel, HLSPanel, TapsPanel } from './views/panels.js';
import { DeepPanel, ServiceTag } from './views/deep.js';
import { videoScrambled, withoutVideo } from './problems.js';
import { Chart, Spark } from './chart.js';
import { Dot, Stat, Panel, fmtBytes, useEscape } from './atoms.js';
import { SettingsView } from './views/settings.js';
import { SupportView } from './views/support.js';
import { ThresholdPanel, loadThresholds } from './views/thresholds.js';
import { AudioPanel, AudioBadge } from './views/audio.js';
import { VideoBadge } from './views/video.js';
import { RelayPanel, RelayAddField, setRelayAfterAdd } from './views/relay.js';
import { SelectionBar } from './views/groups.js';

const html = htm.bind(h);
const STATES = [...HEALTH, PAUSED];
const EXAMPLES = 'srt://:9000 · udp://:5000 · udp://@239.1.1.1:5000 · https://host/live.m3u8';
// What fits in the field on a phone; the whole list is its tooltip.
const EXAMPLES_SHORT = 'srt:// · udp:// · udp://@239… · https://…m3u8';

// ---------------------------------------------------------------- polls

let lastCount = -1;
let openView = null; // set by the page: switches the view
async function pollConfig() {
  const r = await api('/api/config');
  if (r?.ok && r.data) {
    const first = !live.caps;
    live.caps = r.data;
    if (first && r.data.role === 'super' && r.data.auth) openView?.('support');
    changed();
  }
}
async function pollStreams() {
  const r = await api('/api/streams');
  if (!r?.ok || !r.data) return;
  const list = r.data.streams || [];
  setPaused(list);
  for (const e of list) if (e?.url) live.groupOf[e.url] = e.group || '';
  if (list.length !== lastCount) {
    lastCount = list.length;
    pollGroups();
  }
}
export async function pollGroups() {
  const r = await api('/api/groups');
  if (!r?.ok || !r.data) return;
  live.groupOrder = Array.isArray(r.data.order) ? r.data.order : [];
  live.groupOf = { ...(r.data.streams || {}) };
  changed();
}
// The agent's own resource use, one reading every 3 s, the last 120 kept.
async function pollSelf() {
  if (!live.caps?.self) return;
  const r = await api('/api/self');
  if (!r?.ok || !r.data) return;
  live.self = r.data;
  const ring = live.selfRing;
  ring.push({ t: Date.now() / 1000, cpu: r.data.cpu_percent / Math.max(1, r.data.num_cpu), sys: r.data.sys_cpu_percent, rss: r.data.rss_bytes });
  if (ring.length > 120) ring.splice(0, ring.length - 120);
  changed();
}

// Incidents of the last week and the 24-hour availability, when the event store exists.
async function pollHistoryStore() {
  if (!live.caps?.events) return;
  const [inc, up] = await Promise.all([api('/api/incidents?since=168h'), api('/api/uptime?since=24h')]);
  if (inc?.ok) live.incidents = inc.data?.incidents || [];
  if (up?.ok) live.uptime = up.data?.uptime || {};
  changed();
}
function every(fn, ms) {
  fn();
  return setInterval(fn, ms);
}

// ---------------------------------------------------------------- small parts

function useLive() {
  const [, set] = useState(0);
  useEffect(() => subscribe(set), []);
  return live;
}

// Built on first use (a collator takes a while to build).
let collator = null;
const byLocale = (a, b) => (collator ||= new Intl.Collator()).compare(a, b);
const healthOf = (id) => healthName(live.snaps.get(id));
const nameOf = (id) => displayName(id, live.snaps.get(id), live.paused.get(id)?.name ? { [id]: live.paused.get(id).name } : null);

function Badge({ t, state }) {
  return html`<span class=${'badge ' + severity(state)}>${t(state)}</span>`;
}

// Inline editor used by the pencils and the group tag.
function Editable({ value, max, onSave, label, className, placeholder, list }) {
  const [edit, setEdit] = useState(false);
  const [v, setV] = useState(value);
  if (!edit)
    return html`<span class=${'editable ' + (className || '')} title=${label} onClick=${() => (setV(value), setEdit(true))}
        >${value || placeholder}<button class="icon" aria-label=${label}>✎</button></span>`;
  const save = () => (setEdit(false), v.trim() !== value && onSave(v.trim()));
  return html`<input class="inline-edit" value=${v} maxlength=${max} autofocus list=${list}
    onInput=${(e) => setV(e.target.value)} onBlur=${save}
    onKeyDown=${(e) => (e.key === 'Enter' ? save() : e.key === 'Escape' && setEdit(false))} />`;
}

// How long ago (ms) the stream's last picture was taken while it is off air: 0 while pictures
// are current. A stalled stream keeps its last thumbnail, which must not look live.
function staleFor(s) {
  if (!s || s.paused || s.Health === 2 || s.Health === 4) return 0;
  const last = parseTime(s.Transport?.LastPacketAt);
  const at = parseTime(s.At);
  return last > 0 && at - last > 5000 ? at - last : 0;
}

// "On air" of the detail: since the last outage the page can see, or why not.
function OnAir({ t, id, s }) {
  const a = onAir(s, live.rings.get(id), live.caps?.events ? live.incidents : null);
  if (!a) return null;
  if (a.never) return html`<span class="err" data-onair="never">${t('air_never')}</span>`;
  const at = parseTime(s.At);
  const d = fmtDuration(Math.max(0, at - a.since) * 1e6);
  if (a.off) return html`<span class="err" data-onair="off" title=${fmtWhen(a.since)}>${t('air_off', { d })}</span>`;
  return html`<span data-onair="on" data-since=${a.since} title=${t('air_help')}>${t('air_on', { d: (a.atLeast ? '≥ ' : '') + d })}</span>
    ${a.cut && html`<span data-lastcut=${a.cut.from}>${t('air_last_cut', { at: fmtWhen(a.cut.from) })}</span>`}`;
}

// ---------------------------------------------------------------- top bar

function TopBar({ t, lang, setLang, theme, toggleTheme, view, setView, healthFilter, setHealthFilter, ids, problems, openHelp }) {
  const caps = live.caps || {};
  const counts = {};
  for (const id of ids) {
    const s = healthOf(id);
    counts[s] = (counts[s] || 0) + 1;
  }
  const logout = async () => {
    await api('/api/logout', { method: 'POST' });
    location.href = '/login';
  };
  return html`<header class="topbar">
    <div class="brand"><img src="/img/app.png" width="24" height="24" alt="" /><span>sig<b>warden</b></span></div>
    <div class="chips">
      <button class=${'chip' + (healthFilter ? '' : ' on')} onClick=${() => setHealthFilter('')} data-chip="all" title=${t('hchip_all')}>
        ${ids.length} ${t(ids.length === 1 ? 'stream' : 'streams')}
      </button>
      ${STATES.filter((s) => counts[s]).map(
        (s) => html`<button class=${'chip ' + severity(s) + (healthFilter === s ? ' on' : '')} data-chip=${s} title=${t('hchip_filter')}
            aria-label=${`${counts[s]} ${t(s)}`} onClick=${() => setHealthFilter(healthFilter === s ? '' : s)}><${Dot} state=${s} />${counts[s]}<span class="chip-l"> ${t(s)}</span></button>`,
      )}
    </div>
    <nav class="views">
      <button class=${view === 'list' ? 'on' : ''} onClick=${() => setView('list')} data-view="list">${t('list')}</button>
      <button class=${view === 'grid' ? 'on' : ''} onClick=${() => setView('grid')} data-view="grid">${t('grid')}</button>
      ${ids.length >= 2 && html`<button class=${view === 'versus' ? 'on' : ''} onClick=${() => setView('versus')} data-view="versus">${t('versus')}</button>`}
      ${caps.problems &&
      html`<button class=${view === 'problems' ? 'on' : ''} onClick=${() => setView('problems')} data-view="problems">
        ${t('pb_view')}${problems > 0 && html` <span class="pb-badge" data-pb-badge>${problems}</span>`}</button>`}
    </nav>
    <div class="spacer"></div>
    ${caps.self && html`<${ResourceChip} t=${t} theme=${theme} />`}
    ${caps.hub && html`<${HubChip} t=${t} />`}
    ${live.online === false && html`<span class="offline" data-offline>${t('offline')}</span>`}
    ${caps.role === 'viewer' && html`<span class="ro" title=${t('ro_hint')}>${t('ro_badge')}</span>`}
    ${caps.role === 'super' && caps.auth && html`<button class=${'icon star' + (view === 'support' ? ' on' : '')} title=${t('audit_title')} onClick=${() => setView('support')} data-view="support">★</button>`}
    <div class="langs">
      ${LANGS.map(
        (l) => html`<button class=${lang === l ? 'on' : ''} data-lang=${l} onClick=${() => setLang(l)}>${l.toUpperCase()}</button>`,
      )}
    </div>
    <button class="icon" onClick=${openHelp} title=${t('help_title')} aria-label=${t('help_title')} data-help-open>?</button>
    ${caps.snmp && html`<button class=${'icon' + (view === 'settings' ? ' on' : '')} title=${t('settings')} onClick=${() => setView('settings')} data-view="settings">⚙</button>`}
    <button class="icon theme" data-theme-toggle onClick=${toggleTheme} title=${t(theme === 'dark' ? 'theme_light' : 'theme_dark')}
      aria-label=${t(theme === 'dark' ? 'theme_light' : 'theme_dark')}>${theme === 'dark' ? '☀' : '☾'}</button>
    ${caps.auth && html`<button class="icon" onClick=${logout} title=${t('logout')} aria-label=${t('logout')} data-logout>⎋</button>`}
  </header>`;
}

// ---------------------------------------------------------------- add bar and bulk import

function AddBar({ t, onImport }) {
  const [url, setUrl] = useState('');
  const [name, setName] = useState('');
  const [err, setErr] = useState('');
  const [dest, setDest] = useState('');
  const add = async (e) => {
    e.preventDefault();
    if (!url.trim()) return;
    const r = await api('/api/streams', { method: 'POST', body: { url: url.trim(), name: name.trim() } });
    if (r?.ok) {
      setErr(await setRelayAfterAdd(t, url.trim(), dest));
      setUrl('');
      setName('');
      setDest('');
      pollStreams();
    } else setErr(t('add_error', { err: r?.data?.error ? agentText(r.data.error) : t('offline') }));
  };
  const exportList = async () => {
    const r = await api('/api/streams');
    if (!r?.ok) return;
    const blob = new Blob([JSON.stringify(r.data, null, 2)], { type: 'application/json' });
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'streams.json';
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  };
  return html`<form class="addbar" onSubmit=${add}>
    <input class="url" placeholder=${EXAMPLES_SHORT} title=${EXAMPLES} aria-label=${t('add_url_label')} value=${url} onInput=${(e) => setUrl(e.target.value)} data-add-url />
    <input class="name" placeholder=${t('name_opt')} value=${name} maxlength="80" onInput=${(e) => setName(e.target.value)} />
    <${RelayAddField} t=${t} value=${dest} setValue=${setDest} />
    <button type="submit" class="primary">${t('add')}</button>
    <button type="button" onClick=${onImport} data-import>${t('bulk_import')}</button>
    <button type="button" onClick=${exportList}>${t('bulk_export')}</button>
    ${err && html`<span class="err">${err}</span>`}
  </form>`;
}

function BulkDialog({ t, onClose }) {
  const [text, setText] = useState('');
  const [replace, setReplace] = useState(false);
  const [result, setResult] = useState(null);
  useEscape(onClose);
  const file = async (e) => {
    const f = e.target.files?.[0];
    if (f) setText(await f.text());
  };
  const run = async () => {
    const streams = parseBulk(text);
    if (!streams.length) return setResult({ empty: true });
    const r = await api('/api/streams', { method: 'POST', body: { streams, replace } });
    setResult(r?.data || { error: t('offline') });
    pollStreams();
  };
  return html`<div class="overlay" onClick=${(e) => e.target === e.currentTarget && onClose()}>
    <div class="dialog" role="dialog" data-bulk>
      <h2>${t('bulk_title')}</h2>
      <p class="muted">${t('bulk_help')}</p>
      <textarea rows="10" value=${text} onInput=${(e) => setText(e.target.value)} spellcheck="false"></textarea>
      <div class="row">
        <input type="file" accept=".json,.txt" onChange=${file} />
        <label><input type="checkbox" checked=${replace} onChange=${(e) => setReplace(e.target.checked)} /> ${t('bulk_replace')}</label>
        <div class="spacer"></div>
        <button class="primary" onClick=${run} data-bulk-run>${t('bulk_run')}</button>
        <button onClick=${onClose}>${t('bulk_close')}</button>
      </div>
      ${result &&
      html`<div class="bulk-result" data-bulk-result>
        ${result.empty
          ? t('bulk_empty')
          : result.error
            ? html`<span class="err">${agentText(result.error)}</span>`
            : html`${t('bulk_result', {
                added: result.added ?? 0,
                skipped: result.skipped ?? 0,
                removed: result.removed ?? 0,
                failed: (result.results || []).filter((x) => !x.ok).length,
              })}
              <ul>
                ${(result.results || []).filter((x) => !x.ok).map((x) => html`<li class="err">${x.url}: ${agentText(x.error)}</li>`)}
              </ul>`}
      </div>`}
    </div>
  </div>`;
}

// ---------------------------------------------------------------- side bar

function Sidebar({ t, ids, selected, select, filter, setFilter, picking, setPicking, picked, togglePick, admin }) {
  const collapsed = useMemo(() => getJSONPref('groupCollapsed', {}), [live.version]);
  const [, force] = useState(0);
  const schemes = [...new Set(live.order.map(schemeOf).filter(Boolean))].sort();
  const groupsAll = [...new Set(Object.values(live.groupOf).filter(Boolean))].sort();
  // Names are read once per row, not once per comparison.
  const byName = ids.map((id) => [String(nameOf(id)), id]).sort((a, b) => byLocale(a[0], b[0]));
  const groups = groupIds(byName.map((x) => x[1]), live.groupOf, live.groupOrder);
  const toggle = (g) => {
    const key = g || '__none__';
    const c = getJSONPref('groupCollapsed', {});
    c[key] = !c[key];
    setPref('groupCollapsed', JSON.stringify(c));
    force((x) => x + 1);
  };
  const move = async (g, d) => {
    const names = groupIds(live.order, live.groupOf, live.groupOrder).map((x) => x.name).filter(Boolean);
    const i = names.indexOf(g);
    const j = i + d;
    if (i < 0 || j < 0 || j >= names.length) return;
    [names[i], names[j]] = [names[j], names[i]];
    await api('/api/groups', { method: 'PUT', body: { order: names } });
    pollGroups();
  };
  const dissolve = async (g, members) => {
    if (!confirm(t('group_del_confirm', { group: g }))) return;
    for (const id of members) await api('/api/streams?id=' + encodeURIComponent(id), { method: 'PATCH', body: { group: '' } });
    pollGroups();
  };
  return html`<aside class="sidebar">
    <div class="side-tools">
      <select value=${filter.group} onChange=${(e) => setFilter({ ...filter, group: e.target.value })} aria-label=${t('group_label')}>
        <option value="">${t('group_filter_all')}</option>
        ${groupsAll.map((g) => html`<option value=${g}>${g}</option>`)}
        <option value="__none__">${t('group_none')}</option>
      </select>
      ${admin &&
      html`<button class=${'icon' + (picking ? ' on' : '')} title=${t('sel_hint')} data-pick onClick=${() => setPicking(!picking)}>+</button>`}
    </div>
    ${schemes.length > 1 &&
    html`<div class="protos">
      <button class=${'chip' + (filter.proto ? '' : ' on')} onClick=${() => setFilter({ ...filter, proto: '' })}>${t('proto_all')}</button>
      ${schemes.map(
        (s) => html`<button class=${'chip' + (filter.proto === s ? ' on' : '')} onClick=${() => setFilter({ ...filter, proto: s })}>${s}</button>`,
      )}
    </div>`}
    ${live.order.length >= 4 &&
    html`<input class="filter" type="search" placeholder=${t('filter_ph')} value=${filter.text} data-filter
      onInput=${(e) => setFilter({ ...filter, text: e.target.value })} />`}
    <div class="side-list">
      ${groups.map(({ name, ids: members }) => {
        const key = name || '__none__';
        const shut = !!collapsed[key];
        const sum = groupSummary(members, healthOf);
        const showHead = name || groups.length > 1;
        return html`<div class="group" data-group=${key}>
          ${showHead &&
          html`<div class="group-head">
            <button class="caret" onClick=${() => toggle(name)} aria-expanded=${!shut} aria-label=${name || t('group_none')}>${shut ? '▸' : '▾'}</button>
            <${Dot} state=${sum.worst} />
            <span class="group-name">${name || t('group_none')}</span>
            <span class="count">${members.length}</span>
            ${sum.bad > 0 && html`<span class="count bad">${sum.bad}</span>`}
            ${admin &&
            name &&
            html`<span class="group-tools">
              <button class="icon" title=${t('group_up')} onClick=${() => move(name, -1)}>↑</button>
              <button class="icon" title=${t('group_down')} onClick=${() => move(name, 1)}>↓</button>
              <button class="icon" title=${t('group_del')} onClick=${() => dissolve(name, members)}>✕</button>
            </span>`}
          </div>`}
          ${!shut &&
          members.map((id) => {
            const st = healthOf(id);
            const s = live.snaps.get(id);
            const act = () => (picking ? togglePick(id) : select(id));
            return html`<div key=${id} class=${'row-stream' + (id === selected ? ' sel' : '') + (picked.has(id) ? ' picked' : '')}
              data-id=${id} onClick=${act} tabIndex="0" role="button" aria-current=${id === selected ? 'true' : undefined}
              onKeyDown=${(e) => (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), act())}>
              ${picking && html`<input type="checkbox" checked=${picked.has(id)} />`}
              <${Dot} state=${st} />
              <span class="row-name" title=${displayURL(id)}>${nameOf(id)}<${ServiceTag} s=${s} /></span>
              <span class="row-rate">${s && !s.paused ? fmtNum(s.TS?.MbpsTotal, 1) : ''}</span>
            </div>`;
          })}
        </div>`;
      })}
      ${!ids.length && live.order.length > 0 && html`<p class="muted pad">${t('no_results')}</p>`}
    </div>
  </aside>`;
}

// ---------------------------------------------------------------- detail

const TR_ROWS = [
  ['1.1', 'TS_sync_loss', 'TSSyncLoss'],
  ['1.2', 'Sync_byte_error', 'SyncByteError'],
  ['1.3', 'PAT_error', 'PATError'],
  ['1.4', 'Continuity_count_error', 'ContinuityCountError'],
  ['1.5', 'PMT_error', 'PMTError'],
  ['1.6', 'PID_error', 'PIDError'],
  ['2.1', 'Transport_error', 'TransportError'],
  ['2.2', 'CRC_error', 'CRCError'],
  ['2.3', 'PCR_error', 'PCRError'],
  ['2.3a', 'PCR_repetition_error', 'PCRRepetitionError'],
  ['2.3b', 'PCR_discontinuity_indicator_error', 'PCRDiscontinuity'],
  ['2.5', 'PTS_error', 'PTSError'],
  ['2.6', 'CAT_error', 'CATError'],
  ['3.x', 'Unreferenced_PID', 'UnreferencedPID'],
];

// How much longer than the mean interval between packets the longest gap of the interval was.
export const arrivalJitterMs = (tr) => Math.max(0, (tr.MaxGap || 0) / 1e6 - 1000 / tr.PacketsPerSec);

function TransportPanel({ t, s }) {
  const tr = s.Transport || {};
  const srt = tr.SRT;
  const hls = tr.HLS;
  const rtp = tr.RTP;
  return html`<${Panel} title=${t('transport')}>
    <div class="stats">
      <${Stat} label=${t('arrival')} value=${fmtNum(tr.MbpsRecvRate) + ' Mbps'} />
      <${Stat} label=${t('received')} value=${fmtInt(tr.PacketsReceived)} />
      <${Stat} label=${t('max_gap')} value=${fmtDuration(tr.MaxGap)} />
      ${tr.PacketsPerSec > 0 &&
      html`<${Stat} label=${t('jit_arrival')} value=${fmtNum(arrivalJitterMs(tr), 1) + ' ms'} title=${t('jit_arrival_help')} />`}
      ${tr.SocketDropsSupported && html`<${Stat} label=${t('socket_drops')} value=${fmtInt(tr.SocketDrops)} warn=${tr.SocketDrops > 0} />`}
      ${srt &&
      html`<${Stat} label="RTT" value=${fmtNum(srt.MsRTT, 1) + ' ms'} />
        <${Stat} label=${t('recv_rate_srt')} value=${fmtNum(srt.MbpsRecvRate) + ' Mbps'} />
        <${Stat} label=${t('link_cap')} value=${fmtNum(srt.MbpsLinkCapacity, 0) + ' Mbps'} />
        <${Stat} label=${t('srt_lost')} value=${fmtInt(srt.PktRecvLoss)} title=${t('srt_lost_help')} warn=${srt.PktRecvLoss > 0} />
        <${Stat} label=${t('srt_unrecovered')} value=${fmtInt(srt.PktRecvDrop)} title=${t('srt_unrecovered_help')} warn=${srt.PktRecvDrop > 0} />
        <${Stat} label=${t('neg_latency')} value=${fmtInt(srt.MsRecvTsbPdDelay) + ' ms'} />
        <${Stat} label=${t('recv_buffer')} value=${fmtInt(srt.MsRecvBuf) + ' ms'} />
        <${Stat} label=${t('undecrypted')} value=${fmtInt(srt.PktRecvUndecrypt)} warn=${srt.PktRecvUndecrypt > 0} />`}
      ${hls &&
      html`<${Stat} label=${t('variant')} value=${hls.Variant || '–'} />
        <${Stat} label=${t('segments_ok_err')} value=${fmtInt(hls.SegmentsDownloaded) + ' / ' + fmtInt(hls.SegmentErrors)} warn=${hls.SegmentErrors > 0} />
        <${Stat} label=${t('seg_download')} value=${fmtInt(hls.SegmentFetchMs) + ' ms'} />
        <${Stat} label=${t('series_ratio')} value=${fmtNum(hls.DownloadRatio)} warn=${hls.DownloadRatio > 1} />
        <${Stat} label=${t('discontinuities')} value=${fmtInt(hls.Discontinuities)} />
        <${Stat} label=${t('format')} value=${hls.SegmentFormat || '–'} />`}
      ${rtp &&
      html`<${Stat} label=${t('rtp_pt')} value=${rtp.PayloadType} />
        <${Stat} label=${t('rtp_lost')} value=${fmtInt(rtp.Lost)} warn=${rtp.Lost > 0} />
        <${Stat} label=${t('rtp_reordered')} value=${fmtInt(rtp.Reordered)} />
        <${Stat} label=${t('rtp_ssrcs')} value=${fmtInt(rtp.SSRCsSeen)} warn=${rtp.SSRCsSeen > 1} title=${rtp.SSRCsSeen > 1 ? t('rtp_ssrcs_warn') : ''} />`}
    </div>
  </${Panel}>`;
}

function TSPanel({ t, s }) {
  const ts = s.TS || {};
  return html`<${Panel} title="TS">
    <p class="muted small">${t('ts_derived')}</p>
    <div class="stats">
      <${Stat} label=${t('ts_packets')} value=${fmtInt(ts.TotalPackets)} />
      <${Stat} label=${t('mbps_payload')} value=${fmtNum(ts.MbpsPayload)} />
      <${Stat} label=${t('cc_errors')} value=${fmtInt(ts.CCErrors)} warn=${ts.CCErrors > 0} />
      <${Stat} label=${t('lost_suffix')} value=${fmtInt(ts.LostEstimate)} warn=${ts.LostEstimate > 0} />
      <${Stat} label=${t('sync_losses')} value=${fmtInt(ts.SyncLosses)} warn=${ts.SyncLosses > 0} />
      <${Stat} label=${t('psi_cc')} value=${fmtInt(ts.PSICCErrors)} title=${t('psi_cc_note')} />
      <${Stat} label=${t('timebase_resets')} value=${fmtInt(ts.TimebaseResets)} title=${t('timebase_resets_note')} />
      <${Stat} label=${t('pts_breaks')} value=${fmtInt(ts.PTSBreaks)} />
      <${Stat} label=${t('scrambled_pids')} value=${fmtInt(ts.ScrambledPIDs)} warn=${ts.ScrambledPIDs > 0} />
      <${Stat} label=${t('changes')} value=${fmtInt(ts.TableChanges)} />
    </div>
  </${Panel}>`;
}

function TRPanel({ t, s }) {
  const v = s.TS?.TR || {};
  return html`<${Panel} title="TR 101 290">
    <table class="tbl tr">
      <tbody>
        ${TR_ROWS.map(
          ([n, label, k]) => html`<tr class=${v[k] > 0 ? 'warn' : ''}>
            <td class="mono">${n}</td><td>${label}</td><td class="num">${fmtInt(v[k] ?? 0)}</td>
          </tr>`,
        )}
      </tbody>
    </table>
    <p class="muted small">${t('tr_recent_help')}</p>
  </${Panel}>`;
}

function PIDPanel({ t, s }) {
  const pids = (s.TS?.PIDs || []).slice().sort((a, b) => a.PID - b.PID);
  return html`<${Panel} title="PIDs">
    <table class="tbl">
      <thead><tr><th>PID</th><th>${t('th_type')}</th><th class="num">Mbps</th><th class="num">${t('th_packets')}</th><th class="num">CC</th></tr></thead>
      <tbody>
        ${pids.map(
          (p) => html`<tr class=${p.CCErrors > 0 ? 'warn' : ''}>
            <td class="mono">${p.PID} <span class="muted">0x${p.PID.toString(16)}</span></td>
            <td>${p.Label}${p.Scrambled ? html` <span class="tag" title=${t('encrypted_help')}>${t('encrypted')}</span>` : ''}</td>
            <td class="num">${fmtNum(p.Mbps, 3)}</td><td class="num">${fmtInt(p.Packets)}</td><td class="num">${fmtInt(p.CCErrors)}</td>
          </tr>`,
        )}
      </tbody>
    </table>
  </${Panel}>`;
}

function VideoPanel({ t, s }) {
  const v = s.TS?.Video?.[0];
  const progs = s.TS?.Programs || [];
  return html`<${Panel} title=${t('program')}>
    ${v &&
    html`<div class="stats">
      <${Stat} label=${t('codec')} value=${v.Codec || '–'} />
      <${Stat} label=${t('resolution')} value=${v.Width ? `${v.Width}×${v.Height}` : '–'} />
      <${Stat} label=${t('fps')} value=${fmtNum(v.FPS, 2)} />
      <${Stat} label=${t('profile')} value=${[v.Profile, v.Level].filter(Boolean).join(' @ ') || '–'} />
      <${Stat} label=${t('encrypted')} value=${t(videoScrambled(s) ? 'yes' : 'no')} warn=${videoScrambled(s)} />
    </div>`}
    ${progs.map(
      (p) => html`<div class="prog">
        <div class="prog-head mono">${t('program')} ${p.Number} · PMT ${p.PMTPID} · PCR ${p.PCRPID}</div>
        ${(p.Streams || []).map((e) => html`<div class="prog-es mono">${e.PID} <span class="muted">${e.TypeName}</span></div>`)}
      </div>`,
    )}
  </${Panel}>`;
}

function Detail({ t, lang, id, theme, admin, openLive }) {
  useEffect(() => {
    ensureRecent(id);
    setPref('selected', id);
  }, [id]);
  const s = live.snaps.get(id);
  if (!s) return null;
  const state = healthName(s);
  const caps = live.caps || {};
  const groups = [...new Set(Object.values(live.groupOf).filter(Boolean))].sort();
  const patch = async (body) => {
    const r = await api('/api/streams?id=' + encodeURIComponent(id), { method: 'PATCH', body });
    pollStreams();
    pollGroups();
    return r;
  };
  if (s.paused) return html`<${PausedDetail} t=${t} id=${id} s=${s} admin=${admin} patch=${patch} />`;
  const stop = async () => {
    if (!confirm(t('sel_delete_confirm', { n: 1 }))) return;
    const r = await api('/api/streams?id=' + encodeURIComponent(id), { method: 'DELETE' });
    if (r?.ok) forget(id);
    pollStreams();
  };
  const thumb = live.thumbs.get(id) || 0;
  return html`<div class="detail" data-detail=${id}>
    <div class="detail-head">
      ${caps.thumbs &&
      // The image is asked for once the agent announced one (a "thumb" event), never blindly.
      (thumb
        ? html`<div class=${'thumb-box' + (staleFor(s) ? ' stale' : '')}><img class="thumb" src=${`/api/thumb?id=${encodeURIComponent(id)}&t=${thumb}`} alt="" onError=${(e) => (e.target.style.visibility = 'hidden')} /><${AudioBadge} t=${t} s=${s} />
            ${staleFor(s) > 0 && html`<span class="stale-note" data-stale>${t('picture_stale', { d: fmtDuration(staleFor(s) * 1e6) })}</span>`}</div>`
        : html`<div class="thumb-box"><div class="thumb"></div><${AudioBadge} t=${t} s=${s} /></div>`)}
      <div class="detail-title">
        <h2>
          ${admin
            ? html`<${Editable} value=${s.Name || ''} placeholder=${t('no_name')} max="80" label=${t('rename')} onSave=${(v) => patch({ name: v })} />`
            : nameOf(id)}
          <${ServiceTag} s=${s} />
          <${Badge} t=${t} state=${state} />
          ${admin
            ? html`<${Editable} className="tag" value=${live.groupOf[id] || ''} placeholder=${t('group_none')} max="60" list="detail-groups"
                label=${t('group_assign')} onSave=${(v) => patch({ group: v })} />
                <datalist id="detail-groups">${groups.map((g) => html`<option value=${g} />`)}</datalist>`
            : live.groupOf[id] && html`<span class="tag">${live.groupOf[id]}</span>`}
        </h2>
        <div class="detail-line">
          <span class="mono">${displayURL(id)}</span>
          ${s.HealthDetail && html`<span data-health-detail>${translateDetail(lang, s.HealthDetail)}</span>`}
          ${s.Status?.Detail && html`<span class="muted">${translateDetail(lang, s.Status.Detail)}</span>`}
          ${s.status_error && html`<span class="err">${translateDetail(lang, s.status_error)}</span>`}
          <${OnAir} t=${t} id=${id} s=${s} />
          <${SLA} t=${t} id=${id} />
        </div>
      </div>
      <div class="detail-actions">
      ${!caps.live && caps.version && html`<span class="muted small" data-no-live>${t('no_ffmpeg')}</span>`}
      ${caps.live &&
      (videoScrambled(s)
        ? html`<span class="muted small">${t('live_scrambled')}</span>`
        : withoutVideo(s)
        ? html`<span class="muted small" title=${t('live_codec_help')} data-no-video>${t('live_codec_no')}</span>`
        : html`<button class="primary" onClick=${() => openLive(id)} data-watch>▶ ${t('watch_live')}</button>`)}
      ${admin && html`<button onClick=${() => patch({ paused: true })}>${t('pause_stream')}</button>`}
      ${admin && html`<button class="danger" onClick=${stop} data-stop>${t('stop_monitoring')}</button>`}
      </div>
    </div>
    <div class="summary">
      <${Stat} label="Mbps" value=${fmtNum(s.TS?.MbpsTotal)} />
      <${Stat} label=${t('mbps_payload')} value=${fmtNum(s.TS?.MbpsPayload)} />
      <${Stat} label=${t('cc_errors')} value=${fmtInt(s.TS?.CCErrors)} warn=${s.TS?.CCErrors > 0} />
      <${Stat} label=${t('pcr_jitter')} value=${s.TS?.PCR?.length ? fmtNum(Math.max(0, ...s.TS.PCR.map((p) => p.JitterMs || 0)), 1) + ' ms' : '–'} />
      <${Stat} label=${t('resolution')} value=${s.TS?.Video?.[0]?.Width ? `${s.TS.Video[0].Width}×${s.TS.Video[0].Height}` : '–'} />
    </div>
    <${Charts} t=${t} id=${id} snap=${s} theme=${theme} />
    <div class="panels">
      <${WhyPanel} t=${t} lang=${lang} s=${s} />
      <${TransportPanel} t=${t} s=${s} />
      <${SRTPanel} t=${t} s=${s} />
      <${RTPPanel} t=${t} s=${s} />
      <${HLSPanel} t=${t} s=${s} />
      <${TSPanel} t=${t} s=${s} />
      <${TRPanel} t=${t} s=${s} />
      <${VideoPanel} t=${t} s=${s} />
      <${PIDPanel} t=${t} s=${s} />
      <${DeepPanel} lang=${lang} s=${s} />
      ${s.TS?.SCTE35?.Present && html`<${Scte35Panel} t=${t} lang=${lang} id=${id} s=${s} />`}
      ${caps.events && html`<${IncidentsPanel} t=${t} lang=${lang} id=${id} />`}
      ${caps.audio && html`<${AudioPanel} t=${t} s=${s} id=${id} admin=${admin} />`}
      <${ThresholdPanel} t=${t} id=${id} admin=${admin} />
      ${caps.relay && html`<${RelayPanel} t=${t} id=${id} admin=${admin} />`}
      ${caps.captures && html`<${CapturesPanel} t=${t} lang=${lang} id=${id} />`}
      <${TapsPanel} t=${t} id=${id} s=${s} />
    </div>
  </div>`;
}

function PausedDetail({ t, id, s, admin, patch }) {
  const [err, setErr] = useState('');
  const resume = async () => {
    const r = await patch({ paused: false });
    setErr(r?.ok ? '' : t('resume_failed', { err: r?.data?.error ? agentText(r.data.error) : t('offline') }));
  };
  return html`<div class="detail paused" data-detail=${id}>
    <h2>${nameOf(id)} <${Badge} t=${t} state=${PAUSED} />
      ${live.groupOf[id] && html`<span class="tag">${live.groupOf[id]}</span>`}</h2>
    <h3>${t('paused_title')}</h3>
    <p class="muted">${t('paused_help')}</p>
    <div class="detail-line">
      ${admin
        ? html`<${Editable} className="mono" value=${id} max="2048" label=${t('edit_url')} onSave=${async (v) => {
            const r = await api('/api/streams?id=' + encodeURIComponent(id), { method: 'PATCH', body: { url: v } });
            if (!r?.ok) setErr(r?.data?.error ? agentText(r.data.error) : t('offline'));
            pollStreams();
          }} />
          <span class="muted small">${t('edit_url_help')}</span>`
        : html`<span class="mono">${displayURL(id)}</span>`}
    </div>
    ${admin && html`<button class="primary" onClick=${resume} data-resume>${t('resume_stream')}</button>`}
    ${err && html`<p class="err">${err}</p>`}
  </div>`;
}

// Live player: the agent's player page in a frame. Closes on a click outside, on Escape and on
// the frame's "sw-live-close" message (same origin only).
// How old the newest data of the stream is: the player can show no later picture than that.
function LiveEdge({ t, s }) {
  const at = parseTime(s?.Transport?.LastPacketAt);
  if (!at) return null;
  const age = Math.max(0, (Date.now() - at) / 1000);
  return age > 2
    ? html`<p class="err small" data-live-edge>${t('live_edge_stopped', { s: Math.round(age) })}</p>`
    : html`<p class="muted small" data-live-edge>${t('live_edge_age', { s: fmtNum(age, 1) })}</p>`;
}

function LiveDialog({ t, lang, id, onClose }) {
  useEscape(onClose);
  useEffect(() => {
    const msg = (e) => e.origin === location.origin && e.data === 'sw-live-close' && onClose();
    window.addEventListener('message', msg);
    return () => window.removeEventListener('message', msg);
  }, []);
  const s = live.snaps.get(id);
  const src = `/api/live?id=${encodeURIComponent(id)}&lang=${lang}`;
  return html`<div class="overlay" onClick=${(e) => e.target === e.currentTarget && onClose()}>
    <div class="dialog live" role="dialog" data-live>
      <div class="row"><h2><span class="tag">${t('live')}</span> ${nameOf(id)}</h2><div class="spacer"></div>
        <a href=${src} target="_blank" rel="noopener">${t('open_tab')}</a>
        <button class="icon" onClick=${onClose} aria-label=${t('bulk_close')}>✕</button></div>
      ${s?.Taps?.DroppedChunks > 0 && html`<p class="err small">${t('player_tap_warn')}</p>`}
      <${LiveEdge} t=${t} s=${s} />
      <iframe src=${src} title=${t('watch_live')} allow="autoplay; fullscreen"></iframe>
    </div>
  </div>`;
}

function Empty({ t }) {
  return html`<div class="empty" data-empty>
    <h2>${t('empty_title')}</h2>
    <p>${t('empty_hint')}</p>
    <pre class="mono">srt://:9000\nsrt://encoder.example:9000?passphrase=…\nudp://:5000\nudp://@239.1.1.1:5000\nrtp://@239.1.1.2:5004\nhttps://cdn.example/live/index.m3u8</pre>
  </div>`;
}

// ---------------------------------------------------------------- mosaic

function Mosaic({ t, ids, open, openLive, picking, picked, togglePick }) {
  const [cols, setCols] = useState(() => Number(getPref('gridCols')) || 4);
  const [flat, setFlat] = useState(() => getPref('gridFlat') === '1');
  const [sort, setSort] = useState('health');
  const [width, setWidth] = useState(0);
  const [win, setWin] = useState(window.innerWidth);
  const box = useRef(null);
  useEffect(() => {
    const el = box.current;
    const ro = new ResizeObserver(() => (setWidth(el.clientWidth), setWin(window.innerWidth)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  // The column count is clamped to the window's width; tile sizes follow the mosaic's own.
  const layout = mosaicColumns(cols, win);
  const tileW = ((width || win) - (layout.cols - 1) * 10) / layout.cols;
  const size = tileClass(tileW);
  const step = (d) => {
    const n = Math.min(12, Math.max(1, layout.want + d));
    setCols(n);
    setPref('gridCols', n);
  };
  const toggleFlat = () => {
    setFlat(!flat);
    setPref('gridFlat', flat ? null : '1');
  };
  const grouped = groupIds(ids, live.groupOf, live.groupOrder);
  // Headings only when there is something to tell apart.
  const sections = flat || (grouped.length === 1 && !grouped[0].name) ? [{ name: null, ids }] : grouped;
  const tile = (id) => {
    const s = live.snaps.get(id);
    const st = healthName(s);
    const scr = videoScrambled(s);
    const thumb = live.caps?.thumbs && !s?.paused && !scr && live.thumbs.get(id);
    const act = () => (picking ? togglePick(id) : open(id));
    const stale = thumb && staleFor(s);
    return html`<div key=${id} class=${'tile ' + size + ' ' + severity(st) + (picked.has(id) ? ' picked' : '') + (stale ? ' stale' : '')} data-tile=${id}
      onClick=${act} tabIndex="0" role="button" aria-label=${`${nameOf(id)} · ${t(st)}`}
      onKeyDown=${(e) => e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ') && (e.preventDefault(), act())}>
      <div class="tile-img">
        ${thumb
          ? html`<img src=${`/api/thumb?id=${encodeURIComponent(id)}&t=${thumb}`} alt="" loading="lazy" />
            ${stale && html`<span class="stale-note" data-stale>${t('picture_stale', { d: fmtDuration(stale * 1e6) })}</span>`}`
          : html`<span class="ph">${s?.paused ? t('paused_mini') : scr ? t('encrypted') : t(st)}</span>`}
        ${!s?.paused && html`<${AudioBadge} t=${t} s=${s} />`}
        ${!s?.paused && html`<${VideoBadge} t=${t} s=${s} />`}
        ${live.caps?.live && !s?.paused && !scr &&
        html`<button class="play" title=${t('watch_live')} onClick=${(e) => (e.stopPropagation(), openLive(id))}>▶</button>`}
      </div>
      <div class="tile-foot">
        <${Dot} state=${st} /><span class="tile-name">${nameOf(id)}</span>
        ${s && !s.paused && html`<span class="tile-rate mono">${fmtNum(s.TS?.MbpsTotal, 1)} · CC ${fmtInt(s.TS?.CCErrors)}</span>`}
      </div>
    </div>`;
  };
  return html`<div class="mosaic" ref=${box} data-mosaic>
    <div class="mosaic-tools">
      <label>${t('sort_by')}
        <select value=${sort} onChange=${(e) => setSort(e.target.value)}>
          <option value="health">${t('sort_health')}</option>
          <option value="added">${t('sort_added')}</option>
        </select>
      </label>
      <button onClick=${toggleFlat} title=${t(flat ? 'grid_group_on_help' : 'grid_group_off_help')}>${t(flat ? 'grid_group_on' : 'grid_group_off')}</button>
      <span class="stepper">${t('grid_cols')}
        <button onClick=${() => step(-1)} title=${t('grid_cols_less')}>−</button>
        <span class="mono" data-cols=${layout.cols}>${layout.cols}</span>
        <button onClick=${() => step(1)} title=${t('grid_cols_more')}>+</button>
        ${layout.clamped && html`<span class="muted small" data-clamped>${t('grid_cols_clamped', { n: layout.want })}</span>`}
      </span>
    </div>
    ${sections.map(
      (sec) => html`<div class="mosaic-section">
        ${sec.name !== null && html`<h3 class="mosaic-head">${sec.name || t('group_none')} <span class="count">${sec.ids.length}</span></h3>`}
        <div class="tiles" style=${`grid-template-columns: repeat(${layout.cols}, minmax(0, 1fr))`}>
          ${sortForMosaic(sec.ids, sort, healthOf, nameOf).map(tile)}
        </div>
      </div>`,
    )}
  </div>`;
}

// ---------------------------------------------------------------- the page

function App() {
  useLive();
  const [lang, setLangState] = useState(() => pickLang(getPref('lang'), navigator.language));
  const [theme, setTheme] = useState(() => document.documentElement.dataset.theme || 'dark');
  const [view, setView] = useState('list');
  const [selected, setSelected] = useState(() => getPref('selected') || null);
  const [healthFilter, setHealthFilter] = useState('');
  const [filter, setFilter] = useState({ group: '', proto: '', text: '' });
  const [picking, setPicking] = useState(false);
  const [picked, setPicked] = useState(() => new Set());
  const [bulk, setBulk] = useState(false);
  const [liveId, setLiveId] = useState(null);
  const [help, setHelp] = useState(false);
  const t = (id, vars) => tr(lang, id, vars);
  setFormatLang(lang);
  setPageLang(lang);
  const caps = live.caps || {};
  const admin = caps.role !== 'viewer' && live.caps !== null;

  const setLang = (l) => {
    setLangState(l);
    setPref('lang', l);
    document.documentElement.lang = l;
  };
  const toggleTheme = () => {
    const next = theme === 'dark' ? 'light' : 'dark';
    setTheme(next);
    setPref('theme', next);
    document.documentElement.dataset.theme = next;
  };
  useEffect(() => {
    const mq = window.matchMedia?.('(prefers-color-scheme: light)');
    const f = () => {
      if (getPref('theme')) return;
      const th = currentTheme(null, mq.matches);
      document.documentElement.dataset.theme = th;
      setTheme(th);
    };
    mq?.addEventListener?.('change', f);
    return () => mq?.removeEventListener?.('change', f);
  }, []);

  const ids = live.order;
  const visible = filterIds(ids, { ...filter, health: healthFilter }, { healthOf, nameOf, groupOf: live.groupOf });
  const sel = selected && live.snaps.has(selected) ? selected : ids[0] || null;
  const togglePick = (id) => {
    const n = new Set(picked);
    n.has(id) ? n.delete(id) : n.add(id);
    setPicked(n);
  };
  const stopPicking = () => (setPicking(false), setPicked(new Set()));
  // Escape leaves selection mode (dialogs handle their own Escape first). Like the keys below,
  // attached in the commit, so it knows of a dialog that has just opened.
  useLayoutEffect(() => {
    const k = (e) => e.key === 'Escape' && !bulk && !liveId && !help && picking && stopPicking();
    window.addEventListener('keydown', k);
    return () => window.removeEventListener('keydown', k);
  }, [picking, bulk, liveId, help]);
  const problems = caps.problems ? currentProblems(nameOf) : null;
  const open = (id) => (setSelected(id), setView('list'));
  // Keyboard: "/" focuses the filter, j/k move through the list (outside text fields). The
  // handler reads this render's selection, so it is swapped in the commit (a layout effect): an
  // effect runs after the next frame, and a k pressed before it would move from the row j left.
  useLayoutEffect(() => {
    const k = (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const tag = e.target?.tagName;
      if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || e.target?.isContentEditable) return;
      if (bulk || liveId || help) return;
      if (e.key === '/') {
        const f = document.querySelector('[data-filter]');
        if (f) (e.preventDefault(), f.focus());
      } else if ((e.key === 'j' || e.key === 'k') && view === 'list' && visible.length) {
        const order = [...document.querySelectorAll('.side-list [data-id]')].map((el) => el.dataset.id);
        const list = order.length ? order : visible;
        const i = list.indexOf(sel);
        const next = list[Math.min(list.length - 1, Math.max(0, i < 0 ? 0 : i + (e.key === 'j' ? 1 : -1)))];
        setSelected(next);
        document.querySelector(`.side-list [data-id="${CSS.escape(next)}"]`)?.focus();
      }
    };
    window.addEventListener('keydown', k);
    return () => window.removeEventListener('keydown', k);
  });
  openView = setView;

  return html`<${Fragment}>
    <${TopBar} t=${t} lang=${lang} setLang=${setLang} theme=${theme} toggleTheme=${toggleTheme} view=${view} setView=${setView}
      healthFilter=${healthFilter} setHealthFilter=${setHealthFilter} ids=${ids} problems=${problems?.badge || 0} openHelp=${() => setHelp(true)} />
    ${caps.web_open &&
    html`<div class="banner" role="alert"><b>${t('open_web_title')}</b> ${t('open_web_body')}${location.protocol === 'http:' ? ' ' + t('open_web_insecure') : ''}</div>`}
    ${admin && (view === 'list' || view === 'grid') && html`<${AddBar} t=${t} onImport=${() => setBulk(true)} />`}
    ${picking && admin && html`<${SelectionBar} t=${t} picked=${picked} clear=${stopPicking} refresh=${() => (pollStreams(), pollGroups())}
      pickAll=${() => setPicked(new Set(visible))} />`}
    <main class=${'view-' + view + (live.online === false ? ' stale-values' : '')}>
      ${view === 'settings'
        ? html`<${SettingsView} t=${t} admin=${admin} />`
        : view === 'support'
          ? html`<${SupportView} t=${t} lang=${lang} />`
      : view === 'problems' && problems
        ? html`<${ProblemsView} t=${t} lang=${lang} result=${problems} open=${open} />`
        : view === 'versus'
          ? html`<${VersusView} t=${t} lang=${lang} nameOf=${nameOf} />`
          : view === 'list'
        ? html`<${Sidebar} t=${t} ids=${visible} selected=${sel} select=${setSelected} filter=${filter} setFilter=${setFilter}
              picking=${picking} setPicking=${(p) => (p ? setPicking(true) : stopPicking())} picked=${picked} togglePick=${togglePick} admin=${admin} />
            <section class="detail-area">
              ${sel ? html`<${Detail} t=${t} lang=${lang} id=${sel} theme=${theme} admin=${admin} openLive=${setLiveId} />` : html`<${Empty} t=${t} />`}
            </section>`
        : ids.length
          ? html`<${Mosaic} t=${t} ids=${visible} open=${open} openLive=${setLiveId} picking=${picking} picked=${picked} togglePick=${togglePick} />`
          : html`<${Empty} t=${t} />`}
    </main>
    <footer class="footer">
      <span>${t('footer')}</span>
      <span class="mono muted">${caps.version || ''}</span>
      <img src=${theme === 'dark' ? '/img/kelvo-labs.png' : '/img/kelvo-labs-light.png'} alt="Kelvo Labs" height="20" />
    </footer>
    ${bulk && html`<${BulkDialog} t=${t} onClose=${() => setBulk(false)} />`}
    ${liveId && html`<${LiveDialog} t=${t} lang=${lang} id=${liveId} onClose=${() => setLiveId(null)} />`}
    ${help && html`<${HelpDialog} t=${t} lang=${lang} onClose=${() => setHelp(false)} />`}
  </${Fragment}>`;
}

// The snapshots the page head kept are in before the first render, which draws them at once.
connect(getPref('selected') || '');
render(html`<${App} />`, document.getElementById('app'));
drawn();
every(pollConfig, 30000);
loadThresholds();
every(pollStreams, 5000);
setTimeout(() => every(pollHistoryStore, 15000), 1000);
setTimeout(() => every(pollSelf, 3000), 1000);
setTimeout(() => every(pollProblemInputs, 5000), 1200);
setTimeout(() => every(pollHub, 15000), 1200);
