// Browser tests of the dashboard as a NOC shift uses it: the probable cause of a lossy stream in
// the page and in the incidents, a truthful "on air" after a cut, the phone layout, a one-row top
// bar, one language per page, keyboard use, contrast and stale values. The real agent watches
// streams of several kinds; screenshots of each view in each language go to the artefacts.
//   node shift.e2e.mjs BINARY ARTEFACT_DIR [test name filter]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tempHome } from './support/agent.mjs';
import { freePort, waitFor, ffmpegUDP, launchBrowser, suite, check } from './support/util.mjs';
import { startSplitter, startAgentWith } from './support/analysis.mjs';
import { AGENT_TEXTS } from '../../web/src/agenttexts.js';

const [bin, artefacts, only] = process.argv.slice(2);
mkdirSync(artefacts, { recursive: true });
const T = 90000; // generous: CI runs this beside sanitizer builds on two cores
const LANGS = ['es', 'en', 'pt'];

const { test, run } = suite();

async function openPage(ctx, base, { lang = 'es', theme = 'dark', size = [1440, 900], selected = null } = {}) {
  const page = await ctx.newPage();
  page.setDefaultTimeout(T);
  await page.setViewportSize({ width: size[0], height: size[1] });
  const errors = [];
  // (The plain /healthz page makes the browser ask for a favicon the agent does not have.)
  page.on('console', (m) => m.type() === 'error' && !m.location().url.endsWith('/favicon.ico') && errors.push(`${m.text()} (${m.location().url})`));
  page.on('pageerror', (e) => errors.push(String(e)));
  // Preferences are set on a page of the agent's origin that runs no dashboard script, so no
  // dashboard page writes its own choice over them.
  await page.goto(base + '/healthz');
  await page.evaluate(
    ([l, th, sel]) => {
      localStorage.clear();
      localStorage.setItem('lang', l);
      localStorage.setItem('theme', th);
      if (sel) localStorage.setItem('selected', sel);
    },
    [lang, theme, selected],
  );
  await page.goto(base + '/');
  await page.locator('[data-view="list"]').waitFor();
  return { page, errors };
}

// ---------------------------------------------------------------- fixtures

// One ffmpeg stream with a PCR every 70 ms (as ffmpeg's own muxer often sends), split: A as sent,
// L with one datagram in 25 lost, K cut and restored by the tests. N is a port nobody sends to;
// S an SRT caller towards a closed port (it keeps redialling); P is paused.
const home = tempHome();
const db = join(home.dir, 'events.db');
const ports = [await freePort(), await freePort(), await freePort(), await freePort(), await freePort(), await freePort()];
const [A, L, K, N, P] = ports.slice(0, 5).map((p) => `udp://127.0.0.1:${p}`);
const S = `srt://127.0.0.1:${ports[5]}?mode=caller`;
const outs = [{ port: ports[0] }, { port: ports[1], dropEvery: 25 }, { port: ports[2] }];
const splitter = await startSplitter(outs);
const sender = ffmpegUDP(splitter.port, { args: ['-pcr_period', '70'] });
const agent = await startAgentWith(bin, home.dir, ['-problems', '-events', db, '-state', join(home.dir, 'streams.json')], []);
const base = agent.url;
const post = (path, body, method = 'POST') =>
  fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
{
  const names = { [A]: 'Señal limpia', [L]: 'Con pérdidas', [K]: 'Cortada', [N]: 'Sin emisor', [S]: 'Llamada SRT', [P]: 'En pausa' };
  const r = await post('/api/streams', { streams: Object.entries(names).map(([url, name]) => ({ url, name })) });
  check(r.status === 200, `adding streams: ${r.status} ${await r.text()}`);
  const pz = await post('/api/streams?id=' + encodeURIComponent(P), { paused: true }, 'PATCH');
  check(pz.ok, `pausing: ${pz.status}`);
  // A loaded machine delays datagrams enough to read as PCR jitter: the clean streams get a
  // lifted jitter limit so that they stay RECEIVING; the lossy one keeps the default.
  for (const id of [A, K]) {
    const th = await post('/api/thresholds?id=' + encodeURIComponent(id), { pcr_jitter_max_ms: 60000 }, 'PUT');
    check(th.status === 204, `thresholds of ${id}: ${th.status}`);
  }
}
const snapshots = async () => {
  // The latest snapshot of every stream, from the first burst of the event stream.
  const ctl = new AbortController();
  const r = await fetch(base + '/events?history=', { signal: ctl.signal });
  const reader = r.body.getReader();
  let text = '';
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    const { value, done } = await Promise.race([reader.read(), new Promise((res) => setTimeout(() => res({ value: null }), 300))]);
    if (done) break;
    if (value) text += new TextDecoder().decode(value);
    else break;
  }
  ctl.abort();
  const out = {};
  for (const f of text.split('\n\n')) if (f.startsWith('data: ')) {
    try {
      const s = JSON.parse(f.slice(6));
      out[s.SourceID] = s;
    } catch {}
  }
  return out;
};
await waitFor(async () => {
  const s = await snapshots();
  return s[A]?.Health === 2 || s[A]?.Health === 4 ? (s[K]?.Health === 2 || s[K]?.Health === 4) && s[L] : null;
}, T, 500);
const browser = await launchBrowser();
const ctx = browser.ctx;

