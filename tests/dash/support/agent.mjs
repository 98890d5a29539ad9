// Starts the real agent (`sigwarden -web`) for the browser tests and benchmarks, and talks to
// its API the way a script would (fetch with the login cookie).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, waitFor, httpGet, track } from './util.mjs';

// opts: bin, home, streams [{url, name, group}], auth {admin, viewer, super} (each {user, pass};
// viewer and super optional), args (extra options).
export async function startAgent({ bin, home, streams = [], auth = null, args = [] }) {
  const port = await freePort();
  const argv = ['-o', 'none', '-web', `127.0.0.1:${port}`];
  if (auth) argv.push('-auth', `${auth.admin.user}:${auth.admin.pass}`);
  if (auth?.super) argv.push('-super-auth', `${auth.super.user}:${auth.super.pass}`);
  argv.push(...args);
  const child = track(spawn(bin, argv, { env: { ...process.env, HOME: home }, stdio: ['ignore', 'ignore', 'pipe'] }));
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  const up = await waitFor(async () => {
    if (child.exitCode !== null || child.signalCode) return 'exit';
    const r = await httpGet(base + '/healthz').catch(() => null);
    return r && r.status === 200 ? 'ok' : null;
  }, 60000).catch(() => 'timeout');
  if (up !== 'ok') {
    await stopChild(child);
    throw new Error(`agent did not start (${up}): ${stderr}`);
  }

  const cookies = {};
  const login = async (who) => {
    if (!auth) return '';
    if (cookies[who]) return cookies[who];
    const r = await fetch(base + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(auth[who]) });
    if (!r.ok) throw new Error(`login ${who}: ${r.status}`);
    return (cookies[who] = (r.headers.get('set-cookie') || '').split(';')[0]);
  };
  // One API call as `who` (admin by default): {status, data, text}.
  const call = async (method, path, body, who = 'admin') => {
    const headers = { Cookie: await login(who) };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    return { status: r.status, data, text };
  };

  const agent = { url: base, call, login, stop: () => stopChild(child), log: () => stderr };
  // The viewer account is a dashboard setting: the admin sets it through the API.
  if (auth?.viewer) {
    const r = await call('PUT', '/api/access', { viewer_enabled: true, viewer_user: auth.viewer.user, viewer_password: auth.viewer.pass });
    if (r.status !== 204) throw new Error(`viewer account: ${r.status} ${r.text}`);
  }
  if (streams.length) {
    const r = await call('POST', '/api/streams', { streams });
    if (r.status !== 200 || r.data?.added !== streams.length) throw new Error(`adding streams: ${r.status} ${r.text}`);
  }
  return agent;
}

function stopChild(c) {
  return new Promise((res) => {
    if (!c || c.exitCode !== null || c.signalCode) return res();
    c.once('exit', res);
    c.kill('SIGTERM');
    setTimeout(() => c.exitCode === null && c.kill('SIGKILL'), 10000).unref();
  });
}

export function tempHome() {
  const dir = mkdtempSync(join(tmpdir(), 'sw-dash-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
