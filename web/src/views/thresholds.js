// Threshold editor: per stream in the detail, and the global default in the settings view.
// GET /api/thresholds at start and after each change; PUT ?id= sets or (null) drops a stream's
// own values, PUT without id sets the default.
import { useState, useEffect } from 'preact/hooks';
import { api } from '../live.js';
import { html, Section, Field, Note, failText, sharedSetting } from './ui.js';
import { THRESHOLDS, parseThresholds, thresholdFields } from './forms.js';
import { fmtNum } from '../model.js';

export const [loadThresholds, useThresholds] = sharedSetting('thresholds', '/api/thresholds');

function Values({ t, th }) {
  return html`<table class="tbl th-values">
    <tbody>
      ${THRESHOLDS.map(
        ([k, label]) => html`<tr><td>${t(label)}</td><td class="num mono" data-th-value=${k}>${th?.[k] > 0 ? fmtNum(th[k], th[k] % 1 ? 2 : 0) : t('th_none')}</td></tr>`,
      )}
    </tbody>
  </table>`;
}

// The form: one text field per threshold; invalid input is marked and refused before sending.
function Editor({ t, initial, onApply, children, submitLabel }) {
  const [fields, setFields] = useState(() => thresholdFields(initial));
  const [bad, setBad] = useState('');
  const [msg, setMsg] = useState(null);
  const submit = async (e) => {
    e.preventDefault();
    const p = parseThresholds(fields);
    setBad(p.field || '');
    if (p.error) return setMsg({ error: true, text: `${t(THRESHOLDS.find(([k]) => k === p.field)[1])}: ${t(p.error)}` });
    const r = await onApply(p.value);
    if (!r?.ok) return setMsg({ error: true, text: failText(r, t) });
    setMsg({ text: '✓' });
    loadThresholds();
  };
  return html`<form class="adm-form th-form" onSubmit=${submit}>
    ${THRESHOLDS.map(
      ([k, label]) => html`<${Field} label=${t(label)}>
        <input inputmode="decimal" class=${bad === k ? 'invalid' : ''} value=${fields[k]} placeholder="0" data-th=${k}
          onInput=${(e) => setFields({ ...fields, [k]: e.target.value })} />
      </${Field}>`,
    )}
    <p class="muted small">${t('th_zero_hint')}</p>
    ${children}
    <div class="row"><button type="submit" class="primary" data-th-apply>${submitLabel}</button></div>
    <${Note} msg=${msg} />
  </form>`;
}

const putTh = (id, value) => api('/api/thresholds' + (id ? '?id=' + encodeURIComponent(id) : ''), { method: 'PUT', body: value });

// Detail panel of one stream.
export function ThresholdPanel({ t, id, admin }) {
  const all = useThresholds();
  const [edit, setEdit] = useState(false);
  const [scope, setScope] = useState('stream');
  useEffect(() => setEdit(false), [id]);
  if (!all) return null;
  const own = all.streams?.[id] || null;
  const inForce = own || all.default;
  return html`<section class="panel th-panel" data-th-panel>
    <h3>${t('th_title')} ${own && html`<span class="tag" data-th-own>${t('th_own')}</span>`}</h3>
    ${!own && html`<p class="muted small">${t('th_uses_default')}</p>`}
    <${Values} t=${t} th=${inForce} />
    ${admin &&
    !edit &&
    html`<div class="row">
      <button onClick=${() => (setScope('stream'), setEdit(true))} data-th-edit>${t('th_edit_stream')}</button>
      <button onClick=${() => (setScope('default'), setEdit(true))}>${t('th_edit_default')}</button>
      ${own && html`<button onClick=${() => putTh(id, null).then(loadThresholds)} data-th-use-default>${t('th_use_default')}</button>`}
    </div>`}
    ${admin &&
    edit &&
    html`<${Editor} key=${scope} t=${t} initial=${scope === 'stream' ? inForce : all.default} submitLabel=${t('th_apply_now')}
      onApply=${async (v) => {
        const r = await putTh(scope === 'stream' ? id : null, v);
        if (r?.ok) setEdit(false);
        return r;
      }}>
      <fieldset class="th-scope">
        <legend>${t('th_apply_to')}</legend>
        <label><input type="radio" name="th-scope" checked=${scope === 'stream'} onChange=${() => setScope('stream')} data-th-scope="stream" /> ${t('th_this_stream')}</label>
        <label><input type="radio" name="th-scope" checked=${scope === 'default'} onChange=${() => setScope('default')} data-th-scope="default" /> ${t('th_global_default')}</label>
        <span class="muted small">${t(scope === 'stream' ? 'th_scope_stream' : 'th_apply_hint')}</span>
      </fieldset>
      <button type="button" onClick=${() => setEdit(false)}>${t('cancel')}</button>
    </${Editor}>`}
  </section>`;
}

// The global default, in the settings view.
export function DefaultThresholds({ t }) {
  const all = useThresholds();
  return html`<${Section} title=${t('th_title')} desc=${t('th_scope_default')} name="thresholds">
    ${all && html`<${Editor} key=${JSON.stringify(all.default)} t=${t} initial=${all.default} submitLabel=${t('save')} onApply=${(v) => putTh(null, v)} />`}
  </${Section}>`;
}
