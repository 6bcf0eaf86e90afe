// The brain of a new user: the fixture conversation history is imported into
// an empty brain with the progress bar reaching 100 %, a word from it is
// found and its note opened, and the graph shows the imported notes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { SOURCE_DIR, Studio } from "./support/studio.mjs";
import { click, showSpace } from "./support/ui.mjs";
import { PATIENCE_MS, SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
before(async () => {
  studio = await Studio.start({ name: "brain-import" });
  // Claude Code sessions under ~/.claude/projects of the test's home.
  execFileSync("node", [join(SOURCE_DIR, "resources/vornbrain/test/fixtures/history-home.js"), studio.home, "--no-cursor"], { stdio: "ignore" });
});
after(async () => {
  await studio?.stop();
});

test("import history into an empty brain, search it and see the graph", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");

  await t.test("the brain starts empty", async () => {
    await s.waitFor("[data-testid='brain-note-count']", { text: "empty" });
  });

  await t.test("the import runs with its estimate and progress to 100 %", async () => {
    await click(s, "[data-brain-tab='import']");
    await s.waitFor(".check-row[data-source='claude-code'] input:checked");
    await s.waitFor("[data-testid='seed-estimate']");
    await s.exec(`window.__seedPercents = [];
      new MutationObserver(() => {
        const e = document.querySelector("[data-testid='seed-progress']");
        if (e) window.__seedPercents.push(Number(e.dataset.percent));
      }).observe(document.body, { subtree: true, attributes: true, childList: true });`);
    await click(s, "[data-action='brain-import']");
    await s.waitFor("[data-testid='seed-progress'][data-percent='100'][data-phase='done']", { timeoutMs: 240000 });
    const result = await s.waitFor("[data-testid='seed-result']");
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
    const hit = await s.waitFor(".search-hit");
    const id = await hit.attr("data-note");
    await hit.click();
    await s.waitFor(`[data-testid='note-view'][data-note='${id}']`);
    await studio.shot("02-note");
  });

  await t.test("the graph shows the notes", async () => {
    await click(s, "[data-brain-tab='graph']");
    const view = await s.waitFor(".graph-view");
    assert.ok(Number(await view.attr("data-nodes")) > 0);
    await s.waitUntil("return window.__vornGraphStats && window.__vornGraphStats.frames > 0", { what: "a frame of the graph drawn" });
    await studio.shot("03-graph");
    await studio.checkErrorToasts();
  });

  await t.test("the graph settles, then draws only when the view moves; hover names a node and a click opens it", async () => {
    await s.waitUntil("return window.__vornGraphStats && window.__vornGraphStats.settled", { what: "the layout settled" });
    const frames = () => s.exec("return window.__vornGraphStats.frames");
    const still = await frames();
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(await frames(), still, "no frame is drawn while nothing moves");

    const canvas = await s.exec("const r = document.querySelector('.graph-canvas').getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }");
    const inside = (p) => p.x > canvas.x + 4 && p.x < canvas.x + canvas.w - 4 && p.y > canvas.y + 4 && p.y < canvas.y + canvas.h - 4;
    const nodes = await s.exec("return window.__vornGraphNodes()");
    assert.ok(nodes.length > 0 && nodes.every(inside), `every node in view: ${JSON.stringify(nodes)}`);

    // A drag pans the view: every node moves by the drag.
    await s.pointerDrag(canvas.x + 10, canvas.y + 10, 40, 30);
    await s.waitUntil("return window.__vornGraphStats.frames", { what: "a frame" });
    const panned = await s.exec("return window.__vornGraphNodes()");
    for (let i = 0; i < nodes.length; i++) {
      assert.ok(Math.abs(panned[i].x - nodes[i].x - 40) < 1.5 && Math.abs(panned[i].y - nodes[i].y - 30) < 1.5, `node ${i} moved with the drag`);
    }
    assert.ok((await frames()) > still, "the pan drew a frame");

    // The wheel zooms about the pointer: the node under it stays, the others spread.
    const [a, b] = panned;
    await s.exec(
      `const c = document.querySelector('.graph-canvas');
       c.dispatchEvent(new WheelEvent('wheel', { deltaY: -300, clientX: arguments[0], clientY: arguments[1], cancelable: true, bubbles: true }));`,
      a.x,
      a.y,
    );
    const zoomed = await s.exec("return window.__vornGraphNodes()");
    assert.ok(Math.abs(zoomed[0].x - a.x) < 1.5 && Math.abs(zoomed[0].y - a.y) < 1.5, "the node under the pointer stays");
    assert.ok(Math.hypot(zoomed[1].x - zoomed[0].x, zoomed[1].y - zoomed[0].y) > 1.3 * Math.hypot(b.x - a.x, b.y - a.y), "the others spread");

    // Hover names the node; a click opens its note. The node must be one the
    // pointer can reach: the legend lies over the canvas's lower left corner.
    // A graph that loads again (the engine finished indexing) lays itself out
    // anew, so each round reads where the node is now, as a user would look
    // again before clicking.
    const reachable = `return window.__vornGraphNodes().filter((n) => document.elementFromPoint(n.x, n.y) === document.querySelector('.graph-canvas'))`;
    const first = (await s.exec(reachable)).find(inside);
    assert.ok(first, "a node still in view");
    const deadline = Date.now() + PATIENCE_MS;
    const named = "return (document.querySelector('.graph-legend')?.textContent || '').includes(arguments[0])";
    const opened = `[data-testid='note-view'][data-note='${first.id}']`;
    for (let away = false; ; away = !away) {
      assert.ok(Date.now() < deadline, `hovering and clicking never opened ${first.title}`);
      const target = (await s.exec(reachable)).find((n) => n.id === first.id && inside(n));
      // From off the node onto it, so that every round is a fresh move.
      await s.pointerMove(away || !target ? canvas.x + 2 : target.x, away || !target ? canvas.y + 2 : target.y);
      if (away || !target) {
        await new Promise((r) => setTimeout(r, 250));
        continue;
      }
      await s.paint();
      if (!(await s.exec(named, target.title))) continue;
      await s.pointerClick(target.x, target.y);
      if (await s.waitFor(opened, { timeoutMs: 5000 }).catch(() => null)) break;
    }
    await studio.shot("04-graph-node-opened");
  });
});
