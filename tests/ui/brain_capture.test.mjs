// Capturing a note in the Brain space: the note is filed by the engine into
// the empty active brain, the header counts it without a reload, the search
// finds it and the opened note shows its text, the graph names it, a
// structural query finds its title, a rebuild of the brain's index reports
// back through "brain://updated", and the chosen brain is shown again when
// the configuration is opened anew.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { click, setField, showSpace, toasts } from "./support/ui.mjs";
import { PATIENCE_MS, SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
before(async () => {
  studio = await Studio.start({ name: "brain-capture" });
});
after(async () => {
  await studio?.stop();
});

function notesUnder(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else if (e.name.endsWith(".html")) out.push(join(d, e.name));
    }
  };
  walk(dir);
  return out;
}

test("capture a note into the brain", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");
  const info = await s.waitFor("[data-testid='brain-info']");
  const brainPath = (await (await s.find("[data-testid='brain-info'] strong")).text()).trim();
  assert.equal(await info.attr("data-notes"), "0");

  await t.test("the captured note is filed and counted", async () => {
    await click(s, "[data-brain-tab='capture']");
    await (await s.waitFor("input[name='capture-title']")).type("Retry policy for uploads");
    await (await s.find("input[name='capture-tags']")).type("infra, uploads");
    await (await s.find("textarea[name='capture-text']")).type("Uploads retry three times with a doubling pause.");
    await click(s, "[data-action='brain-capture']");
    await s.waitFor("[data-testid='brain-info'][data-notes='1']");
    assert.equal(await (await s.find("[data-testid='brain-note-count']")).text(), "1 note");
    const files = notesUnder(join(brainPath, "notes"));
    assert.equal(files.length, 1);
    const html = readFileSync(files[0], "utf8");
    assert.match(html, /Retry policy for uploads/);
    assert.match(html, /doubling pause/);
    assert.match(html, /data-cortesa-kind="note"/);
    // The form says in words what it stored, and starts empty again.
    await s.waitFor(".toast", { text: "Captured “Retry policy for uploads” as a new note." });
    assert.deepEqual((await toasts(s)).filter((x) => x.includes("{")), []);
    for (const field of ["input[name='capture-title']", "input[name='capture-tags']", "textarea[name='capture-text']"]) {
      assert.equal(await s.exec("return document.querySelector(arguments[0]).value", field), "", field);
    }
    await studio.shot("01-captured");
  });

  await t.test("the search finds the note, and the opened note shows its text and kind", async () => {
    await click(s, "[data-brain-tab='search']");
    await (await s.waitFor("input[name='brain-query']")).type("doubling");
    await click(s, "[data-action='brain-search']");
    const hit = await s.waitFor(".search-hit", { text: "Retry policy for uploads" });
    await hit.click();
    await s.waitFor("[data-testid='note-text']", { text: "Uploads retry three times with a doubling pause." });
    const kv = await (await s.find("[data-testid='note-view'] .kv")).text();
    assert.match(kv, /kind\s*note/);
    await studio.shot("02-note-opened");
  });

  await t.test("the graph names the hovered note", async () => {
    await click(s, "[data-brain-tab='graph']");
    await s.waitFor(".graph-view");
    await s.waitUntil("return window.__vornGraphNodes && window.__vornGraphNodes().length > 0", { what: "the note placed" });
    // The layout may still be moving the node when its place is read: the
    // pointer follows it until the label names it.
    const named = "const e = document.querySelector('.graph-label-hovered'); return !!e && e.textContent.includes(arguments[0])";
    const deadline = Date.now() + PATIENCE_MS;
    for (;;) {
      const [node] = await s.exec("return window.__vornGraphNodes()");
      await s.pointerMove(node.x, node.y);
      await s.paint();
      if (await s.exec(named, "Retry policy for uploads")) break;
      assert.ok(Date.now() < deadline, "the hovered note was never named");
      await new Promise((r) => setTimeout(r, 250));
    }
  });

  await t.test("a structural query finds the note's title", async () => {
    await click(s, "[data-brain-tab='query']");
    await setField(s, "input[name='css-selector']", "article h2");
    await click(s, "[data-action='brain-query']");
    await s.waitFor("[data-testid='query-result']", { text: "Retry policy for uploads" });
  });

  await t.test("a rebuild runs and the views hear of its end", async () => {
    const before = Number(await (await s.find(".brain-space")).attr("data-updates"));
    await click(s, "[data-action='brain-rebuild']");
    await s.waitFor(".toast", { text: "Rebuild started" });
    // "brain://updated" at the end of the rebuild refreshes the views.
    await s.waitUntil("return Number(document.querySelector('.brain-space').dataset.updates) > arguments[0]", {
      args: [before],
      timeoutMs: 120000,
      what: "brain://updated after the rebuild",
    });
    await s.waitFor("[data-testid='brain-info'][data-notes='1']");
    await studio.checkErrorToasts();
  });

  await t.test("the chosen brain is what the configuration shows when it opens again", async () => {
    const chosen = join(studio.home, "chosen-brain");
    await click(s, "[data-brain-tab='config']");
    const mode = await s.waitFor("select[name='brain-mode']");
    assert.equal(await mode.prop("value"), "project");
    await s.exec("const m = document.querySelector(\"select[name='brain-mode']\"); m.value = 'custom'; m.dispatchEvent(new Event('change', { bubbles: true }));");
    await (await s.waitFor("input[name='brain-path']")).type(chosen);
    await click(s, "[data-action='brain-config']");
    await s.waitFor("[data-testid='brain-info'] strong", { text: chosen });
    // Away and back: the form reads the stored choice.
    await click(s, "[data-brain-tab='search']");
    await click(s, "[data-brain-tab='config']");
    await s.waitUntil("const m = document.querySelector(\"select[name='brain-mode']\"); return m && m.value === 'custom'", { what: "the custom mode shown" });
    assert.equal(await s.exec("return document.querySelector(\"input[name='brain-path']\").value"), chosen);
  });
});