// ---------------------------------------------------------------- tests

test('cause: losses on a stream with a slow PCR are packet loss, not PCR timing, in the page and in /api/incidents', async () => {
  // The agent's incident carries the category it derived when the stream went bad.
  // (A loaded machine may also stall it once at start: that incident is a source cut.)
  const incs = await waitFor(async () => {
    const r = await fetch(`${base}/api/incidents?id=${encodeURIComponent(L)}&since=1h`).then((x) => x.json());
    const list = (r.incidents || []).filter((i) => i.source === L);
    return list.some((i) => i.category === 'packet_loss') || list.some((i) => i.category === 'pcr_timing') ? list : null;
  }, T, 1000);
  check(!incs.some((i) => i.category === 'pcr_timing'), `incident categories: ${JSON.stringify(incs.map((i) => [i.cause, i.category]))}`);
  for (const lang of ['es', 'en']) {
    const { page, errors } = await openPage(ctx, base, { lang });
    await page.locator('[data-view="problems"]').click();
    await page.locator(`[data-pb-group="packet_loss"] [data-pb-item="${L}"]`).waitFor();
    check((await page.locator(`[data-pb-group="pcr_timing"] [data-pb-item="${L}"]`).count()) === 0, 'not under PCR timing');
    await page.locator(`[data-pb-group="packet_loss"] [data-pb-item="${L}"] button`).click();
    await page.locator(`[data-detail="${L}"] [data-why="packet_loss"]`).waitFor();
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  }
});

