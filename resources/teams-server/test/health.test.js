'use strict';
// The stand-in teams server as a process: its port and data folder from the
// environment, GET /health, a 404 for anything else, no secret in its log.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, '..', 'main.js');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function start(env) {
  const child = spawn(process.execPath, [SCRIPT], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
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

test('answers /health, refuses other routes and logs no secret', async () => {
  const port = await freePort();
  const dataDir = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-teams-')), 'data');
  const server = start({ VBT_PORT: String(port), VBT_DATA_DIR: dataDir, TEAMS_AUTH_MODE: 'jwt',
                         SUPABASE_JWT_SECRET: 'jwt-secret-xyz' });
  try {
    await server.listening;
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

test('a missing port ends it with an error', async () => {
  const server = start({ VBT_PORT: '' });
  const code = await new Promise((resolve) => server.child.once('exit', resolve));
  assert.strictEqual(code, 2);
  await assert.rejects(server.listening);
});
