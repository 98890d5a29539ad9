// Starts the agent for the browser tests.
//
// The real binary is used whenever it serves the dashboard (`sigwarden -web`). A binary built
// without the web sink gets a thin HTTP front instead: it serves the built dashboard tree and
// turns the JSON lines of real `sigwarden -o json` processes (one per stream, so streams can
// be added, paused and removed) into the /events frames and the few /api calls the views
// make. Snapshots are always the agent's own.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, basename } from 'node:path';
import { randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { freePort, waitFor, httpGet } from './util.mjs';

export async function startAgent(opts) {
  // Synthetic load (benchmarks) always goes through the front.
  const real = opts.synthetic ? null : await tryReal(opts);
  return real || startFront(opts);
}

// ---------------------------------------------------------------- the real web sink

// Routes the pages call that an agent may not offer yet (the administration API lands apart
// from the web sink); a real agent that answers 404 on one of them lists it in `missing`.
const PAGE_ROUTES = ['/api/streams', '/api/groups', '/api/incidents', '/api/uptime', '/api/self', '/api/hub', '/api/thumb'];

async function tryReal({ bin, streams, auth, home, needs = [] }) {
  const port = await freePort();
  const args = ['-o', 'none', '-web', `127.0.0.1:${port}`, ...(auth ? ['-auth', `${auth.admin.user}:${auth.admin.pass}`] : []), ...streams.map((s) => s.url)];
  const child = spawn(bin, args, { env: { ...process.env, HOME: home }, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  let failed = false;
  child.on('error', () => (failed = true));
  child.stderr.on('data', (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  const up = await waitFor(async () => {
    if (failed || child.exitCode !== null) return 'exit';
    const r = await httpGet(base + '/img/app.png').catch(() => null);
    return r ? (r.status === 200 ? 'ok' : 'no') : null;
  }, 8000).catch(() => null);
  const missing = [];
  if (up === 'ok' && !auth)
    for (const p of new Set([...needs, ...PAGE_ROUTES])) if ((await httpGet(base + p).catch(() => ({ status: 0 }))).status === 404) missing.push(p);
  if (up === 'ok' && auth)
    for (const p of needs) if ((await httpGet(base + p).catch(() => ({ status: 0 }))).status === 404) missing.push(p);
  if (up === 'ok' && needs.some((p) => missing.includes(p))) {
    stopChild(child);
    return null;
  }
  if (up === 'ok') {
    // The viewer account is a dashboard setting: the admin sets it through the API.
    const ensureViewer = async () => {
      const r = await fetch(base + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(auth.admin) });
      const cookie = (r.headers.get('set-cookie') || '').split(';')[0];
      const put = await fetch(base + '/api/access', {
        method: 'PUT',
        headers: { 'Content-Type': 'application/json', Cookie: cookie },
        body: JSON.stringify({ viewer_enabled: true, viewer_user: auth.viewer.user, viewer_password: auth.viewer.pass }),
      });
      if (!put.ok) throw new Error(`viewer account: ${put.status} ${await put.text()}`);
    };
    return { url: base, mode: 'agent', missing, stop: () => stopChild(child), log: () => stderr, ensureViewer: auth ? ensureViewer : null };
  }
  stopChild(child);
  return null;
}

function stopChild(c) {
  return new Promise((res) => {
    if (!c || c.exitCode !== null || c.signalCode) return res();
    c.once('exit', res);
    c.kill('SIGTERM');
    setTimeout(() => c.exitCode === null && c.kill('SIGKILL'), 5000);
  });
}

// ---------------------------------------------------------------- the HTTP front

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'application/javascript; charset=utf-8', '.woff2': 'font/woff2', '.png': 'image/png' };

async function startFront({ bin, root, streams, auth, home, synthetic }) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const state = new Map(); // url → {name, group, paused, child}
  const snaps = new Map(); // url → latest JSON text
  const hist = new Map(); // url → {t, mbps, cc, aux}
  const clients = new Set();
  const sessions = new Map(); // token → role
  let groupOrder = [];

  const send = (frame) => {
    for (const c of clients) c.write(frame);
  };
  const onLine = (line) => {
    let s;
    try {
      s = JSON.parse(line);
    } catch {
      return;
    }
    const e = state.get(s.SourceID);
    if (!e || e.paused) return;
    if (e.name) s.Name = e.name;
    const text = JSON.stringify(s);
    snaps.set(s.SourceID, text);
    let h = hist.get(s.SourceID);
    if (!h) hist.set(s.SourceID, (h = { t: [], mbps: [], cc: [], aux: [] }));
    h.t.push(Date.parse(s.At));
    h.mbps.push(s.TS?.MbpsTotal ?? 0);
    h.cc.push(s.TS?.CCErrors ?? 0);
    h.aux.push(s.Transport?.SRT?.MsRTT ?? s.Transport?.HLS?.DownloadRatio ?? 0);
    send(`data: ${text}\n\n`);
  };
  const watch = (url) => {
    if (synthetic) return null;
    const c = spawn(bin, ['-o', 'json', '-state', 'off', url], { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'ignore'] });
    createInterface({ input: c.stdout }).on('line', onLine);
    return c;
  };
  const add = (url, name = '', group = '') => {
    if (state.has(url)) return false;
    state.set(url, { name, group, paused: false, child: watch(url) });
    return true;
  };
  const forget = (url) => {
    snaps.delete(url);
    hist.delete(url);
    send(`event: removed\ndata: ${url}\n\n`);
  };
  for (const s of streams) add(s.url, s.name, s.group);

  // Synthetic load for the performance figures: every stream reports a copy of one real
  // snapshot at the given interval.
  let synthTimer = null;
  if (synthetic) {
    const tpl = JSON.parse(synthetic.template);
    let cc = 0;
    synthTimer = setInterval(() => {
      const at = new Date().toISOString();
      for (const [url, e] of state) {
        if (e.paused) continue;
        tpl.SourceID = tpl.URI = url;
        tpl.Name = e.name;
        tpl.At = at;
        tpl.TS.MbpsTotal = 4 + Math.random();
        tpl.TS.CCErrors = cc;
        onLine(JSON.stringify(tpl));
      }
      cc += Math.random() < 0.1 ? 1 : 0;
    }, synthetic.intervalMs);
  }

  const roleOf = (req) => {
    if (!auth) return 'admin';
    const m = /(?:^|;\s*)sw_session=([^;]+)/.exec(req.headers.cookie || '');
    return (m && sessions.get(m[1])) || '';
  };
  const json = (res, code, body) => {
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(body === undefined ? '' : JSON.stringify(body));
  };
  const readBody = (req) =>
    new Promise((res) => {
      let b = '';
      req.on('data', (d) => (b += d));
      req.on('end', () => {
        try {
          res(JSON.parse(b));
        } catch {
          res(undefined);
        }
      });
    });
  const file = (res, path) => {
    if (!existsSync(path)) return json(res, 404, { error: 'not found' });
    res.writeHead(200, { 'Content-Type': TYPES[path.slice(path.lastIndexOf('.'))] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
    res.end(readFileSync(path));
  };
  const list = () =>
    [...state].sort(([a], [b]) => a.localeCompare(b)).map(([url, e]) => (e.paused ? { url, name: e.name, group: e.group, paused: true } : { url, name: e.name, group: e.group }));

  const server = createServer(async (req, res) => {
    const u = new URL(req.url, base);
    const p = u.pathname;
    const id = u.searchParams.get('id') || '';
    if (p.startsWith('/img/')) return file(res, join(root, 'img', basename(p)));
    if (auth && p === '/login') return file(res, join(root, 'static', 'login.html'));
    if (auth && p === '/api/login') {
      const b = (await readBody(req)) || {};
      const who = Object.entries(auth).find(([, v]) => v.user === b.user && v.pass === b.pass);
      if (!who) return json(res, 401, { error: 'credenciales incorrectas' });
      const tok = randomBytes(16).toString('hex');
      sessions.set(tok, who[0]);
      res.setHeader('Set-Cookie', `sw_session=${tok}; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200`);
      return json(res, 200, { ok: true, role: who[0] });
    }
    const role = roleOf(req);
    if (!role) {
      if (req.method === 'GET' && (req.headers.accept || '').includes('text/html')) {
        res.writeHead(302, { Location: '/login' });
        return res.end();
      }
      return json(res, 401, { error: 'no autorizado' });
    }
    if (role === 'viewer' && !['GET', 'HEAD'].includes(req.method) && p !== '/api/logout') return json(res, 403, { error: 'solo lectura' });
    if (p === '/') return file(res, join(root, 'static', 'index.html'));
    if (p === '/app.js') return file(res, join(root, 'static', 'app.js'));
    if (p.startsWith('/fonts/')) return file(res, join(root, 'static', 'fonts', basename(p)));
    if (p === '/api/logout') {
      res.setHeader('Set-Cookie', 'sw_session=; Path=/; Max-Age=-1');
      return json(res, 200, { ok: true });
    }
    if (p === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
      res.flushHeaders();
      for (const text of snaps.values()) res.write(`data: ${text}\n\n`);
      for (const [url, h] of hist) res.write(`event: history\ndata: ${JSON.stringify({ source: url, ...h })}\n\n`);
      clients.add(res);
      req.on('close', () => clients.delete(res));
      return;
    }
    if (p === '/api/config')
      return json(res, 200, {
        audio: false, auth: !!auth, captures: false, diag: true, events: false, history: false, history_days: 30, hub: false,
        live: false, premium: !!auth, problems: false, relay: false, relay_srt: false, relay_udp: false, role, self: false,
        snmp: true, thumbs: false, version: 'front', web_open: false,
      });
    if (p === '/api/groups') {
      if (req.method === 'PUT') {
        groupOrder = ((await readBody(req)) || {}).order || [];
        return json(res, 204);
      }
      return json(res, 200, { order: groupOrder, streams: Object.fromEntries([...state].map(([k, e]) => [k, e.group])) });
    }
    if (p === '/api/streams') {
      if (req.method === 'GET') return json(res, 200, { streams: list() });
      if (req.method === 'DELETE') {
        const e = state.get(id);
        if (!e) return json(res, 404, { error: `no se está monitoreando "${id}"` });
        stopChild(e.child);
        state.delete(id);
        forget(id);
        return json(res, 200, { removed: id });
      }
      const b = await readBody(req);
      if (b === undefined) return json(res, 400, { error: 'body inválido' });
      if (req.method === 'POST') {
        const items = Array.isArray(b) ? b : b.streams;
        if (Array.isArray(items) && items.length) {
          let removed = 0;
          const urls = new Set(items.map((x) => String(x.url || '').trim()).filter(Boolean));
          if (b.replace)
            for (const [url, e] of [...state])
              if (!urls.has(url)) {
                stopChild(e.child);
                state.delete(url);
                forget(url);
                removed++;
              }
          let added = 0, skipped = 0;
          const results = items.map((x) => {
            const url = String(x.url || '').trim();
            if (!url) return { url, ok: false, error: 'url vacía' };
            if (!/^(udp|srt|rtp|https?):\/\//.test(url)) return { url, ok: false, error: `URL inválida "${url}"` };
            if (add(url, (x.name || '').trim(), (x.group || '').trim())) added++;
            else skipped++;
            return { url, ok: true };
          });
          return json(res, 200, { added, removed, results, skipped, total: items.length });
        }
        const url = String(b.url || '').trim();
        if (!url) return json(res, 400, { error: 'body esperado' });
        if (!/^(udp|srt|rtp|https?):\/\//.test(url)) return json(res, 400, { error: `URL inválida "${url}"` });
        if (!add(url, (b.name || '').trim(), (b.group || '').trim())) return json(res, 400, { error: `ya se está monitoreando "${url}"` });
        return json(res, 201, { added: b.url });
      }
      if (req.method === 'PATCH') {
        const e = state.get(id);
        if (!e) return json(res, 404, { error: `no se está monitoreando "${id}"` });
        if (typeof b.name === 'string') e.name = b.name.trim();
        if (typeof b.group === 'string') e.group = b.group.trim();
        if (b.paused === true && !e.paused) {
          e.paused = true;
          stopChild(e.child);
          e.child = null;
          forget(id);
        } else if (b.paused === false && e.paused) {
          e.paused = false;
          e.child = watch(id);
        }
        return json(res, 200, { updated: id });
      }
    }
    json(res, 404, { error: '404 page not found' });
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    url: base,
    mode: 'front',
    missing: [],
    log: () => '',
    stop: async () => {
      clearInterval(synthTimer);
      for (const c of clients) c.destroy();
      server.close();
      await Promise.all([...state.values()].map((e) => stopChild(e.child)));
    },
  };
}

export function tempHome() {
  const dir = mkdtempSync(join(tmpdir(), 'sw-dash-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
