// Charts of the detail with history navigation: live (the recent ring), preset ranges, a custom
// window and older/newer steps over /api/history, and the retention of the agent's history.
import { h } from 'preact';
import { useState, useEffect } from 'preact/hooks';
import htm from 'htm';
import { live, api } from '../live.js';
import { ringFromHistory, fmtWhen } from '../model.js';
import { Chart } from '../chart.js';
import { shiftRange, fromLocalInput, toLocalInput } from '../timerange.js';

const html = htm.bind(h);

const RANGES = [
  ['1h', 3600e3],
  ['6h', 6 * 3600e3],
  ['24h', 24 * 3600e3],
  ['7d', 7 * 86400e3],
  ['30d', 30 * 86400e3],
];

function Custom({ t, range, setRange }) {
  const now = Date.now();
  const [from, setFrom] = useState(toLocalInput(range?.from ?? now - 3600e3));
  const [to, setTo] = useState(toLocalInput(range?.to ?? now));
  const a = fromLocalInput(from);
  const b = fromLocalInput(to);
  const ok = Number.isFinite(a) && Number.isFinite(b) && a < b;
  return html`<span class="hist-custom" data-hist-custom>
    <label>${t('hist_from')} <input type="datetime-local" value=${from} onInput=${(e) => setFrom(e.target.value)} data-hist-from /></label>
    <label>${t('hist_to')} <input type="datetime-local" value=${to} onInput=${(e) => setTo(e.target.value)} data-hist-to /></label>
    <button disabled=${!ok} onClick=${() => setRange({ from: a, to: Math.min(b, Date.now()), span: 0 })} data-hist-apply>${t('apply')}</button>
  </span>`;
}

export function Charts({ t, id, snap, theme }) {
  const [range, setRange] = useState(null); // null = live; else {from, to, span}
  const [custom, setCustom] = useState(false);
  const [hist, setHist] = useState(null);
  const caps = live.caps || {};
  useEffect(() => (setRange(null), setCustom(false)), [id]);
  useEffect(() => {
    if (!range) return setHist(null);
    let gone = false;
    setHist(null);
    api(`/api/history?id=${encodeURIComponent(id)}&from=${Math.round(range.from)}&to=${Math.round(range.to)}&max=1200`).then(
      (r) => !gone && setHist(ringFromHistory(r?.ok ? r.data : null)),
    );
    return () => (gone = true);
  }, [id, range?.from, range?.to]);
  const ring = (range ? hist : live.rings.get(id)) || ringFromHistory(null);
  const tr = snap?.Transport || {};
  const aux = tr.SRT ? 'RTT (ms)' : tr.HLS ? t('series_ratio') : '';
  const atPresent = !range || range.present || range.to >= Date.now() - 1000;
  const fmt = fmtWhen;
  return html`<div class="charts">
    <div class="chart-tools" data-hist-tools>
      <button class=${!range ? 'on' : ''} onClick=${() => (setRange(null), setCustom(false))} data-hist="live">${t('hist_live')}</button>
      ${caps.history &&
      html`${RANGES.map(
          ([k, span]) =>
            html`<button class=${range?.span === span ? 'on' : ''} data-hist=${k}
              onClick=${() => (setCustom(false), setRange({ from: Date.now() - span, to: Date.now(), span, present: true }))}>${k}</button>`,
        )}
        <button class=${custom ? 'on' : ''} onClick=${() => setCustom(!custom)} data-hist="custom">${t('hist_custom')}</button>
        ${range &&
        html`<button onClick=${() => setRange(shiftRange(range, -1, Date.now()))} data-hist="older">${t('hist_older')}</button>
          <button disabled=${atPresent} onClick=${() => setRange(shiftRange(range, 1, Date.now()))} data-hist="newer">${t('hist_newer')}</button>
          <span class="mono small" data-hist-window>${fmt(range.from)} → ${fmt(range.to)}</span>`}
        <span class="muted">${t('hist_retention', { days: caps.history_days ?? 0 })}</span>
        ${custom && html`<${Custom} t=${t} range=${range} setRange=${setRange} />`}`}
    </div>
    ${range && hist && !hist.t.length && html`<p class="muted small" data-no-history>${t('no_history')}</p>`}
    <div class="chart-pair">
      <${Chart} kind="bitrate" ring=${ring} title=${t('chart_bitrate')} series=${['Mbps']} theme=${theme} />
      <${Chart} kind="loss" ring=${ring} title=${t('chart_loss')} series=${[t('series_ccps')]} auxLabel=${aux} theme=${theme} />
    </div>
  </div>`;
}
