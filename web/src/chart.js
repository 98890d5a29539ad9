// uPlot charts of the detail view: bitrate, and losses with the auxiliary series.
import { h } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import htm from 'htm';
import uPlot from 'uplot';
import { ccRates } from './model.js';

const html = htm.bind(h);

// The theme's colours, read once per theme: each read of the computed style after the page
// changed recalculates the styles of the whole page.
const themeVars = new Map(); // theme → {name → value}
function cssVar(name) {
  const theme = document.documentElement.dataset.theme || '';
  let vars = themeVars.get(theme);
  if (!vars) themeVars.set(theme, (vars = new Map()));
  let v = vars.get(name);
  if (v === undefined) {
    const style = getComputedStyle(document.documentElement);
    for (const n of ['--grid', '--muted', '--accent', '--bad', '--info', name]) vars.set(n, style.getPropertyValue(n).trim() || '#888');
    v = vars.get(name);
  }
  return v;
}

function axis(side, label) {
  const grid = cssVar('--grid');
  const a = {
    side,
    label,
    stroke: cssVar('--muted'),
    font: '11px "Plex Mono", monospace',
    labelFont: '11px "Plex Sans", sans-serif',
    grid: { stroke: grid, width: 1, show: side === 3 || side === 2 },
    ticks: { stroke: grid, width: 1 },
    size: 48,
  };
  // A key set to undefined would hide uPlot's default scale of the axis.
  if (side === 1) a.scale = 'aux';
  // Times as a broadcast engineer reads them: 24-hour clock, seconds when the span is short.
  if (side === 2)
    a.values = (u, ticks, _i, _space, incr) =>
      ticks.map((t) => {
        const d = new Date(t * 1000);
        const p = (n) => String(n).padStart(2, '0');
        const hm = `${p(d.getHours())}:${p(d.getMinutes())}`;
        if (incr >= 86400) return `${p(d.getDate())}/${p(d.getMonth() + 1)}`;
        return incr < 60 ? `${hm}:${p(d.getSeconds())}` : hm;
      });
  if (!label) delete a.label;
  return a;
}

// Data for the two charts from a ring (times in ms).
export function chartData(ring, kind) {
  const xs = ring.t.map((t) => t / 1000);
  if (kind === 'bitrate') return [xs, ring.mbps];
  return [xs, ccRates(ring.t, ring.cc), ring.aux];
}

// kind: "bitrate" or "loss"; auxLabel names the second axis of the loss chart ("" = none).
export function Chart({ kind, ring, title, series, auxLabel, theme }) {
  const box = useRef(null);
  const plot = useRef(null);

  useLayoutEffect(() => {
    const el = box.current;
    const accent = cssVar('--accent');
    const bad = cssVar('--bad');
    const s = [{}];
    if (kind === 'bitrate') {
      s.push({ label: series[0], stroke: accent, width: 1.5, fill: accent + '22', points: { show: false } });
    } else {
      s.push({ label: series[0], stroke: bad, width: 1.5, points: { show: false } });
      if (auxLabel) s.push({ label: auxLabel, stroke: cssVar('--info'), width: 1, scale: 'aux', points: { show: false } });
    }
    const axes = [axis(2), axis(3, series[0])];
    if (kind === 'loss' && auxLabel) axes.push(axis(1, auxLabel));
    const opts = {
      width: Math.max(200, el.clientWidth),
      height: 160,
      legend: { show: true, live: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(max * 1.15, kind === 'bitrate' ? 1 : 0.1)] } },
      series: s,
      axes,
    };
    const data = chartData(ring, kind);
    if (kind === 'loss' && !auxLabel) data.length = 2;
    plot.current = new uPlot(opts, data, el);
    const ro = new ResizeObserver(() => plot.current?.setSize({ width: Math.max(200, el.clientWidth), height: 160 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, [kind, auxLabel, theme, series[0]]);

  useEffect(() => {
    if (!plot.current) return;
    const data = chartData(ring, kind);
    if (kind === 'loss' && !auxLabel) data.length = 2;
    plot.current.setData(data);
  });

  return html`<div class="chart"><div class="chart-title">${title}</div><div ref=${box} class="chart-box"></div></div>`;
}

// A small line chart of one series (the resource panel).
export function Spark({ xs, ys, label, theme, max }) {
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const el = box.current;
    const accent = cssVar('--accent');
    plot.current = new uPlot(
      {
        width: Math.max(160, el.clientWidth),
        height: 70,
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: true }, y: { range: (u, mn, mx) => [0, Math.max(max || 0, mx * 1.1 || 1)] } },
        axes: [{ show: false }, { ...axis(3), size: 40, grid: { show: false } }],
        series: [{}, { label, stroke: accent, width: 1.2, fill: accent + '22', points: { show: false } }],
      },
      [xs, ys],
      el,
    );
    return () => plot.current?.destroy();
  }, [theme]);
  useEffect(() => plot.current?.setData([xs, ys]));
  return html`<div class="spark"><div class="chart-title">${label}</div><div ref=${box}></div></div>`;
}
