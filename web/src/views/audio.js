// Audio measurement: the per-stream switch and the readings in the detail, the default switch in
// the settings view, and the loudness badge on thumbnails. /api/audio answers
// {"default": bool, "streams": {id: bool or null}} (null follows the default).
import { useState } from 'preact/hooks';
import { api, live } from '../live.js';
import { html, Section, Note, failText, sharedSetting } from './ui.js';
import { fmtNum, fmtInt } from '../model.js';

const [loadAudio, useAudioSettings] = sharedSetting('audioSettings', '/api/audio');

// Loudness badge of a thumbnail: short-term loudness while measured, a muted mark otherwise.
export function AudioBadge({ t, s }) {
  const a = s?.Audio;
  if (!live.caps?.audio || !a) return null;
  if (!a.Measuring) return html`<span class="abadge off" title=${t('audio_pill_off')}>♪ –</span>`;
  if (!a.HasLoudness) return null;
  // Silence is named as such: the meter's floor (-120 and the like) is no level.
  if (a.Silent || !(a.LUFSShortTerm > -70)) return html`<span class="abadge warn" title=${t('audio_pill_level')} data-abadge>${t('audio_badge_silence')}</span>`;
  return html`<span class="abadge" title=${t('audio_pill_level')} data-abadge>${fmtNum(a.LUFSShortTerm, 0)} LUFS</span>`;
}

// Channels as operators count them: from 1 (the agent numbers them from 0).
export const channelNames = (list) => (list || []).map((c) => String(Number(c) + 1)).join(', ');

const choice = (v) => (v === true ? 'on' : v === false ? 'off' : 'inherit');

export function AudioPanel({ t, s, id, admin }) {
  const settings = useAudioSettings();
  const [msg, setMsg] = useState(null);
  const a = s.Audio || {};
  const state = !a.Measuring ? 'audio_not_measuring' : a.Silent ? 'audio_silent' : 'audio_ok';
  const own = settings?.streams?.[id];
  const set = async (v) => {
    const r = await api('/api/audio?id=' + encodeURIComponent(id), { method: 'PUT', body: v === 'inherit' ? null : v === 'on' });
    setMsg(r?.ok ? null : { error: true, text: failText(r, t) });
    loadAudio();
  };
  const stat = (label, value, warn) => html`<div class=${'stat' + (warn ? ' warn' : '')}><span class="stat-l">${label}</span><span class="stat-v">${value}</span></div>`;
  return html`<section class="panel" data-audio-panel>
    <h3>${t('audio')}</h3>
    ${settings &&
    html`<label class="adm-field"><span class="adm-label">${t('audio_measure')}</span>
      <select value=${choice(own)} disabled=${!admin} onChange=${(e) => set(e.target.value)} data-audio-switch>
        <option value="inherit">${t('audio_inherit')} (${t(settings.default ? 'audio_on' : 'audio_off')})</option>
        <option value="on">${t('audio_on')}</option>
        <option value="off">${t('audio_off')}</option>
      </select></label>`}
    <${Note} msg=${msg} />
    <div class="stats">
      ${stat(t('audio_state'), t(state), a.Silent)}
      ${a.Measuring &&
      html`${stat(t('audio_mute_channels'), channelNames(a.MuteChannels) || '–', (a.MuteChannels || []).length > 0)}
        ${stat(t('audio_silences'), fmtInt(a.Silences))}
        ${a.HasLoudness &&
        html`${stat(t('audio_loudness'), fmtNum(a.LUFSIntegrated, 1) + ' LUFS', a.LoudnessOff)}
          ${stat(t('audio_loudness_short'), fmtNum(a.LUFSShortTerm, 1) + ' LUFS')}
          ${stat(t('audio_true_peak'), fmtNum(a.TruePeakDBFS, 1) + ' dBTP')}`}`}
    </div>
  </section>`;
}

// The default for streams without a switch of their own (settings view).
export function AudioDefault({ t }) {
  const settings = useAudioSettings();
  const [msg, setMsg] = useState(null);
  if (!settings) return null;
  const set = async (on) => {
    const r = await api('/api/audio', { method: 'PUT', body: on });
    setMsg(r?.ok ? null : { error: true, text: failText(r, t) });
    loadAudio();
  };
  return html`<${Section} title=${t('audio')} name="audio">
    <label class="adm-check"><input type="checkbox" checked=${!!settings.default} onChange=${(e) => set(e.target.checked)} data-audio-default />
      ${t('audio_inherit_lbl', { v: t(settings.default ? 'audio_on' : 'audio_off') })}</label>
    <${Note} msg=${msg} />
  </${Section}>`;
}
