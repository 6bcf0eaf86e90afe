// Where the interface's time goes, for what WebKit in the window cannot
// profile: the same bundle (build/ui-dist) in headless Chromium, its calls
// answered by the real back end (`vorn-ipc --concurrent`, events forwarded
// to the page), and a CPU profile of the page taken through the DevTools
// protocol while it
//   open  - opens the 5 MB TypeScript file of bench_ui.mjs from the tree
//           (click -> text painted, as that benchmark waits for it);
//   keys  - types VORN_PROFILE_KEYS letters into it (keydown -> two frames).
// Prints the time of each step and the functions with the most self time
// (grouped by function and place), and writes the profiles as
// <VORN_PROFILE_OUT or build/test-artefacts/profile>/<step>.cpuprofile
// (they open in Chromium's DevTools).
//
//   node bench/ui/profile_chromium.mjs [open] [keys]
//   (VORN_BINARY_DIR=<build folder>, default ./build; no display needed)
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { BINARY_DIR } from "../../tests/ui/support/studio.mjs";
import { makeRepo } from "../../tests/ui/support/repo.mjs";

const STEPS = process.argv.slice(2).length ? process.argv.slice(2) : ["open", "keys"];
const KEYS = Number(process.env.VORN_PROFILE_KEYS ?? 35);
const OUT = process.env.VORN_PROFILE_OUT ?? join(BINARY_DIR, "test-artefacts", "profile");
const TOP = Number(process.env.VORN_PROFILE_TOP ?? 30);
mkdirSync(OUT, { recursive: true });

function bigSource() {
  const lines = [];
  let size = 0;
  for (let i = 0; size < 5 * 1024 * 1024; i++) {
    const line = `export function f${i}(a: number, b: string): string { return b.repeat(a) + "${i}"; } // line ${i}\n`;
    lines.push(line);
    size += line.length;
  }
  return "// BENCH-FIRST-LINE\n" + lines.join("");
}

// ---- a home of its own and the back end
const root = mkdtempSync(join(tmpdir(), "vorn-profile-"));
const home = join(root, "home");
for (const d of ["home/l", "home/r", "home/d", "home/c", "home/k", "run", "work"]) mkdirSync(join(root, d), { recursive: true, mode: 0o700 });
const gitconfig = join(root, "gitconfig");
writeFileSync(gitconfig, "[user]\n\tname = Vorn Bench\n\temail = bench@vorn.invalid\n[init]\n\tdefaultBranch = main\n");
const env = {
  ...process.env,
  HOME: home,
  LOCALAPPDATA: join(home, "l"),
  APPDATA: join(home, "r"),
  XDG_DATA_HOME: join(home, "d"),
  XDG_CONFIG_HOME: join(home, "c"),
  XDG_CACHE_HOME: join(home, "k"),
  XDG_RUNTIME_DIR: join(root, "run"),
  GIT_CONFIG_GLOBAL: gitconfig,
  GIT_CONFIG_NOSYSTEM: "1",
  DBUS_SESSION_BUS_ADDRESS: "disabled:",
};
const big = join(root, "work", "big");
makeRepo(big, { "big.ts": bigSource() }, gitconfig);
const bigPath = join(big, "big.ts");

const ipc = spawn(join(BINARY_DIR, "tools/vorn-ipc/vorn-ipc"), ["--concurrent"], { env, stdio: ["pipe", "pipe", "inherit"] });
const pending = new Map();
let nextId = 1;
let page = null;
const heldEvents = [];
createInterface({ input: ipc.stdout }).on("line", (line) => {
  let m;
  try {
    m = JSON.parse(line);
  } catch {
    return;
  }
  if (m.event !== undefined) {
    const text = JSON.stringify(m.payload ?? null);
    if (!page) heldEvents.push([m.event, text]);
    else page.evaluate(([e, p]) => window.__VORN_IPC__.__emit(e, p), [m.event, text]).catch(() => {});
    return;
  }
  const done = pending.get(m.id);
  if (!done) return;
  pending.delete(m.id);
  done(JSON.stringify("ok" in m ? { ok: m.ok } : { err: m.err }));
});
const call = (cmd, args) =>
  new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    ipc.stdin.write(JSON.stringify({ id, cmd, args: args ?? {} }) + "\n");
  });

// ---- the bundle over loopback HTTP
const dist = join(BINARY_DIR, "ui-dist");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm", ".svg": "image/svg+xml", ".json": "application/json" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(req.url.split("?")[0])).replace(/^(\.\.[/\\])+/, "");
  let file = join(dist, path === "/" ? "index.html" : path);
  if (!existsSync(file)) file = join(dist, "index.html");
  res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

// The page's bridge: calls go to Node and on to vorn-ipc; events come back
// through __emit, as the window's shell delivers them.
const BRIDGE = `(() => {
  const listeners = new Map();
  let next = 1;
  const invoke = (cmd, args) =>
    window.__vornCall(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })).then((text) => {
      const a = JSON.parse(text);
      if ("ok" in a) return a.ok;
      throw a.err;
    });
  const api = {
    invoke,
    listen(event, cb) {
      const id = next++;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Map()));
      set.set(id, cb);
      return () => set.delete(id);
    },
    ready() {},
    __emit(event, text) {
      const set = listeners.get(event);
      if (!set) return;
      const payload = JSON.parse(text);
      const waits = [];
      for (const cb of [...set.values()]) {
        try { const r = cb(payload, event); if (r && typeof r.then === "function") waits.push(r); } catch (e) { setTimeout(() => { throw e; }); }
      }
      return waits.length ? Promise.all(waits).then(() => undefined, () => undefined) : undefined;
    },
  };
  Object.defineProperty(window, "__VORN_IPC__", { value: Object.freeze(api) });
})();`;

