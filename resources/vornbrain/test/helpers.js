// Shared pieces of the engine's tests: they run the real script as a child
// process, against brain folders in a temporary directory.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';

export const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'vornbrain.js');

const tempDirs = [];
after(() => {
  for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true });
});

export function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'vornbrain-test-'));
  tempDirs.push(d);
  return d;
}

// The environment of a run: ours without the engine's own variables, plus `env`.
function childEnv(env) {
  const base = { ...process.env };
  for (const k of Object.keys(base)) if (k.startsWith('VORNBRAIN_')) delete base[k];
  return { ...base, VORNBRAIN_LOG_LEVEL: 'warn', ...env };
}

// Runs one verb to its end: { status, stdout, stderr }.
export function run(args, { input, env = {}, brain } = {}) {
  const e = brain ? { VORNBRAIN_BRAIN_PATH: brain, ...env } : env;
  const r = spawnSync(process.execPath, [SCRIPT, ...args], {
    input: input ?? '',
    env: childEnv(e),
    encoding: 'utf8',
    timeout: 300000, // a safety net: a busy machine runs a verb many times slower
  });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Runs one verb and reads its standard output as JSON; fails on a non-zero exit.
export function runJson(args, opts) {
  const r = run(args, opts);
  if (r.status !== 0) throw new Error(`${args.join(' ')} exited ${r.status}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Runs one verb without waiting for it (for concurrent runs).
export function runAsync(args, { input, env = {}, brain } = {}) {
  const e = brain ? { VORNBRAIN_BRAIN_PATH: brain, ...env } : env;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [SCRIPT, ...args], { env: childEnv(e), stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(input ?? '');
  });
}

export function newBrain() {
  const brain = path.join(tempDir(), 'brain');
  const r = run(['init', '--brain', brain]);
  if (r.status !== 0) throw new Error(`init failed: ${r.stderr}`);
  return brain;
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// A note article in the capture layout.
export function article({ id, title = id, type = 'learning', tags = [], body = '', links = [], cwd, extra = '' }) {
  const attrs = [
    `data-cortesa-version="0.1.0"`,
    `data-cortesa-created="2025-01-31T10:00:00Z"`,
    `data-cortesa-updated="2025-01-31T10:00:00Z"`,
    `data-cortesa-type="${esc(type)}"`,
    `data-cortesa-source="vorn-studio:capture"`,
    `data-cortesa-tier="working"`,
    `data-cortesa-importance="0.6"`,
    `data-cortesa-tags="${esc(tags.join(' '))}"`,
  ];
  if (cwd) attrs.push(`data-cortesa-cwd="${esc(cwd)}"`);
  const head = `<article id="${esc(id)}"\n${attrs.map((a) => `         ${a}`).join('\n')}>`;
  const linkList = links.length ? `  <ul>\n${links.map((l) => `    <li><a href="#${esc(l)}">${esc(l)}</a></li>`).join('\n')}\n  </ul>\n` : '';
  return `${head}\n\n  <h2>${esc(title)}</h2>\n\n  <p data-cortesa-fact>\n    ${esc(body)}\n  </p>\n${linkList}${extra}</article>\n`;
}

// Puts note files in place directly, as a git pull or a copy would; the
// next run of the engine indexes them.
export function place(brain, arts) {
  for (const art of arts) {
    const id = /<article id="([^"]+)"/.exec(art)[1];
    const group = (/data-cortesa-type="([^"]+)"/.exec(art) || [null, 'note'])[1];
    fs.mkdirSync(path.join(brain, 'notes', group), { recursive: true });
    fs.writeFileSync(path.join(brain, 'notes', group, `${id}.html`), art);
  }
}

export function store(brain, art, flags = []) {
  return runJson(['store', ...flags], { brain, input: art });
}

// Every ".html" file under the brain's notes folder, searched recursively,
// the way the application counts a brain's notes.
export function countNoteFiles(brain) {
  let n = 0;
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else if (e.name.toLowerCase().endsWith('.html')) n++;
    }
  };
  walk(path.join(brain, 'notes'));
  return n;
}

// A running `serve`: resolves once it has printed its listening line.
// With `handOver`, the engine is given a listening socket as descriptor 3
// the way the application does it: a small Python launcher binds
// handOver.host on a free port, listens, and execs the engine with
// "--port <that port + handOver.portShift>" and VORNBRAIN_LISTEN_FD=3.
const HAND_OVER = `
import os, socket, sys
host, shift = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind((host, 0))
s.listen(16)
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)  # dup2 onto itself keeps close-on-exec
port = s.getsockname()[1] + shift
os.execv(sys.argv[3], [sys.argv[3], sys.argv[4], 'serve', '--port', str(port)] + sys.argv[5:])
`;

export function startServe(brain, { token = 'test-token-123', viaFlag = false, env = {}, handOver } = {}) {
  const tokenArgs = viaFlag ? ['--token', token] : [];
  const e = childEnv({
    VORNBRAIN_BRAIN_PATH: brain,
    ...(viaFlag ? {} : { VORNBRAIN_SERVE_TOKEN: token }),
    ...(handOver ? { VORNBRAIN_LISTEN_FD: '3' } : {}),
    ...env,
  });
  const child = handOver
    ? spawn('python3', ['-c', HAND_OVER, handOver.host, String(handOver.portShift ?? 0), process.execPath, SCRIPT, ...tokenArgs], {
        env: e,
        stdio: ['ignore', 'pipe', 'pipe'],
      })
    : spawn(process.execPath, [SCRIPT, 'serve', '--port', '0', ...tokenArgs], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`serve did not start: ${stderr}`));
    }, 120000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      const { listening } = JSON.parse(out.slice(0, nl));
      resolve({
        port: listening.port,
        host: listening.host,
        pid: child.pid,
        token,
        stderr: () => stderr,
        exited,
        async stop() {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          return exited;
        },
      });
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`serve exited ${code}: ${stderr}`));
    });
  });
}

export async function httpGet(server, pathAndQuery, { token = server.token, auth } = {}) {
  const headers = {};
  if (auth !== undefined) {
    if (auth !== null) headers.Authorization = auth;
  } else headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`http://127.0.0.1:${server.port}${pathAndQuery}`, { headers });
  const text = await res.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status: res.status, body, text };
}

export async function httpPost(server, p, value, { auth = `Bearer ${server.token}` } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (auth !== null) headers.Authorization = auth;
  const res = await fetch(`http://127.0.0.1:${server.port}${p}`, { method: 'POST', headers, body: JSON.stringify(value) });
  const text = await res.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status: res.status, body, text };
}
