#!/usr/bin/env node
// Note capture's latency, beside the cost of starting Node.js at all.
//
//   node bench/brain/capture_latency.mjs        (after a build)
//
// For each size (VORN_BENCH_SIZES, default 0,10000) it makes a fresh brain
// (init, that many generated notes in place, one index-rebuild), then sends
// `brain_capture` through the IPC harness (build/tools/vorn-ipc/vorn-ipc
// --bare, the application's own dispatcher, with VORNBRAIN_BRAIN_PATH naming
// the brain): VORN_BENCH_CAPTURES (50) captures one after the other after 3
// unmeasured ones, each timed from the request line written to its answer
// read. In the same run it times `node -e ''` (VORN_BENCH_NODE_RUNS, 30, after
// 3 unmeasured), the floor under every capture: each one starts the engine's
// `store` verb, a Node.js process. Prints p50/p95 of both and their ratios.
//
// Needs the build (vorn-ipc, the engine's packages). Not run by ctest.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.VORN_BINARY_DIR ? path.resolve(process.env.VORN_BINARY_DIR) : path.join(ROOT, 'build');
const IPC = path.join(BUILD, 'tools', 'vorn-ipc', 'vorn-ipc');
const ENGINE = path.join(ROOT, 'resources', 'vornbrain', 'vornbrain.js');

const intEnv = (name, d) => {
  const n = Number(process.env[name]);
  return Number.isInteger(n) && n > 0 ? n : d;
};
const SIZES = process.env.VORN_BENCH_SIZES
  ? process.env.VORN_BENCH_SIZES.split(',').map((x) => Number(x.trim())).filter((n) => Number.isInteger(n) && n >= 0)
  : [0, 10000];
const CAPTURES = intEnv('VORN_BENCH_CAPTURES', 50);
const NODE_RUNS = intEnv('VORN_BENCH_NODE_RUNS', 30);
const WARMUP = 3;

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}
const ms = (ns) => Number(ns) / 1e6;
const fmt = (v) => v.toFixed(1).padStart(8);

function nodeFloor() {
  const times = [];
  for (let i = 0; i < WARMUP + NODE_RUNS; i++) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(process.execPath, ['-e', ''], { stdio: 'ignore' });
    const t1 = process.hrtime.bigint();
    if (r.status !== 0) throw new Error("node -e '' failed");
    if (i >= WARMUP) times.push(ms(t1 - t0));
  }
  return times.sort((a, b) => a - b);
}

function note(i) {
  const words = ['deploy', 'login', 'cache', 'schema', 'retry', 'guard', 'session', 'index', 'render', 'queue'];
  const w = (k) => words[(i * 7 + k * 3) % words.length];
  return (
    `<article id="bench-${i}"\n         data-cortesa-version="0.1.0"\n         data-cortesa-created="2025-01-31T10:00:00Z"\n` +
    `         data-cortesa-updated="2025-01-31T10:00:00Z"\n         data-cortesa-type="learning"\n` +
    `         data-cortesa-source="bench"\n         data-cortesa-tier="working"\n         data-cortesa-importance="0.6"\n` +
    `         data-cortesa-tags="${w(1)} ${w(2)}">\n\n  <h2>Note ${i} on ${w(3)}</h2>\n\n  <p data-cortesa-fact>\n` +
    `    The ${w(4)} of the ${w(5)} needs a ${w(6)} before the ${w(7)}; see bench-${(i + 1) % 1000}.\n  </p>\n</article>\n`
  );
}

function makeBrain(size, tmp) {
  const brain = path.join(tmp, `brain-${size}`);
  const env = { ...process.env, VORNBRAIN_LOG_LEVEL: 'warn' };
  let r = spawnSync(process.execPath, [ENGINE, 'init', '--brain', brain], { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`init failed: ${r.stderr}`);
  const dir = path.join(brain, 'notes', 'learning');
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < size; i++) fs.writeFileSync(path.join(dir, `bench-${i}.html`), note(i));
  r = spawnSync(process.execPath, [ENGINE, 'index-rebuild', '--brain', brain], { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`index-rebuild failed: ${r.stderr}`);
  return brain;
}

async function captureTimes(brain, tmp) {
  const home = path.join(tmp, `home-${path.basename(brain)}`);
  fs.mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    LOCALAPPDATA: path.join(home, 'local'),
    APPDATA: path.join(home, 'config'),
    VORNBRAIN_BRAIN_PATH: brain,
  };
  const child = spawn(IPC, ['--bare'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  lines.on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (msg.id !== undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  const call = (id, payload) =>
    new Promise((resolve) => {
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, cmd: 'brain_capture', args: { payload } })}\n`);
    });
  const times = [];
  for (let i = 0; i < WARMUP + CAPTURES; i++) {
    const payload = { kind: 'learning', title: `Captured ${i}`, text: `The deploy of step ${i} needs a warm cache first.`, tags: ['bench'] };
    const t0 = process.hrtime.bigint();
    const answer = await call(i + 1, payload);
    const t1 = process.hrtime.bigint();
    if (answer.err !== undefined) throw new Error(`brain_capture failed: ${JSON.stringify(answer.err)}`);
    if (i >= WARMUP) times.push(ms(t1 - t0));
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  return times.sort((a, b) => a - b);
}

async function main() {
  if (!fs.existsSync(IPC)) throw new Error(`no IPC harness at ${IPC}: build first`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-capture-'));
  try {
    const floor = nodeFloor();
    console.log(`node -e ''             p50 ${fmt(percentile(floor, 50))} ms   p95 ${fmt(percentile(floor, 95))} ms`);
    for (const size of SIZES) {
      const brain = makeBrain(size, tmp);
      const t = await captureTimes(brain, tmp);
      const p50 = percentile(t, 50);
      const p95 = percentile(t, 95);
      console.log(
        `capture @ ${String(size).padStart(6)} notes p50 ${fmt(p50)} ms   p95 ${fmt(p95)} ms   ` +
          `ratio to node -e '' p50 ${(p50 / percentile(floor, 50)).toFixed(2)}  p95 ${(p95 / percentile(floor, 95)).toFixed(2)}`,
      );
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
