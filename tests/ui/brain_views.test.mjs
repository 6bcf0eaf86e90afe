// The Brain space's views beyond search: the merged graph of several
// projects' brains (listed in the window, kept in brain-projects.json), the
// health figures the engine leaves in the active brain's index page, and the
// status of a rebuild and of a consolidation while their steps run.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeRepo } from "./support/repo.mjs";
import { BINARY_DIR, Studio } from "./support/studio.mjs";
import { click, showSpace, statusCount, waitForStatus, watchStatus } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const ENGINE = join(BINARY_DIR, "resources/vornbrain/vornbrain.js");

// A note as the engine files it; `links` are ids of other notes.
function article(id, title, text, links = []) {
  return (
    `<article id="${id}" data-cortesa-type="decision" data-cortesa-tags="test">\n` +
    `<h2>${title}</h2>\n<p data-cortesa-fact>${text}` +
    links.map((l) => ` <a href="#${l}">${l}</a>`).join("") +
    `</p>\n</article>\n`
  );
}

// Files notes into the brain folder `brain` with the engine itself.
function storeNotes(brain, notes) {
  execFileSync("node", [ENGINE, "init", "--brain", brain], { stdio: "ignore" });
  for (const n of notes) execFileSync("node", [ENGINE, "store", "--brain", brain], { input: article(...n), stdio: ["pipe", "ignore", "inherit"] });
}

function findFile(dir, name) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      const f = findFile(p, name);
      if (f) return f;
    } else if (e.name === name) return p;
  }
  return null;
}

let studio;
let projA, projB, projC;
before(async () => {
  studio = await Studio.start({ name: "brain-views" });
  // Two projects with brains of their own that share one note id, and a
  // third without a brain.
  projA = join(studio.work, "billing");
  projB = join(studio.work, "deploy");
  projC = join(studio.work, "no-brain");
  for (const p of [projA, projB, projC]) makeRepo(p, { "README.md": `# ${p}\n` }, studio.gitconfig);
  storeNotes(join(projA, ".vornbrain/brain"), [
    ["retry-policy", "Retry policy", "Invoices retry three times.", ["backoff"]],
    ["backoff", "Backoff", "The pause doubles."],
    ["style-guide", "Style guide", "Billing's own style guide."],
  ]);
  storeNotes(join(projB, ".vornbrain/brain"), [
    ["canary", "Canary releases", "Deploys go to one host first.", ["style-guide"]],
    ["style-guide", "Style guide", "Deploy's copy of the style guide."],
  ]);
});
after(async () => {
  await studio?.stop();
});

// The merged-graph chips in their order, as [project, notes] pairs.
async function chips(s) {
  return s.exec(`return [...document.querySelectorAll('.merged-projects .chip')].map(c => [c.dataset.project, c.dataset.notes])`);
}

test("the merged graph of several projects", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");
  await s.waitFor("[data-testid='brain-info']");
  await click(s, "[data-brain-tab='graph']");
  await click(s, "[data-action='graph-merged']");

  await t.test("with no project listed the view says how to start", async () => {
    await s.waitFor(".merged-projects", { text: "List the folders of projects" });
    await s.waitFor(".brain-graph .muted", { text: "no notes yet" });
  });

  const add = async (path) => {
    const input = await s.waitFor("input[name='merged-project']");
    await input.type(path);
    await click(s, "[data-action='merged-add']");
    await s.waitUntil("return document.querySelector(\"input[name='merged-project']\").value === ''", { what: "the entry emptied" });
  };

  await t.test("each listed project adds its notes, a shared note once", async () => {
    await add(projA);
    await s.waitFor(".graph-view[data-nodes='3']");
    await add(projB);
    await add(projC);
    // billing's three notes, deploy's canary; deploy's "style-guide" is the
    // same note id as billing's and stays billing's.
    await s.waitFor(".graph-view[data-nodes='4']");
    await s.waitUntil(`return document.querySelector(".merged-projects .chip[data-project='${projC}']")?.dataset.notes === "0"`, { what: "the counts" });
    assert.deepEqual(await chips(s), [
      [projA, "3"],
      [projB, "1"],
      [projC, "0"],
    ]);
    assert.match(await (await s.find(".graph-legend")).text(), /^4 notes · 2 links/);
    await s.waitUntil("return window.__vornGraphStats && window.__vornGraphStats.nodes === 4 && window.__vornGraphStats.frames > 0", { what: "the merged graph drawn" });
    await studio.shot("01-merged-graph");
  });

  await t.test("the list is kept on disk in the order given", async () => {
    const file = findFile(studio.home, "brain-projects.json");
    assert.ok(file, "brain-projects.json written");
    assert.equal(readFileSync(file, "utf8"), `[\n  "${projA}",\n  "${projB}",\n  "${projC}"\n]`);
  });

  await t.test("removing a project takes its notes out", async () => {
    await click(s, `.merged-projects .chip[data-project='${projA}'] [data-action='merged-remove']`);
    // Without billing, deploy's own style guide is in the graph.
    await s.waitFor(".graph-view[data-nodes='2']");
    await s.waitUntil(`return document.querySelector(".merged-projects .chip[data-project='${projB}']")?.dataset.notes === "2"`, { what: "deploy's two notes" });
    assert.deepEqual(await chips(s), [
      [projB, "2"],
      [projC, "0"],
    ]);
    assert.equal(readFileSync(findFile(studio.home, "brain-projects.json"), "utf8"), `[\n  "${projB}",\n  "${projC}"\n]`);
    await studio.checkErrorToasts();
  });
});

