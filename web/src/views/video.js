// Picture check: the frozen or black badge on a mosaic tile, for streams whose pictures the
// agent checks (-video-check). Nothing is shown while the picture moves.
import { html } from './ui.js';

export function VideoBadge({ t, s }) {
  const v = s?.Video;
  if (!v?.Measuring || !(v.Black || v.Frozen)) return null;
  const [label, sec] = v.Black ? ['video_badge_black', v.BlackSeconds] : ['video_badge_frozen', v.FrozenSeconds];
  return html`<span class="vbadge" title=${t('video_badge_title', { s: Math.round(sec || 0) })} data-vbadge=${v.Black ? 'black' : 'frozen'}>${t(label)}</span>`;
}
