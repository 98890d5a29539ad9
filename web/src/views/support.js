// Support view (★, the maker's support account only): the thumbnail cadence and the audit report.
import { useState, useEffect } from 'preact/hooks';
import { api } from '../live.js';
import { html, Section, Note, failText } from './ui.js';
import { auditResult, auditAction, auditMatches, cadenceValue } from './forms.js';
import { fmtWhen, parseTime } from '../model.js';

function Cadence({ t }) {
  const [cur, setCur] = useState(null);
  const [text, setText] = useState('');
  const [msg, setMsg] = useState(null);
  const load = async () => {
    const r = await api('/api/premium/thumb-interval');
    if (r?.ok && r.data) {
      setCur(r.data);
      setText(String(r.data.seconds));
    }
  };
  useEffect(() => void load(), []);
  if (!cur) return null;
  const put = async (body) => {
    const r = await api('/api/premium/thumb-interval', { method: 'PUT', body });
    setMsg(r?.ok ? null : { error: true, text: t('sup_thumb_err', { err: failText(r, t) }) });
    load();
  };
  const apply = (e) => {
    e.preventDefault();
    const v = cadenceValue(text, cur.min_seconds, cur.max_seconds);
    if (v === null) return setMsg({ error: true, text: t('sup_thumb_err', { err: t('sup_thumb_range', { min: cur.min_seconds, max: cur.max_seconds }) }) });
    put(v);
  };
  return html`<${Section} title=${t('sup_thumb_title')} desc=${t('sup_thumb_desc', { s: cur.seconds, src: cur.source })} name="cadence">
    <form class="adm-form row" novalidate onSubmit=${apply}>
      <input type="number" min=${cur.min_seconds} max=${cur.max_seconds} step="1" value=${text} onInput=${(e) => setText(e.target.value)} data-cadence />
      <span class="muted">${t('sup_thumb_unit')} (${t('sup_thumb_range', { min: cur.min_seconds, max: cur.max_seconds })})</span>
      <button type="submit" class="primary" data-cadence-apply>${t('sup_thumb_apply')}</button>
      ${cur.source === 'override' &&
      html`<button type="button" onClick=${() => put(null)} data-cadence-reset>${t('th_reset_default')} (${cur.default_seconds} s)</button>`}
    </form>
    <${Note} msg=${msg} />
  </${Section}>`;
}

const WINDOWS = [
  ['24h', 'audit_win_24h'],
  ['168h', 'audit_win_168h'],
  ['720h', 'audit_win_720h'],
];

function detail(t, e) {
  return [e.method && e.path ? `${e.method} ${e.path}` : e.path, e.target, e.items ? t('audit_items', { n: e.items }) : ''].filter(Boolean).join(' · ');
}

function Audit({ t, lang }) {
  const [win, setWin] = useState('24h');
  const [data, setData] = useState(null);
  const [err, setErr] = useState('');
  const [q, setQ] = useState('');
  const load = async () => {
    const r = await api(`/api/premium/audit?since=${win}&limit=1000`);
    if (r?.ok && r.data) {
      setData(r.data);
      setErr('');
    } else setErr(failText(r, t));
  };
  useEffect(() => void load(), [win]);
  const entries = data?.entries || [];
  const shown = entries.filter((e) => auditMatches(e, q));
  return html`<${Section} title=${t('audit_title')} desc=${t('audit_desc')} name="audit">
    <div class="row">
      ${WINDOWS.map(([w, label]) => html`<button class=${win === w ? 'on' : ''} onClick=${() => setWin(w)} data-audit-win=${w}>${t(label)}</button>`)}
      <input type="search" placeholder=${t('audit_filter')} value=${q} onInput=${(e) => setQ(e.target.value)} data-audit-filter />
      <button onClick=${load} data-audit-reload>${t('audit_reload')}</button>
    </div>
    ${err && html`<p class="err">${t('audit_err', { err })}</p>`}
    ${data && data.enabled === false && html`<p class="muted" data-audit-off>${t('audit_off')}</p>`}
    ${data?.dropped > 0 && html`<p class="err small" data-audit-dropped>${t('audit_dropped', { n: data.dropped })}</p>`}
    ${data?.enabled &&
    (shown.length
      ? html`<p class="muted small">${t('audit_rows', { n: shown.length, total: entries.length })}</p>
          <table class="tbl audit" data-audit-table>
            <thead><tr><th>${t('audit_th_when')}</th><th>${t('audit_th_who')}</th><th>${t('audit_th_ip')}</th><th>${t('audit_th_action')}</th>
              <th>${t('audit_th_detail')}</th><th>${t('audit_th_result')}</th></tr></thead>
            <tbody>
              ${shown.map((e) => {
                const res = auditResult(e.status);
                const act = auditAction(e.action);
                return html`<tr class=${res === 'audit_r_ok' ? '' : 'warn'} data-audit-row>
                  <td class="mono">${fmtWhen(parseTime(e.at))}</td>
                  <td>${e.user || '–'}${e.role && html` <span class="muted">(${e.role})</span>`}</td>
                  <td class="mono">${e.ip}${e.via && html` <span class="muted">${t('audit_via', { hop: e.via })}</span>`}</td>
                  <td>${act ? t(act) : e.action}</td>
                  <td class="mono small">${detail(t, e)}</td>
                  <td>${t(res)} <span class="muted">${e.status || ''}</span></td>
                </tr>`;
              })}
            </tbody>
          </table>`
      : html`<p class="muted">${t('audit_empty')}</p>`)}
    ${data?.path && html`<p class="muted small mono" data-audit-path>${t('audit_file', { path: data.path })}</p>`}
  </${Section}>`;
}

export function SupportView({ t, lang }) {
  return html`<div class="settings support" data-support>
    <h2>★ ${t('audit_title')}</h2>
    <div class="adm-grid">
      <${Cadence} t=${t} />
      <${Audit} t=${t} lang=${lang} />
    </div>
  </div>`;
}
