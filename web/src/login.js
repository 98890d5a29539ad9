// The login page: language and theme buttons shared with the dashboard, and the form.
import { LANGS, pickLang, translate } from './lang.js';
import { getPref, setPref } from './prefs.js';
import { LOGIN_DICT } from './login-texts.js';


const root = document.documentElement;
let lang = pickLang(getPref('lang'), navigator.language);
let errState = null; // [id, vars] of the error shown, so a language switch translates it
const $ = (id) => document.getElementById(id);
const t = (id, vars) => translate(LOGIN_DICT, lang, id, vars);

function paint() {
  root.lang = lang;
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  $('err').textContent = errState ? t(errState[0], errState[1]) : '';
  $('langs').replaceChildren(
    ...LANGS.map((l) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = l.toUpperCase();
      b.dataset.lang = l;
      if (l === lang) b.className = 'on';
      b.onclick = () => {
        lang = l;
        setPref('lang', l);
        paint();
      };
      return b;
    }),
  );
  const dark = root.dataset.theme !== 'light';
  $('theme').textContent = dark ? '☀' : '☾';
  $('maker').src = dark ? '/img/kelvo-labs.png' : '/img/kelvo-labs-light.png';
}

$('theme').onclick = () => {
  const next = root.dataset.theme === 'light' ? 'dark' : 'light';
  root.dataset.theme = next;
  setPref('theme', next);
  paint();
};

$('form').onsubmit = async (e) => {
  e.preventDefault();
  const btn = e.submitter || $('form').querySelector('button[type=submit]');
  btn.disabled = true;
  try {
    const r = await fetch('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'same-origin',
      body: JSON.stringify({ user: $('user').value, pass: $('pass').value }),
    });
    if (r.ok) {
      location.href = '/';
      return;
    }
    // 429: the password may well be right; the limiter asks to wait.
    errState = r.status === 429 ? ['slow', { s: r.headers.get('Retry-After') || '?' }] : ['bad'];
  } catch {
    errState = ['err'];
  } finally {
    btn.disabled = false;
  }
  paint();
};

paint();
