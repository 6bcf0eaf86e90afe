#!/usr/bin/env node
// The brain engine's warm search and index rebuild, beside ripgrep.
//
//   node bench/brain/brain_vs_rg.mjs
//
// For each size (VORN_BENCH_SIZES, default 1000,10000) it writes that many
// generated notes into a fresh brain (init, then the note files in place,
// as a clone or a copy would bring them), then measures in the same run:
//   - `index-rebuild`: the whole run of the verb (process start to end) and
//     the time the verb reports for itself, median of VORN_BENCH_REBUILDS (3);
//   - the warm search: GET /_api/search?q=Q&top=10 on a running `serve`,
//     through one kept-alive loopback connection with the bearer token,
//     VORN_BENCH_REQUESTS (200) requests per query after 20 unmeasured ones;
//   - `rg -l -i -F Q` over the brain's notes folder, VORN_BENCH_RG_RUNS (30)
//     runs per query after 3 unmeasured ones (the files are in the page cache);
// for the same one- and two-word queries (words of high, middle and low
// frequency; two-word pairs that occur side by side), and prints p50/p95
// of each and the ratios rg / serve (above 1: the warm search is faster).
// The engine runs with the application's settings (VORNBRAIN_EMBEDDINGS=1;
// VORN_BENCH_EMBEDDINGS=0 turns the re-rank off).
//
// Needs node (20), rg (Debian package ripgrep) and the engine's packages
// (the build's npm ci in resources/vornbrain). Not run by ctest.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const ENGINE = path.join(ROOT, 'resources', 'vornbrain', 'vornbrain.js');

const intList = (v, d) => (v ? v.split(',').map((x) => Number(x.trim())).filter((n) => Number.isInteger(n) && n > 0) : d);
const intEnv = (name, d) => {
  const n = Number(process.env[name]);
  return Number.isInteger(n) && n > 0 ? n : d;
};
const SIZES = intList(process.env.VORN_BENCH_SIZES, [1000, 10000]);
const REQUESTS = intEnv('VORN_BENCH_REQUESTS', 200);
const RG_RUNS = intEnv('VORN_BENCH_RG_RUNS', 30);
const REBUILDS = intEnv('VORN_BENCH_REBUILDS', 3);
const EMBEDDINGS = process.env.VORN_BENCH_EMBEDDINGS === '0' ? '0' : '1';
const TOP = 10;

// ---------------------------------------------------------------- notes

// A small deterministic generator (mulberry32), so every run writes the same notes.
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

const SYLLABLES = 'ka lo mi ne ru sa te vi zo pa de fi gu ho ja be co da el fa ga in ol or qua ri st un ve wy xe'.split(' ');

// A vocabulary of distinct made-up words; word i is drawn with a weight of
// about 1/(i+1) (Zipf), so a few words are everywhere and most are rare.
function vocabulary(random, n) {
  const words = new Set();
  while (words.size < n) {
    const k = 2 + Math.floor(random() * 3);
    let w = '';
    for (let i = 0; i < k; i++) w += SYLLABLES[Math.floor(random() * SYLLABLES.length)];
    words.add(w);
  }
  return [...words];
}

