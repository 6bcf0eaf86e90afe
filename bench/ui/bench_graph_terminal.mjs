// Figures of the Brain and Terminals spaces in the real window (vorn-studio
// under WebKitWebDriver), each beside a floor measured in the same run:
//   1. the note graph's frame time at 1,000 and 5,000 notes (a brain of
//      generated linked notes): once the layout has settled, the time to
//      draw one frame while zooming, and the frame interval, beside the
//      interval of empty animation frames of the same page; also how long
//      the layout takes to settle and the frame interval meanwhile;
//   2. terminal rendering throughput: `head -c N /dev/zero | base64` run in a
//      terminal tab until its last line is on screen, beside xterm.js alone
//      in headless Chromium fed the same stream over a loopback HTTP
//      response (MB/s both ways and their ratio).
// VORN_BENCH_GRAPH_SIZES (default 1000,5000), VORN_BENCH_FRAMES (60),
// VORN_BENCH_TERM_MB (10); VORN_BENCH_ONLY=graph or terminal runs one part.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ui/bench_graph_terminal.mjs
//   (VORN_BINARY_DIR=<build folder>, default ./build)
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { BINARY_DIR, SOURCE_DIR, Studio } from "../../tests/ui/support/studio.mjs";
import { makeRepo } from "../../tests/ui/support/repo.mjs";
import { click, openProjectByPath, showSpace } from "../../tests/ui/support/ui.mjs";

const SIZES = (process.env.VORN_BENCH_GRAPH_SIZES ?? "1000,5000").split(",").map(Number);
const FRAMES = Number(process.env.VORN_BENCH_FRAMES ?? 60);
const TERM_MB = Number(process.env.VORN_BENCH_TERM_MB ?? 10);
const ONLY = process.env.VORN_BENCH_ONLY ?? "";
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const ms = (x) => `${x.toFixed(2)} ms`;

// A brain folder of `n` notes, each linking to up to three earlier ones.
function makeBrain(dir, n) {
  execFileSync("node", [join(SOURCE_DIR, "resources/vornbrain/vornbrain.js"), "init", "--brain", dir], { stdio: "ignore" });
  const notes = join(dir, "notes", "learning");
  mkdirSync(notes, { recursive: true });
  let seed = 42;
  const rnd = (k) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % k);
  for (let i = 0; i < n; i++) {
    const links = i === 0 ? [] : [...new Set([rnd(i), rnd(i), rnd(i)])];
    writeFileSync(
      join(notes, `n${i}.html`),
      `<article id="n${i}" data-type="learning">\n  <h2>Note ${i}</h2>\n  <p>Generated note ${i}.</p>\n` +
        (links.length ? `  <ul>${links.map((l) => `<li><a href="#n${l}">n${l}</a></li>`).join("")}</ul>\n` : "") +
        `</article>\n`,
    );
  }
  // The index is made here, so the engine's first graph answer need not.
  execFileSync("node", [join(SOURCE_DIR, "resources/vornbrain/vornbrain.js"), "index-rebuild", "--brain", dir], { stdio: "ignore" });
}

