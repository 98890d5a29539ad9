// Small pieces shared by the settings and administration views.
import { h } from 'preact';
import { useState, useEffect } from 'preact/hooks';
import htm from 'htm';
import { api, live, subscribe, changed } from '../live.js';
import { agentText } from '../i18n.js';

export const html = htm.bind(h);

// A section of a settings page.
export function Section({ title, desc, children, name }) {
  return html`<section class="panel adm-section" data-section=${name}>
    <h3>${title}</h3>
    ${desc && html`<p class="muted small">${desc}</p>`}
    ${children}
  </section>`;
}

// One labelled form row.
export function Field({ label, children, hint }) {
  return html`<label class="adm-field"><span class="adm-label">${label}</span>${children}
    ${hint && html`<span class="muted small">${hint}</span>`}</label>`;
}

// The outcome line under a form: an error (red) or a confirmation.
export function Note({ msg }) {
  if (!msg) return null;
  return html`<p class=${msg.error ? 'err adm-note' : 'ok adm-note'} role=${msg.error ? 'alert' : 'status'} data-note>${msg.text}</p>`;
}

// Runs fn now and every ms while the component is shown; stops when it goes away.
export function usePoll(fn, ms, deps = []) {
  useEffect(() => {
    let gone = false;
    const run = () => !gone && fn();
    run();
    const id = setInterval(run, ms);
    return () => ((gone = true), clearInterval(id));
  }, deps);
}

// Re-render trigger for views that keep their data outside the live state.
export function useReload() {
  const [n, set] = useState(0);
  return [n, () => set((x) => x + 1)];
}

// The message of a failed request: the agent's own text, else the status, else "offline".
export const failText = (r, t) => (r?.data?.error ? agentText(r.data.error) : r ? `HTTP ${r.status}` : t('offline'));

// Settings the page keeps in the live state under `key` (thresholds, audio switches): load(path)
// fetches them into live[key]; the hook loads them once if absent and re-renders on changes.
export function sharedSetting(key, path) {
  const load = async () => {
    const r = await api(path);
    if (r?.ok && r.data) {
      live[key] = r.data;
      changed();
    }
  };
  const use = () => {
    const [, set] = useState(0);
    useEffect(() => {
      if (!live[key]) load();
      return subscribe(set);
    }, []);
    return live[key];
  };
  return [load, use];
}