function zipfPicker(random, n) {
  const cum = new Float64Array(n);
  let s = 0;
  for (let i = 0; i < n; i++) cum[i] = s += 1 / (i + 1);
  return () => {
    const x = random() * s;
    let lo = 0;
    let hi = n - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (cum[mid] < x) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
}

const GROUPS = ['learning', 'decision', 'pattern', 'bug', 'howto'];

// Writes `count` notes in the capture layout; answers the words by how
// many notes hold them and the side-by-side pairs by how many notes hold them.
function writeNotes(brain, count) {
  const random = rng(0x5eed + count);
  const vocab = vocabulary(random, 5000);
  const pick = zipfPicker(random, vocab.length);
  const docFreq = new Map();
  const pairFreq = new Map();
  for (const g of GROUPS) fs.mkdirSync(path.join(brain, 'notes', g), { recursive: true });
  for (let i = 0; i < count; i++) {
    const id = `n${String(i).padStart(6, '0')}`;
    const group = GROUPS[i % GROUPS.length];
    const sentence = (len) => Array.from({ length: len }, () => vocab[pick()]);
    const title = sentence(3 + Math.floor(random() * 4));
    const tags = sentence(2 + Math.floor(random() * 3));
    const paragraphs = Array.from({ length: 2 + Math.floor(random() * 3) }, () => sentence(30 + Math.floor(random() * 50)));
    const links = Array.from({ length: Math.floor(random() * 4) }, () => `n${String(Math.floor(random() * count)).padStart(6, '0')}`);
    const seenWords = new Set();
    const seenPairs = new Set();
    for (const words of [title, tags, ...paragraphs]) {
      words.forEach((w, k) => {
        seenWords.add(w);
        if (k > 0 && words !== tags) seenPairs.add(`${words[k - 1]} ${w}`);
      });
    }
    for (const w of seenWords) docFreq.set(w, (docFreq.get(w) || 0) + 1);
    for (const p of seenPairs) pairFreq.set(p, (pairFreq.get(p) || 0) + 1);
    const html =
      `<article id="${id}"\n` +
      `         data-cortesa-version="0.1.0"\n` +
      `         data-cortesa-created="2025-01-31T10:00:00Z"\n` +
      `         data-cortesa-updated="2025-01-31T10:00:00Z"\n` +
      `         data-cortesa-type="${group}"\n` +
      `         data-cortesa-source="vorn-studio:capture"\n` +
      `         data-cortesa-tier="working"\n` +
      `         data-cortesa-importance="0.6"\n` +
      `         data-cortesa-tags="${tags.join(' ')}">\n\n` +
      `  <h2>${title.join(' ')}</h2>\n\n` +
      paragraphs.map((p) => `  <p data-cortesa-fact>\n    ${p.join(' ')}.\n  </p>\n`).join('') +
      (links.length ? `  <ul>\n${links.map((l) => `    <li><a href="#${l}">${l}</a></li>`).join('\n')}\n  </ul>\n` : '') +
      `</article>\n`;
    fs.writeFileSync(path.join(brain, 'notes', group, `${id}.html`), html);
  }
  return { docFreq, pairFreq };
}

// One- and two-word queries: the words (and side-by-side pairs) found in
// about 30%, 3% and 0.3% of the notes, so the searches answer many, some
// and few notes.
function chooseQueries({ docFreq, pairFreq }, count) {
  const nearest = (freq, share, used) => {
    const target = share * count;
    let best = null;
    for (const [k, n] of freq) {
      if (used.has(k)) continue;
      if (best === null || Math.abs(n - target) < Math.abs(best[1] - target)) best = [k, n];
    }
    used.add(best[0]);
    return best;
  };
  const used = new Set();
  const out = [];
  for (const [label, share] of [['high', 0.3], ['mid', 0.03], ['low', 0.003]]) {
    const [w, n] = nearest(docFreq, share, used);
    out.push({ label: `1 word, ${label}`, q: w, notes: n });
  }
  for (const [label, share] of [['high', 0.03], ['mid', 0.003], ['low', 0.0005]]) {
    const [p, n] = nearest(pairFreq, share, used);
    out.push({ label: `2 words, ${label}`, q: p, notes: n });
  }
  return out;
}

// ---------------------------------------------------------------- runs

function engine(args, env) {
  const started = process.hrtime.bigint();
  const r = spawnSync(process.execPath, [ENGINE, ...args], { env, encoding: 'utf8', maxBuffer: 64 << 20 });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (r.status !== 0) throw new Error(`vornbrain ${args[0]} exited ${r.status}: ${r.stderr}`);
  return { ms, out: r.stdout };
}

function startServe(env) {
  const child = spawn(process.execPath, [ENGINE, 'serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ child, port: JSON.parse(out.slice(0, nl)).listening.port });
    });
    child.on('exit', (code) => reject(new Error(`serve exited ${code}`)));
  });
}

function get(agent, port, token, p) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, agent, headers: { Authorization: `Bearer ${token}` } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`${p} answered ${res.statusCode}`));
        resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      });
    });
    req.on('error', reject);
    req.end();
  });
}

function quantile(sorted, q) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  return { p50: quantile(s, 0.5), p95: quantile(s, 0.95) };
}

async function warmSearch(port, token, q) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const p = `/_api/search?${new URLSearchParams({ q, top: String(TOP) })}`;
  let answered = 0;
  for (let i = 0; i < 20; i++) answered = (await get(agent, port, token, p)).results.length;
  const samples = [];
  for (let i = 0; i < REQUESTS; i++) {
    const t = process.hrtime.bigint();
    await get(agent, port, token, p);
    samples.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  agent.destroy();
  return { ...stats(samples), answered };
}

function rgSearch(notesDir, q) {
  const args = ['-l', '-i', '-F', '--', q, notesDir];
  let files = 0;
  const once = () => {
    const t = process.hrtime.bigint();
    const r = spawnSync('rg', args, { encoding: 'utf8', maxBuffer: 64 << 20 });
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    if (r.error) throw r.error;
    if (r.status > 1) throw new Error(`rg exited ${r.status}: ${r.stderr}`);
    files = r.stdout ? r.stdout.trimEnd().split('\n').length : 0;
    return ms;
  };
  for (let i = 0; i < 3; i++) once();
  const samples = Array.from({ length: RG_RUNS }, once);
  return { ...stats(samples), files };
}

