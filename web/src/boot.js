// Runs in the page head before anything is drawn: applies the theme and the language.
import { getPref, currentTheme } from './prefs.js';
import { pickLang } from './lang.js';

const light = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches;
document.documentElement.dataset.theme = currentTheme(getPref('theme'), light);
document.documentElement.lang = pickLang(getPref('lang'), navigator.language);