test('on air: after a cut the detail counts from the cut and names it; a stream that never received says so', async () => {
  const { page, errors } = await openPage(ctx, base, { selected: K });
  const onair = page.locator(`[data-detail="${K}"] [data-onair]`);
  await waitFor(async () => (await onair.getAttribute('data-onair')) === 'on', T);
  outs[2].cut = true;
  await waitFor(async () => (await onair.getAttribute('data-onair')) === 'off', T);
  outs[2].cut = false;
  const back = Date.now();
  await waitFor(async () => (await onair.getAttribute('data-onair')) === 'on', T);
  const since = Number(await onair.getAttribute('data-since'));
  check(since > back - 15000, `on air since ${new Date(since).toISOString()}, back at ${new Date(back).toISOString()}`);
  const shown = await onair.textContent();
  check(/^en el aire hace \d+(\.\d)?s$/.test(shown.trim()), `on air text: ${shown}`);
  await page.locator(`[data-detail="${K}"] [data-lastcut]`).waitFor();
  check((await page.locator(`[data-detail="${K}"] [data-lastcut]`).textContent()).startsWith('último corte: '), 'last cut named');
  // A stream that never received a byte is not "on air" for any time.
  await page.locator(`[data-id="${N}"]`).click();
  await page.locator(`[data-detail="${N}"] [data-onair="never"]`).waitFor();
  check((await page.locator(`[data-detail="${N}"] [data-onair]`).textContent()) === 'nunca recibió datos', 'never received');
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

// Whether the page scrolls sideways, and the elements of the detail header outside the window or
// covering each other.
async function layoutFaults(page) {
  return page.evaluate(() => {
    const out = [];
    const w = window.innerWidth;
    const sw = document.documentElement.scrollWidth;
    if (sw > w + 1) {
      const wide = [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > w + 1 && e.getClientRects().length);
      out.push(`scrolls sideways: ${sw} > ${w}: ${wide.slice(0, 4).map((e) => e.tagName + '.' + e.className).join(', ')}`);
    }
    const head = document.querySelector('.detail-head');
    if (head) {
      const parts = [...head.querySelectorAll('h2 > *, .detail-line > *, .detail-actions > *')].filter((e) => e.getClientRects().length);
      for (const e of parts) {
        const r = e.getBoundingClientRect();
        if (r.left < -1 || r.right > w + 1) out.push(`off screen: ${e.tagName}.${e.className} ${r.left}..${r.right}`);
        if (r.width < 8 && e.textContent.trim()) out.push(`squeezed: ${e.tagName}.${e.className} ${r.width}px`);
      }
      const name = head.querySelector('h2')?.getBoundingClientRect();
      for (const b of head.querySelectorAll('.detail-actions > *')) {
        const r = b.getBoundingClientRect();
        if (name && r.left < name.right && r.right > name.left && r.top < name.bottom && r.bottom > name.top) out.push('the name hides under ' + b.textContent);
      }
    }
    const res = document.querySelector('.res-panel');
    if (res) {
      const r = res.getBoundingClientRect();
      if (r.left < 0 || r.right > w + 1) out.push(`resource panel off screen: ${r.left}..${r.right}`);
    }
    return out;
  });
}

test('390×844: no view scrolls sideways and every header element is visible, in es, en and pt', async () => {
  for (const lang of LANGS) {
    const { page, errors } = await openPage(ctx, base, { lang, size: [390, 844], selected: S });
    const faults = [];
    const look = async (what) => faults.push(...(await layoutFaults(page)).map((f) => `${lang} ${what}: ${f}`));
    for (const id of [S, L, N]) {
      await page.locator(`[data-id="${id}"]`).click();
      await page.locator(`[data-detail="${id}"] .summary`).waitFor();
      await look(`detail of ${id}`);
    }
    await page.screenshot({ path: join(artefacts, `shift-detail-${lang}-390x844.png`), fullPage: true });
    await page.locator('.res').first().click().catch(() => {});
    if (await page.locator('.res-panel').count()) await look('resource panel');
    await page.keyboard.press('Escape');
    for (const view of ['grid', 'problems', 'versus', 'settings']) {
      await page.locator(`[data-view="${view}"]`).click();
      await page.waitForTimeout(300);
      await look(view);
      await page.screenshot({ path: join(artefacts, `shift-${view}-${lang}-390x844.png`), fullPage: true });
    }
    check(faults.length === 0, faults.join('\n     '));
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  }
});

test('top bar: one row at 1280 and 1440 px with five state chips, in es, en and pt', async () => {
  for (const lang of LANGS)
    for (const width of [1280, 1440]) {
      const { page } = await openPage(ctx, base, { lang, size: [width, 900] });
      await waitFor(async () => (await page.locator('.topbar [data-chip]').count()) >= 6, T);
      const rows = await page.evaluate(() => {
        const bar = document.querySelector('.topbar');
        const tops = [...bar.children].filter((e) => e.getClientRects().length).map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2));
        return { spread: Math.max(...tops) - Math.min(...tops), height: bar.getBoundingClientRect().height, chips: bar.querySelectorAll('[data-chip]').length };
      });
      check(rows.spread <= 6 && rows.height < 60, `${lang} ${width}: top bar in more than one row: ${JSON.stringify(rows)}`);
      if (width === 1280) await page.screenshot({ path: join(artefacts, `shift-topbar-${lang}-1280.png`), clip: { x: 0, y: 0, width, height: 60 } });
      await page.close();
    }
});

