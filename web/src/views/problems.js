// Problems view: what is wrong right now, grouped by probable cause, with the badge count of the
// top bar. The derivation lives in problems.js; this module feeds it and draws the groups.
import { h } from 'preact';
import { useState } from 'preact/hooks';
import htm from 'htm';
import { live, api, changed } from '../live.js';
import { ProblemTracker, CAUSE_TEXT, filterGroups } from '../problems.js';
import { fmtDuration, parseTime } from '../model.js';
import { translateDetail } from '../i18n.js';

const html = htm.bind(h);
const tracker = new ProblemTracker();
let memo = { version: -1, at: 0, result: { agent: [], groups: [], streams: 0 } };

// Relay status and self statistics for the derivation, every 5 s while the view is enabled.
export async function pollProblemInputs() {
  const caps = live.caps;
  if (!caps?.problems) return;
  const [relay, self] = await Promise.all([caps.relay ? api('/api/relay') : null, caps.self ? api('/api/self') : null]);
  live.relay = relay?.ok ? relay.data : null;
  if (self?.ok && self.data) live.self = self.data;
  changed();
}

// The current problems; recomputed when the live state changed, and at least every second so
// that the hold and the resolved groups move on a quiet page.
export function currentProblems(nameOf, now = Date.now()) {
  if (memo.version === live.version && now - memo.at < 1000) return memo.result;
  const streams = live.order.map((id) => ({ id, name: String(nameOf(id)), snap: live.snaps.get(id) }));
  memo = { version: live.version, at: now, result: tracker.update({ streams, relay: live.relay, self: live.self }, now) };
  return memo.result;
}

const SEVS = ['bad', 'warn', 'info'];
const SEV_TEXT = { bad: 'pb_sev_bad', warn: 'pb_sev_warn', info: 'pb_sev_info' };

// Since when a stream's health problem lasts: its open incident when the agent keeps them (the
// page may have opened long after), else when the page first saw it.
function sinceOf(it) {
  const inc = (live.incidents || []).find((i) => i.source === it.id && !i.closed_at);
  const opened = inc ? parseTime(inc.opened_at) : NaN;
  return Number.isFinite(opened) ? Math.min(opened, it.since) : it.since;
}

function Evidence({ t, lang, it }) {
  if (it.ev) return t(it.ev[0], it.ev[1]);
  if (it.note) return it.note;
  return translateDetail(lang, it.detail);
}

function Group({ t, lang, g, open, now }) {
  const [more, setMore] = useState(false);
  const [title, diag, rec] = CAUSE_TEXT[g.cause] || CAUSE_TEXT.unknown;
  const shown = more ? g.items : g.items.slice(0, 6);
  const n = g.items.length;
  return html`<section class=${'pb-group ' + g.sev + (g.resolved ? ' resolved' : '')} data-pb-group=${g.cause}>
    <header>
      <span class=${'pb-sev ' + g.sev}>${g.resolved ? '✓' : t(SEV_TEXT[g.sev])}</span>
      <h3>${t(title)}</h3>
      ${g.resolved
        ? html`<span class="muted small">${t('pb_group_clear', { t: fmtDuration((now - g.resolvedAt) * 1e6) })}</span>`
        : g.scope !== 'agent' && html`<span class="count">${n === 1 ? t('pb_count_one') : t('pb_count', { n })}</span>`}
    </header>
    ${!g.resolved &&
    html`<p class="pb-why"><b>${t('diag_label')}</b> ${t(diag)}</p>
      <p class="pb-rec"><b>${t('rec_label')}</b> ${t(rec)}</p>
      <ul class="pb-items">
        ${shown.map(
          (it) => html`<li key=${it.id + it.cause} data-pb-item=${it.id}>
            ${it.id
              ? html`<button class="linkish" title=${t('pb_open')} onClick=${() => open(it.id)}>${it.name}</button>`
              : html`<b>${t('pb_agent_scope')}</b>`}
            ${it.health && html`<span class="tag">${t(it.health)}</span>`}
            <span class="muted"><${Evidence} t=${t} lang=${lang} it=${it} /></span>
            ${it.since && html`<span class="muted small">${t('diag_ago', { t: fmtDuration((now - sinceOf(it)) * 1e6) })}</span>`}
          </li>`,
        )}
      </ul>
      ${n > 6 && html`<button class="linkish small" onClick=${() => setMore(!more)}>${more ? t('pb_less') : t('pb_more', { n: n - 6 })}</button>`}`}
  </section>`;
}

export function ProblemsView({ t, lang, result, open }) {
  const [sev, setSev] = useState('');
  const now = Date.now();
  const all = [...result.agent, ...result.groups];
  const count = (s) => all.filter((g) => !g.resolved && g.sev === s).length;
  const active = all.some((g) => !g.resolved);
  const agent = filterGroups(result.agent, sev);
  const groups = filterGroups(result.groups, sev);
  return html`<div class="problems" data-problems>
    <div class="pb-head">
      <div><h2>${t('pb_title')}</h2><p class="muted">${t('pb_sub')}</p></div>
      <div class="chips">
        <button class=${'chip' + (sev ? '' : ' on')} onClick=${() => setSev('')}>${t('pb_all')}</button>
        ${SEVS.map(
          (s) => html`<button class=${'chip ' + s + (sev === s ? ' on' : '')} data-pb-sev=${s} onClick=${() => setSev(sev === s ? '' : s)}>
            ${t(SEV_TEXT[s])} ${count(s)}</button>`,
        )}
      </div>
    </div>
    ${!active && !all.length
      ? html`<div class="pb-clear" data-pb-clear><div class="pb-check">✓</div><h3>${t('pb_none')}</h3><p class="muted">${t('pb_none_sub')}</p></div>`
      : html`${agent.length > 0 &&
          html`<div class="pb-agent"><h4>${t('pb_agent_scope')}</h4>${agent.map((g) => html`<${Group} key=${g.cause} t=${t} lang=${lang} g=${g} open=${open} now=${now} />`)}</div>`}
          <div class="pb-groups">${groups.map((g) => html`<${Group} key=${g.cause} t=${t} lang=${lang} g=${g} open=${open} now=${now} />`)}</div>
          ${!active && html`<div class="pb-clear small" data-pb-clear><span class="pb-check">✓</span> ${t('pb_none')}</div>`}`}
  </div>`;
}
