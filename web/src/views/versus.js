// Comparison view: the delay between two streams carrying the same content, measured by the
// agent (/api/versus every 2 s), and the two streams' figures side by side.
import { h } from 'preact';
import { useState, useEffect } from 'preact/hooks';
import htm from 'htm';
import { live, api } from '../live.js';
import { fmtNum, fmtInt, healthName, severity } from '../model.js';
import { videoScrambled } from '../problems.js';

const html = htm.bind(h);

// The figures of one side; the live player is loaded on request (a preview costs an encoder).
function Side({ t, lang, id, nameOf }) {
  const [play, setPlay] = useState(false);
  useEffect(() => setPlay(false), [id]);
  const s = live.snaps.get(id);
  if (!s) return html`<div class="vs-side"></div>`;
  const tr = s.Transport || {};
  const up = live.uptime?.[id];
  const state = healthName(s);
  const canPlay = live.caps?.live && !s.paused && !videoScrambled(s);
  return html`<div class="vs-side" data-vs-side=${id}>
    <h3><span class=${'dot ' + severity(state)}></span> ${nameOf(id)} <span class="tag">${t(state)}</span></h3>
    ${canPlay &&
    (play
      ? html`<iframe class="vs-player" src=${`/api/live?id=${encodeURIComponent(id)}&lang=${lang}`} title=${t('watch_live')} allow="autoplay"></iframe>`
      : html`<button class="vs-player ph" onClick=${() => setPlay(true)}>
          ${live.thumbs.get(id) && html`<img src=${`/api/thumb?id=${encodeURIComponent(id)}&t=${live.thumbs.get(id)}`} alt="" />`}
          <span>▶ ${t('watch_live')}</span></button>`)}
    <div class="stats">
      <div class="stat"><span class="stat-l">${t('arrival')}</span><span class="stat-v">${fmtNum(tr.MbpsRecvRate)} Mbps · ${fmtInt(tr.PacketsPerSec)} pps</span></div>
      <div class="stat"><span class="stat-l">TS</span><span class="stat-v">${fmtNum(s.TS?.MbpsTotal)} Mbps</span></div>
      <div class=${'stat' + (s.TS?.CCErrors > 0 ? ' warn' : '')}><span class="stat-l">${t('cc_errors')}</span><span class="stat-v">${fmtInt(s.TS?.CCErrors)}</span></div>
      <div class="stat"><span class="stat-l">${t('uptime_24h')}</span><span class="stat-v">${up?.monitored_seconds ? fmtNum(up.ratio * 100, 2) + ' %' : '–'}</span></div>
      <div class="stat"><span class="stat-l">${t('vs_pts')}</span><span class="stat-v" data-vs-pts>${s.TS?.LastPTSMs ? fmtNum(s.TS.LastPTSMs / 1000, 3) + ' s' : '–'}</span></div>
    </div>
  </div>`;
}

export function VersusView({ t, lang, nameOf }) {
  const ids = live.order.filter((id) => !live.snaps.get(id)?.paused);
  const [a, setA] = useState(ids[0] || '');
  const [b, setB] = useState(ids[1] || '');
  const [res, setRes] = useState(null);
  useEffect(() => {
    setRes(null);
    if (!a || !b) return;
    let gone = false;
    const poll = async () => {
      const r = await api(`/api/versus?a=${encodeURIComponent(a)}&b=${encodeURIComponent(b)}`);
      if (!gone && r?.ok) setRes({ ...r.data, pair: a + '\n' + b });
    };
    poll();
    const timer = setInterval(poll, 2000);
    return () => ((gone = true), clearInterval(timer));
  }, [a, b]);
  const pick = (v, set) => html`<select value=${v} onChange=${(e) => set(e.target.value)} data-vs-pick>
    <option value="">${t('vs_pick')}</option>
    ${ids.map((id) => html`<option value=${id}>${nameOf(id)}</option>`)}
  </select>`;
  // An answer for the pair shown, never the previous pair's while the new one is asked for.
  const cur = res && res.pair === a + '\n' + b ? res : null;
  let middle;
  if (ids.length < 2) middle = html`<p class="muted">${t('no_streams')}</p>`;
  else if (!a || !b) middle = html`<p class="muted">${t('vs_pickboth')}</p>`;
  else if (!cur) middle = html`<p class="muted">${t('loading')}</p>`;
  else if (!cur.measurable || !Number.isFinite(cur.delay_seconds) || !cur.ahead || !cur.behind)
    middle = html`<p class="muted" data-vs-notmeas>${t('vs_notmeas')}</p>`;
  else {
    // The delay is a size: a negative figure from the agent means the other stream is ahead.
    const neg = cur.delay_seconds < 0;
    const d = Math.abs(cur.delay_seconds);
    const [ahead, behind] = neg ? [cur.behind, cur.ahead] : [cur.ahead, cur.behind];
    middle = html`<div class="vs-delay" data-vs-delay=${d}>
      <span class="stat-l">${t('vs_delay')}</span>
      <span class="vs-num mono">${fmtNum(d, 2)} s</span>
      <span class="muted">${t('vs_behind', { behind: nameOf(behind), ahead: nameOf(ahead), d: fmtNum(d, 2) })}</span>
    </div>`;
  }
  return html`<div class="versus" data-versus>
    <h2>${t('versus')}</h2>
    <div class="vs-top">${pick(a, setA)}<div class="vs-mid">${middle}</div>${pick(b, setB)}</div>
    <div class="vs-sides">
      <${Side} t=${t} lang=${lang} id=${a} nameOf=${nameOf} />
      <${Side} t=${t} lang=${lang} id=${b} nameOf=${nameOf} />
    </div>
  </div>`;
}
