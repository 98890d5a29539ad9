// Browser-side preferences in local storage. Reads never throw: a blocked or corrupt storage
// gives the defaults.
export const KEYS = ['theme', 'lang', 'gridCols', 'gridFlat', 'groupCollapsed', 'tileSize'];

function store() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function getPref(key) {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setPref(key, value) {
  try {
    if (value === null || value === undefined) store()?.removeItem(key);
    else store()?.setItem(key, String(value));
  } catch {
    // storage full or disabled: the choice holds for this page only
  }
}

export function getJSONPref(key, fallback) {
  try {
    const v = JSON.parse(getPref(key));
    return v && typeof v === 'object' ? v : fallback;
  } catch {
    return fallback;
  }
}

// The theme in force: the stored choice, else the system's colour-scheme preference.
export function currentTheme(stored, prefersLight) {
  if (stored === 'dark' || stored === 'light') return stored;
  return prefersLight ? 'light' : 'dark';
}