async function graphFrames(n) {
  const brainDir = mkdtempSync(join(tmpdir(), "vorn-bench-brain-"));
  makeBrain(brainDir, n);
  const studio = await Studio.start({ name: `bench-graph-${n}`, env: { VORNBRAIN_BRAIN_PATH: brainDir } });
  try {
    const s = studio.session;
    await showSpace(s, "brain");
    await click(s, "[data-brain-tab='graph']");
    // The graph, or the brain's error about it.
    await s.waitUntil("return document.querySelector('.graph-view') || document.querySelector('.brain-graph .error-box')", {
      timeoutMs: 120000,
      what: "the graph view",
    });
    const failed = await s.exec("const e = document.querySelector('.brain-graph .error-box'); return e ? e.textContent : null");
    if (failed) return { failed };
    await s.waitFor(`.graph-view[data-nodes='${n}']`, { timeoutMs: 120000 });
    await s.cmd("POST", "/timeouts", { script: 300000 });
    // The layout settles (the view draws as it moves): its time, steps and
    // the frame interval meanwhile.
    const settling = await s.execAsync(
      `const done = arguments[0];
       const t0 = performance.now();
       const interval = [];
       let last = t0;
       const tick = (t) => {
         const st = window.__vornGraphStats;
         if (st && st.settled) return done({ ms: performance.now() - t0, steps: st.layoutSteps, interval });
         if (performance.now() - t0 > 240000) return done({ ms: NaN, steps: st ? st.layoutSteps : 0, interval });
         interval.push(t - last);
         last = t;
         requestAnimationFrame(tick);
       };
       requestAnimationFrame(tick);`,
      [],
      300000,
    );
    const r = await s.execAsync(
      `const [frames, done] = arguments;
       const canvas = document.querySelector('.graph-canvas');
       const rect = canvas.getBoundingClientRect();
       const frame = () => new Promise((res) => requestAnimationFrame(() => res(performance.now())));
       (async () => {
         const empty = [];
         let last = await frame();
         for (let i = 0; i < frames; i++) { const t = await frame(); empty.push(t - last); last = t; }
         const draw = [], interval = [];
         last = await frame();
         for (let i = 0; i < frames; i++) {
           canvas.dispatchEvent(new WheelEvent('wheel', { deltaY: i % 20 < 10 ? -40 : 40, clientX: rect.left + rect.width / 2, clientY: rect.top + rect.height / 2, cancelable: true }));
           const t = await frame();
           await frame();
           draw.push(window.__vornGraphStats.lastFrameMs);
           interval.push(t - last);
           last = await frame();
         }
         done({ empty, draw, interval, renderer: window.__vornGraphStats.renderer });
       })();`,
      [FRAMES],
      300000,
    );
    return { ...r, settling };
  } finally {
    await studio.stop();
    rmSync(brainDir, { recursive: true, force: true });
  }
}

async function terminalInWindow(mb) {
  const studio = await Studio.start({ name: "bench-terminal" });
  try {
    const s = studio.session;
    const repo = join(studio.work, "t");
    makeRepo(repo, { "a.txt": "a\n" }, studio.gitconfig);
    await openProjectByPath(s, repo);
    await showSpace(s, "terminals");
    await click(s, "[data-action='new-terminal']");
    const tab = await s.waitFor(".terminal-tabs .tab[data-terminal]");
    const id = await tab.attr("data-terminal");
    await s.waitFor(".terminal-host .xterm-screen");
    await s.cmd("POST", "/timeouts", { script: 600000 });
    const pty = await s.execAsync(
      `const [id, mb, done] = arguments;
       const t0 = performance.now();
       window.__VORN_IPC__.invoke("terminal_write", { id, data: "head -c " + mb + "M /dev/zero | base64; echo BENCH-$((40+2))-END\\r" });
       const poll = () => {
         if (/^BENCH-42-END\\s*$/m.test(window.__vornTerminalText(id, 200))) return done(performance.now() - t0);
         setTimeout(poll, 100);
       };
       poll();`,
      [id, mb],
      600000,
    );
    // The same text handed to the view's listener by the page itself, in
    // pieces of 4096 bytes as the shell's events carry them: what the
    // window's engine and xterm.js cost without the way from the pty.
    const inPage = await s.execAsync(
      `const [id, mb, done] = arguments;
       const line = "A".repeat(76) + "\\r\\n";
       const total = Math.ceil((mb * 1024 * 1024 * 4) / 3 / 76);
       const chunk = line.repeat(Math.floor(4096 / line.length));
       const ipc = window.__VORN_IPC__;
       const event = "terminal://output/" + id;
       const t0 = performance.now();
       (async () => {
         let waits = [];
         for (let n = 0; n < total; n += 4096 / line.length | 0) {
           ipc.__emit(event, JSON.stringify(chunk), waits);
           if (waits.length >= 256) { await Promise.all(waits); waits = []; }
         }
         ipc.__emit(event, JSON.stringify("PAGE-" + "42-END\\r\\n"), waits);
         const poll = () => {
           if (/^PAGE-42-END\\s*$/m.test(window.__vornTerminalText(id, 200))) return done(performance.now() - t0);
           setTimeout(poll, 100);
         };
         poll();
       })();`,
      [id, mb],
      600000,
    );
    const size = await s.exec("return window.__vornTerminalSize ? window.__vornTerminalSize(arguments[0]) : null", id);
    return { pty, inPage, size };
  } finally {
    await studio.stop();
  }
}

