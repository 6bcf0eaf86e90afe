#!/usr/bin/env node
// The brain engine's `graph --json` as the brain grows, beside reading the
// same notes with ripgrep.
//
//   node bench/brain/graph_scale.mjs        (after a build)
//
// For each size (VORN_BENCH_SIZES, default 1000,5000,20000) it makes a fresh
// brain of that many generated notes, each linking to up to three earlier
// ones and to one that does not exist, placed as files and indexed once
// (index-rebuild). Then, VORN_BENCH_RUNS (5) times after one unmeasured run,
// `vornbrain.js graph --json`, and in the same run `rg -c href` over the same
// notes (every note file read once: the floor under any graph). Prints the
// medians, their ratio, and the graph's time per note relative to the
// smallest size: about 1 while the graph grows linearly with the notes (a
// walk over every pair of notes shows as a ratio growing with the size).
//
// Not run by ctest.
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
const SIZES = process.env.VORN_BENCH_SIZES
  ? process.env.VORN_BENCH_SIZES.split(',').map((x) => Number(x.trim())).filter((n) => Number.isInteger(n) && n > 0)
  : [1000, 5000, 20000];
const RUNS = intEnv('VORN_BENCH_RUNS', 5);

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

function note(id, links) {
  const items = links.map((l) => `    <li><a href="#${esc(l)}">${esc(l)}</a></li>`).join('\n');
  return (
    `<article id="${id}"\n         data-cortesa-version="0.1.0"\n         data-cortesa-created="2025-01-31T10:00:00Z"\n` +
    `         data-cortesa-updated="2025-01-31T10:00:00Z"\n         data-cortesa-type="learning"\n` +
    `         data-cortesa-source="bench"\n         data-cortesa-tier="working"\n         data-cortesa-importance="0.6"\n` +
    `         data-cortesa-tags="">\n\n  <h2>${id}</h2>\n\n  <p data-cortesa-fact>\n    note ${id}\n  </p>\n` +
    `  <ul>\n${items}\n  </ul>\n</article>\n`
  );
}

const env = { ...process.env, VORNBRAIN_LOG_LEVEL: 'warn' };
for (const k of Object.keys(env)) if (k.startsWith('VORNBRAIN_') && k !== 'VORNBRAIN_LOG_LEVEL') delete env[k];

function engine(args) {
  const r = spawnSync(process.execPath, [ENGINE, ...args], { env, encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`${args[0]} failed: ${r.stderr}`);
  return r.stdout;
}

function makeBrain(n, tmp) {
  const brain = path.join(tmp, `brain-${n}`);
  engine(['init', '--brain', brain]);
  const dir = path.join(brain, 'notes', 'learning');
  fs.mkdirSync(dir, { recursive: true });
  let seed = 42;
  const rnd = (k) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % k);
  for (let i = 0; i < n; i++) {
    const links = i === 0 ? [] : [...new Set([rnd(i), rnd(i), rnd(i)])].map((k) => `n${k}`);
    fs.writeFileSync(path.join(dir, `n${i}.html`), note(`n${i}`, [...links, `gone${i}`]));
  }
  engine(['index-rebuild', '--brain', brain]);
  return brain;
}

function median(times) {
  const s = [...times].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function timed(fn) {
  fn();
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-graph-'));
  try {
    let firstPerNote = null;
    console.log('notes      graph ms    rg ms   graph/rg   per note vs smallest');
    for (const n of SIZES) {
      const brain = makeBrain(n, tmp);
      const graph = timed(() => {
        const g = JSON.parse(engine(['graph', '--json', '--brain', brain]));
        if (g.nodes.length !== n) throw new Error(`graph gave ${g.nodes.length} nodes, not ${n}`);
      });
      const rg = timed(() => {
        const r = spawnSync('rg', ['-c', 'href', path.join(brain, 'notes')], { encoding: 'utf8', maxBuffer: 1 << 30 });
        if (r.status !== 0) throw new Error(`rg failed: ${r.stderr}`);
      });
      const perNote = graph / n;
      if (firstPerNote === null) firstPerNote = perNote;
      console.log(
        `${String(n).padStart(6)} ${graph.toFixed(1).padStart(11)} ${rg.toFixed(1).padStart(8)} ` +
          `${(graph / rg).toFixed(2).padStart(10)} ${(perNote / firstPerNote).toFixed(2).padStart(20)}`,
      );
      fs.rmSync(brain, { recursive: true, force: true });
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main();
