#!/usr/bin/env node
// The engine's history import, beside `wc -l` over the same session files.
//
//   node bench/brain/import_vs_wc.mjs
//
// Writes VORN_BENCH_IMPORT_SESSIONS (200) generated sessions of the `claude`
// tool (JSON lines: user requests, assistant replies with text and tool
// uses, a summary line; about VORN_BENCH_IMPORT_KB (256) KiB each) into
// <tmp>/home/.claude/projects/<project>/<id>.jsonl, then measures, median of
// VORN_BENCH_IMPORT_RUNS (3), each run into a fresh brain:
//   - `import --source claude-code --input auto` (process start to end: read,
//     redact, write one note per session and index it);
//   - `import ... --dry-run` (reading and estimating only);
//   - `wc -l` over the same files (the page cache warm for all three);
// and prints the MB/s of JSONL of each and the ratios import / wc (the
// share of the floor's speed that the import keeps).
//
// Needs node (20), wc and the engine's packages (the build's npm ci in
// resources/vornbrain). Not run by ctest.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const ENGINE = path.join(ROOT, 'resources', 'vornbrain', 'vornbrain.js');
const intEnv = (name, d) => {
  const n = Number(process.env[name]);
  return Number.isInteger(n) && n > 0 ? n : d;
};
const SESSIONS = intEnv('VORN_BENCH_IMPORT_SESSIONS', 200);
const KB = intEnv('VORN_BENCH_IMPORT_KB', 256);
const RUNS = intEnv('VORN_BENCH_IMPORT_RUNS', 3);

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = 'the login page cache deploy bucket guard password hash reviews client query index table orders column test clock inject retry timeout worker queue parser token stream error branch merge commit build script config'.split(' ');

function sentence(r, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(WORDS[Math.floor(r() * WORDS.length)]);
  return `${out.join(' ')}.`;
}

function writeSessions(projects) {
  const r = rng(7);
  let bytes = 0;
  const files = [];
  for (let s = 0; s < SESSIONS; s++) {
    const id = `bench-${String(s).padStart(5, '0')}`;
    const dir = path.join(projects, `-work-project-${s % 10}`);
    fs.mkdirSync(dir, { recursive: true });
    const lines = [JSON.stringify({ type: 'summary', summary: sentence(r, 8) })];
    let size = lines[0].length;
    let t = Date.parse('2025-01-01T00:00:00Z') + s * 3600000;
    while (size < KB * 1024) {
      const ts = new Date((t += 60000)).toISOString();
      const user = JSON.stringify({ type: 'user', sessionId: id, cwd: '/work/project', timestamp: ts, message: { role: 'user', content: sentence(r, 30) } });
      const assistant = JSON.stringify({
        type: 'assistant',
        sessionId: id,
        timestamp: ts,
        message: {
          role: 'assistant',
          content: [
            { type: 'text', text: sentence(r, 80) },
            { type: 'tool_use', id: `t${size}`, name: 'Edit', input: { file_path: `/work/project/src/${WORDS[Math.floor(r() * WORDS.length)]}.ts`, old_string: sentence(r, 10), new_string: sentence(r, 12) } },
            { type: 'tool_use', id: `b${size}`, name: 'Bash', input: { command: `npm test -- ${WORDS[Math.floor(r() * WORDS.length)]}` } },
          ],
        },
      });
      lines.push(user, assistant);
      size += user.length + assistant.length + 2;
    }
    const file = path.join(dir, `${id}.jsonl`);
    const text = `${lines.join('\n')}\n`;
    fs.writeFileSync(file, text);
    bytes += Buffer.byteLength(text);
    files.push(file);
  }
  return { files, bytes };
}

function timed(fn) {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e9;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-import-'));
  try {
    const home = path.join(tmp, 'home');
    const { files, bytes } = writeSessions(path.join(home, '.claude', 'projects'));
    const mb = bytes / 1e6;
    const env = { ...process.env, HOME: home, VORNBRAIN_LOG_LEVEL: 'error', VORNBRAIN_EMBEDDINGS: '1' };
    const engine = (args) => {
      const r = spawnSync(process.execPath, [ENGINE, ...args], { env, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
      if (r.status !== 0) throw new Error(`${args.join(' ')} exited ${r.status}: ${r.stderr}`);
      return r.stdout;
    };
    const wc = () => {
      const r = spawnSync('wc', ['-l', ...files], { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
      if (r.status !== 0) throw new Error(`wc exited ${r.status}`);
    };
    wc(); // page cache
    const importTimes = [];
    const dryTimes = [];
    const wcTimes = [];
    for (let i = 0; i < RUNS; i++) {
      const brain = path.join(tmp, `brain-${i}`);
      engine(['init', '--brain', brain]);
      dryTimes.push(timed(() => engine(['import', '--source', 'claude-code', '--input', 'auto', '--brain', brain, '--dry-run'])));
      let out;
      importTimes.push(timed(() => (out = engine(['import', '--source', 'claude-code', '--input', 'auto', '--brain', brain]))));
      const got = JSON.parse(out);
      if (got.imported !== SESSIONS) throw new Error(`imported ${got.imported} of ${SESSIONS}`);
      wcTimes.push(timed(wc));
    }
    const rate = (t) => mb / t;
    const imp = rate(median(importTimes));
    const dry = rate(median(dryTimes));
    const floor = rate(median(wcTimes));
    console.log(`JSONL: ${SESSIONS} sessions, ${mb.toFixed(1)} MB; median of ${RUNS} runs`);
    console.log(`import           ${imp.toFixed(1).padStart(8)} MB/s   (${median(importTimes).toFixed(3)} s, ${SESSIONS} notes written)`);
    console.log(`import --dry-run ${dry.toFixed(1).padStart(8)} MB/s   (${median(dryTimes).toFixed(3)} s)`);
    console.log(`wc -l            ${floor.toFixed(1).padStart(8)} MB/s   (${median(wcTimes).toFixed(3)} s)`);
    console.log(`ratio import / wc -l: ${(imp / floor).toFixed(3)}; dry run / wc -l: ${(dry / floor).toFixed(3)}`);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main();
