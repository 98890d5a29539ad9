// Browser tests of the analysis views against the real agent: problems grouped by cause for
// streams made to fail, the measured delay between two delayed copies of one stream, history
// navigation over a pre-filled event store, incidents with the 24-hour SLA, and the help dialog.
// Screenshots go to the artefact directory.
//   node analysis.e2e.mjs BINARY ARTEFACT_DIR [test name filter]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tempHome } from './support/agent.mjs';
import { freePort, waitFor, ffmpegUDP, launchBrowser, suite, check } from './support/util.mjs';
import { startSplitter, startAgentWith, prefillHistory, startHub } from './support/analysis.mjs';

const [bin, artefacts, only] = process.argv.slice(2);
mkdirSync(artefacts, { recursive: true });
const T = 90000; // generous: CI runs this beside sanitizer builds on two cores
const DAY = 86400e3;

const { test, run } = suite();

async function openPage(ctx, base, theme = 'dark') {
  const page = await ctx.newPage();
  page.setDefaultTimeout(T);
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(`${m.text()} (${m.location().url})`));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(base + '/');
  await page.evaluate((th) => (localStorage.setItem('theme', th), localStorage.setItem('lang', 'es')), theme);
  await page.reload();
  return { page, errors };
}

// ---------------------------------------------------------------- fixtures

// One ffmpeg stream, split four ways: A as sent, B 400 ms later (the same content delayed), C
// with one datagram in 25 lost (continuity errors), D cut once it has been received a while.
const home = tempHome();
const db = join(home.dir, 'events.db');
const ports = [await freePort(), await freePort(), await freePort(), await freePort()];
const [A, B, C, D] = ports.map((p) => `udp://127.0.0.1:${p}`);
const outs = [{ port: ports[0] }, { port: ports[1], delayMs: 400 }, { port: ports[2], dropEvery: 25 }, { port: ports[3] }];
// Three days ago, an hour and a half of A at a rate the live stream never has.
const pastEnd = Date.now() - 3 * DAY;
const OLD_MBPS = 7.25;
const stored = await prefillHistory(bin, home.dir, db, { id: A, untilMs: pastEnd, count: 90, stepMs: 60e3, mbps: OLD_MBPS });
check(stored === 90, `pre-filled samples: ${stored}`);
const splitter = await startSplitter(outs);
const sender = ffmpegUDP(splitter.port);
const hub = await startHub();
const captures = join(home.dir, 'captures');
const agent = await startAgentWith(
  bin,
  home.dir,
  ['-problems', '-relay', '-events', db, '-state', join(home.dir, 'streams.json'), '-hub', hub.url, '-capture', captures, '-capture-postroll', '2s'],
  [A, B, C, D],
);
const base = agent.url;
// A loaded machine delays datagrams enough to read as PCR jitter; only the injected faults
// should count here, so the agent-wide jitter limit is lifted (the other limits stay).
const limits = await fetch(base + '/api/thresholds').then((r) => r.json());
const lifted = await fetch(base + '/api/thresholds', {
  method: 'PUT',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ ...limits.default, pcr_jitter_max_ms: 60000 }),
});
check(lifted.status === 204, `thresholds: ${lifted.status}`);
// D is cut once the agent has seen it receive: it then stalls.
await waitFor(async () => {
  const r = await fetch(`${base}/api/uptime?id=${encodeURIComponent(D)}&since=1h`).then((x) => x.json()).catch(() => null);
  return r?.uptime?.[D]?.receiving_seconds > 3;
}, T, 500);
outs[3].cut = true;
const browser = await launchBrowser();
const ctx = browser.ctx;

// ---------------------------------------------------------------- tests

