'use strict';
// A stand-in teams server for tests, started like the real one
// (node <script> with VBT_PORT, VBT_DATA_DIR and, when the application hands
// it a listening socket, VBT_LISTEN_FD).
//
// - Serves on the descriptor VBT_LISTEN_FD names when it is set, else binds
//   127.0.0.1:VBT_PORT.
// - With "$VBT_DATA_DIR/hold" present, first writes "$VBT_DATA_DIR/holding"
//   and serves only once "$VBT_DATA_DIR/go" exists.
// - Writes "$VBT_DATA_DIR/env.json" once it listens: the values of VBT_PORT,
//   VBT_LISTEN_FD, VBT_DATA_DIR, TEAMS_AUTH_MODE, SUPABASE_JWT_SECRET and
//   VORN_TEAMS_TEST_INHERIT it was given (null when unset).
// - GET /health answers the status written in "$VBT_DATA_DIR/health-status"
//   (200 when there is none) with the body {"auth": <Authorization header or null>};
//   "silent" there: it takes the request and never answers.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const port = Number.parseInt(process.env.VBT_PORT, 10);
const fd = process.env.VBT_LISTEN_FD ? Number.parseInt(process.env.VBT_LISTEN_FD, 10) : undefined;
const dataDir = process.env.VBT_DATA_DIR;
fs.mkdirSync(dataDir, { recursive: true });

function healthStatus() {
  try {
    const text = fs.readFileSync(path.join(dataDir, 'health-status'), 'utf8').trim();
    return text === 'silent' ? text : Number.parseInt(text, 10) || 200;
  } catch {
    return 200;
  }
}

const server = http.createServer((req, res) => {
  const status = req.url === '/health' ? healthStatus() : 404;
  if (status === 'silent') return;
  const body = JSON.stringify({ auth: req.headers.authorization ?? null });
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(body);
});

function listening() {
  const pick = (k) => (k in process.env ? process.env[k] : null);
  const env = {};
  for (const k of ['VBT_PORT', 'VBT_LISTEN_FD', 'VBT_DATA_DIR', 'TEAMS_AUTH_MODE', 'SUPABASE_JWT_SECRET',
    'VORN_TEAMS_TEST_INHERIT']) {
    env[k] = pick(k);
  }
  fs.writeFileSync(path.join(dataDir, 'env.json.tmp'), JSON.stringify(env));
  fs.renameSync(path.join(dataDir, 'env.json.tmp'), path.join(dataDir, 'env.json'));
}

function serve() {
  if (fd !== undefined) server.listen({ fd }, listening);
  else server.listen(port, '127.0.0.1', listening);
}

if (fs.existsSync(path.join(dataDir, 'hold'))) {
  fs.writeFileSync(path.join(dataDir, 'holding'), String(process.pid));
  const poll = setInterval(() => {
    if (!fs.existsSync(path.join(dataDir, 'go'))) return;
    clearInterval(poll);
    serve();
  }, 10);
} else {
  serve();
}
