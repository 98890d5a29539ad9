// Browser tests of the settings and administration side of the dashboard: Debian's chromium
// driven by playwright-core against the real agent with logins (admin, viewer and the support
// account) and the relay on. Every change made in the page is checked through the API.
//   node admin.e2e.mjs BINARY WEB_ROOT ARTEFACT_DIR [test name filter]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, tempHome } from './support/agent.mjs';
import { freePort, waitFor, ffmpegUDP, launchBrowser, suite, check } from './support/util.mjs';

const [bin, , artefacts, only] = process.argv.slice(2);
mkdirSync(artefacts, { recursive: true });
const T = 60000; // generous: CI runs this beside sanitizer builds on two cores

const { test, run } = suite();

// ---------------------------------------------------------------- fixtures

const auth = {
  admin: { user: 'admin', pass: 'clave-admin-1' },
  viewer: { user: 'mirador', pass: 'clave-viewer-1' },
  super: { user: 'soporte', pass: 'clave-soporte-1' },
};
const home = tempHome();
const port = await freePort();
const sender = ffmpegUDP(port);
const urlA = `udp://127.0.0.1:${port}`;
const urlB = `udp://127.0.0.1:${await freePort()}`; // nobody sends: NO DATA
const agent = await startAgent({
  bin,
  home: home.dir,
  auth,
  args: ['-relay'],
  streams: [{ url: urlA, name: 'Canal A' }, { url: urlB, name: 'Canal B' }],
});
const base = agent.url;
const call = agent.call;
const browser = await launchBrowser();
const ctx = browser.ctx;

// A page signed in as `who`, recording console errors. The cookie comes from the API login.
async function openAs(who, path = '/') {
  await ctx.clearCookies();
  const [name, value] = (await agent.login(who)).split('=');
  await ctx.addCookies([{ name, value, url: base }]);
  const page = await ctx.newPage();
  page.setDefaultTimeout(T);
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && !/status of 4\d\d/.test(m.text()) && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(base + path);
  await page.locator('[data-view="list"]').waitFor();
  return { page, errors };
}

async function openStream(page, id) {
  await page.locator('[data-view="list"]').click();
  await page.locator(`[data-id="${id}"]`).click();
  await page.locator(`[data-detail="${id}"]`).waitFor();
  return page.locator(`[data-detail="${id}"]`);
}

const noteOf = (scope) => scope.locator('[data-note]');
const get = async (path, who) => (await call('GET', path, undefined, who)).data;

// ---------------------------------------------------------------- tests

test('SNMP: a target is required when enabled; the saved settings reach the agent; screenshots', async () => {
  const { page, errors } = await openAs('admin');
  await page.locator('[data-view="settings"]').click();
  const snmp = page.locator('[data-section="snmp"]');
  await snmp.locator('[data-snmp-enabled]').check();
  await snmp.locator('[data-snmp-target]').fill('   ');
  await snmp.locator('[data-snmp-save]').click();
  await waitFor(async () => /Falta el destino/.test((await noteOf(snmp).textContent().catch(() => '')) || ''), T);
  check((await get('/api/snmp')).enabled === false, 'nothing stored after the refusal');

  await snmp.locator('[data-snmp-target]').fill('127.0.0.1:1162');
  await snmp.locator('[data-snmp-community]').fill('secreta');
  await snmp.locator('[data-snmp-alarm]').selectOption('down');
  await snmp.locator('[data-snmp-save]').click();
  await waitFor(async () => (await noteOf(snmp).textContent().catch(() => '')) === 'Ajustes SNMP guardados.', T);
  const s = await get('/api/snmp');
  check(s.enabled && s.target === '127.0.0.1:1162' && s.alarm_on === 'down' && s.has_community, 'stored: ' + JSON.stringify(s));
  // The community is never shown back; saving again with the field empty keeps it.
  check((await snmp.locator('[data-snmp-community]').inputValue()) === '', 'community not shown');
  await snmp.locator('[data-snmp-save]').click();
  await waitFor(async () => (await get('/api/snmp')).has_community, T);

  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => localStorage.setItem('theme', th), theme);
    await page.reload();
    await page.locator('[data-view="settings"]').click();
    await page.locator('[data-section="snmp"] [data-snmp-target]').waitFor();
    await page.screenshot({ path: join(artefacts, `settings-${theme}.png`), fullPage: true });
  }
  await page.evaluate(() => localStorage.clear());
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('access: the viewer password needs 8 characters; a mismatched admin password is refused', async () => {
  const { page } = await openAs('admin');
  await page.locator('[data-view="settings"]').click();
  const acc = page.locator('[data-section="access"]');
  await acc.locator('[data-viewer-user]').fill('noc');
  await acc.locator('[data-viewer-pass]').fill('corta');
  await acc.locator('[data-viewer-save]').click();
  await waitFor(async () => /al menos 8/.test((await noteOf(acc).textContent().catch(() => '')) || ''), T);
  check((await get('/api/access')).viewer_user === auth.viewer.user, 'viewer unchanged after the refusal');

  const adm = page.locator('[data-section="admin-pass"]');
  await adm.locator('[data-admin-cur]').fill(auth.admin.pass);
  await adm.locator('[data-admin-new]').fill('nueva-clave-1');
  await adm.locator('[data-admin-rep]').fill('nueva-clave-2');
  await adm.locator('[data-admin-save]').click();
  await waitFor(async () => (await noteOf(adm).textContent().catch(() => '')) === 'Las dos contraseñas nuevas no coinciden.', T);
  // A wrong current password is the agent's refusal, shown as it says it.
  await adm.locator('[data-admin-cur]').fill('no-es-la-clave');
  await adm.locator('[data-admin-rep]').fill('nueva-clave-1');
  await adm.locator('[data-admin-save]').click();
  await waitFor(async () => (await noteOf(adm).textContent().catch(() => '')) === 'la clave actual no coincide', T);
  check((await get('/api/access')).admin_changed === false, 'admin password unchanged');

  // An empty viewer password keeps the stored one: the viewer can still sign in.
  await acc.locator('[data-viewer-pass]').fill('');
  await acc.locator('[data-viewer-save]').click();
  await waitFor(async () => (await get('/api/access')).viewer_user === 'noc', T);
  check((await get('/api/access')).has_password, 'viewer password kept');
  await call('PUT', '/api/access', { viewer_enabled: true, viewer_user: auth.viewer.user });
  await page.close();
});

