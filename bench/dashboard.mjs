// Dashboard figures: app.js size, first meaningful paint of a 200-stream dashboard, and the
// page's own CPU while 200 streams report every 500 ms.
//   SW_NODE_MODULES=build/release/web/npm/node_modules node bench/dashboard.mjs BINARY WEB_ROOT
// The streams' snapshots are one real snapshot of the agent (taken from an ffmpeg stream)
// repeated per stream, so the figures are the page's, not the machine's load of 200 streams.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { loadavg, cpus } from 'node:os';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { startAgent, tempHome } from '../tests/dash/support/agent.mjs';
import { freePort, ffmpegUDP, launchBrowser } from '../tests/dash/support/util.mjs';

const [bin, root] = process.argv.slice(2);
const N = 200;
const CPU_SECONDS = 30;

const app = readFileSync(join(root, 'static', 'app.js'));
console.log(`dashboard app.js: ${(app.length / 1024).toFixed(1)} KiB minified, ${(gzipSync(app).length / 1024).toFixed(1)} KiB gzip`);

// One real snapshot of a receiving stream.
async function realSnapshot(home) {
  const port = await freePort();
  const sender = ffmpegUDP(port);
  const agent = spawn(bin, ['-o', 'json', '-state', 'off', `udp://127.0.0.1:${port}`], { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'ignore'] });
  let line = '';
  for await (const l of createInterface({ input: agent.stdout })) {
    const s = JSON.parse(l);
    if (s.health === 'RECEIVING' && s.TS?.PIDs?.length) {
      line = l;
      break;
    }
  }
  agent.kill('SIGTERM');
  await sender.stop();
  return line;
}

const home = tempHome();
const template = await realSnapshot(home.dir);
const streams = Array.from({ length: N }, (_, i) => ({ url: `udp://127.0.0.1:${20000 + i}`, name: `Canal ${String(i + 1).padStart(3, '0')}`, group: `Grupo ${(i % 8) + 1}` }));
const agent = await startAgent({ bin: '/nonexistent', root, home: home.dir, streams, synthetic: { template, intervalMs: 500 } });
const browser = await launchBrowser();
const page = await browser.ctx.newPage();

// The moment the side bar lists every stream and the first stream's detail with its charts is
// in the page, noted by the page itself (from the start of navigation).
await page.addInitScript((n) => {
  new MutationObserver((_, obs) => {
    if (document.querySelectorAll('[data-id]').length >= n && document.querySelector('.summary .stat-v') && document.querySelector('.uplot')) {
      window.__meaningful = performance.now();
      obs.disconnect();
    }
  }).observe(document, { subtree: true, childList: true });
}, N);
await page.goto(agent.url + '/');
await page.waitForFunction(() => window.__meaningful, null, { timeout: 60000 });
const fmp = await page.evaluate(() => window.__meaningful);
const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN);
console.log(`dashboard first meaningful paint, ${N} streams (side bar, detail and charts drawn): ${fmp.toFixed(0)} ms (first contentful paint ${paint.toFixed(0)} ms; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores)`);

const cdp = await browser.ctx.newCDPSession(page);
await cdp.send('Performance.enable');
const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
for (const view of ['list', 'grid']) {
  await page.locator(`[data-view="${view}"]`).click();
  await page.waitForTimeout(3000);
  const a = await metric();
  await page.waitForTimeout(CPU_SECONDS * 1000);
  const b = await metric();
  const wall = b.Timestamp - a.Timestamp;
  const task = (b.TaskDuration - a.TaskDuration) / wall;
  const script = (b.ScriptDuration - a.ScriptDuration) / wall;
  console.log(`dashboard page CPU, ${N} streams at 500 ms, ${view} view: ${(task * 100).toFixed(1)}% of a core (script ${(script * 100).toFixed(1)}%) over ${wall.toFixed(0)} s`);
}

await browser.close();
await agent.stop();
home.remove();
