// The dashboard's texts: language choice, fallbacks, placeholders, detail translation, and the
// dictionary check (every id used exists in all three languages; none is defined and unused).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { pickLang, translate } from '../../../web/src/lang.js';
import { translateDetail } from '../../../web/src/i18n.js';
import { DICT } from '../../../web/src/dict.js';
import { AGENT_TEXTS, AGENT_FRAGMENTS } from '../../../web/src/agenttexts.js';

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
    ['en', 'dial falló, reintento en 8s', 'dial failed, retrying in 8s'],
    ['pt', 'dial falló, reintento en 8s', 'a chamada falhou, nova tentativa em 8s'],
    ['es', 'dialing srt://10.0.0.1:9000', 'llamando a srt://10.0.0.1:9000'],
    ['es', 'publisher desconectado, esperando', 'publisher desconectado, esperando'],
    ['en', 'publisher 10.1.1.1:5000 (streamid=a)', 'publisher 10.1.1.1:5000 (streamid=a)'],
    ['pt', 'udp://:5000 ya está en la lista', 'udp://:5000 já está na lista'],
    ['en', 'udp://:5000 ya está en la lista, con el monitoreo pausado: reanudalo en vez de agregarlo', 'udp://:5000 is already listed, with monitoring paused: resume it instead of adding it'],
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
  // Every source of the page, views included; the dictionaries themselves are not usage.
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

// The texts the agent puts in health details, source status and errors, relay errors and the
// answers of the stream administration, read from its sources: each literal argument (values
// read as "X1") of those calls. Log lines use other calls and are not collected.
function agentTexts() {
  const root = new URL('../../../', import.meta.url).pathname;
  const sources = [
    ['src/source', /(?:setStatus\(\s*ConnState::\w+,|Status\{ConnState::\w+,|\bErrorf?\(|std::string (?:detail|s) =|(?:detail|s) \+=)\s*/g],
    ['src/monitor/health.cpp', /\{Health::\w+,\s*/g],
    ['src/relay', /\bErrorf?\(\s*/g],
    ['src/monitor/manager.cpp', /\bErrorf?\(\s*/g],
    ['src/monitor/manager_state.cpp', /\bErrorf?\(\s*/g],
    ['src/monitor/statefile.cpp', /\bErrorf?\(\s*/g],
  ];
  const files = (p) => (p.endsWith('.cpp') ? [p] : readdirSync(join(root, p), { recursive: true }).filter((f) => f.endsWith('.cpp')).map((f) => join(p, f)));
  const out = new Map();
  for (const [p, re] of sources)
    for (const f of files(p)) {
      const code = readFileSync(join(root, f), 'utf8');
      for (const m of code.matchAll(re)) {
        const rest = code.slice(m.index + m[0].length);
        let depth = 0;
        if (/=\s*$/.test(m[0]) && !/\+=/.test(m[0])) depth = -1; // an assignment: up to its ";" 
        let text = '';
        let lit = false;
        for (let i = 0; i < rest.length; i++) {
          const c = rest[i];
          if (c === '"') {
            const e = /^"((?:[^"\\]|\\.)*)"/.exec(rest.slice(i));
            text += e[1];
            i += e[0].length - 1;
            lit = true;
          } else if (rest.startsWith('fmt::format', i)) i += 10;
          else if (depth === 0 && (c === '?' || rest.startsWith(' : ', i - 1))) text = ''; // a choice: its last branch
          else if (c === '(' || c === '{' || c === '[') depth++;
          else if (c === ')' || c === '}' || c === ']') {
            if (depth === 0) break;
            depth--;
          } else if ((c === ',' && depth === 0) || c === ';') break;
          else if (/[A-Za-z_]/.test(c) && depth === 0) {
            if (!text.endsWith('X1')) text += 'X1';
            while (i + 1 < rest.length && /[\w.:>-]/.test(rest[i + 1]) && !rest.startsWith('fmt::', i + 1)) i++;
          }
        }
        const sample = text.replace(/\{[^}]*\}/g, 'X1');
        // Only texts with words in them: "{}: {}" and the like carry no fixed text.
        if (lit && /[a-záéíóúñ]{3}/i.test(sample.replace(/X1/g, ''))) out.set(sample, f);
      }
    }
  return out;
}

test("every fixed text the agent sends has its row in the page's table, in es, en and pt", () => {
  const texts = agentTexts();
  assert.ok(texts.size > 60, `texts found in the agent's sources: ${texts.size}`);
  const missing = [];
  for (const [sample, file] of texts) {
    const shown = ['es', 'en', 'pt'].map((l) => translateDetail(l, sample));
    // Matched by a row: English differs from a Spanish text, and the other way round.
    const like = (src) => new RegExp('^' + src.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{\\\}/g, '.+') + '$', 's');
    // A piece of a detail built in steps ("hls " + host, then " variante " + name) is part of a row.
    const piece = sample.replace(/X1/g, '{}').replace(/\{\}$/, '');
    const row =
      AGENT_TEXTS.find(([src]) => like(src).test(sample)) ||
      AGENT_FRAGMENTS.find(([src]) => like(src).test(sample)) ||
      AGENT_TEXTS.find(([src]) => piece.trim().length > 2 && src.includes(piece));
    if (!row) missing.push(`${file}: ${sample}`);
    else assert.ok(shown.every((x) => x && !x.includes('$')), `${sample} → ${shown.join(' | ')}`);
  }
  assert.deepEqual(missing, [], 'agent texts without a row');
  for (const r of AGENT_TEXTS) {
    assert.equal(r.length, 4, r[0]);
    for (const x of r.slice(2)) assert.ok(typeof x === 'string' && x.trim(), `${r[0]}: en and pt`);
  }
});
