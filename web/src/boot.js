// Runs in the page head before anything is drawn: applies the theme and the language. On the
// dashboard (data-live on the root element) it also opens the live event stream at once, so the
// first burst of snapshots travels while the application script is still loading; the messages
// are kept as they come (unparsed, in order) until live.js takes the stream over.
import { getPref, currentTheme } from './prefs.js';
import { pickLang } from './lang.js';

const root = document.documentElement;
const light = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches;
root.dataset.theme = currentTheme(getPref('theme'), light);
root.lang = pickLang(getPref('lang'), navigator.language);

if (root.hasAttribute('data-live') && window.EventSource) {
  const history = getPref('selected') || '';
  const early = { history, source: new EventSource('/events?history=' + encodeURIComponent(history)), kept: [] };
  const keep = (type) => (e) => early.kept && early.kept.push([type, e.data]);
  early.source.onmessage = keep('message');
  for (const type of ['history', 'removed', 'thumb', 'capture']) early.source.addEventListener(type, keep(type));
  window.__swEarlyEvents = early;
}
