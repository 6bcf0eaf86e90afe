'use strict';
// The teams server (stand-in): a small loopback HTTP server that the desktop
// application starts when VORN_TEAMS_ENABLED=1 and probes on GET /health.
//
// Environment:
//   VBT_PORT             port to listen on, on 127.0.0.1 only (required)
//   VBT_LISTEN_FD        optional; an inherited socket already listening on
//                        127.0.0.1:VBT_PORT (the application binds it and
//                        hands it over, so that no other program can take the
//                        port while this one starts); served on instead of
//                        binding the port. A socket listening anywhere else
//                        is refused (exit 1).
//   VBT_DATA_DIR         the teams data folder (created when missing)
//   TEAMS_AUTH_MODE      optional; reported by /health as "authMode"
//   SUPABASE_JWT_SECRET  optional; only whether one was given is reported
//
// Routes:
//   GET /health  200 {"status":"ok","service":"vorn-teams","authMode":...,"jwtSecret":true|false,"dataDir":...}
//   anything else 404 {"error":"not found"}
//
// It logs one line to standard error when it listens and one when it stops;
// it never logs a header, a token or the JWT secret. SIGTERM and SIGINT end
// it cleanly.
const http = require('node:http');
const fs = require('node:fs');

const port = Number.parseInt(process.env.VBT_PORT || '', 10);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  process.stderr.write('teams-server: VBT_PORT must be a port number\n');
  process.exit(2);
}
const fdText = process.env.VBT_LISTEN_FD || '';
const fd = fdText === '' ? undefined : Number(fdText);
if (fd !== undefined && (!/^[0-9]+$/.test(fdText) || fd < 3 || fd > 65535)) {
  process.stderr.write('teams-server: VBT_LISTEN_FD must be a descriptor number from 3\n');
  process.exit(2);
}
const dataDir = process.env.VBT_DATA_DIR || '';
if (dataDir) {
  try {
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  } catch (e) {
    process.stderr.write(`teams-server: cannot create the data folder (${e.code || 'error'})\n`);
    process.exit(2);
  }
}
const authMode = process.env.TEAMS_AUTH_MODE || null;
const hasJwtSecret = Boolean(process.env.SUPABASE_JWT_SECRET);

function answer(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer((req, res) => {
  const path = (req.url || '').split('?')[0];
  if (req.method === 'GET' && path === '/health') {
    answer(res, 200, { status: 'ok', service: 'vorn-teams', authMode, jwtSecret: hasJwtSecret, dataDir });
    return;
  }
  answer(res, 404, { error: 'not found' });
});

function listening() {
  const bound = server.address();
  // A handed-over socket must be the loopback listener the caller named.
  if (fd !== undefined && (!bound || bound.address !== '127.0.0.1' || bound.port !== port)) {
    process.stderr.write(`teams-server: descriptor ${fd} is not a listener on 127.0.0.1:${port}\n`);
    process.exit(1);
  }
  process.stderr.write(`teams-server: listening on 127.0.0.1:${port}\n`);
}

server.on('error', (e) => {
  process.stderr.write(`teams-server: ${e.code || 'error'} on port ${port}\n`);
  process.exit(1);
});
if (fd !== undefined) server.listen({ fd }, listening);
else server.listen(port, '127.0.0.1', listening);

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    process.stderr.write('teams-server: stopping\n');
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  });
}
