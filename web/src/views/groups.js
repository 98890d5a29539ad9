// Selection mode bar: acts on the picked streams (group, audio, pause, resume, delete). The
// group field offers the existing names; a new name creates the group.
import { useState } from 'preact/hooks';
import { api, live, forget } from '../live.js';
import { html } from './ui.js';

export const groupNames = () => [...new Set(Object.values(live.groupOf).filter(Boolean))].sort();

export function SelectionBar({ t, picked, clear, refresh, pickAll }) {
  const [group, setGroup] = useState('');
  const ids = [...picked];
  const names = groupNames();
  const g = group.trim();
  const each = async (fn) => {
    for (const id of ids) await fn(id);
    refresh();
  };
  const patch = (body) => each((id) => api('/api/streams?id=' + encodeURIComponent(id), { method: 'PATCH', body }));
  const del = () =>
    confirm(t('sel_delete_confirm', { n: ids.length })) &&
    each((id) => api('/api/streams?id=' + encodeURIComponent(id), { method: 'DELETE' }).then(() => forget(id))).then(clear);
  const audio = (on) => each((id) => api('/api/audio?id=' + encodeURIComponent(id), { method: 'PUT', body: on }));
  const none = !ids.length;
  return html`<div class="selbar" data-selbar>
    <span data-picked=${ids.length}>${none ? t('group_pick_hint') : t('group_picked', { n: ids.length })}</span>
    <input maxlength="60" placeholder=${t('group_name_ph')} value=${group} list="group-names" onInput=${(e) => setGroup(e.target.value)} data-sel-group />
    <datalist id="group-names">${names.map((n) => html`<option value=${n} />`)}</datalist>
    <button disabled=${none} onClick=${() => patch({ group: g })} data-sel-apply>${t(g && !names.includes(g) ? 'group_create' : 'group_apply')}</button>
    ${live.caps?.audio &&
    html`<button disabled=${none} title=${t('sel_audio_on_help')} onClick=${() => audio(true)}>${t('sel_audio')} ${t('audio_on')}</button>
      <button disabled=${none} title=${t('sel_audio_off_help')} onClick=${() => audio(false)}>${t('sel_audio')} ${t('audio_off')}</button>`}
    <button disabled=${none} title=${t('sel_pause_help')} onClick=${() => patch({ paused: true })}>${t('sel_pause')}</button>
    <button disabled=${none} title=${t('sel_resume_help')} onClick=${() => patch({ paused: false })}>${t('sel_resume')}</button>
    <button class="danger" disabled=${none} onClick=${del}>${t('del')}</button>
    ${pickAll && html`<button onClick=${pickAll} data-sel-all>${t('all')}</button>`}
    <button onClick=${clear}>${t('cancel')}</button>
  </div>`;
}
