// View atoms shared by the shell and the views: the health dot, a labelled figure, a panel, the
// byte formatter and Escape for what is open. Imports nothing from the shell or the views, so
// nothing circles back.
import { h } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import htm from 'htm';
import { severity, fmtNum } from './model.js';

const html = htm.bind(h);

export function Dot({ state }) {
  return html`<span class=${'dot ' + severity(state)} title=${state}></span>`;
}

export function Stat({ label, value, warn, title }) {
  return html`<div class=${'stat' + (warn ? ' warn' : '')} title=${title || ''}>
    <span class="stat-l">${label}</span><span class="stat-v">${value}</span>
  </div>`;
}

export function Panel({ title, children }) {
  return html`<section class="panel"><h3>${title}</h3>${children}</section>`;
}

export function fmtBytes(n) {
  if (!Number.isFinite(n) || n <= 0) return '–';
  const u = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < u.length - 1) (n /= 1024), i++;
  return `${fmtNum(n, n < 10 && i ? 1 : 0)} ${u[i]}`;
}

// Escape calls close while active. The listener goes on in the commit that draws the panel or
// dialog (a layout effect; a plain effect waits for the next frame), so an Escape pressed as soon
// as it shows still closes it.
export function useEscape(close, active = true) {
  const latest = useRef(close);
  latest.current = close;
  useLayoutEffect(() => {
    if (!active) return;
    const k = (e) => e.key === 'Escape' && latest.current();
    window.addEventListener('keydown', k);
    return () => window.removeEventListener('keydown', k);
  }, [active]);
}