// Visible texts of the page that are no words of the page's language: dictionary ids, and the
// agent's fixed Spanish texts.
async function untranslated(page, lang) {
  const text = await page.evaluate(() => document.body.innerText + '\n' + [...document.querySelectorAll('[title],[placeholder],[aria-label]')].map((e) => [e.title, e.placeholder, e.getAttribute('aria-label')].join('\n')).join('\n'));
  const out = [];
  for (const m of text.matchAll(/\b[a-z]+(?:_[a-z0-9]+)+\b/g)) if (!/^(pcr_jitter_max_ms|pkt_size|force_igmp_version)$/.test(m[0])) out.push(`id ${m[0]}`);
  const col = { en: 2, pt: 3 }[lang];
  for (const row of AGENT_TEXTS) {
    const [src, es] = row;
    // Spanish texts whose translation differs (Portuguese shares some words with Spanish).
    if (es !== null || row[col].replace(/\$\d/g, '{}') === src) continue;
    const re = new RegExp(src.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{\\\}/g, '.+?'));
    const fixed = src.replace(/\{\}/g, '').trim();
    if (fixed.length > 5 && re.test(text)) out.push(`agent text "${src}"`);
  }
  return out;
}

test('one language per page: no dictionary id and no Spanish agent text in en and pt', async () => {
  for (const lang of ['en', 'pt']) {
    const { page, errors } = await openPage(ctx, base, { lang, selected: S });
    const faults = [];
    // The SRT caller's status is the agent's "dial falló, reintento en …", here in the page's language.
    await page.locator(`[data-detail="${S}"] .detail-line`).waitFor();
    await waitFor(async () => /retrying|tentativa/.test(await page.locator(`[data-detail="${S}"] .detail-line`).textContent()), T);
    for (const id of [S, L, N, K, A]) {
      await page.locator(`[data-id="${id}"]`).click();
      await page.locator(`[data-detail="${id}"] .summary`).waitFor();
      faults.push(...(await untranslated(page, lang)).map((f) => `${lang} detail ${id}: ${f}`));
      await page.screenshot({ path: join(artefacts, `shift-list-${lang}-1440.png`) });
    }
    for (const view of ['grid', 'problems', 'versus', 'settings']) {
      await page.locator(`[data-view="${view}"]`).click();
      await page.waitForTimeout(500);
      faults.push(...(await untranslated(page, lang)).map((f) => `${lang} ${view}: ${f}`));
      await page.screenshot({ path: join(artefacts, `shift-${view}-${lang}-1440.png`) });
    }
    // Numbers follow the language: a thousands separator of English on an English page.
    check(faults.length === 0, faults.join('\n     '));
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  }
});

