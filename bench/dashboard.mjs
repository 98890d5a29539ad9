// Dashboard figures: app.js size, the size of the first /events burst, first meaningful paint of
// an N-stream dashboard (200 by default), and the page's own CPU while N streams report every
// 500 ms.
//   SW_NODE_MODULES=build/release/web/npm/node_modules node bench/dashboard.mjs BINARY WEB_ROOT [N] [paint]
// With "paint" the CPU figures are skipped.
// The agent is the real one (BINARY -web) watching 200 UDP streams from sw-loadsend (found next
// to BINARY), 0.5 Mbit/s each, in eight groups.
import { readFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { gzipSync } from 'node:zlib';
import { loadavg, cpus } from 'node:os';
import { spawn } from 'node:child_process';
import { startAgent, tempHome } from '../tests/dash/support/agent.mjs';
import { launchBrowser, track } from '../tests/dash/support/util.mjs';

const [bin, root, count, mode] = process.argv.slice(2);
const N = Number(count) || 200;
const CPU_SECONDS = 30;

const app = readFileSync(join(root, 'static', 'app.js'));
console.log(`dashboard app.js: ${(app.length / 1024).toFixed(1)} KiB minified, ${(gzipSync(app).length / 1024).toFixed(1)} KiB gzip`);

// 200 consecutive free ports: probe a base until the whole run is free.
async function portRun(n) {
  for (let tries = 0; tries < 50; tries++) {
    const base = 20000 + Math.floor(Math.random() * 30000);
    const { createSocket } = await import('node:dgram');
    const socks = [];
    let ok = true;
    for (let i = 0; i < n && ok; i++) {
      const s = createSocket('udp4');
      ok = await new Promise((res) => (s.once('error', () => res(false)), s.bind(base + i, '127.0.0.1', () => res(true))));
      socks.push(s);
    }
    for (const s of socks) s.close();
    if (ok) return base;
  }
  throw new Error('no run of free UDP ports');
}

const loadsend = join(dirname(bin), 'sw-loadsend');
if (!existsSync(loadsend)) throw new Error(`${loadsend} not built`);
const basePort = await portRun(N);
const home = tempHome();
const streams = Array.from({ length: N }, (_, i) => ({ url: `udp://127.0.0.1:${basePort + i}`, name: `Canal ${String(i + 1).padStart(3, '0')}`, group: `Grupo ${(i % 8) + 1}` }));
const agent = await startAgent({ bin, home: home.dir, streams, args: ['-events', 'off'] });
const sender = track(spawn(loadsend, ['-port', String(basePort), '-n', String(N), '-rate', '0.5', '-duration', '10m'], { stdio: 'ignore' }));
// A few seconds for every stream to start receiving before the page is opened.
await new Promise((r) => setTimeout(r, 8000));
// The first burst: what the page reads before anything else, with and without ?history=.
async function burstBytes(path) {
  const ctl = new AbortController();
  const r = await fetch(agent.url + path, { signal: ctl.signal });
  const reader = r.body.getReader();
  // The burst ends where live updates begin: at the first stream whose snapshot comes again.
  let text = '';
  let idle = null;
  const seen = new Set();
  for (;;) {
    const next = await Promise.race([reader.read(), new Promise((res) => (idle = setTimeout(() => res(null), 2000)))]);
    clearTimeout(idle);
    if (!next || next.done) break;
    text += Buffer.from(next.value).toString('latin1');
    let end = -1;
    for (const m of text.matchAll(/(?:^|\n\n)data: \{"SourceID":("[^"]*")/g)) {
      if (seen.has(m[1])) {
        end = m.index;
        break;
      }
      seen.add(m[1]);
    }
    if (end >= 0) {
      text = text.slice(0, end);
      break;
    }
    seen.clear();
  }
  ctl.abort();
  return text.length;
}
const full = await burstBytes('/events');
const first = await burstBytes('/events?history=' + encodeURIComponent(streams[0].url));
console.log(`first /events burst, ${N} streams: ${(full / 1048576).toFixed(2)} MiB with every history, ${(first / 1048576).toFixed(2)} MiB with the shown stream's only (what the page asks for)`);

const browser = await launchBrowser();
const page = await browser.ctx.newPage();

// The moment the side bar lists every stream and the first stream's detail with its charts is
// in the page, noted by the page itself (from the start of navigation), and the moment the frame
// that shows them is drawn: the first message handled after that frame's animation callbacks
// (what counts as the first meaningful paint).
await page.addInitScript((n) => {
  const marks = (window.__marks = {});
  new MutationObserver((_, obs) => {
    const now = performance.now();
    if (!marks.ids && document.querySelectorAll('[data-id]').length >= n) marks.ids = now;
    if (!marks.detail && document.querySelector('.summary .stat-v')) marks.detail = now;
    if (!marks.charts && document.querySelector('.uplot')) marks.charts = now;
    if (marks.ids && marks.detail && marks.charts) {
      marks.dom = now;
      obs.disconnect();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => (window.__meaningful = performance.now());
        ch.port2.postMessage(0);
      });
    }
  }).observe(document, { subtree: true, childList: true });
}, N);
await page.goto(agent.url + '/');
await page.waitForFunction(() => window.__meaningful, null, { timeout: 180000 });
const fmp = await page.evaluate(() => window.__meaningful);
const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN);
const marks = await page.evaluate(() => window.__marks);
console.log(`dashboard first meaningful paint, ${N} streams (side bar, detail and charts drawn): ${fmp.toFixed(0)} ms (in the page: side bar ${marks.ids.toFixed(0)}, detail ${marks.detail.toFixed(0)}, charts ${marks.charts.toFixed(0)}; first contentful paint ${paint.toFixed(0)} ms; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores)`);

const cdp = await browser.ctx.newCDPSession(page);
await cdp.send('Performance.enable');
const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
for (const view of mode === 'paint' ? [] : ['list', 'grid']) {
  await page.locator(`[data-view="${view}"]`).click();
  await page.waitForTimeout(3000);
  const a = await metric();
  await page.waitForTimeout(CPU_SECONDS * 1000);
  const b = await metric();
  const wall = b.Timestamp - a.Timestamp;
  const task = (b.TaskDuration - a.TaskDuration) / wall;
  const script = (b.ScriptDuration - a.ScriptDuration) / wall;
  // CPU time proper (not stretched by other processes on a busy machine): the renderer's main
  // thread and the whole renderer process.
  const thread = (b.ThreadTime - a.ThreadTime) / wall;
  const proc = (b.ProcessTime - a.ProcessTime) / wall;
  console.log(`dashboard page CPU, ${N} streams at 500 ms, ${view} view: ${(task * 100).toFixed(1)}% of a core in tasks (script ${(script * 100).toFixed(1)}%), main-thread CPU ${(thread * 100).toFixed(1)}%, renderer process CPU ${(proc * 100).toFixed(1)}%, over ${wall.toFixed(0)} s (load average ${loadavg()[0].toFixed(1)})`);
}

await browser.close();
sender.kill('SIGTERM');
await agent.stop();
home.remove();