test('problems view: a lossy stream under packet loss, a cut one under source cut; chips, badge, opening a stream', async () => {
  const { page, errors } = await openPage(ctx, base);
  await page.locator('[data-view="problems"]').click();
  await page.locator(`[data-pb-group="packet_loss"] [data-pb-item="${C}"]`).waitFor();
  await page.locator(`[data-pb-group="source_cut"] [data-pb-item="${D}"]`).waitFor();
  check((await page.locator('[data-pb-group="source_cut"] .pb-sev').textContent()) === 'Grave', 'a cut source is critical');
  check((await page.locator('[data-pb-group="packet_loss"] .pb-sev').textContent()) === 'Aviso', 'losses are a warning');
  check((await page.locator('[data-pb-group="packet_loss"] .pb-why').textContent()).includes('Causa probable'), 'explanation shown');
  check((await page.locator('[data-pb-group="packet_loss"] .pb-rec').textContent()).includes('Qué hacer'), 'recommendation shown');
  for (const id of [A, B]) check((await page.locator(`[data-pb-item="${id}"]`).count()) === 0, `${id} has no problem`);
  check(Number(await page.locator('[data-pb-badge]').textContent()) >= 2, 'badge counts the streams with a problem');
  await page.screenshot({ path: join(artefacts, 'problems-dark.png') });
  // The critical chip leaves only critical (and resolved) groups.
  await page.locator('[data-pb-sev="bad"]').click();
  await waitFor(async () => (await page.locator('[data-pb-group="packet_loss"]').count()) === 0, T);
  check((await page.locator('[data-pb-group="source_cut"]').count()) === 1, 'critical group kept');
  await page.locator('[data-pb-sev="bad"]').click();
  // English texts follow the language buttons.
  await page.locator('[data-lang="en"]').click();
  await page.locator('[data-pb-group="source_cut"] h3', { hasText: 'The source stopped sending' }).waitFor();
  await page.locator('[data-lang="es"]').click();
  // Clicking an item opens the stream in the list view.
  await page.locator(`[data-pb-group="source_cut"] [data-pb-item="${D}"] button`).click();
  await page.locator(`[data-detail="${D}"]`).waitFor();
  // Its detail tells why, with the same probable cause.
  await page.locator(`[data-detail="${D}"] [data-why="source_cut"]`).waitFor();
  await page.screenshot({ path: join(artefacts, 'detail-stalled-dark.png'), fullPage: true });
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
  const light = await openPage(ctx, base, 'light');
  await light.page.locator('[data-view="problems"]').click();
  await light.page.locator(`[data-pb-group="source_cut"] [data-pb-item="${D}"]`).waitFor();
  await light.page.screenshot({ path: join(artefacts, 'problems-light.png') });
  await light.page.close();
});

test('problems view: a relay towards a port nobody listens on shows under relay without a receiver', async () => {
  // Loopback answers datagrams to a closed port with "port unreachable": the relay is refused.
  const closed = await freePort();
  const put = await fetch(`${base}/api/relay?id=${encodeURIComponent(A)}`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ url: `udp://127.0.0.1:${closed}`, enabled: true }),
  });
  check(put.status === 204, `relay set: ${put.status} ${await put.text()}`);
  try {
    const { page, errors } = await openPage(ctx, base);
    await page.locator('[data-view="problems"]').click();
    await page.locator(`[data-pb-group="relay_norecv"] [data-pb-item="${A}"]`).waitFor();
    check((await page.locator('[data-pb-group="relay_norecv"] .pb-sev').textContent()) === 'Aviso', 'a warning');
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  } finally {
    await fetch(`${base}/api/relay?id=${encodeURIComponent(A)}`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: 'null' });
  }
});

test('comparison view: the delay between two delayed copies of one stream', async () => {
  for (const theme of ['dark', 'light']) {
    const { page, errors } = await openPage(ctx, base, theme);
    await page.locator('[data-view="versus"]').click();
    const picks = page.locator('[data-vs-pick]');
    await picks.nth(0).selectOption(A);
    await picks.nth(1).selectOption(B);
    const delay = page.locator('[data-vs-delay]');
    await delay.waitFor();
    await waitFor(async () => {
      const d = Number(await delay.getAttribute('data-vs-delay'));
      return d > 0.3 && d < 0.8; // 0.4 s, plus what a loaded machine adds to the splitter's timers
    }, T, 500);
    const sentence = await delay.textContent();
    check(sentence.includes(`${B} va`) && sentence.includes(`detrás de ${A}`), `B is behind A: ${sentence}`);
    await waitFor(async () => /\d/.test(await page.locator(`[data-vs-side="${B}"] [data-vs-pts]`).textContent()), T);
    await page.screenshot({ path: join(artefacts, `versus-${theme}.png`) });
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  }
});

