// Relay panel of a stream's detail: the destination setting (PUT /api/relay?id=) and the
// sender's state, polled every 3 s while the panel is shown. Also the optional destination of
// the add bar, set right after the stream is added.
import { useState, useEffect } from 'preact/hooks';
import { api, live } from '../live.js';
import { html, Note, usePoll, failText } from './ui.js';
import { relayError, relayRequest } from './forms.js';
import { fmtNum, fmtInt } from '../model.js';
import { agentText } from '../i18n.js';

const putRelay = (id, body) => api('/api/relay?id=' + encodeURIComponent(id), { method: 'PUT', body });
const isSRT = (u) => /^srt:\/\//i.test((u || '').trim());

function schemes() {
  const c = live.caps || {};
  return [c.relay_udp && 'udp://', c.relay_srt && 'srt://'].filter(Boolean);
}

function Status({ t, st, setting }) {
  const stat = (label, value, warn) => html`<div class=${'stat' + (warn ? ' warn' : '')}><span class="stat-l">${label}</span><span class="stat-v">${value}</span></div>`;
  if (!setting.enabled) return html`<p class="muted" data-relay-state="paused">${t('relay_paused')}</p>`;
  if (st?.error) return html`<p class="err" data-relay-state="error">${t('relay_e_generic', { err: agentText(st.error) })}</p>`;
  const srt = isSRT(setting.url);
  const refused = st?.running && st.refused_since;
  const state = !st ? t('relay_waiting') : st.running ? t('relay_running') : st.conn_error ? t('relay_unreachable', { err: agentText(st.conn_error) }) : t('relay_waiting');
  return html`<div class="stats" data-relay-status>
    ${stat(t('relay_state'), state, st && !st.running && st.conn_error)}
    ${st?.running && stat(t('relay_rate'), fmtNum((st.bps || 0) / 1e6) + ' Mbps')}
    ${st?.running && stat(t('relay_receiver'), srt ? t('relay_connected') : refused ? t('relay_no_receiver') : t('relay_delivering'), refused)}
    ${st?.dropped > 0 && stat(t('relay_dropped'), fmtInt(st.dropped), true)}
    ${st && !st.running && st.conn_error && html`<span class="muted small">${t('relay_retrying')}</span>`}
  </div>`;
}

export function RelayPanel({ t, id, admin }) {
  const [data, setData] = useState(null);
  const [url, setUrl] = useState('');
  const [pass, setPass] = useState('');
  const [msg, setMsg] = useState(null);
  usePoll(
    async () => {
      const r = await api('/api/relay');
      if (r?.ok && r.data) setData(r.data);
    },
    3000,
    [id],
  );
  const setting = data?.streams?.[id] || null;
  const st = data?.status?.[id];
  useEffect(() => (setUrl(setting?.url || ''), setPass(''), setMsg(null)), [id, setting?.url]);
  const send = async (body) => {
    const r = await putRelay(id, body);
    if (!r?.ok) {
      const [k, vars] = relayError(r);
      setMsg({ error: true, text: t(k, vars) });
    } else setMsg(null);
    const again = await api('/api/relay');
    if (again?.ok && again.data) setData(again.data);
    return r;
  };
  const save = async (e) => {
    e.preventDefault();
    if (!url.trim()) return;
    const r = await send(relayRequest({ url, enabled: true, passphrase: pass }));
    if (r?.ok) setPass('');
  };
  const sch = schemes();
  return html`<section class="panel" data-relay-panel>
    <h3>${t('relay')}</h3>
    <p class="muted small">${t('relay_desc')}</p>
    ${setting && html`<div class="row"><span class="adm-label">${t('relay_dest')}</span> <span class="mono" data-relay-dest>${setting.url}</span></div>`}
    ${setting && html`<${Status} t=${t} st=${st} setting=${setting} />`}
    ${setting?.enabled && st?.running && html`<p class="muted small">${t('relay_howto_watch', { cmd: 'ffplay ' + setting.url })}<br />${t('relay_howto_note')}</p>`}
    ${setting && isSRT(setting.url) && html`<p class="muted small">${t('relay_srt_delay')}</p>`}
    ${!admin && html`<p class="muted small">${t('relay_locked')}</p>`}
    ${admin &&
    setting &&
    html`<div class="row">
      ${setting.enabled
        ? html`<button onClick=${() => send({ url: setting.url, enabled: false })} data-relay-pause>${t('relay_pause')}</button>`
        : html`<button onClick=${() => send({ url: setting.url, enabled: true })} data-relay-start>${t('relay_start')}</button>`}
      <button class="danger" onClick=${() => send(null)} data-relay-remove>${t('relay_remove')}</button>
    </div>`}
    ${admin &&
    html`<form class="adm-form" onSubmit=${save}>
      <input class="mono" value=${url} placeholder=${sch.join(' · ')} onInput=${(e) => setUrl(e.target.value)} data-relay-url />
      ${isSRT(url) &&
      html`<input type="password" autocomplete="off" value=${pass} placeholder=${t(setting?.has_passphrase ? 'relay_pass_keep' : 'relay_pass_none')}
        aria-label=${t('relay_pass')} onInput=${(e) => setPass(e.target.value)} data-relay-pass />`}
      <div class="row"><button type="submit" class="primary" data-relay-save>${t('save')}</button></div>
      <p class="muted small">${t('relay_schemes', { schemes: sch.join(', ') })}</p>
      <ul class="muted small">
        ${live.caps?.relay_udp && html`<li>${t('relay_scheme_udp_help')}</li>`}
        ${live.caps?.relay_srt && html`<li>${t('relay_scheme_srt_help')}</li>`}
      </ul>
    </form>`}
    <${Note} msg=${msg} />
  </section>`;
}

// Add bar: an optional destination, shown on demand.
export function RelayAddField({ t, value, setValue }) {
  const [open, setOpen] = useState(false);
  if (!live.caps?.relay) return null;
  if (!open && !value) return html`<button type="button" onClick=${() => setOpen(true)} data-relay-add>${t('relay_add_toggle')}</button>`;
  return html`<input class="relay-dest mono" placeholder=${t('relay_add_hint')} value=${value} onInput=${(e) => setValue(e.target.value)} data-relay-add-url />`;
}

// After a successful add: the destination, enabled. Answers the error text, or '' when set.
export async function setRelayAfterAdd(t, id, dest) {
  if (!dest.trim()) return '';
  const r = await putRelay(id, relayRequest({ url: dest, enabled: true }));
  if (r?.ok) return '';
  const [k, vars] = relayError(r);
  return t('relay_add_failed', { err: t(k, vars) });
}