test('thresholds: an invalid value is refused; own values, back to the default, and the global default', async () => {
  const { page, errors } = await openAs('admin');
  const detail = await openStream(page, urlA);
  const panel = detail.locator('[data-th-panel]');
  await panel.locator('[data-th-edit]').click();
  await panel.locator('[data-th="min_mbps"]').fill('mucho');
  await panel.locator('[data-th-apply]').click();
  await panel.locator('[data-th="min_mbps"].invalid').waitFor();
  check(/Bitrate mínimo/.test(await noteOf(panel).textContent()), 'error names the field');
  check((await get('/api/thresholds')).streams[urlA] === null, 'nothing stored after the refusal');

  await panel.locator('[data-th="min_mbps"]').fill('0,4');
  await panel.locator('[data-th-apply]').click();
  await panel.locator('[data-th-own]').waitFor();
  const own = (await get('/api/thresholds')).streams[urlA];
  check(own?.min_mbps === 0.4 && own.pcr_jitter_max_ms === 40, 'own thresholds stored: ' + JSON.stringify(own));
  await panel.locator('[data-th-use-default]').click();
  await panel.locator('[data-th-own]').waitFor({ state: 'detached' });
  check((await get('/api/thresholds')).streams[urlA] === null, 'override removed');

  await page.locator('[data-view="settings"]').click();
  const glob = page.locator('[data-section="thresholds"]');
  await glob.locator('[data-th="pcr_jitter_max_ms"]').fill('55');
  await glob.locator('[data-th-apply]').click();
  await waitFor(async () => (await get('/api/thresholds')).default.pcr_jitter_max_ms === 55, T);
  // The stream without own values follows it.
  await waitFor(async () => (await openStream(page, urlA)).locator('[data-th-value="pcr_jitter_max_ms"]').textContent().then((v) => v === '55'), T);
  await call('PUT', '/api/thresholds', { pcr_jitter_max_ms: 40 });
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('audio: the per-stream switch and the default reach the agent', async () => {
  const caps = await get('/api/config');
  if (!caps.audio) return console.log('     (no audio measurement on this machine)');
  const { page } = await openAs('admin');
  const panel = (await openStream(page, urlB)).locator('[data-audio-panel]');
  await panel.locator('[data-audio-switch]').selectOption('on');
  await waitFor(async () => (await get('/api/audio')).streams[urlB] === true, T);
  await panel.locator('[data-audio-switch]').selectOption('inherit');
  await waitFor(async () => (await get('/api/audio')).streams[urlB] === null, T);
  await page.locator('[data-view="settings"]').click();
  const before = (await get('/api/audio')).default;
  await page.locator('[data-audio-default]').click();
  await waitFor(async () => (await get('/api/audio')).default === !before, T);
  await call('PUT', '/api/audio', before);
  await page.close();
});

test('relay: loop and passphrase refusals are shown; set, pause, start and remove reach the agent', async () => {
  const { page, errors } = await openAs('admin');
  const panel = (await openStream(page, urlA)).locator('[data-relay-panel]');
  // A monitored stream as destination would feed back into the agent.
  await panel.locator('[data-relay-url]').fill(urlB);
  await panel.locator('[data-relay-save]').click();
  await waitFor(async () => /bucle/.test((await noteOf(panel).textContent().catch(() => '')) || ''), T);
  await panel.locator('[data-relay-url]').fill('srt://127.0.0.1:9999');
  await panel.locator('[data-relay-pass]').fill('corta');
  await panel.locator('[data-relay-save]').click();
  await waitFor(async () => /Passphrase inválida/.test((await noteOf(panel).textContent().catch(() => '')) || ''), T);
  check((await get('/api/relay')).streams[urlA] === null, 'nothing stored after the refusals');

  const dest = `udp://127.0.0.1:${await freePort()}`;
  await panel.locator('[data-relay-url]').fill(dest);
  await panel.locator('[data-relay-save]').click();
  await panel.locator('[data-relay-dest]').waitFor();
  const r = (await get('/api/relay')).streams[urlA];
  check(r?.url === dest && r.enabled === true, 'relay stored: ' + JSON.stringify(r));
  await waitFor(async () => (await get('/api/relay')).status[urlA]?.running, T);
  await panel.locator('[data-relay-status]').waitFor();
  await page.screenshot({ path: join(artefacts, 'detail-admin-panels.png'), fullPage: true });
  await panel.locator('[data-relay-pause]').click();
  await waitFor(async () => (await get('/api/relay')).streams[urlA]?.enabled === false, T);
  await panel.locator('[data-relay-state="paused"]').waitFor();
  await panel.locator('[data-relay-start]').click();
  await waitFor(async () => (await get('/api/relay')).streams[urlA]?.enabled === true, T);
  await panel.locator('[data-relay-remove]').click();
  await waitFor(async () => (await get('/api/relay')).streams[urlA] === null, T);

  // The add bar's destination is set right after the stream is added.
  const urlC = `udp://127.0.0.1:${await freePort()}`;
  const destC = `udp://127.0.0.1:${await freePort()}`;
  await page.locator('[data-relay-add]').click();
  await page.locator('[data-add-url]').fill(urlC);
  await page.locator('[data-relay-add-url]').fill(destC);
  await page.locator('.addbar button[type="submit"]').click();
  await waitFor(async () => (await get('/api/relay')).streams[urlC]?.url === destC, T);
  await call('DELETE', '/api/streams?id=' + encodeURIComponent(urlC));
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('groups: create and assign in the selection bar, order up and down, dissolve', async () => {
  const { page } = await openAs('admin');
  await page.locator('[data-pick]').click();
  const bar = page.locator('[data-selbar]');
  check(/Tocá los streams/.test(await bar.textContent()), 'hint before anything is picked');
  await page.locator(`[data-id="${urlA}"]`).click();
  await bar.locator('[data-sel-group]').fill('Norte');
  check((await bar.locator('[data-sel-apply]').textContent()) === 'Crear grupo', 'a new name creates the group');
  await bar.locator('[data-sel-apply]').click();
  await waitFor(async () => (await get('/api/groups')).streams[urlA] === 'Norte', T);
  await page.locator(`[data-id="${urlA}"]`).click(); // unpick
  await page.locator(`[data-id="${urlB}"]`).click();
  await bar.locator('[data-sel-group]').fill('Sur');
  await bar.locator('[data-sel-apply]').click();
  await waitFor(async () => (await get('/api/groups')).streams[urlB] === 'Sur', T);
  await page.keyboard.press('Escape');
  await page.locator('[data-group="Sur"]').waitFor();

  // The group tools show when the pointer is over the heading.
  // The list re-renders with every update, so hover and click are retried together.
  const tool = (i) =>
    waitFor(async () => {
      await page.locator('[data-group="Sur"] .group-head').hover();
      return page.locator('[data-group="Sur"] .group-tools button').nth(i).click({ timeout: 2000 }).then(() => true, () => false);
    }, T);
  await tool(0); // up
  await waitFor(async () => JSON.stringify((await get('/api/groups')).order) === '["Sur","Norte"]', T);
  await waitFor(async () => (await page.locator('[data-group]').first().getAttribute('data-group')) === 'Sur', T);
  await tool(1); // down
  await waitFor(async () => JSON.stringify((await get('/api/groups')).order) === '["Norte","Sur"]', T);
  await waitFor(async () => (await page.locator('[data-group]').first().getAttribute('data-group')) === 'Norte', T);
  await tool(2); // dissolve
  await waitFor(async () => !(await get('/api/groups')).streams[urlB], T);
  await call('PATCH', '/api/streams?id=' + encodeURIComponent(urlA), { group: '' });
  await page.close();
});

test('a viewer sees SNMP read-only and no other setting, and every panel without controls', async () => {
  const { page, errors } = await openAs('viewer');
  await page.locator('.ro').waitFor();
  await page.locator('[data-view="settings"]').click();
  await page.locator('[data-section="snmp"] [data-snmp-target]').waitFor();
  check(await page.locator('[data-snmp-target]').isDisabled(), 'SNMP target read-only');
  check(await page.locator('[data-snmp-enabled]').isDisabled(), 'SNMP switch read-only');
  for (const sel of ['[data-snmp-save]', '[data-snmp-community]', '[data-section="access"]', '[data-section="admin-pass"]', '[data-section="diag"]', '[data-section="thresholds"]', '[data-view="support"]'])
    check((await page.locator(sel).count()) === 0, `no ${sel} for a viewer`);
  // The viewer knows streams by their public identifiers.
  await page.locator('[data-view="list"]').click();
  await page.locator('[data-id]').first().click();
  const detail = page.locator('[data-detail]');
  await detail.locator('[data-th-panel]').waitFor();
  check((await detail.locator('[data-th-edit]').count()) === 0, 'no threshold editing');
  await detail.locator('[data-relay-panel]').waitFor();
  check((await detail.locator('[data-relay-url]').count()) === 0, 'no relay form');
  if ((await detail.locator('[data-audio-switch]').count()) > 0) check(await detail.locator('[data-audio-switch]').isDisabled(), 'audio switch read-only');
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('the support account reaches the audit view and the cadence; an admin does not', async () => {
  const { page, errors } = await openAs('super');
  // The support view opens by itself for the support account.
  const view = page.locator('[data-support]');
  await view.waitFor();
  const rows = view.locator('[data-audit-row]');
  await waitFor(async () => (await rows.count()) > 0, T);
  const total = await rows.count();
  check(/admin/.test(await view.locator('[data-audit-table]').textContent()), "the admin's changes are listed");
  check((await view.locator('[data-audit-path]').textContent()).includes('audit.jsonl'), 'file path shown');
  await view.locator('[data-audit-filter]').fill('/api/access');
  await waitFor(async () => (await rows.count()) > 0 && (await rows.count()) < total, T);
  for (const txt of await rows.allTextContents()) check(txt.includes('/api/access'), 'filtered row: ' + txt);
  await view.locator('[data-audit-filter]').fill('');
  await view.locator('[data-audit-win="720h"]').click();
  await view.locator('[data-audit-reload]').click();
  await waitFor(async () => (await rows.count()) >= total, T);

  const cad = view.locator('[data-section="cadence"]');
  await cad.locator('[data-cadence]').fill('0');
  await cad.locator('[data-cadence-apply]').click();
  await waitFor(async () => /entre 1 y 3600/.test((await noteOf(cad).textContent().catch(() => '')) || ''), T);
  await cad.locator('[data-cadence]').fill('25');
  await cad.locator('[data-cadence-apply]').click();
  await waitFor(async () => (await get('/api/premium/thumb-interval', 'super'))?.seconds === 25, T);
  check((await get('/api/premium/thumb-interval', 'super')).source === 'override', 'override stored');
  await cad.locator('[data-cadence-reset]').click();
  await waitFor(async () => (await get('/api/premium/thumb-interval', 'super'))?.source === 'flag', T);
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();

  const adm = await openAs('admin');
  await adm.page.locator('[data-view="settings"]').waitFor();
  check((await adm.page.locator('[data-view="support"]').count()) === 0, 'no ★ for an admin');
  check((await adm.page.locator('[data-support]').count()) === 0, 'no support view for an admin');
  check((await call('GET', '/api/premium/audit')).status === 403, 'the audit query refuses an admin');
  await adm.page.close();
});

// Last: the admin sessions end with the change.
test('changing the admin password goes to the login page; the new password works', async () => {
  const { page } = await openAs('admin');
  await page.locator('[data-view="settings"]').click();
  const adm = page.locator('[data-section="admin-pass"]');
  await adm.locator('[data-admin-cur]').fill(auth.admin.pass);
  await adm.locator('[data-admin-new]').fill('nueva-clave-1');
  await adm.locator('[data-admin-rep]').fill('nueva-clave-1');
  await adm.locator('[data-admin-save]').click();
  await page.waitForURL(/\/login$/);
  const r = await fetch(base + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user: 'admin', pass: 'nueva-clave-1' }) });
  check(r.ok, 'login with the new password');
  await page.close();
});

// ---------------------------------------------------------------- run

const failed = await run({ ctx, artefacts, only, prefix: 'admin' });
await browser.close();
await agent.stop();
await sender.stop();
if (failed) console.log(agent.log().split('\n').slice(-30).join('\n'));
home.remove();
process.exit(failed ? 1 : 0);
