// Forensic captures of a stream: the recordings the agent made when it degraded, newest first,
// each downloadable as a .ts file. The list is read at start and on every "capture" event.
import { h } from 'preact';
import { useState, useEffect } from 'preact/hooks';
import htm from 'htm';
import { live, api } from '../live.js';
import { fmtNum, fmtWhen, parseTime } from '../model.js';
import { fmtBytes } from '../atoms.js';

const html = htm.bind(h);

export function CapturesPanel({ t, lang, id }) {
  const [list, setList] = useState([]);
  useEffect(() => {
    let gone = false;
    api('/api/captures').then((r) => !gone && r?.ok && setList(r.data?.captures || []));
    return () => (gone = true);
  }, [live.captureGen]);
  const mine = list
    .filter((c) => c.source === id)
    .sort((a, b) => parseTime(b.at) - parseTime(a.at))
    .slice(0, 20);
  return html`<section class="panel captures" data-captures>
    <h3>${t('captures')}</h3>
    ${mine.length
      ? html`<table class="tbl">
          <thead><tr><th>${t('th_time')}</th><th>${t('th_trigger')}</th><th class="num">${t('th_sec')}</th><th class="num">${t('th_size')}</th><th></th></tr></thead>
          <tbody>
            ${mine.map(
              (c) => html`<tr key=${c.file}>
                <td class="mono">${fmtWhen(parseTime(c.at))}</td>
                <td title=${c.detail || ''}>${t(c.health)}</td>
                <td class="num">${fmtNum(c.seconds, 0)}</td>
                <td class="num">${fmtBytes(c.bytes)}</td>
                <td><a href=${'/api/captures/download?file=' + encodeURIComponent(c.file)} download=${c.file} data-capture=${c.file}>${t('download_ts')}</a></td>
              </tr>`,
            )}
          </tbody>
        </table>`
      : html`<p class="muted">${t('none')}</p>`}
  </section>`;
}
