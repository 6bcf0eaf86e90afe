'use strict';
// A stand-in teams server for tests, started like the real one
// (node <script> with VBT_PORT and VBT_DATA_DIR).
//
// - Writes "$VBT_DATA_DIR/env.json" once it listens: the values of VBT_PORT,
//   VBT_DATA_DIR, TEAMS_AUTH_MODE, SUPABASE_JWT_SECRET and
//   VORN_TEAMS_TEST_INHERIT it was given (null when unset).
// - GET /health answers the status written in "$VBT_DATA_DIR/health-status"
//   (200 when there is none) with the body {"auth": <Authorization header or null>}.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const port = Number.parseInt(process.env.VBT_PORT, 10);
const dataDir = process.env.VBT_DATA_DIR;
fs.mkdirSync(dataDir, { recursive: true });

function healthStatus() {
  try {
    return Number.parseInt(fs.readFileSync(path.join(dataDir, 'health-status'), 'utf8'), 10) || 200;
  } catch {
    return 200;
  }
}

const server = http.createServer((req, res) => {
  const body = JSON.stringify({ auth: req.headers.authorization ?? null });
  res.writeHead(req.url === '/health' ? healthStatus() : 404, { 'Content-Type': 'application/json' });
  res.end(body);
});
server.listen(port, '127.0.0.1', () => {
  const pick = (k) => (k in process.env ? process.env[k] : null);
  const env = {};
  for (const k of ['VBT_PORT', 'VBT_DATA_DIR', 'TEAMS_AUTH_MODE', 'SUPABASE_JWT_SECRET', 'VORN_TEAMS_TEST_INHERIT']) {
    env[k] = pick(k);
  }
  fs.writeFileSync(path.join(dataDir, 'env.json.tmp'), JSON.stringify(env));
  fs.renameSync(path.join(dataDir, 'env.json.tmp'), path.join(dataDir, 'env.json'));
});