// Every delay the comparison view prints from now on (the figure and its sentence), noted by the
// page itself so that a value shown for a single frame is seen too.
async function watchDelays(page) {
  await page.evaluate(() => {
    const seen = (window.__vsSeen = []);
    const note = () => {
      for (const el of document.querySelectorAll('[data-vs-delay]')) seen.push({ pair: [...document.querySelectorAll('[data-vs-pick]')].map((s) => s.value), attr: el.getAttribute('data-vs-delay'), text: el.textContent });
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  return () => page.evaluate(() => window.__vsSeen.splice(0));
}

test('comparison view: no negative delay whichever stream is picked first; an unrelated stream is not measurable', async () => {
  // U: another encoder, whose time stamps start elsewhere (5000 s on), as two unrelated
  // channels' do.
  const uport = await freePort();
  const U = `udp://127.0.0.1:${uport}`;
  const other = ffmpegUDP(uport, { args: ['-output_ts_offset', '5000'] });
  const add = await fetch(base + '/api/streams', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: U }) });
  check(add.ok, `adding ${U}: ${add.status}`);
  try {
    const { page, errors } = await openPage(ctx, base);
    await page.locator('[data-view="versus"]').click();
    const picks = page.locator('[data-vs-pick]');
    await waitFor(async () => (await picks.nth(1).evaluate((el) => [...el.options].map((o) => o.value))).includes(U), T, 500);
    const seen = await watchDelays(page);
    // Both orders of the delayed pair: always B behind A, the delay a positive figure.
    for (const [first, second] of [
      [B, A],
      [A, B],
    ]) {
      await picks.nth(0).selectOption(first);
      await picks.nth(1).selectOption(second);
      const delay = page.locator('[data-vs-delay]');
      await waitFor(async () => {
        const d = Number(await delay.getAttribute('data-vs-delay').catch(() => null));
        return d > 0.3 && d < 0.8;
      }, T, 500);
      // A few polls of the agent (one every 2 s).
      await page.waitForTimeout(5000);
      const shown = (await seen()).filter((x) => x.pair[0] === first && x.pair[1] === second);
      check(shown.length > 0, 'delay shown');
      for (const x of shown) {
        check(Number(x.attr) > 0 && !/[-−]\s*\d/.test(x.text), `not a positive delay of this pair (${first} first): ${x.attr} ${x.text}`);
        check(x.text.includes(`${B} va`) && x.text.includes(`detrás de ${A}`), `B is behind A (${first} first): ${x.text}`);
      }
    }
    // The unrelated pair: the note, and no delay at any moment (not even the last pair's figure
    // while the new one is asked for).
    await picks.nth(1).selectOption(U);
    await page.locator('[data-vs-notmeas]').waitFor();
    await page.waitForTimeout(7000);
    const api = await fetch(`${base}/api/versus?a=${encodeURIComponent(A)}&b=${encodeURIComponent(U)}`).then((r) => r.json());
    check(api.measurable === false && api.delay_seconds === undefined, `the agent measures an unrelated pair: ${JSON.stringify({ ...api, state: undefined })}`);
    const wrong = (await seen()).filter((x) => x.pair[1] === U);
    check(wrong.length === 0, `a delay shown for an unrelated pair: ${JSON.stringify(wrong)}`);
    check((await page.locator('[data-vs-notmeas]').count()) === 1, 'the note stays');
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  } finally {
    await fetch(`${base}/api/streams?id=${encodeURIComponent(U)}`, { method: 'DELETE' });
    await other.stop();
  }
});

// The history answer the page asked for after an action.
async function historyAfter(page, action) {
  const [resp] = await Promise.all([page.waitForResponse((r) => r.url().includes('/api/history?')), action()]);
  const u = new URL(resp.url());
  return { from: Number(u.searchParams.get('from')), to: Number(u.searchParams.get('to')), body: await resp.json() };
}

