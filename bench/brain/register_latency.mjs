#!/usr/bin/env node
// How long `project_register` of a new folder takes to answer, beside what
// initialising that folder's brain costs (`vornbrain.js init`), which the
// registration now leaves to the background.
//
//   node bench/brain/register_latency.mjs        (after a build)
//
// Starts the IPC harness (build/tools/vorn-ipc/vorn-ipc, the program's own
// start-up with the brain engine) in a temporary home, then registers
// VORN_BENCH_PROJECTS (10) new folders one after the other after 2 unmeasured
// ones, each timed from the request line written to its answer read. In the
// same run it times VORN_BENCH_PROJECTS runs of `node vornbrain.js init` on
// fresh folders. Prints the median and the slowest of both.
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

const n = Number(process.env.VORN_BENCH_PROJECTS);
const PROJECTS = Number.isInteger(n) && n > 0 ? n : 10;
const WARMUP = 2;

const ms = (ns) => Number(ns) / 1e6;
const median = (sorted) => (sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2);
const fmt = (v) => v.toFixed(1).padStart(8);

function initTimes(tmp) {
  const times = [];
  for (let i = 0; i < PROJECTS; i++) {
    const brain = path.join(tmp, `init-${i}`, '.vornbrain', 'brain');
    const t0 = process.hrtime.bigint();
    const r = spawnSync(process.execPath, [ENGINE, 'init', '--brain', brain], { env: { ...process.env, VORNBRAIN_LOG_LEVEL: 'warn' }, stdio: 'ignore' });
    const t1 = process.hrtime.bigint();
    if (r.status !== 0) throw new Error('vornbrain.js init failed');
    times.push(ms(t1 - t0));
  }
  return times.sort((a, b) => a - b);
}

async function registerTimes(tmp) {
  const home = path.join(tmp, 'home');
  fs.mkdirSync(home, { recursive: true });
  const env = { ...process.env, HOME: home, LOCALAPPDATA: path.join(home, 'l'), APPDATA: path.join(home, 'r'), VORN_HEADLESS: '1' };
  delete env.VORNBRAIN_BRAIN_PATH;
  const child = spawn(IPC, [], { env, cwd: home, stdio: ['pipe', 'pipe', 'ignore'] });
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
  const call = (id, cmd, args) =>
    new Promise((resolve) => {
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  const times = [];
  for (let i = 0; i < WARMUP + PROJECTS; i++) {
    const folder = path.join(tmp, 'projects', `p${i}`);
    fs.mkdirSync(folder, { recursive: true });
    const t0 = process.hrtime.bigint();
    const answer = await call(i + 1, 'project_register', { path: folder });
    const t1 = process.hrtime.bigint();
    if (answer.err !== undefined) throw new Error(`project_register failed: ${JSON.stringify(answer.err)}`);
    if (i >= WARMUP) times.push(ms(t1 - t0));
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  return times.sort((a, b) => a - b);
}

async function main() {
  if (!fs.existsSync(IPC)) throw new Error(`no IPC harness at ${IPC}: build first`);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-register-'));
  try {
    const reg = await registerTimes(tmp);
    const init = initTimes(tmp);
    console.log(`project_register (new folder)  median ${fmt(median(reg))} ms   slowest ${fmt(reg[reg.length - 1])} ms   (${reg.length} runs)`);
    console.log(`vornbrain.js init              median ${fmt(median(init))} ms   slowest ${fmt(init[init.length - 1])} ms   (${init.length} runs)`);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