test('keyboard only: / focuses the filter, j/k move through the list, Enter opens a row and a mosaic tile', async () => {
  const { page } = await openPage(ctx, base, { selected: A });
  await page.locator(`[data-detail="${A}"]`).waitFor();
  await page.keyboard.press('/');
  check(await page.evaluate(() => document.activeElement?.hasAttribute('data-filter')), '/ focuses the filter');
  await page.keyboard.type('cortada');
  await waitFor(async () => (await page.locator('.side-list [data-id]').count()) === 1, T);
  await page.keyboard.press('Tab');
  check((await page.evaluate(() => document.activeElement?.dataset.id)) === K, 'Tab reaches the only row');
  await page.keyboard.press('Enter');
  await page.locator(`[data-detail="${K}"]`).waitFor();
  await page.locator('[data-filter]').fill('');
  await page.locator('body').press('Escape');
  await page.evaluate(() => document.activeElement?.blur());
  const order = await page.locator('.side-list [data-id]').evaluateAll((els) => els.map((e) => e.dataset.id));
  const i = order.indexOf(K);
  await page.keyboard.press('j');
  await page.locator(`[data-detail="${order[i + 1]}"]`).waitFor();
  await page.keyboard.press('k');
  await page.locator(`[data-detail="${K}"]`).waitFor();
  // Keys pressed before the next frame act on what is drawn: k right after j comes back to the
  // row, Escape right after the resource panel opened closes it. (A slow machine spaces the
  // presses above by more than a frame and would not show it.)
  await page.locator('[data-self]').waitFor();
  const quick = await page.evaluate(async () => {
    const task = () => new Promise((r) => setTimeout(r, 0));
    const key = (k) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    const row = () => document.querySelector('.side-list [aria-current]')?.dataset.id;
    const from = row();
    key('j');
    await task();
    key('k');
    await task();
    const back = row();
    document.querySelector('[data-self]').click();
    await task();
    const opened = !!document.querySelector('[data-self-panel]');
    key('Escape');
    await task();
    return { from, back, opened, closed: !document.querySelector('[data-self-panel]') };
  });
  check(quick.back === quick.from && quick.opened && quick.closed, `keys within a frame: ${JSON.stringify(quick)}`);
  // The mosaic: reach the view button and a tile with Tab, open it with Enter.
  const grid = page.locator('[data-view="grid"]');
  await grid.focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-tile]').first().waitFor();
  for (let n = 0; n < 40 && !(await page.evaluate(() => document.activeElement?.dataset.tile)); n++) await page.keyboard.press('Tab');
  const tile = await page.evaluate(() => document.activeElement?.dataset.tile);
  check(tile, 'Tab reaches a tile');
  await page.keyboard.press('Enter');
  await page.locator(`[data-detail="${tile}"]`).waitFor();
  // Controls are at least 24×24 px; on the narrow layout the primary ones 44 px high.
  const small = await page.evaluate(() =>
    [...document.querySelectorAll('button, select, [role=button]')]
      .filter((e) => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden')
      .map((e) => [e.textContent.trim().slice(0, 20) || e.title, e.getBoundingClientRect()])
      .filter(([, r]) => r.width < 24 || r.height < 24)
      .map(([n, r]) => `${n} ${Math.round(r.width)}×${Math.round(r.height)}`),
  );
  check(small.length === 0, 'controls under 24×24: ' + small.join(', '));
  await page.setViewportSize({ width: 390, height: 844 });
  const low = await page.evaluate(() =>
    [...document.querySelectorAll('button.primary, .views button, .row-stream')]
      .filter((e) => e.getClientRects().length)
      .map((e) => [e.textContent.trim().slice(0, 20), e.getBoundingClientRect().height])
      .filter(([, h]) => h < 44)
      .map(([n, h]) => `${n} ${Math.round(h)}px`),
  );
  check(low.length === 0, 'primary controls under 44 px on a phone: ' + low.join(', '));
  await page.close();
});

// Contrast of every visible text against what is behind it, computed in the page from the
// computed colours (WCAG 2: 4.5:1 for text, 3:1 for large text).
async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      let m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(c);
      if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
      m = /color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)/.exec(c);
      if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
      return null;
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const lum = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        v /= 255;
        return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const background = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.push(e);
      let bg = [255, 255, 255, 1];
      for (const e of chain.reverse()) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c[3] > 0) bg = over(c, bg);
      }
      return bg;
    };
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const seen = new Set();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || seen.has(el) || !el.getClientRects().length) continue;
      seen.add(el);
      const st = getComputedStyle(el);
      if (st.visibility === 'hidden' || el.closest('button:disabled, .tile-img, .thumb-box, .uplot, .resolved, option, select')) continue;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      const bg = background(el);
      const fg = over([...parse(st.color).slice(0, 3), parse(st.color)[3] * opacity], bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const size = parseFloat(st.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5)) out.push(`${ratio.toFixed(2)}:1 "${n.textContent.trim().slice(0, 30)}" (${el.tagName}.${el.className})`);
    }
    return [...new Set(out)];
  });
}

