// The brain of a new user: the fixture conversation history is imported into
// an empty brain with the progress bar reaching 100 %, a word from it is
// found and its note opened, and the graph shows the imported notes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { SOURCE_DIR, Studio } from "./support/studio.mjs";
import { click, showSpace, toasts } from "./support/ui.mjs";

let studio;
before(async () => {
  studio = await Studio.start({ name: "brain-import" });
  // Claude Code sessions under ~/.claude/projects of the test's home.
  execFileSync("node", [join(SOURCE_DIR, "resources/vornbrain/test/fixtures/history-home.js"), studio.home, "--no-cursor"], { stdio: "ignore" });
});
after(async () => {
  await studio?.stop();
});

test("import history into an empty brain, search it and see the graph", { timeout: 300000 }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");

  await t.test("the brain starts empty", async () => {
    await s.waitFor("[data-testid='brain-note-count']", { text: "empty", timeoutMs: 60000 });
  });

  await t.test("the import runs with its estimate and progress to 100 %", async () => {
    await click(s, "[data-brain-tab='import']");
    await s.waitFor(".check-row[data-source='claude-code'] input:checked", { timeoutMs: 30000 });
    await s.waitFor("[data-testid='seed-estimate']", { timeoutMs: 60000 });
    await s.exec(`window.__seedPercents = [];
      new MutationObserver(() => {
        const e = document.querySelector("[data-testid='seed-progress']");
        if (e) window.__seedPercents.push(Number(e.dataset.percent));
      }).observe(document.body, { subtree: true, attributes: true, childList: true });`);
    await click(s, "[data-action='brain-import']");
    await s.waitFor("[data-testid='seed-progress'][data-percent='100'][data-phase='done']", { timeoutMs: 240000 });
    const result = await s.waitFor("[data-testid='seed-result']", { timeoutMs: 60000 });
    assert.match(await result.text(), /^Imported [1-9]\d* notes/);
    const seen = await s.exec("return window.__seedPercents");
    assert.ok(seen.some((p) => p > 0 && p < 100), `progress between 0 and 100: ${seen.join(",")}`);
    await studio.shot("01-import-done");
  });

  await t.test("a word from the history finds its note, which opens", async () => {
    await click(s, "[data-brain-tab='search']");
    const q = await s.waitFor("input[name='brain-query']");
    await q.type("reviews");
    await click(s, "[data-action='brain-search']");
    const hit = await s.waitFor(".search-hit", { timeoutMs: 60000 });
    const id = await hit.attr("data-note");
    await hit.click();
    await s.waitFor(`[data-testid='note-view'][data-note='${id}']`);
    await studio.shot("02-note");
  });

  await t.test("the graph shows the notes", async () => {
    await click(s, "[data-brain-tab='graph']");
    const view = await s.waitFor(".graph-view", { timeoutMs: 60000 });
    assert.ok(Number(await view.attr("data-nodes")) > 0);
    await s.waitUntil("return window.__vornGraphStats && window.__vornGraphStats.frames > 0", { what: "a frame of the graph drawn" });
    await studio.shot("03-graph");
    assert.deepEqual((await toasts(s)).filter((x) => /error|fail/i.test(x)), []);
  });
});
