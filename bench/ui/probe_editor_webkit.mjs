// Where a keystroke's time goes in the real window (WebKit has no profiler
// to drive from here): the editor view of the 5 MB file of bench_ui.mjs is
// found through its DOM, its update, measure and each view plugin's update
// are wrapped with performance.now(), and every keystroke reports the time
// in each beside the keydown -> two frames time and the longest task.
//
//   VORN_BINARY_DIR=build xvfb-run -a -s "-screen 0 1920x1080x24" node bench/ui/probe_editor_webkit.mjs
import { join } from "node:path";
import { Studio } from "../../tests/ui/support/studio.mjs";
import { makeRepo } from "../../tests/ui/support/repo.mjs";
import { click, openProjectByPath } from "../../tests/ui/support/ui.mjs";

const KEYS = Number(process.env.VORN_PROBE_KEYS ?? 30);
// Style rules put into the page before typing (to see what a part of the
// view costs by taking it away), e.g. ".cm-gutters{display:none}".
const CSS = process.env.VORN_PROBE_CSS ?? "";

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

const studio = await Studio.start({ name: "probe-editor" });
const s = studio.session;
try {
  const big = join(studio.work, "big");
  makeRepo(big, { "big.ts": bigSource() }, studio.gitconfig);
  await openProjectByPath(s, big);
  const bigPath = join(big, "big.ts");
  await click(s, `.tree-row[data-path='${bigPath}']`);
  await s.waitFor(".editor-host .cm-content", { text: "BENCH-FIRST-LINE", timeoutMs: 60000 });
  await s.waitFor("[data-testid='highlight-status'][data-state='ready']", { timeoutMs: 120000 });
  const content = await s.find(".editor-host .cm-content");
  await content.click();
  if (CSS) await s.exec("const st = document.createElement('style'); st.textContent = arguments[0]; document.head.appendChild(st);", CSS);
  await s.exec(`
    const view = document.querySelector('.cm-content').cmTile.root.view;
    const acc = (window.__probe = { parts: {}, keys: [] });
    const add = (k, t) => (acc.parts[k] = (acc.parts[k] || 0) + t);
    const wrap = (obj, name, key) => {
      const orig = obj[name];
      obj[name] = function (...a) { const t0 = performance.now(); try { return orig.apply(this, a); } finally { add(key, performance.now() - t0); } };
    };
    wrap(view, 'update', 'view.update');
    wrap(view, 'measure', 'view.measure');
    view.plugins.forEach((p, i) => {
      if (p.value && p.value.update) wrap(p.value, 'update', 'plugin' + i + ':' + (p.value.constructor && p.value.constructor.name || '?') + ':' + Object.keys(p.value).slice(0, 4).join(','));
    });
    // Long tasks: gaps between timer ticks.
    let last = performance.now();
    acc.gap = 0;
    const tick = () => { const n = performance.now(); acc.gap = Math.max(acc.gap, n - last); last = n; setTimeout(tick, 0); };
    tick();
    document.querySelector('.editor-host .cm-content').addEventListener('keydown', () => {
      const t0 = performance.now();
      acc.parts = {};
      acc.gap = 0;
      requestAnimationFrame(() => requestAnimationFrame(() => acc.keys.push({ ms: performance.now() - t0, gap: acc.gap, parts: acc.parts })));
    }, { capture: true });`);
  for (let i = 0; i < KEYS; i++) {
    await content.type(String.fromCharCode(97 + (i % 26)));
    await s.waitUntil(`return window.__probe.keys.length >= ${i + 1}`, { timeoutMs: 20000 });
  }
  // Late work of the keystrokes (answers that came after the two frames).
  await new Promise((r) => setTimeout(r, 1500));
  const keys = await s.exec("return window.__probe.keys");
  for (const [i, k] of keys.entries())
    console.log(
      `key ${String(i).padStart(2)}: ${k.ms.toFixed(1).padStart(6)} ms (longest task ${k.gap.toFixed(1)})  ` +
        Object.entries(k.parts)
          .filter(([, v]) => v >= 0.5)
          .sort((a, b) => b[1] - a[1])
          .map(([n, v]) => `${n} ${v.toFixed(1)}`)
          .join("  "),
    );
  const ms = keys.map((k) => k.ms).sort((a, b) => a - b);
  console.log(`median ${ms[Math.floor(ms.length / 2)].toFixed(1)} ms`);
} finally {
  await studio.stop();
}
