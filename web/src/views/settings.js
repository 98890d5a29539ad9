// Settings view (⚙): SNMP traps, the viewer account and the admin password, the diagnostics
// bundle, and the default thresholds. A viewer sees SNMP read-only and nothing else.
import { useState, useEffect } from 'preact/hooks';
import { api, live } from '../live.js';
import { html, Section, Field, Note, failText } from './ui.js';
import { snmpRequest, viewerRequest, adminPasswordRequest } from './forms.js';
import { DefaultThresholds } from './thresholds.js';
import { AudioDefault } from './audio.js';

function SNMPSection({ t, admin }) {
  const [cur, setCur] = useState(null);
  const [form, setForm] = useState(null);
  const [msg, setMsg] = useState(null);
  const load = async () => {
    const r = await api('/api/snmp');
    if (r?.ok && r.data) {
      setCur(r.data);
      setForm({ enabled: !!r.data.enabled, target: r.data.target || '', community: '', alarm_on: r.data.alarm_on === 'down' ? 'down' : 'any' });
    }
  };
  useEffect(() => void load(), []);
  if (!form) return html`<${Section} title=${t('snmp_title')} name="snmp"><p class="muted">…</p></${Section}>`;
  const set = (k) => (e) => setForm({ ...form, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  const save = async (e) => {
    e.preventDefault();
    const req = snmpRequest(form);
    if (req.error) return setMsg({ error: true, text: t(req.error) });
    const r = await api('/api/snmp', { method: 'PUT', body: req.body });
    if (!r?.ok) return setMsg({ error: true, text: failText(r, t) });
    // The stored community is never shown back: the field empties with the confirmation, not
    // only once the settings have been read again.
    setForm({ ...form, community: '' });
    setMsg({ text: t('snmp_saved') });
    load();
  };
  const ro = !admin;
  return html`<${Section} title=${t('snmp_title')} desc=${t('snmp_desc')} name="snmp">
    <form class="adm-form" onSubmit=${save}>
      <label class="adm-check"><input type="checkbox" checked=${form.enabled} disabled=${ro} onChange=${set('enabled')} data-snmp-enabled /> ${t('snmp_enabled')}</label>
      <${Field} label=${t('snmp_target')}>
        <input value=${form.target} placeholder=${t('snmp_target_ph')} disabled=${ro} onInput=${set('target')} data-snmp-target />
      </${Field}>
      ${admin &&
      html`<${Field} label=${t('snmp_community')} hint=${cur?.has_community ? t('snmp_community_keep') : ''}>
        <input type="password" autocomplete="off" value=${form.community} placeholder=${t('snmp_community_ph')} onInput=${set('community')} data-snmp-community />
      </${Field}>`}
      <${Field} label=${t('snmp_alarm_on')}>
        <select value=${form.alarm_on} disabled=${ro} onChange=${set('alarm_on')} data-snmp-alarm>
          <option value="any">${t('snmp_any')}</option>
          <option value="down">${t('snmp_down')}</option>
        </select>
      </${Field}>
      ${admin && html`<div class="row"><button type="submit" class="primary" data-snmp-save>${t('save')}</button></div>`}
      <${Note} msg=${msg} />
    </form>
  </${Section}>`;
}

function AccessSection({ t }) {
  const [cur, setCur] = useState(null);
  const [form, setForm] = useState(null);
  const [pw, setPw] = useState({ current: '', next: '', repeat: '' });
  const [msg, setMsg] = useState(null);
  const [adminMsg, setAdminMsg] = useState(null);
  const load = async () => {
    const r = await api('/api/access');
    if (r?.ok && r.data) {
      setCur(r.data);
      setForm({ enabled: !!r.data.viewer_enabled, user: r.data.viewer_user || '', password: '' });
    }
  };
  useEffect(() => void load(), []);
  if (!form) return null;
  const set = (k) => (e) => setForm({ ...form, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  const saveViewer = async (e) => {
    e.preventDefault();
    const req = viewerRequest({ ...form, hasPassword: cur.has_password });
    if (req.error) return setMsg({ error: true, text: t(req.error) });
    const r = await api('/api/access', { method: 'PUT', body: req.body });
    if (!r?.ok) return setMsg({ error: true, text: failText(r, t) });
    setMsg({ text: '✓' });
    load();
  };
  const saveAdmin = async (e) => {
    e.preventDefault();
    const req = adminPasswordRequest(pw, { viewer_enabled: !!cur.viewer_enabled, viewer_user: cur.viewer_user || '' });
    if (req.error) return setAdminMsg({ error: true, text: t(req.error) });
    const r = await api('/api/access', { method: 'PUT', body: req.body });
    if (!r?.ok) return setAdminMsg({ error: true, text: failText(r, t) });
    // The admin sessions end with the old password.
    location.href = '/login';
  };
  const setP = (k) => (e) => setPw({ ...pw, [k]: e.target.value });
  return html`<${Section} title=${t('access_title')} desc=${t('access_desc')} name="access">
      <form class="adm-form" onSubmit=${saveViewer}>
        <label class="adm-check"><input type="checkbox" checked=${form.enabled} onChange=${set('enabled')} data-viewer-enabled /> ${t('access_enabled')}</label>
        <${Field} label=${t('access_user')}>
          <input value=${form.user} placeholder=${t('access_user_ph')} autocomplete="off" onInput=${set('user')} data-viewer-user />
        </${Field}>
        <${Field} label=${t('access_pass')} hint=${cur.has_password ? t('access_pass_keep') : ''}>
          <input type="password" value=${form.password} placeholder=${t('access_pass_ph')} autocomplete="new-password" onInput=${set('password')} data-viewer-pass />
        </${Field}>
        <div class="row"><button type="submit" class="primary" data-viewer-save>${t('save')}</button></div>
        <${Note} msg=${msg} />
      </form>
    </${Section}>
    <${Section} title=${t('access_admin_title')} desc=${t('access_admin_desc')} name="admin-pass">
      ${cur.admin_changed && html`<p class="muted small" data-admin-overridden>${t('access_admin_overridden')}</p>`}
      <form class="adm-form" onSubmit=${saveAdmin}>
        <${Field} label=${t('access_admin_cur')}><input type="password" autocomplete="current-password" value=${pw.current} onInput=${setP('current')} data-admin-cur /></${Field}>
        <${Field} label=${t('access_admin_new')}><input type="password" autocomplete="new-password" value=${pw.next} onInput=${setP('next')} data-admin-new /></${Field}>
        <${Field} label=${t('access_admin_rep')}><input type="password" autocomplete="new-password" value=${pw.repeat} onInput=${setP('repeat')} data-admin-rep /></${Field}>
        <div class="row"><button type="submit" class="primary" data-admin-save>${t('access_admin_save')}</button></div>
        <${Note} msg=${adminMsg} />
      </form>
    </${Section}>`;
}

export function SettingsView({ t, admin }) {
  const caps = live.caps || {};
  return html`<div class="settings" data-settings>
    <h2>⚙ ${t('settings')}</h2>
    <div class="adm-grid">
      ${caps.snmp && html`<${SNMPSection} t=${t} admin=${admin} />`}
      ${admin && caps.auth && html`<${AccessSection} t=${t} />`}
      ${admin && html`<${DefaultThresholds} t=${t} />`}
      ${admin && caps.audio && html`<${AudioDefault} t=${t} />`}
      ${admin &&
      caps.diag &&
      html`<${Section} title=${t('diag_title')} desc=${t('diag_help')} name="diag">
        <a class="button primary" href="/api/diag" download data-diag>${t('diag_btn')}</a>
      </${Section}>`}
    </div>
  </div>`;
}