const require = createRequire(join(BINARY_DIR, "resources/browser-controller/node_modules/"));
const { chromium } = require("playwright-core");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });

// Self time per function (name, file, line) of a CPU profile.
function summary(profile, title) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let total = 0;
  for (let i = 0; i < profile.samples.length; i++) {
    const dt = profile.timeDeltas[i] ?? 0;
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const key = `${f.functionName || "(anonymous)"}  ${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + dt);
    total += dt;
  }
  const busy = [...self].filter(([k]) => !k.startsWith("(idle)") && !k.startsWith("(program)")).reduce((a, [, v]) => a + v, 0);
  console.log(`\n${title}: ${(total / 1000).toFixed(0)} ms profiled, ${(busy / 1000).toFixed(0)} ms in scripts, layout and paint`);
  for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, TOP))
    console.log(`  ${(v / 1000).toFixed(1).padStart(8)} ms  ${((100 * v) / total).toFixed(1).padStart(5)} %  ${k}`);
}

try {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.exposeFunction("__vornCall", (text) => {
    const m = JSON.parse(text);
    return call(m.cmd, m.args);
  });
  await page.addInitScript(BRIDGE);
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForSelector("#app[data-ready='true']", { state: "attached", timeout: 120000 });
  for (const [e, p] of heldEvents.splice(0)) await page.evaluate(([e, p]) => window.__VORN_IPC__.__emit(e, p), [e, p]);
  await page.click("[data-action='open-path']");
  await page.fill(".dialog-input", big);
  await page.click(".dialog-ok");
  await page.waitForSelector(`.tree-row[data-path='${bigPath}']`, { timeout: 120000 });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  const profiled = async (name, work) => {
    await cdp.send("Profiler.start");
    const t = await work();
    const { profile } = await cdp.send("Profiler.stop");
    writeFileSync(join(OUT, `${name}.cpuprofile`), JSON.stringify(profile));
    summary(profile, `${name} (${t})`);
  };

  const openOnce = async () => {
    await page.evaluate(() => {
      window.__bench = { loadingSeen: false };
      window.__bench.observer = new MutationObserver((records) => {
        for (const r of records) if (r.target.dataset.loading === "true" || r.oldValue === "false") window.__bench.loadingSeen = true;
      });
      window.__bench.observer.observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ["data-loading"] });
      document.addEventListener("click", () => (window.__bench.t0 = performance.now()), { capture: true, once: true });
    });
    await page.click(`.tree-row[data-path='${bigPath}']`);
    return page.evaluate(
      (path) =>
        new Promise((done) => {
          const check = () => {
            const host = document.querySelector(".editor-host");
            const c = host && host.dataset.path === path && window.__bench.loadingSeen && host.dataset.loading === "false" && host.querySelector(".cm-content");
            if (c && c.textContent.includes("BENCH-FIRST-LINE")) {
              window.__bench.observer.disconnect();
              requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - window.__bench.t0)));
            } else setTimeout(check, 2);
          };
          check();
        }),
      bigPath,
    );
  };
  const closeTab = async () => {
    await page.click(".tab.active .tab-close");
    await page.waitForFunction(() => !document.querySelector(".tab"));
  };

  if (STEPS.includes("open")) {
    // One open first (the language server starts, the grammar loads).
    await openOnce();
    await closeTab();
    await profiled("open", async () => {
      const times = [];
      for (let i = 0; i < 3; i++) {
        times.push(await openOnce());
        await closeTab();
      }
      return `click -> painted: ${times.map((t) => t.toFixed(0)).join(", ")} ms`;
    });
  }
  if (STEPS.includes("keys")) {
    await page.click(`.tree-row[data-path='${bigPath}']`);
    await page.waitForSelector(".editor-host .cm-content >> text=BENCH-FIRST-LINE", { timeout: 60000 });
    await page.waitForSelector("[data-testid='highlight-status'][data-state='ready']", { timeout: 120000 });
    await page.click(".editor-host .cm-content");
    await page.evaluate(() => {
      window.__keys = [];
      document.querySelector(".editor-host .cm-content").addEventListener(
        "keydown",
        () => {
          const t0 = performance.now();
          requestAnimationFrame(() => requestAnimationFrame(() => window.__keys.push(performance.now() - t0)));
        },
        { capture: true },
      );
    });
    await profiled("keys", async () => {
      for (let i = 0; i < KEYS; i++) {
        await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
        await page.waitForFunction((n) => window.__keys.length >= n, i + 1);
      }
      const keys = await page.evaluate(() => window.__keys);
      const sorted = [...keys].sort((a, b) => a - b);
      return `keydown -> 2 frames: median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
    });
  }
} finally {
  await browser.close();
  server.close();
  ipc.stdin.end();
  await new Promise((r) => ipc.on("exit", r));
  rmSync(root, { recursive: true, force: true });
}
