// Figures of the interface in the real window (vorn-studio under
// WebKitWebDriver), each beside a floor measured in the same run:
//   1. click on a 5 MB file in the tree -> its text painted in the editor
//      (the new document: the editor has been loading and is done),
//      beside the bare read_text_file round trip of the same file;
//   2. keystroke -> paint in that file (goal: under 50 ms), beside a plain
//      textarea of the same page;
//   3. refresh -> the root of a 10,000-file repository listed in the tree
//      (goal: under 200 ms), beside the bare read_dir round trip.
// Medians of VORN_BENCH_RUNS runs (default 7; keystrokes: 5 times as many).
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ui/bench_ui.mjs
//   (VORN_BINARY_DIR=<build folder>, default ./build)
import { join } from "node:path";
import { Studio } from "../../tests/ui/support/studio.mjs";
import { makeRepo } from "../../tests/ui/support/repo.mjs";
import { click, openProjectByPath } from "../../tests/ui/support/ui.mjs";

const RUNS = Number(process.env.VORN_BENCH_RUNS ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];
const ms = (x) => `${x.toFixed(1)} ms`;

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

let studio = await Studio.start({ name: "bench-ui" });
let s = studio.session;
try {
  const big = join(studio.work, "big");
  makeRepo(big, { "big.ts": bigSource() }, studio.gitconfig);

  // ---- 1. open the 5 MB file
  await openProjectByPath(s, big);
  const bigPath = join(big, "big.ts");
  const open = [];
  const readFloor = [];
  for (let r = 0; r < RUNS; r++) {
    readFloor.push(
      await s.execAsync(
        `const done = arguments[1]; const t0 = performance.now();
         window.__VORN_IPC__.invoke("read_text_file", { path: arguments[0] }).then(() => done(performance.now() - t0), (e) => done(-1));`,
        [bigPath],
        60000,
      ),
    );
    // The editor keeps showing the document it had until the new one is
    // read, and that may be this very file from the previous run: the open
    // is done only once the editor has been loading (data-loading went to
    // "true") and is back to "false" with the text shown.
    await s.exec(
      `window.__bench = { loadingSeen: false };
       window.__bench.observer = new MutationObserver((records) => {
         for (const r of records) if (r.target.dataset.loading === "true" || r.oldValue === "false") window.__bench.loadingSeen = true;
       });
       window.__bench.observer.observe(document.body, { subtree: true, attributes: true, attributeOldValue: true, attributeFilter: ["data-loading"] });
       document.addEventListener("click", () => { window.__bench.t0 = performance.now(); }, { capture: true, once: true });`,
    );
    await click(s, `.tree-row[data-path='${bigPath}']`);
    open.push(
      await s.execAsync(
        `const done = arguments[0];
         const check = () => {
           const host = document.querySelector(".editor-host");
           const c = host && host.dataset.path === ${JSON.stringify(bigPath)} && window.__bench.loadingSeen &&
             host.dataset.loading === "false" && host.querySelector(".cm-content");
           if (c && c.textContent.includes("BENCH-FIRST-LINE")) {
             window.__bench.observer.disconnect();
             requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - window.__bench.t0)));
           } else setTimeout(check, 2);
         };
         check();`,
        [],
        120000,
      ),
    );
    // Close the tab so the next run reads the file again.
    await click(s, ".tab.active .tab-close");
    await s.waitUntil("return !document.querySelector('.tab')");
  }

  // ---- 2. keystrokes in it
  await click(s, `.tree-row[data-path='${bigPath}']`);
  await s.waitFor(".editor-host .cm-content", { text: "BENCH-FIRST-LINE", timeoutMs: 60000 });
  await s.waitFor("[data-testid='highlight-status'][data-state='ready']", { timeoutMs: 120000 });
  const content = await s.find(".editor-host .cm-content");
  await content.click();
  const probe = `
    window.__keys = [];
    for (const target of arguments) {
      const el = document.querySelector(target);
      el.addEventListener("keydown", () => {
        const t0 = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => window.__keys.push(performance.now() - t0)));
      }, { capture: true });
    }`;
  await s.exec(`const ta = document.createElement("textarea"); ta.id = "bench-floor";
    ta.style.cssText = "position:fixed;left:10px;bottom:40px;width:200px;height:40px;z-index:99";
    document.body.appendChild(ta);`);
  await s.exec(probe, ".editor-host .cm-content", "#bench-floor");
  const typeKeys = async (el, n) => {
    await s.exec("window.__keys = []");
    for (let i = 0; i < n; i++) {
      await el.type(String.fromCharCode(97 + (i % 26)));
      await s.waitUntil(`return window.__keys.length >= ${i + 1}`, { timeoutMs: 10000 });
    }
    return s.exec("return window.__keys");
  };
  const keys = await typeKeys(content, RUNS * 5);
  const floorArea = await s.find("#bench-floor");
  await floorArea.click();
  const keysFloor = await typeKeys(floorArea, RUNS * 5);

  // ---- 3. list 10,000 files, in a window of its own
  await studio.stop();
  studio = await Studio.start({ name: "bench-ui-tree" });
  s = studio.session;
  const many = join(studio.work, "many");
  const files = {};
  for (let i = 0; i < 10000; i++) files[`file-${String(i).padStart(5, "0")}.txt`] = `${i}\n`;
  makeRepo(many, files, studio.gitconfig);
  await openProjectByPath(s, many);
  const list = [];
  const listFloor = [];
  for (let r = 0; r < RUNS; r++) {
    listFloor.push(
      await s.execAsync(
        `const done = arguments[1]; const t0 = performance.now();
         window.__VORN_IPC__.invoke("read_dir", { path: arguments[0] }).then((l) => done(performance.now() - t0), () => done(-1));`,
        [many],
      ),
    );
    await s.exec(
      `window.__bench = {};
       document.querySelector(".file-tree .panel-actions button[title='Refresh']")
         .addEventListener("click", () => { window.__bench.t0 = performance.now(); }, { capture: true, once: true });
       window.__bench.before = Number(document.querySelector(".file-tree .tree-body").dataset.listings);`,
    );
    // Done when the tree has listed the root anew, holds its 10,000 rows and
    // shows the first of them.
    await click(s, ".file-tree .panel-actions button[title='Refresh']");
    list.push(
      await s.execAsync(
        `const done = arguments[0];
         const check = () => {
           const body = document.querySelector(".file-tree .tree-body");
           const first = document.querySelector(".file-tree .tree-row[data-path$='file-00000.txt']");
           if (Number(body.dataset.listings) > window.__bench.before && Number(body.dataset.rows) >= 10000 && first)
             requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - window.__bench.t0)));
           else setTimeout(check, 1);
         };
         setTimeout(check, 0);`,
        [],
        60000,
      ),
    );
  }

  const row = (name, xs, floor, goal) =>
    console.log(
      `${name.padEnd(34)} median ${ms(median(xs)).padStart(10)}  p95 ${ms(p95(xs)).padStart(10)}   floor ${ms(median(floor)).padStart(9)}   ratio ${(median(xs) / median(floor)).toFixed(2)}` +
        (goal ? `   goal < ${goal} ms: ${median(xs) < goal ? "met" : "NOT met"}` : ""),
    );
  console.log(`vorn-studio interface, ${RUNS} runs (${RUNS * 5} keystrokes), medians:`);
  row("click -> 5 MB file painted", open, readFloor);
  row("keystroke -> paint (5 MB file)", keys, keysFloor, 50);
  row("refresh -> 10,000 files listed", list, listFloor, 200);
} finally {
  await studio.stop();
}
