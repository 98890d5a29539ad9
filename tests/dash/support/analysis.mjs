// Fixtures of the analysis views' browser tests: a UDP splitter that copies one real stream to
// several ports with a delay, injected losses or a cut; the agent with the options these views
// need; and a pre-filled event store.
import { createSocket } from 'node:dgram';
import { createServer } from 'node:http';
import { spawn, execFileSync } from 'node:child_process';
import { freePort, waitFor, httpGet } from './util.mjs';

// Receives datagrams on a free port and forwards each to every output. An output is
// {port, delayMs, dropEvery, cut}: delayMs holds datagrams back, dropEvery drops one datagram in
// that many (continuity errors downstream), cut (changeable later) stops forwarding altogether.
export async function startSplitter(outputs) {
  const port = await freePort();
  const rx = createSocket('udp4');
  const tx = createSocket('udp4');
  let n = 0;
  let closed = false;
  rx.on('message', (msg) => {
    n++;
    for (const o of outputs) {
      if (o.cut) continue;
      if (o.dropEvery && n % o.dropEvery === 0) continue;
      const send = () => !closed && tx.send(msg, o.port, '127.0.0.1');
      if (o.delayMs) setTimeout(send, o.delayMs);
      else send();
    }
  });
  await new Promise((res) => rx.bind(port, '127.0.0.1', res));
  return { port, close: () => ((closed = true), rx.close(), tx.close()) };
}

// The real agent serving the dashboard with extra options (for example -problems, -events).
export async function startAgentWith(bin, home, args, urls) {
  const port = await freePort();
  const child = spawn(bin, ['-o', 'none', '-web', `127.0.0.1:${port}`, ...args, ...urls], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`agent exited: ${stderr}`);
    return (await httpGet(url + '/healthz').catch(() => null))?.status === 200;
  }, 60000);
  const stop = () =>
    new Promise((res) => {
      if (child.exitCode !== null) return res();
      child.once('exit', res);
      child.kill('SIGTERM');
      setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 10000);
    });
  return { url, stop, log: () => stderr };
}

// Creates the event store through the agent (it makes its own schema), then writes metric
// samples for id with sqlite3: count samples every stepMs ending at untilMs, at mbps.
export async function prefillHistory(bin, home, db, { id, untilMs, count, stepMs, mbps }) {
  const a = await startAgentWith(bin, home, ['-events', db, '-state', 'off'], []);
  await a.stop();
  const rows = [];
  for (let i = count - 1; i >= 0; i--) {
    const at = BigInt(untilMs - i * stepMs) * 1000000n;
    rows.push(`('${id.replace(/'/g, "''")}', ${at}, 2, ${mbps}, 0, 0)`);
  }
  const sql = `BEGIN; INSERT INTO samples (source_id, at_ns, health, mbps, cc_errors, aux) VALUES ${rows.join(',')}; COMMIT;`;
  execFileSync('sqlite3', [db, sql]);
  return Number(execFileSync('sqlite3', [db, `SELECT count(*) FROM samples WHERE source_id = '${id.replace(/'/g, "''")}'`]).toString());
}

// A central hub that accepts every ingest batch; counts them.
export async function startHub() {
  const port = await freePort();
  let batches = 0;
  const srv = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      if (req.url === '/api/v1/ingest') batches++;
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
    });
  });
  await new Promise((res) => srv.listen(port, '127.0.0.1', res));
  return { url: `http://127.0.0.1:${port}`, batches: () => batches, close: () => srv.close() };
}