// xterm.js alone in headless Chromium, fed the same stream in pieces of at
// most 4096 bytes as they arrive over a loopback HTTP response.
async function xtermInChromium(mb, size) {
  const xtermDir = join(SOURCE_DIR, "ui/node_modules/@xterm/xterm");
  const server = createServer((req, res) => {
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html" });
      return res.end(`<!doctype html><link rel="stylesheet" href="/xterm.css"><div id="t" style="width:1900px;height:1060px"></div><script src="/xterm.js"></script>`);
    }
    if (req.url === "/xterm.js") return res.end(readFileSync(join(xtermDir, "lib/xterm.js")));
    if (req.url === "/xterm.css") {
      res.writeHead(200, { "Content-Type": "text/css" });
      return res.end(readFileSync(join(xtermDir, "css/xterm.css")));
    }
    if (req.url === "/stream") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      const child = spawn("sh", ["-c", `head -c ${mb}M /dev/zero | base64; echo BENCH-42-END`]);
      child.stdout.pipe(res);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const require = createRequire(join(BINARY_DIR, "resources/browser-controller/node_modules/"));
  const { chromium } = require("playwright-core");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    return await page.evaluate(async (size) => {
      const term = new window.Terminal({ scrollback: 5000, cols: size.cols, rows: size.rows });
      term.open(document.getElementById("t"));
      const t0 = performance.now();
      const res = await fetch("/stream");
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let last = Promise.resolve();
      // Flow control as xterm.js asks for it (it drops what it holds past
      // 50 MB): no more than 8 MB written ahead of what it has parsed.
      let written = 0;
      let parsed = 0;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        for (let at = 0; at < value.length; at += 4096) {
          const text = dec.decode(value.subarray(at, at + 4096), { stream: true });
          written += text.length;
          last = new Promise((r) => term.write(text, () => ((parsed += text.length), r())));
          if (written - parsed > 8 * 1024 * 1024) await last;
        }
      }
      await last;
      return performance.now() - t0;
    }, size);
  } finally {
    await browser.close();
    await new Promise((r) => server.close(r));
  }
}

if (ONLY !== "terminal") console.log("graph view frame time (zooming), medians and p95:");
for (const n of ONLY === "terminal" ? [] : SIZES) {
  const r = await graphFrames(n);
  if (r.failed) {
    console.log(`  ${String(n).padStart(5)} notes: no graph: ${r.failed}`);
    continue;
  }
  console.log(
    `  ${String(n).padStart(5)} notes (${r.renderer}): draw ${ms(median(r.draw))} (p95 ${ms(p95(r.draw))}), ` +
      `frame interval ${ms(median(r.interval))} (p95 ${ms(p95(r.interval))}); empty frame interval ${ms(median(r.empty))}`,
  );
  const st = r.settling;
  if (st.interval.length)
    console.log(
      `         layout settled in ${(st.ms / 1000).toFixed(2)} s (${st.steps} steps), ` +
        `frame interval meanwhile ${ms(median(st.interval))} (p95 ${ms(p95(st.interval))})`,
    );
}

if (ONLY === "graph") process.exit(0);
const bytes = Math.ceil((TERM_MB * 1024 * 1024 * 4) / 3) + Math.ceil((TERM_MB * 1024 * 1024 * 4) / 3 / 76);
const win = await terminalInWindow(TERM_MB);
// At the size of the window's view (the rows and columns drawn each frame).
const alone = await xtermInChromium(TERM_MB, win.size ?? { cols: 160, rows: 40 });
const rate = (t) => bytes / (1024 * 1024) / (t / 1000);
const dims = win.size ? `${win.size.cols}x${win.size.rows}` : "160x40";
console.log(`terminal throughput, ${TERM_MB} MB of zeros through base64 (${(bytes / 1048576).toFixed(1)} MB of text), ${dims} terminal:`);
console.log(`  Terminals space (pty -> events -> xterm.js in the window): ${rate(win.pty).toFixed(1)} MB/s (${(win.pty / 1000).toFixed(2)} s)`);
console.log(`  the same view fed by the page itself (no pty, no events):  ${rate(win.inPage).toFixed(1)} MB/s (${(win.inPage / 1000).toFixed(2)} s)`);
console.log(`  xterm.js alone in headless Chromium:                      ${rate(alone).toFixed(1)} MB/s (${(alone / 1000).toFixed(2)} s)`);
console.log(`  ratio: ${(rate(win.pty) / rate(alone)).toFixed(2)} (the page alone: ${(rate(win.inPage) / rate(alone)).toFixed(2)})`);