// The figures of the cortesa-health tag in `_index.html`, as the engine wrote them.
function healthTag(brain) {
  const html = readFileSync(join(brain, "_index.html"), "utf8");
  const m = /name="cortesa-health" content="([^"]*)"/.exec(html);
  assert.ok(m, "the index page carries the health tag");
  return JSON.parse(m[1].replaceAll("&quot;", '"').replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&amp;", "&"));
}

test("health figures and the status of a rebuild and a consolidation", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");
  const info = await s.waitFor("[data-testid='brain-info']");
  const brain = (await (await s.find("[data-testid='brain-info'] strong")).text()).trim();
  assert.equal(await info.attr("data-notes"), "0");
  // Three notes: one links to a note that does not exist, one links to
  // nothing and nothing links to it.
  storeNotes(brain, [
    ["uploads", "Upload retries", "Uploads retry with a doubling pause.", ["pause", "missing-note"]],
    ["pause", "Doubling pause", "The pause starts at one second."],
    ["lonely", "Lonely note", "Nothing links here."],
  ]);

  await t.test("before any rebuild the brain has only the default score", async () => {
    await click(s, "[data-brain-tab='health']");
    await s.waitFor("[data-testid='brain-health'] [data-figure='score']");
    assert.equal(await (await s.find("[data-testid='brain-health'] [data-figure='score']")).text(), "0");
    assert.equal((await s.findAll("[data-testid='brain-health'] [data-figure]")).length, 1);
  });

  // Every status the header shows, in order, as "phase|step".
  await s.exec(`window.__opsSeen = [];
    const note = () => {
      const e = document.querySelector("[data-testid='brain-ops']");
      const v = e ? e.dataset.phase + "|" + e.dataset.step : null;
      if (v && window.__opsSeen[window.__opsSeen.length - 1] !== v) window.__opsSeen.push(v);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });`);

  await t.test("a rebuild shows its steps running, then idle, and the figures come", async () => {
    const updates = Number(await (await s.find(".brain-space")).attr("data-updates"));
    await click(s, "[data-action='brain-rebuild']");
    await s.waitFor(".toast", { text: "Rebuild started" });
    await s.waitUntil("return Number(document.querySelector('.brain-space').dataset.updates) > arguments[0]", {
      args: [updates],
      timeoutMs: 120000,
      what: "brain://updated after the rebuild",
    });
    await s.waitFor("[data-testid='brain-ops'][data-phase='idle']");
    const seen = await s.exec("return window.__opsSeen");
    const running = seen.filter((x) => x.startsWith("running|")).map((x) => x.split("|")[1]);
    assert.ok(running.length > 0, `a running step shown: ${seen.join(", ")}`);
    for (const step of running) assert.ok(["index-rebuild", "graph --cwd", "build-index", "health-score"].includes(step), `a rebuild step: ${step}`);
    assert.equal(seen[seen.length - 1], "idle|");
    // The record on disk: the last one, idle, for this brain.
    const onDisk = JSON.parse(readFileSync(join(brain, "_cache/ops-status.json"), "utf8"));
    assert.equal(onDisk.phase, "idle");
    assert.equal(onDisk.brainPath, brain);

    // The figures shown are the engine's, from the index page.
    const tag = healthTag(brain);
    await s.waitFor("[data-testid='brain-health'] [data-figure='brokenLinks']");
    const shown = await s.exec(`return Object.fromEntries([...document.querySelectorAll("[data-testid='brain-health'] [data-figure]")].map(e => [e.dataset.figure, e.textContent]))`);
    assert.equal(shown.brokenLinks, "1");
    assert.equal(shown.totalNotes, "3");
    // The lonely note.
    assert.equal(shown.orphans, "1");
    assert.equal(tag.orphans, 1);
    assert.equal(shown.score, String(Math.round(tag.score * 10) / 10));
    assert.ok(tag.score > 0 && tag.score < 100, `a score below full health: ${tag.score}`);
    await studio.shot("02-health-after-rebuild");
  });

  await t.test("the broken links list names the missing note", async () => {
    await click(s, ".brain-health .button-row .btn[data-category='brokenLinks']");
    const rows = "[data-testid='health-detail'][data-category='brokenLinks'] tbody tr";
    await s.waitFor(rows, { text: "missing-note" });
    assert.deepEqual(await s.exec("return [...document.querySelectorAll(arguments[0])].map(tr => [...tr.cells].map(td => td.textContent))", rows), [["uploads", "missing-note"]]);
  });

  await t.test("a consolidation shows its steps and its summary", async () => {
    await s.exec("window.__opsSeen = []");
    await watchStatus(s);
    const before = await statusCount(s);
    await click(s, "[data-action='brain-consolidate']");
    // The summary may have faded from the status line by the time it is read.
    const summary = await waitForStatus(s, /^Consolidation complete:/, { after: before, timeoutMs: 180000 });
    assert.match(summary, /Consolidation complete: \d+\/\d+ steps ok \(/);
    await s.waitFor("[data-testid='brain-ops'][data-phase='idle']");
    const seen = await s.exec("return window.__opsSeen");
    const steps = [...new Set(seen.filter((x) => x.startsWith("running|")).map((x) => x.split("|")[1]))];
    assert.ok(steps.length > 0, `a running step shown: ${seen.join(", ")}`);
    // Each step shown is one the summary reports.
    for (const step of steps) assert.match(summary, new RegExp(`\\b${step}=`), `${step} in ${summary}`);
    assert.equal(seen[seen.length - 1], "idle|");
    await studio.shot("03-consolidated");
    await studio.checkErrorToasts();
  });
});
