'use strict';
// The stand-in teams server as a process: its port and data folder from the
// environment, the listener it may be handed, GET /health, a 404 for
// anything else, no secret in its log.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, '..', 'main.js');

function listensOnce(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A port that was free a moment ago, chosen at random below the kernel's
// ephemeral range (from 20000), where no bind to port 0 and no outgoing
// connection lands: only another test that chose the same port can take it
// before the server binds it, and then the server is started again.
async function freePort() {
  let lo = 32768;
  let hi = 60999;
  try {
    [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  } catch {
    // the usual default
  }
  const [from, to] = lo - 1 >= 21000 ? [20000, lo - 1] : [hi + 1, 65535];
  for (let i = 0; i < 200; i++) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    if (await listensOnce(port)) return port;
  }
  throw new Error(`no free port between ${from} and ${to}`);
}

// With `handOver`, the server is given a listening socket as descriptor 3
// the way the application does it: a small Python launcher binds
// handOver.host on a free port, listens, and execs the server with
// VBT_PORT=<that port + handOver.portShift> and VBT_LISTEN_FD=3.
const HAND_OVER = `
import os, socket, sys
host, shift = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind((host, 0))
s.listen(16)
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)  # dup2 onto itself keeps close-on-exec
os.environ['VBT_PORT'] = str(s.getsockname()[1] + shift)
os.environ['VBT_LISTEN_FD'] = '3'
os.execv(sys.argv[3], [sys.argv[3], sys.argv[4]])
`;

function start(env, handOver) {
  const options = { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] };
  const child = handOver
    ? spawn('python3', ['-c', HAND_OVER, handOver.host, String(handOver.portShift ?? 0), process.execPath, SCRIPT], options)
    : spawn(process.execPath, [SCRIPT], options);
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const listening = new Promise((resolve, reject) => {
    child.stderr.on('data', () => { if (log.includes('listening')) resolve(); });
    child.once('exit', (code) => reject(new Error(`exited ${code}: ${log}`)));
  });
  return { child, listening, log: () => log };
}

async function get(port, target) {
  const res = await fetch(`http://127.0.0.1:${port}${target}`, { headers: { Authorization: 'Bearer tok-123' } });
  return { status: res.status, body: await res.json() };
}

// Starts the server on a free port; again on another one when the port was
// taken between the choice and the server's bind.
async function startOnFreePort(env) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const server = start({ ...env, VBT_PORT: String(port) });
    try {
      await server.listening;
      return { port, server };
    } catch (e) {
      if (attempt >= 5 || !server.log().includes('EADDRINUSE')) throw e;
    }
  }
}

test('answers /health, refuses other routes and logs no secret', async () => {
  const dataDir = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-teams-')), 'data');
  const { port, server } = await startOnFreePort({ VBT_DATA_DIR: dataDir, TEAMS_AUTH_MODE: 'jwt',
                                                   SUPABASE_JWT_SECRET: 'jwt-secret-xyz' });
  try {
    const health = await get(port, '/health');
    assert.strictEqual(health.status, 200);
    assert.deepStrictEqual(health.body, { status: 'ok', service: 'vorn-teams', authMode: 'jwt', jwtSecret: true, dataDir });
    assert.ok(fs.statSync(dataDir).isDirectory());
    const other = await get(port, '/teams');
    assert.strictEqual(other.status, 404);
  } finally {
    const exited = new Promise((resolve) => server.child.once('exit', resolve));
    server.child.kill('SIGTERM');
    assert.strictEqual(await exited, 0);
    fs.rmSync(path.dirname(dataDir), { recursive: true, force: true });
  }
  assert.ok(!server.log().includes('jwt-secret-xyz'));
  assert.ok(!server.log().includes('tok-123'));
});

test('a missing port or a descriptor that is no number from 3 ends it with an error', async () => {
  for (const env of [{ VBT_PORT: '' }, { VBT_PORT: '7777', VBT_LISTEN_FD: 'three' },
    { VBT_PORT: '7777', VBT_LISTEN_FD: '2' }, { VBT_PORT: '7777', VBT_LISTEN_FD: '3x' }]) {
    const server = start(env);
    const code = await new Promise((resolve) => server.child.once('exit', resolve));
    assert.strictEqual(code, 2, JSON.stringify(env));
    await assert.rejects(server.listening);
  }
});

test('takes over a loopback listener handed to it, and refuses one that is not what VBT_PORT names', async () => {
  const dataDir = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-teams-')), 'data');
  try {
    const server = start({ VBT_DATA_DIR: dataDir }, { host: '127.0.0.1' });
    await server.listening;
    const port = Number(/listening on 127\.0\.0\.1:(\d+)/.exec(server.log())[1]);
    const exited = new Promise((resolve) => server.child.once('exit', resolve));
    try {
      const health = await get(port, '/health');
      assert.strictEqual(health.status, 200);
      assert.strictEqual(health.body.status, 'ok');
    } finally {
      server.child.kill('SIGTERM');
    }
    assert.strictEqual(await exited, 0);

    for (const [handOver, why] of [
      [{ host: '127.0.0.1', portShift: 1 }, 'another port than VBT_PORT'],
      [{ host: '0.0.0.0' }, 'every address instead of the loopback one'],
    ]) {
      const refused = start({ VBT_DATA_DIR: dataDir }, handOver);
      const code = await new Promise((resolve) => refused.child.once('exit', resolve));
      assert.strictEqual(code, 1, why);
      assert.match(refused.log(), /^teams-server: descriptor 3 is not a listener on 127\.0\.0\.1:\d+\n$/, why);
      await assert.rejects(refused.listening);
    }
  } finally {
    fs.rmSync(path.dirname(dataDir), { recursive: true, force: true });
  }
});
