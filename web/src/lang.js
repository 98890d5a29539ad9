// Language choice and dictionary lookup, shared by the dashboard and the login page.
export const LANGS = ['es', 'en', 'pt'];
const INDEX = { es: 0, en: 1, pt: 2 };

// The stored choice, else the browser language: Spanish for "es…", Portuguese for "pt…",
// English for anything else.
export function pickLang(stored, browser) {
  if (LANGS.includes(stored)) return stored;
  const b = String(browser || '').toLowerCase();
  if (b.startsWith('es')) return 'es';
  if (b.startsWith('pt')) return 'pt';
  return 'en';
}

// Looks id up in dict (id → [es, en, pt]); a missing text falls back to English, then to the
// id itself. Placeholders in braces are filled by name from vars; unknown ones stay as written.
export function translate(dict, lang, id, vars) {
  const e = dict[id];
  let s = e?.[INDEX[lang]];
  if (s === undefined || s === null || s === '') s = e?.[1];
  if (s === undefined || s === null || s === '') s = id;
  if (!vars) return s;
  return s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m));
}
