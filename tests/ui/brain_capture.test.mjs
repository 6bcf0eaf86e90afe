// Capturing a note in the Brain space: the note is filed by the engine into
// the empty active brain, the header counts it without a reload, a
// structural query finds its title, and a rebuild of the brain's index
// reports back through "brain://updated".
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { click, setField, showSpace } from "./support/ui.mjs";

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

test("capture a note into the brain", { timeout: 180000 }, async (t) => {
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
    await studio.shot("01-captured");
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
});