test('history navigation: older data from the store in a preset and a custom window; older/newer steps', async () => {
  const { page, errors } = await openPage(ctx, base);
  await page.locator(`[data-id="${A}"]`).click();
  await page.locator(`[data-detail="${A}"] [data-hist-tools]`).waitFor();
  check((await page.locator('[data-hist-tools]').textContent()).includes('historial de 30 días'), 'retention shown');
  const week = await historyAfter(page, () => page.locator('[data-hist="7d"]').click());
  check(week.to - week.from === 7 * DAY, 'a 7-day window');
  check(week.body.mbps.some((v) => Math.abs(v - OLD_MBPS) < 0.01), 'the week holds the pre-filled samples');
  check(await page.locator('[data-hist="newer"]').isDisabled(), 'newer is disabled at the present');
  const older = await historyAfter(page, () => page.locator('[data-hist="older"]').click());
  check(older.to === week.to - 3.5 * DAY && older.from === week.from - 3.5 * DAY, 'older shifts by half the window');
  check(!(await page.locator('[data-hist="newer"]').isDisabled()), 'newer enabled in the past');
  // A custom window around the stored stretch shows it; one before it shows the empty note.
  await page.locator('[data-hist="custom"]').click();
  const local = (ms) => page.evaluate((x) => {
    const d = new Date(x);
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
  }, ms);
  await page.locator('[data-hist-from]').fill(await local(pastEnd - 2 * 3600e3));
  await page.locator('[data-hist-to]').fill(await local(pastEnd + 600e3));
  const custom = await historyAfter(page, () => page.locator('[data-hist-apply]').click());
  check(custom.body.t.length > 50 && custom.body.mbps.every((v) => Math.abs(v - OLD_MBPS) < 0.01), `custom window: ${custom.body.t.length} points`);
  check((await page.locator('[data-no-history]').count()) === 0, 'no empty note with data');
  await page.screenshot({ path: join(artefacts, 'history-dark.png') });
  await page.locator('[data-hist-from]').fill(await local(pastEnd - 6 * DAY));
  await page.locator('[data-hist-to]').fill(await local(pastEnd - 5 * DAY));
  await historyAfter(page, () => page.locator('[data-hist-apply]').click());
  await page.locator('[data-no-history]').waitFor();
  await page.locator('[data-hist="live"]').click();
  check((await page.locator('[data-hist="older"]').count()) === 0, 'live has no steps');
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('incidents and the 24-hour SLA of a stream that stalled', async () => {
  for (const theme of ['dark', 'light']) {
    const { page, errors } = await openPage(ctx, base, theme);
    await page.locator(`[data-id="${D}"]`).click();
    const panel = page.locator(`[data-detail="${D}"] [data-incidents]`);
    await panel.locator('tbody tr').first().waitFor();
    check((await panel.locator('tbody tr').first().textContent()).includes('DETENIDO'), 'the stall is listed');
    check((await panel.locator('tbody tr').first().textContent()).includes('La fuente dejó de enviar'), 'with its category');
    const pct = Number((await panel.locator('[data-sla-pct]').textContent()).replace(/[%*]/g, '').replace(',', '.')); // 99,50 on a Spanish page
    check(pct > 0 && pct < 100, `SLA below 100 %: ${pct}`);
    check((await page.locator(`[data-detail="${D}"] [data-sla]`).textContent()).includes('*'), 'partial day marked');
    await panel.screenshot({ path: join(artefacts, `incidents-sla-${theme}.png`) });
    check(errors.length === 0, 'console errors: ' + errors.join(' | '));
    await page.close();
  }
});

test('captures of the stalled stream download as TS; the hub chip reports', async () => {
  const { page, errors } = await openPage(ctx, base);
  await page.locator(`[data-id="${D}"]`).click();
  const link = page.locator(`[data-detail="${D}"] [data-captures] a[data-capture]`).first();
  await link.waitFor();
  const href = await link.getAttribute('href');
  const r = await fetch(base + href);
  check(r.status === 200 && r.headers.get('content-type') === 'video/mp2t', `capture download: ${r.status} ${r.headers.get('content-type')}`);
  const ts = new Uint8Array(await r.arrayBuffer());
  check(ts.length >= 188 && ts[0] === 0x47, `a transport stream: ${ts.length} bytes`);
  check((await page.locator(`[data-detail="${D}"] [data-captures] tbody tr`).first().textContent()).includes('DETENIDO'), 'the trigger is shown');
  // The hub got reports: the chip says so and its panel tells when.
  await waitFor(() => hub.batches() > 0, T, 500);
  await page.locator('[data-hub-chip].ok').waitFor();
  await page.locator('[data-hub-chip]').click();
  await page.locator('[data-hub="ok"]', { hasText: 'último envío hace' }).waitFor();
  // The resource panel repeats the hub line and offers the diagnostics bundle.
  await page.locator('[data-self]').click();
  await page.locator('[data-self-panel] [data-hub="ok"]').waitFor();
  const diag = await fetch(base + (await page.locator('[data-self-panel] [data-diag] a').getAttribute('href')));
  check(diag.status === 200 && diag.headers.get('content-type') === 'application/zip', `diagnostics bundle: ${diag.status}`);
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('help dialog: sections by condition, search, Escape closes', async () => {
  const { page, errors } = await openPage(ctx, base);
  await page.locator('[data-help-open]').click();
  const dlg = page.locator('[data-help]');
  await dlg.waitFor();
  for (const id of ['start', 'problems', 'events', 'versus', 'api']) check((await dlg.locator(`[data-help-section="${id}"]`).count()) === 1, `section ${id}`);
  check((await dlg.locator('[data-help-section="relay"]').count()) === 1, 'relay section with -relay');
  check((await dlg.locator('[data-help-section="support"]').count()) === 0, 'no support section without logins');
  await dlg.locator('.help-search').fill('PTS');
  await waitFor(async () => (await dlg.locator('[data-help-section]').count()) === 1, T);
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('[data-help]').count()) === 0, T);
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('a viewer reads the comparison and problems views, without admin help or the bundle', async () => {
  // A second agent with logins, fed by two more copies of the stream (one 200 ms late).
  const more = [await freePort(), await freePort()];
  outs.push({ port: more[0] }, { port: more[1], delayMs: 200 });
  const [E, F] = more.map((p) => `udp://127.0.0.1:${p}`);
  const admin = { user: 'admin', pass: 'clave-admin-1' };
  const viewer = { user: 'mirador', pass: 'clave-viewer-1' };
  const h2 = tempHome();
  const a2 = await startAgentWith(bin, h2.dir, ['-auth', `${admin.user}:${admin.pass}`, '-problems', '-state', 'off', '-events', 'off'], [E, F]);
  try {
    const login = await fetch(a2.url + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(admin) });
    const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
    const put = await fetch(a2.url + '/api/access', {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', Cookie: cookie },
      body: JSON.stringify({ viewer_enabled: true, viewer_user: viewer.user, viewer_password: viewer.pass }),
    });
    check(put.ok, `viewer account: ${put.status}`);
    const page = await ctx.newPage();
    page.setDefaultTimeout(T);
    await page.goto(a2.url + '/login');
    await page.locator('#user').fill(viewer.user);
    await page.locator('#pass').fill(viewer.pass);
    await page.locator('[data-t="b"]').click();
    await page.waitForURL(a2.url + '/');
    await page.locator('.ro').waitFor();
    await page.locator('[data-view="versus"]').click();
    const delay = page.locator('[data-vs-delay]');
    await delay.waitFor();
    await waitFor(async () => {
      const d = Number(await delay.getAttribute('data-vs-delay'));
      return d > 0.1 && d < 0.6;
    }, T, 500);
    check((await delay.textContent()).includes(`${F} va`), 'the later copy is behind');
    await page.locator('[data-view="problems"]').click();
    await page.locator('[data-problems]').waitFor();
    await page.locator('[data-help-open]').click();
    await page.locator('[data-help] .warnline').waitFor();
    for (const id of ['add', 'groups', 'settings', 'thresholds']) check((await page.locator(`[data-help-section="${id}"]`).count()) === 0, `no ${id} section for a viewer`);
    await page.keyboard.press('Escape');
    await page.locator('[data-self]').click();
    await page.locator('[data-self-panel]').waitFor();
    check((await page.locator('[data-diag]').count()) === 0, 'no diagnostics bundle for a viewer');
    await ctx.clearCookies();
    await page.close();
  } finally {
    await a2.stop();
    h2.remove();
  }
});

// ---------------------------------------------------------------- run

const failed = await run({ ctx, artefacts, only, prefix: 'analysis' });
await browser.close();
await agent.stop();
await sender.stop();
splitter.close();
hub.close();
home.remove();
process.exit(failed ? 1 : 0);
