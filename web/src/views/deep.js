// Deeper analysis of a running stream: service names from the SDT, the TR 101 290 indicators that
// only apply to some streams (PCR accuracy on constant-rate streams, priority 3 on DVB streams),
// the MDI with its inter-arrival histogram, the elementary streams' arrival and GOP, and each
// PID's peak rate. Its texts live here so the shared dictionaries stay untouched.
import { h } from 'preact';
import htm from 'htm';
import { fmtNum, fmtInt } from '../model.js';
import { Stat, Panel } from '../atoms.js';

const html = htm.bind(h);

const TEXTS = {
  title: ['Análisis profundo', 'Deep analysis', 'Análise profunda'],
  service: ['Servicio', 'Service', 'Serviço'],
  provider: ['Proveedor', 'Provider', 'Provedor'],
  na: ['n/a', 'n/a', 'n/a'],
  na_vbr: ['n/a (VBR)', 'n/a (VBR)', 'n/a (VBR)'],
  na_dvb: ['n/a (sin SDT)', 'n/a (no SDT)', 'n/a (sem SDT)'],
  mdi_df: ['MDI delay factor', 'MDI delay factor', 'MDI delay factor'],
  mdi_mlr: ['MDI media loss rate', 'MDI media loss rate', 'MDI media loss rate'],
  iat_max: ['IAT máx (intervalo)', 'max IAT (interval)', 'IAT máx (intervalo)'],
  iat_hist: ['Tiempo entre llegadas', 'Inter-arrival times', 'Tempo entre chegadas'],
  es: ['Streams elementales', 'Elementary streams', 'Streams elementares'],
  since_pes: ['último PES', 'last PES', 'último PES'],
  pes_rate: ['PES/s', 'PES/s', 'PES/s'],
  gop: ['GOP', 'GOP', 'GOP'],
  idr: ['entre IDR', 'IDR distance', 'entre IDR'],
  peak: ['pico Mbps', 'peak Mbps', 'pico Mbps'],
};
const LANGS = { es: 0, en: 1, pt: 2 };
const tx = (lang, key) => (TEXTS[key] || [key])[LANGS[lang] ?? 0] || TEXTS[key][0];

// The service names of a snapshot's programs, "Canal 1, Canal 2", or ''.
export const serviceNames = (s) =>
  [...new Set((s?.TS?.Programs || []).map((p) => p.Service).filter(Boolean))].join(', ');

// Beside a stream whose own name is empty: the services its SDT names.
export function ServiceTag({ s }) {
  const names = s && !s.Name ? serviceNames(s) : '';
  return names ? html`<span class="muted small service-tag" data-service=${names}> · ${names}</span>` : null;
}

const ms = (ns) => (ns > 0 ? fmtNum(ns / 1e6, 0) + ' ms' : '0');

export function DeepPanel({ lang, s }) {
  const ts = s?.TS;
  if (!ts) return null;
  const l = (k) => tx(lang, k);
  const tr = ts.TR || {};
  const mdi = ts.MDI || {};
  const programs = ts.Programs || [];
  const counts = mdi.IATCounts || [];
  const top = Math.max(1, ...counts);
  const bounds = mdi.IATBoundsMs || [];
  const p3 = [
    ['3.1 NIT_error', tr.NITError],
    ['3.2 SI_repetition', tr.SIRepetitionError],
    ['3.5 SDT_error', tr.SDTError],
    ['3.6 EIT_error', tr.EITError],
    ['3.7 RST_error', tr.RSTError],
    ['3.8 TDT_error', tr.TDTError],
  ];
  return html`<${Panel} title=${l('title')}>
    <div class="stats deep-services">
      ${programs.filter((p) => p.Service || p.Provider).map((p) => html`
        <${Stat} label=${`${l('service')} ${p.Number}`} value=${p.Service || '–'} title=${`${l('provider')}: ${p.Provider || '–'}`} />`)}
    </div>
    <div class="stats deep-tr">
      <${Stat} label="2.4 PCR_accuracy" value=${tr.PCRAccuracyApplicable ? fmtInt(tr.PCRAccuracyError) : l('na_vbr')} warn=${tr.PCRAccuracyError > 0} />
      ${p3.map(([k, v]) => html`<${Stat} label=${k} value=${tr.SIExpected ? fmtInt(v) : l('na_dvb')} warn=${tr.SIExpected && v > 0} />`)}
    </div>
    <div class="stats deep-mdi">
      <${Stat} label=${l('mdi_df')} value=${`${fmtNum(mdi.DFMs, 1)} ms (máx ${fmtNum(mdi.DFMaxMs, 1)})`} warn=${s.Thresholds?.mdi_df_max_ms > 0 && mdi.DFMs > s.Thresholds.mdi_df_max_ms} />
      <${Stat} label=${l('mdi_mlr')} value=${`${fmtNum(mdi.MLR, 1)}/s`} warn=${mdi.MLR > 0} />
      <${Stat} label=${l('iat_max')} value=${fmtNum(mdi.IATMaxMs, 1) + ' ms'} />
    </div>
    ${counts.length > 0 && html`<div class="deep-iat" title=${l('iat_hist')}>
      ${counts.map((n, i) => html`<div class="deep-iat-bar" data-le=${bounds[i] ?? '+Inf'} title=${`≤ ${bounds[i] ?? '∞'} ms: ${n}`}
        style=${`display:inline-block;vertical-align:bottom;width:8%;margin-right:1%;background:currentColor;opacity:.5;height:${Math.round((40 * n) / top)}px`}></div>`)}
    </div>`}
    <table class="deep-es small">
      <thead><tr><th>PID</th><th></th><th>${l('since_pes')}</th><th>${l('pes_rate')}</th><th>${l('gop')}</th><th>${l('idr')}</th></tr></thead>
      <tbody>
        ${programs.flatMap((p) => (p.Streams || []).filter((e) => e.PES > 0).map((e) => html`<tr key=${`${p.Number}-${e.PID}`}>
          <td>${e.PID}</td><td>${e.TypeName}</td><td>${ms(e.SincePES)}</td><td>${fmtNum(e.PESRate, 1)}</td>
          <td>${e.GOP || '–'}</td><td>${e.IDRDistanceMs ? fmtNum(e.IDRDistanceMs, 0) + ' ms' : '–'}</td></tr>`))}
      </tbody>
    </table>
    <table class="deep-peaks small">
      <thead><tr><th>PID</th><th></th><th>Mbps</th><th>${l('peak')}</th></tr></thead>
      <tbody>
        ${(ts.PIDs || []).map((p) => html`<tr key=${p.PID}><td>${p.PID}</td><td>${p.Label}</td><td>${fmtNum(p.Mbps, 3)}</td><td>${fmtNum(p.PeakMbps, 3)}</td></tr>`)}
      </tbody>
    </table>
  </${Panel}>`;
}
