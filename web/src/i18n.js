// The dashboard's texts: the dictionary lookup for the chosen language and the translation of
// the agent's own (Spanish) detail messages.
import { DICT } from './dict.js';
import { translate } from './lang.js';
import { AGENT_PATTERNS, FRAGMENT_PATTERNS } from './agenttexts.js';

export const tr = (lang, id, vars) => translate(DICT, lang, id, vars);

// The agent's fixed texts (agenttexts.js) in the page language; unknown texts are shown as
// they come.
export function translateDetail(lang, text) {
  if (!text) return '';
  const col = lang === 'pt' ? 2 : lang === 'en' ? 1 : 0;
  let s = text;
  for (const { re, out } of FRAGMENT_PATTERNS) if (out[col] !== null) s = s.replace(re, out[col]);
  for (const { re, out } of AGENT_PATTERNS) {
    if (!re.test(s)) continue;
    return out[col] === null ? s : s.replace(re, out[col]);
  }
  return s;
}

// The same in the language the page shows (set by the page on each render), for the places that
// show an agent's answer without knowing the language (errors of forms and panels).
let pageLang = 'es';
export const setPageLang = (lang) => (pageLang = lang);
export const agentText = (text) => translateDetail(pageLang, text);
