// Review's diff reads like code: in both views the line numbers keep a
// narrow column of their own and the code takes the rest, no line of code
// wraps, and a long line scrolls the diff sideways instead; at a large and
// at a small window.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { SIZES, setWindowSize } from "./support/layout.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// A file of 120 numbered lines (three-digit line numbers), of which the
// agent changes one near the end and adds a long line of words.
const lines = Array.from({ length: 120 }, (_, i) => `const value${i + 1} = compute(${i + 1}, "item ${i + 1}");`);
const LONG = `// ${Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ")} and the end of the long line`;
const changed = [...lines.slice(0, 110), `const value111 = computeAgain(111, "changed by the agent");`, LONG, ...lines.slice(111)];

const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-d","model":"fake"}' },
  { write: ["src/values.js", changed.join("\n") + "\n"] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Changed a value",
      session_id: "s-d",
      total_cost_usd: 0.001,
      usage: { input_tokens: 5, output_tokens: 3 },
    }),
  },
]);

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "diff-layout", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "app");
  makeRepo(repo, { "src/values.js": lines.join("\n") + "\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

// The diff's measures, per scrolling part (the unified body, or each side
// of the split view): its line-number cells and code cells, its table's
// width, and how far it scrolls.
const MEASURE = `
  const file = document.querySelector(".diff-file[data-path='src/values.js']");
  const box = (e) => e.getBoundingClientRect();
  const parts = [...file.querySelectorAll(".diff-body, .diff-side")].map((part) => ({
    side: part.dataset.side || "unified",
    width: box(part).width,
    client: part.clientWidth,
    scroll: part.scrollWidth,
    table: box(part.querySelector(".diff-hunk")).width,
    nums: [...part.querySelectorAll("td.num:not(.empty)")].map((c) => box(c).width),
    rowTops: [...part.querySelectorAll("tr")].map((r) => Math.round(box(r).top - box(part).top)),
    cells: [...part.querySelectorAll("td.cell:not(.empty)")].map((c) => ({ w: box(c).width, h: box(c).height, text: c.textContent })),
  }));
  return { fileWidth: box(file).width, parts };`;

test("the diff reads like code at both sizes", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await showSpace(s, "agents");
  await (await s.waitFor("textarea[name='task']")).type("Change a value");
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: "Change a value" });
  const id = await row.attr("data-mission");
  await s.waitFor(`.mission-page[data-mission='${id}'][data-status='review']`);
  await click(s, "[data-action='open-review']");
  await s.waitFor(".diff-file[data-path='src/values.js'] .cell.add", { text: "word39" });

  for (const size of SIZES) {
    for (const mode of ["split", "unified"]) {
      await t.test(`${mode} view at ${size.name}`, async () => {
        await setWindowSize(s, size.width, size.height);
        await click(s, `.segmented [data-action='${mode}']`);
        await s.waitFor(`.diff-view[data-mode='${mode}']`);
        const m = await s.exec(MEASURE);
        assert.deepEqual(m.parts.map((p) => p.side), mode === "split" ? ["old", "new"] : ["unified"]);
        for (const p of m.parts) {
          assert.ok(p.cells.length > 0, `${p.side}: rows of code`);
          // Line numbers: a narrow column, whatever the window's width.
          const widestNum = Math.max(...p.nums);
          assert.ok(widestNum < 60, `${p.side}: line-number column ${widestNum}px wide`);
          // The code takes the rest of its table.
          const numColumns = mode === "split" ? 1 : 2;
          const codeWidth = Math.min(...p.cells.map((c) => c.w));
          assert.ok(codeWidth >= p.table - numColumns * widestNum - 2, `${p.side}: code ${codeWidth}px beside ${numColumns} x ${widestNum}px in ${p.table}px`);
          // No code cell wraps: each is one line high.
          const one = Math.min(...p.cells.map((c) => c.h));
          assert.ok(one > 0 && one < 2 * 12 * 1.3, `${p.side}: one line is ${one}px`);
          const tall = p.cells.filter((c) => c.h > one + 1);
          assert.deepEqual(tall.map((c) => c.text.slice(0, 40)), [], `${p.side}: cells taller than one line`);
        }
        if (mode === "split") {
          const [old, now] = m.parts;
          // Two halves of the file, rows side by side.
          assert.ok(Math.abs(old.width - now.width) <= 2, `halves ${old.width} and ${now.width}`);
          assert.deepEqual(old.rowTops, now.rowTops, "the rows of both sides line up");
          // The long line is on the new side only: the old side is as
          // wide as its own lines.
          assert.ok(old.scroll < now.scroll, `the old side ${old.scroll}px, the new ${now.scroll}px`);
        }
        // The long line does not fit: its part scrolls sideways, and the end
        // of the line is reached by scrolling.
        const longPart = mode === "split" ? ".diff-side[data-side='new']" : ".diff-body";
        const p = m.parts[m.parts.length - 1];
        assert.ok(p.scroll > p.client, `${p.side} scrolls ${p.scroll} > ${p.client}`);
        await studio.shot(`${mode}-${size.name}`);
        const endVisible = await s.exec(
          `const part = document.querySelector(".diff-file " + arguments[0]);
           part.scrollLeft = part.scrollWidth;
           const view = part.getBoundingClientRect();
           const cell = [...part.querySelectorAll("td.cell.add")].find((c) => c.textContent.includes("word39"));
           const r = cell.getBoundingClientRect();
           return r.right <= view.right + 1 && r.right >= view.left;`,
          longPart,
        );
        assert.ok(endVisible, "the long line's end shows once scrolled");
        await studio.shot(`${mode}-${size.name}-scrolled`);
        await s.exec("for (const part of document.querySelectorAll('.diff-file .diff-body, .diff-file .diff-side')) part.scrollLeft = 0");
      });
    }
  }
});
