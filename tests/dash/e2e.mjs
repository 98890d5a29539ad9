// Browser tests of the dashboard: Debian's chromium driven by playwright-core against the agent
// watching real ffmpeg streams. Screenshots go to the artefact directory.
//   node e2e.mjs BINARY WEB_ROOT ARTEFACT_DIR [test name filter]
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent, tempHome } from './support/agent.mjs';
import { freePort, waitFor, ffmpegUDP, launchBrowser, suite, check } from './support/util.mjs';

const [bin, root, artefacts, only] = process.argv.slice(2);
mkdirSync(artefacts, { recursive: true });
const T = 60000; // generous: CI runs this beside sanitizer builds on two cores

const { test, run } = suite();

// A page that records console errors and every request that leaves the agent's origin.
async function openPage(ctx, base) {
  const page = await ctx.newPage();
  page.setDefaultTimeout(T);
  const errors = [];
  const outside = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    errors.push(`${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    const u = r.url();
    if (!u.startsWith(base + '/') && !u.startsWith('data:') && !u.startsWith('blob:')) outside.push(u);
  });
  return { page, errors, outside };
}

// A figure as the Spanish page writes it (1.127.945 and 0,45).
const numberIn = (s) => Number(String(s).replace(/[^\d,]/g, '').replace(',', '.'));

// ---------------------------------------------------------------- fixtures

const home = tempHome();
const ports = [await freePort(), await freePort()];
const senders = ports.map((p) => ffmpegUDP(p));
const urls = ports.map((p) => `udp://127.0.0.1:${p}`);
const agent = await startAgent({ bin, home: home.dir, streams: [{ url: urls[0], name: 'Canal Uno' }, { url: urls[1] }] });
const base = agent.url;
// A second agent for the tests that add, remove and pause streams, so the first keeps its two.
const adminHome = tempHome();
const adminPort = await freePort();
senders.push(ffmpegUDP(adminPort));
const adminURL = `udp://127.0.0.1:${adminPort}`;
const admin = await startAgent({ bin, home: adminHome.dir, streams: [{ url: adminURL, name: 'Admin' }] });
const browser = await launchBrowser();
const ctx = browser.ctx;

// ---------------------------------------------------------------- tests

test('page loads with no console error and no request outside the agent; streams appear and update', async () => {
  const { page, errors, outside } = await openPage(ctx, base);
  await page.goto(base + '/');
  await page.locator(`[data-id="${urls[0]}"]`).waitFor();
  await page.locator(`[data-id="${urls[1]}"]`).waitFor();
  const shown = await page.locator(`[data-id="${urls[0]}"] .row-name`).textContent();
  check(shown === 'Canal Uno', `name shown in the side bar: ${shown}`);
  // Live figures move: the packet count of the selected stream grows.
  const packets = page.locator('.panel .stat', { hasText: 'Paquetes TS' }).locator('.stat-v');
  await waitFor(async () => numberIn(await packets.textContent()) > 0, T);
  const first = numberIn(await packets.textContent());
  await waitFor(async () => numberIn(await packets.textContent()) > first, T);
  await waitFor(async () => (await page.locator('.chip.ok').count()) > 0, T);
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  check(outside.length === 0, 'requests outside the agent: ' + outside.join(' '));
  await page.close();
});

test('selecting a stream shows its panels with live figures and charts', async () => {
  const { page, errors } = await openPage(ctx, base);
  await page.goto(base + '/');
  await page.locator(`[data-id="${urls[1]}"]`).click();
  const detail = page.locator(`[data-detail="${urls[1]}"]`);
  await detail.waitFor();
  for (const title of ['Transporte', 'TS', 'TR 101 290', 'PIDs', 'Programa'])
    check((await detail.locator('.panel h3', { hasText: title }).count()) > 0, `panel ${title}`);
  // PAT (PID 0) and the PMT and elementary streams of the ffmpeg stream show up.
  await waitFor(async () => (await detail.locator('.panel tbody tr').filter({ hasText: /^0 0x0/ }).count()) > 0, T);
  await waitFor(async () => (await detail.locator('.prog-es').count()) >= 2, T);
  await waitFor(async () => numberIn(await detail.locator('.summary .stat').first().locator('.stat-v').textContent()) > 0.3, T);
  check((await detail.locator('.uplot').count()) === 2, 'two charts');
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.close();
});

test('theme and language switches persist across a reload', async () => {
  const { page } = await openPage(ctx, base);
  await page.goto(base + '/');
  await page.locator('[data-view="list"]').waitFor();
  check((await page.locator('[data-view="list"]').textContent()) === 'Lista', 'Spanish from the browser language');
  const theme0 = await page.evaluate(() => document.documentElement.dataset.theme);
  await page.locator('[data-lang="en"]').click();
  await page.locator('[data-theme-toggle]').click();
  const theme1 = await page.evaluate(() => document.documentElement.dataset.theme);
  check(theme1 !== theme0, 'theme toggled');
  await page.reload();
  await page.locator('[data-view="list"]').waitFor();
  check((await page.locator('[data-view="list"]').textContent()) === 'List', 'English kept after reload');
  check((await page.evaluate(() => document.documentElement.dataset.theme)) === theme1, 'theme kept after reload');
  await page.locator('[data-lang="pt"]').click();
  check((await page.locator('[data-view="grid"]').textContent()) === 'Mosaico', 'Portuguese');
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test('mosaic shows every stream and clamps 12 columns on a 660-pixel window to 6', async () => {
  const { page, errors } = await openPage(ctx, base);
  await page.goto(base + '/');
  await page.locator('[data-view="grid"]').click();
  await waitFor(async () => (await page.locator('[data-tile]').count()) === urls.length, T);
  await page.setViewportSize({ width: 660, height: 800 });
  await page.evaluate(() => localStorage.setItem('gridCols', '12'));
  await page.reload();
  await page.locator('[data-view="grid"]').click();
  await page.locator('[data-clamped]').waitFor();
  check((await page.locator('[data-cols]').getAttribute('data-cols')) === '6', 'six columns used');
  await page.locator('[data-tile]').first().click();
  await page.locator('[data-detail]').waitFor();
  check(errors.length === 0, 'console errors: ' + errors.join(' | '));
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

test('bulk import adds streams from lines and from JSON', async () => {
  const { page } = await openPage(ctx, admin.url);
  await page.goto(admin.url + '/');
  const [p3, p4, p5] = [await freePort(), await freePort(), await freePort()];
  const open = async () => {
    await page.locator('[data-import]').click();
    await page.locator('[data-bulk]').waitFor();
  };
  check((await page.locator('[data-filter]').count()) === 0, 'no text filter below four streams');
  await open();
  await page.locator('[data-bulk] textarea').fill(`udp://127.0.0.1:${p3} | Tercero\nudp://127.0.0.1:${p4}\nftp://nada|malo\n`);
  await page.locator('[data-bulk-run]').click();
  const result = page.locator('[data-bulk-result]');
  await result.waitFor();
  check(/2 agregados/.test(await result.textContent()), 'two added: ' + (await result.textContent()));
  check((await result.locator('li.err').count()) === 1, 'one failed line listed');
  await page.keyboard.press('Escape');
  await page.locator('[data-bulk]').waitFor({ state: 'detached' });
  await page.locator('.row-name', { hasText: 'Tercero' }).waitFor();
  await open();
  await page.locator('[data-bulk] textarea').fill(JSON.stringify({ streams: [{ url: ` udp://127.0.0.1:${p5} `, name: 'Quinto', group: 'Grupo B' }, { name: 'sin url' }] }));
  await page.locator('[data-bulk-run]').click();
  await page.locator('[data-bulk-result]').waitFor();
  check(/1 agregados/.test(await page.locator('[data-bulk-result]').textContent()), 'one added from JSON');
  await page.keyboard.press('Escape');
  await page.locator('[data-group="Grupo B"] .row-name', { hasText: 'Quinto' }).waitFor();
  // From four streams on, the text filter matches names and addresses.
  await page.locator('[data-filter]').fill('quin');
  await waitFor(async () => (await page.locator('[data-id]').count()) === 1, T);
  await page.locator('[data-filter]').fill(String(p3));
  await waitFor(async () => (await page.locator('[data-id]').count()) === 1, T);
  await page.locator('[data-filter]').fill('');
  // Remove them again through selection mode so the agent is left as it was.
  page.on('dialog', (d) => d.accept());
  await page.locator('[data-pick]').click();
  await page.locator('[data-selbar]').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('[data-selbar]').waitFor({ state: 'detached' });
  await page.locator('[data-pick]').click();
  for (const p of [p3, p4, p5]) await page.locator(`[data-id="udp://127.0.0.1:${p}"]`).click();
  await page.locator('[data-selbar] button.danger').click();
  await waitFor(async () => (await page.locator('[data-id]').count()) === 1, T);
  await page.close();
});

test('pausing a stream shows it paused with a resume button, and resuming brings it back', async () => {
  const { page } = await openPage(ctx, admin.url);
  await page.goto(admin.url + '/');
  await page.locator(`[data-id="${adminURL}"]`).click();
  await page.locator(`[data-detail="${adminURL}"] .detail-head button`, { hasText: 'Pausar' }).click();
  await page.locator('[data-detail].paused [data-resume]').waitFor();
  check((await page.locator('[data-detail].paused .badge').textContent()) === 'PAUSADO', 'paused badge');
  await page.locator('[data-resume]').click();
  await page.locator(`[data-detail="${adminURL}"] .summary`).waitFor();
  await page.close();
});

test('screenshots of the list and the mosaic, dark and light, wide and narrow', async () => {
  const { page } = await openPage(ctx, base);
  for (const theme of ['dark', 'light'])
    for (const [w, hgt] of [[1440, 900], [390, 844]]) {
      await page.setViewportSize({ width: w, height: hgt });
      await page.goto(base + '/');
      await page.evaluate((th) => localStorage.setItem('theme', th), theme);
      await page.reload();
      await page.locator(`[data-id="${urls[0]}"]`).click();
      await page.locator('.uplot').first().waitFor();
      await page.waitForTimeout(1500); // let the charts gather a few points
      await page.screenshot({ path: join(artefacts, `list-${theme}-${w}x${hgt}.png`) });
      await page.locator('[data-view="grid"]').click();
      await page.locator('[data-tile]').first().waitFor();
      await page.screenshot({ path: join(artefacts, `mosaic-${theme}-${w}x${hgt}.png`) });
    }
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

// Logins: a second agent with logins on, an admin and a viewer account.
test('login with a wrong then a right password; a viewer sees no add bar and no selection mode', async () => {
  const auth = { admin: { user: 'admin', pass: 'clave-admin-1' }, viewer: { user: 'mirador', pass: 'clave-viewer-1' } };
  const h2 = tempHome();
  const port = await freePort();
  const sender = ffmpegUDP(port);
  const a2 = await startAgent({ bin, home: h2.dir, auth, streams: [{ url: `udp://127.0.0.1:${port}` }] });
  try {
    const { page, errors, outside } = await openPage(ctx, a2.url);
    await page.goto(a2.url + '/');
    await page.waitForURL(/\/login$/);
    check((await page.locator('[data-t="b"]').textContent()) === 'Ingresar', 'Spanish login');
    // The product name is one word: its two halves are not spread apart as separate items.
    const gap = await page.evaluate(() => {
      const h1 = document.querySelector('h1');
      const walker = document.createTreeWalker(h1, NodeFilter.SHOW_TEXT);
      let sig = null;
      for (let n = walker.nextNode(); n && !sig; n = walker.nextNode()) if (n.data.includes('sig')) sig = n;
      const r = document.createRange();
      r.selectNodeContents(sig);
      return h1.querySelector('b').getBoundingClientRect().left - r.getBoundingClientRect().right;
    });
    check(gap < 2, `login heading reads "sigwarden" (gap ${gap} px)`);
    await page.locator('#user').fill('admin');
    await page.locator('#pass').fill('mala');
    await page.locator('[data-t="b"]').click();
    await waitFor(async () => (await page.locator('#err').textContent()) === 'credenciales incorrectas', T);
    await page.locator('[data-lang="en"]').click();
    check((await page.locator('#err').textContent()) === 'invalid credentials', 'error follows the language');
    await page.locator('#pass').fill(auth.admin.pass);
    await page.locator('[data-t="b"]').click();
    await page.waitForURL(a2.url + '/');
    await page.locator('[data-add-url]').waitFor();
    check((await page.locator('[data-view="list"]').textContent()) === 'List', 'language chosen on the login page holds');
    await ctx.clearCookies();
    await page.goto(a2.url + '/login');
    await page.locator('#user').fill(auth.viewer.user);
    await page.locator('#pass').fill(auth.viewer.pass);
    await page.locator('[data-t="b"]').click();
    await page.waitForURL(a2.url + '/');
    await page.locator('.ro').waitFor();
    await page.locator('[data-id]').first().waitFor();
    check((await page.locator('[data-add-url]').count()) === 0, 'no add bar for a viewer');
    check((await page.locator('[data-pick]').count()) === 0, 'no selection mode for a viewer');
    check((await page.locator('.detail .icon').count()) === 0, 'no pencils for a viewer');
    check(outside.length === 0, 'requests outside the agent: ' + outside.join(' '));
    check(errors.every((e) => /401|Unauthorized/.test(e)), 'console errors: ' + errors.join(' | '));
    await page.evaluate(() => localStorage.clear());
    await ctx.clearCookies();
    await page.close();
  } finally {
    await a2.stop();
    await sender.stop();
    h2.remove();
  }
});

// ---------------------------------------------------------------- run

const failed = await run({ ctx, artefacts, only, prefix: 'browser' });
await browser.close();
await agent.stop();
await admin.stop();
await Promise.all(senders.map((s) => s.stop()));
home.remove();
adminHome.remove();
process.exit(failed ? 1 : 0);
