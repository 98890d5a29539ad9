// The dashboard's texts: language choice, fallbacks, placeholders, detail translation, and the
// dictionary check (every id used exists in all three languages; none is defined and unused).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { pickLang, translate } from '../../../web/src/lang.js';
import { translateDetail } from '../../../web/src/i18n.js';
import { DICT } from '../../../web/src/dict.js';

const SRC = new URL('../../../web/src/', import.meta.url).pathname;

test('language: stored choice, else the browser language', () => {
  const cases = [
    ['pt', 'es-AR', 'pt'], [null, 'es-AR', 'es'], [null, 'ES', 'es'], [null, 'pt-BR', 'pt'],
    [null, 'de-DE', 'en'], ['fr', 'pt-PT', 'pt'], [null, undefined, 'en'],
  ];
  for (const [stored, browser, want] of cases) assert.equal(pickLang(stored, browser), want, `${stored} ${browser}`);
});

test('a missing text falls back to English, then to the id; placeholders are filled by name', () => {
  const d = { a: ['uno {n} {x}', 'one {n} {x}', ''], b: ['solo es'], c: ['{err}', '{err}', '{err}'] };
  assert.equal(translate(d, 'pt', 'a', { n: 3 }), 'one 3 {x}');
  assert.equal(translate(d, 'es', 'a', { n: 0, x: 'y' }), 'uno 0 y');
  assert.equal(translate(d, 'pt', 'b'), 'b');
  assert.equal(translate(d, 'en', 'nope'), 'nope');
  assert.equal(translate(d, 'en', 'c', { err: '$1 {n}' }), '$1 {n}');
});

test("the agent's Spanish details are translated when known and shown unchanged otherwise", () => {
  const cases = [
    ['en', 'sin datos hace 3.5s', 'no data for 3.5s'],
    ['pt', 'sin datos hace 1m2s', 'sem dados há 1m2s'],
    ['en', 'bitrate bajo (0.4 < 1.0 Mbps)', 'low bitrate (0.4 < 1.0 Mbps)'],
    ['en', 'retransmisión SRT 2.5% (> 1%)', 'SRT retransmission 2.5% (> 1%)'],
    ['es', 'sin datos hace 3.5s', 'sin datos hace 3.5s'],
    ['en', 'algo nuevo del agente', 'algo nuevo del agente'],
    ['en', '', ''],
  ];
  for (const [lang, text, want] of cases) assert.equal(translateDetail(lang, text), want);
});

// String literals of a JavaScript source (good enough for our own code: no template tricks).
function literals(code) {
  const out = new Set();
  for (const m of code.matchAll(/'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"/g)) out.add(m[1] ?? m[2]);
  return out;
}

test('dictionary: every id used exists in es, en and pt, and every id is used', () => {
  const files = readdirSync(SRC, { recursive: true }).filter(
    (f) => f.endsWith('.js') && !f.startsWith('dict') && !['login.js', 'login-texts.js'].includes(f),
  );
  const code = files.map((f) => readFileSync(join(SRC, f), 'utf8')).join('\n');
  for (const [id, texts] of Object.entries(DICT)) {
    assert.equal(texts.length, 3, id);
    for (const s of texts) assert.ok(typeof s === 'string' && s.trim(), `${id} has an empty text`);
  }
  const used = [...code.matchAll(/\bt\(\s*'([^']+)'/g)].map((m) => m[1]);
  const missing = used.filter((id) => !(id in DICT));
  assert.deepEqual([...new Set(missing)], [], 'ids used but not defined');
  const lits = literals(code);
  const unused = Object.keys(DICT).filter((id) => !lits.has(id));
  assert.deepEqual(unused, [], 'ids defined but never used');
});

test('login page: every text id it shows exists in the three languages', async () => {
  const html = readFileSync(join(SRC, 'login.html'), 'utf8');
  const js = readFileSync(join(SRC, 'login.js'), 'utf8');
  const { LOGIN_DICT: dict } = await import('../../../web/src/login-texts.js');
  const used = new Set([...html.matchAll(/data-t="(\w+)"/g)].map((m) => m[1]));
  for (const m of js.matchAll(/\['(\w+)'/g)) used.add(m[1]);
  for (const id of used) assert.ok(dict[id]?.length === 3 && dict[id].every((x) => x), `login text ${id}`);
  assert.deepEqual(Object.keys(dict).sort(), [...used].sort(), 'login ids defined and used');
});