const f = (ms) => ms.toFixed(2).padStart(8);
const r = (x) => `${x.toFixed(1)}x`.padStart(7);

async function benchSize(count, rgVersion) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-brain-'));
  const token = crypto.randomBytes(24).toString('hex');
  let served = null;
  try {
    const brain = path.join(dir, 'brain');
    const env = {
      ...process.env,
      VORNBRAIN_BRAIN_PATH: brain,
      VORNBRAIN_LOG_LEVEL: 'warn',
      VORNBRAIN_EMBEDDINGS: EMBEDDINGS,
      VORNBRAIN_TELEMETRY: '0',
      VORNBRAIN_SERVE_TOKEN: token,
    };
    engine(['init', '--brain', brain], env);
    const t0 = Date.now();
    const freq = writeNotes(brain, count);
    const queries = chooseQueries(freq, count);
    const bytes = GROUPS.reduce((s, g) => s + fs.readdirSync(path.join(brain, 'notes', g)).reduce((t, n) => t + fs.statSync(path.join(brain, 'notes', g, n)).size, 0), 0);
    console.log(`\n== ${count} notes (${(bytes / 1048576).toFixed(1)} MiB of HTML, written in ${Date.now() - t0} ms)`);

    const rebuilds = [];
    let reported = [];
    for (let i = 0; i < REBUILDS; i++) {
      const run = engine(['index-rebuild'], env);
      const out = JSON.parse(run.out);
      if (out.notes !== count) throw new Error(`index-rebuild indexed ${out.notes} notes, not ${count}`);
      rebuilds.push(run.ms);
      reported.push(out.ms);
    }
    rebuilds.sort((a, b) => a - b);
    reported.sort((a, b) => a - b);
    console.log(`index-rebuild: ${rebuilds[rebuilds.length >> 1].toFixed(0)} ms for the whole run (${reported[reported.length >> 1]} ms by the verb itself), median of ${REBUILDS}`);

    served = await startServe(env);
    console.log(`warm search: GET /_api/search top=${TOP}, ${REQUESTS} requests a query, embeddings ${EMBEDDINGS === '1' ? 'on' : 'off'}; ${rgVersion}: ${RG_RUNS} runs a query`);
    console.log(`${'query'.padEnd(34)} ${'notes'.padStart(6)} | ${'serve p50'.padStart(9)} ${'p95'.padStart(8)} | ${'rg p50'.padStart(8)} ${'p95'.padStart(8)} ${'files'.padStart(6)} | rg/serve p50    p95`);
    const ratios = [];
    for (const { label, q, notes } of queries) {
      const w = await warmSearch(served.port, token, q);
      const g = rgSearch(path.join(brain, 'notes'), q);
      ratios.push(g.p50 / w.p50);
      console.log(
        `${`${label}: "${q}"`.padEnd(34)} ${String(notes).padStart(6)} | ${f(w.p50).padStart(9)} ${f(w.p95)} | ${f(g.p50)} ${f(g.p95)} ${String(g.files).padStart(6)} | ${r(g.p50 / w.p50).padStart(12)} ${r(g.p95 / w.p95)}`,
      );
    }
    const geo = Math.exp(ratios.reduce((s, x) => s + Math.log(x), 0) / ratios.length);
    console.log(`times in ms; "notes": notes holding the query's words (side by side for two words); "files": files rg lists`);
    console.log(`warm search vs rg at ${count} notes: p50 ratio ${geo.toFixed(1)}x (geometric mean; above 1: the warm search is faster)`);
    return geo;
  } finally {
    if (served) {
      served.child.kill('SIGTERM');
      await new Promise((resolve) => served.child.once('exit', resolve));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const v = spawnSync('rg', ['--version'], { encoding: 'utf8' });
  if (v.error || v.status !== 0) {
    console.error('brain_vs_rg: rg not found (Debian package ripgrep)');
    process.exit(2);
  }
  if (!fs.existsSync(path.join(ROOT, 'resources', 'vornbrain', 'node_modules'))) {
    console.error('brain_vs_rg: the engine has no packages yet; build first (npm ci in resources/vornbrain)');
    process.exit(2);
  }
  const rgVersion = v.stdout.split('\n')[0];
  console.log(`brain engine vs ${rgVersion}; node ${process.version}; ${os.cpus().length} CPUs`);
  const summary = [];
  for (const count of SIZES) summary.push([count, await benchSize(count, rgVersion)]);
  console.log('\nsummary (rg p50 / warm search p50, geometric mean over the queries):');
  for (const [count, geo] of summary) console.log(`  ${String(count).padStart(6)} notes: ${geo.toFixed(1)}x${geo > 1 ? ' (warm search faster)' : ' (rg faster)'}`);
}

main().catch((e) => {
  console.error(`brain_vs_rg: ${e.stack || e.message}`);
  process.exit(1);
});