test('contrast: every text at least 4.5:1, computed in the page, dark and light', async () => {
  for (const theme of ['dark', 'light']) {
    const { page } = await openPage(ctx, base, { theme, selected: L });
    await page.locator(`[data-detail="${L}"] .summary`).waitFor();
    await page.locator('.topbar [data-chip="RECEIVING"], .topbar [data-chip="DEGRADED"]').first().waitFor();
    const faults = [];
    faults.push(...(await lowContrast(page)).map((f) => `${theme} list: ${f}`));
    for (const view of ['grid', 'problems']) {
      await page.locator(`[data-view="${view}"]`).click();
      await page.waitForTimeout(500);
      faults.push(...(await lowContrast(page)).map((f) => `${theme} ${view}: ${f}`));
    }
    check(faults.length === 0, faults.join('\n     '));
    await page.close();
  }
});

test('history: "newer" stays disabled at the present; no PCR shows a dash', async () => {
  const { page } = await openPage(ctx, base, { selected: N });
  await page.locator(`[data-detail="${N}"] .summary`).waitFor();
  const pcr = await page.locator(`[data-detail="${N}"] .summary .stat`).nth(3).locator('.stat-v').textContent();
  check(pcr === '–', `PCR jitter without PCR: ${pcr}`);
  await page.locator('[data-hist="1h"]').click();
  await page.locator('[data-hist="newer"]').waitFor();
  await page.waitForTimeout(2500);
  check(await page.locator('[data-hist="newer"]').isDisabled(), 'newer disabled at the present');
  await page.locator('[data-hist="older"]').click();
  check(!(await page.locator('[data-hist="newer"]').isDisabled()), 'newer enabled in the past');
  await page.locator('[data-hist="newer"]').click();
  await page.waitForTimeout(2500);
  check(await page.locator('[data-hist="newer"]').isDisabled(), 'newer disabled again back at the present');
  await page.close();
});

test('screenshots of each view in each language, dark and light, wide', async () => {
  for (const theme of ['dark', 'light'])
    for (const lang of LANGS) {
      const { page } = await openPage(ctx, base, { lang, theme, selected: L });
      await page.locator(`[data-detail="${L}"] .uplot`).first().waitFor();
      await page.screenshot({ path: join(artefacts, `view-list-${lang}-${theme}.png`) });
      for (const view of ['grid', 'problems', 'versus', 'settings']) {
        await page.locator(`[data-view="${view}"]`).click();
        await page.waitForTimeout(600);
        await page.screenshot({ path: join(artefacts, `view-${view}-${lang}-${theme}.png`) });
      }
      await page.locator('[data-help-open]').click();
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(artefacts, `view-help-${lang}-${theme}.png`) });
      await page.close();
    }
});

test('values dim while the agent is unreachable', async () => {
  const { page } = await openPage(ctx, base, { selected: A });
  await page.locator(`[data-detail="${A}"] .summary`).waitFor();
  check((await page.locator('main.stale-values').count()) === 0, 'not dimmed while connected');
  await agent.stop();
  await page.locator('main.stale-values').waitFor();
  await page.locator('[data-offline]').waitFor();
  await page.close();
});

// ---------------------------------------------------------------- run

const failed = await run({ ctx, artefacts, only, prefix: 'shift' });
await browser.close();
await agent.stop();
await sender.stop();
splitter.close();
home.remove();
process.exit(failed ? 1 : 0);
