// Small helpers of the browser tests: free ports, polling, HTTP, stream senders, the browser.
import { createServer } from 'node:net';
import { request } from 'node:http';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

// Children started by the tests and benchmarks die with the node process, whatever ends it (a
// failed assertion at the top level included), so no sender or agent outlives a run.
const children = new Set();
process.on('exit', () => {
  for (const c of children) if (c.exitCode === null && !c.signalCode) c.kill('SIGKILL');
});
export function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

// A port that binds now, below the kernel's ephemeral range: one the kernel numbers itself (a
// peer's sending socket) could be taken by another process before the test uses it. The browser
// tests run one at a time and have the top 2000 ports below that range to themselves (the C++
// and Python tests claim theirs under it), so their picks never meet another test's.
const SPAN = 2000;
let nextPort = Math.floor(Math.random() * SPAN);
function ephemeralLow() {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]) || 0;
  } catch {
    return 0;
  }
}
function bindOnce(port) {
  return new Promise((res) => {
    const s = createServer();
    s.unref();
    s.once('error', () => res(0));
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => res(got));
    });
  });
}
export async function freePort() {
  const low = ephemeralLow();
  if (low >= SPAN + 1024) {
    for (let i = 0; i < SPAN; i++) {
      const port = low - SPAN + (nextPort++ % SPAN);
      if (await bindOnce(port)) return port;
    }
  }
  return bindOnce(0);
}

// Polls fn until it returns a truthy value; rejects after ms.
export async function waitFor(fn, ms, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, every));
  }
}

export function httpGet(url) {
  return new Promise((res, rej) => {
    const r = request(url, { timeout: 2000 }, (resp) => {
      resp.resume();
      resp.on('end', () => res({ status: resp.statusCode, headers: resp.headers }));
    });
    r.on('error', rej);
    r.on('timeout', () => r.destroy(new Error('timeout')));
    r.end();
  });
}

// A real MPEG-TS stream from ffmpeg to a UDP port on loopback (small picture, low rate).
// args: extra output options (for example the PCR period).
export function ffmpegUDP(port, { seconds = 600, args: extra = [] } = {}) {
  const args = [
    '-hide_banner', '-loglevel', 'error', '-re',
    '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=15:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=1000:sample_rate=48000:duration=${seconds}`,
    '-c:v', 'mpeg2video', '-b:v', '600k', '-g', '15', '-c:a', 'mp2', '-b:a', '96k',
    ...extra, '-f', 'mpegts', '-muxrate', '1000k', `udp://127.0.0.1:${port}?pkt_size=1316`,
  ];
  const c = track(spawn('ffmpeg', args, { stdio: 'ignore' }));
  return {
    stop: () =>
      new Promise((res) => {
        if (c.exitCode !== null) return res();
        c.once('exit', res);
        c.kill('SIGTERM');
      }),
  };
}

// playwright-core from the build tree's npm packages.
export async function loadPlaywright() {
  const modules = resolve(process.env.SW_NODE_MODULES || 'node_modules');
  const req = createRequire(join(modules, 'noop.js'));
  const m = await import(pathToFileURL(req.resolve('playwright-core')).href);
  return m.default || m;
}

// Debian's chromium, headless, with a fresh profile; never a downloaded browser.
export async function launchBrowser() {
  const { chromium } = await loadPlaywright();
  const profile = mkdtempSync(join(tmpdir(), 'sw-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1440, height: 900 },
    locale: 'es-AR',
    timeout: 180000, // a loaded two-core machine can take a minute to start it
  });
  return {
    ctx,
    close: async () => {
      await ctx.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A list of browser tests run in order; a failure screenshots the last open page as
// ARTEFACTS/PREFIX-failure-N.png and closes the pages. Only names containing `only` run.
export function suite() {
  const tests = [];
  const test = (name, fn) => tests.push({ name, fn });
  const run = async ({ ctx, artefacts, only, prefix }) => {
    let passed = 0;
    let failed = 0;
    for (const t of tests) {
      if (only && !t.name.includes(only)) continue;
      try {
        await t.fn();
        passed++;
        console.log(`ok   ${t.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}\n     ${e.stack || e}`);
        const pages = ctx.pages();
        if (pages.length) await pages[pages.length - 1].screenshot({ path: join(artefacts, `${prefix}-failure-${failed}.png`), fullPage: true }).catch(() => {});
        for (const p of pages) await p.close().catch(() => {});
      }
    }
    console.log(`${passed} passed, ${failed} failed`);
    return failed;
  };
  return { test, run };
}

export function check(cond, what) {
  if (!cond) throw new Error(what);
}
