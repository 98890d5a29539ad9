// Help dialog (?): the built-in guide, sections shown by condition, with a search field.
import { h } from 'preact';
import { useState } from 'preact/hooks';
import htm from 'htm';
import { live } from '../live.js';
import { helpSections } from '../helptext.js';
import { useEscape } from '../atoms.js';

const html = htm.bind(h);

export function HelpDialog({ t, lang, onClose }) {
  const [q, setQ] = useState('');
  useEscape(onClose);
  const caps = live.caps || {};
  const list = helpSections(caps, lang, q);
  return html`<div class="overlay" onClick=${(e) => e.target === e.currentTarget && onClose()}>
    <div class="dialog help" role="dialog" data-help>
      <div class="row"><h2>${t('help_title')}</h2><div class="spacer"></div>
        <button class="icon" onClick=${onClose} aria-label=${t('bulk_close')}>✕</button></div>
      <p class="muted">${t('help_sub')}</p>
      ${caps.role === 'viewer' && html`<p class="small warnline">${t('help_ro')}</p>`}
      <input type="search" class="help-search" placeholder=${t('help_search')} value=${q} onInput=${(e) => setQ(e.target.value)} autofocus />
      <div class="help-body">
        ${list.length
          ? list.map(
              (s) => html`<section key=${s.id} data-help-section=${s.id}>
                <h3>${s.title}</h3><p>${s.text}</p>
                ${s.api && html`<pre class="mono small">${s.api.join('\n')}</pre>`}
              </section>`,
            )
          : html`<p class="muted">${t('help_none')}</p>`}
      </div>
      <p class="muted small">${t('help_note')}</p>
    </div>
  </div>`;
}
