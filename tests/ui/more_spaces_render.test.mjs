// The spaces beyond Code, Agents and Review render: Terminals, Brain, Browser,
// Team (its sign-in screen) and Settings, each a screenshot that is not blank,
// no part that failed to load, and the space's own content in the page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

function colours(png) {
  return Number(execFileSync("convert", [png, "-format", "%k", "info:"], { encoding: "utf8" }).trim());
}

let studio;
before(async () => {
  studio = await Studio.start({ name: "more-spaces" });
});
after(async () => {
  await studio?.stop();
});

async function checkRendered(name, marker, opts) {
  const s = studio.session;
  await s.waitFor(marker, opts);
  const page = await s.exec(`return {
    failed: [...document.querySelectorAll('.error-box')].map(e => e.textContent).filter(t => /could not be loaded/.test(t)),
    loading: document.querySelectorAll('.space > .loading').length,
    text: document.body.innerText,
  }`);
  assert.deepEqual(page.failed, [], `${name}: a part of the interface did not load`);
  assert.equal(page.loading, 0, `${name}: still loading`);
  assert.doesNotMatch(page.text, /asset not found/);
  const png = await studio.shot(`space-${name}`);
  const n = colours(png);
  assert.ok(n > 40, `${name}: the screenshot shows only ${n} colours: ${png}`);
}

test("the other spaces render", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await t.test("settings, without a project", async () => {
    await showSpace(s, "settings");
    await checkRendered("settings", "[data-section='updates'] [data-testid='current-version']");
    // The pressure indicator has its first sample.
    await s.waitFor("[data-testid='pressure'][data-level]");
    await s.waitFor("[data-section='secrets'] tr[data-secret]");
  });
  await t.test("team: the sign-in screen", async () => {
    await showSpace(s, "team");
    await checkRendered("team", "[data-testid='sign-in'] [data-action='sign-in']");
  });
  await t.test("brain", async () => {
    await showSpace(s, "brain");
    await checkRendered("brain", ".brain-space [data-brain-tab='search']");
    await click(s, "[data-brain-tab='graph']");
    await checkRendered("brain-graph", ".brain-graph .segmented");
  });
  await t.test("browser", async () => {
    await showSpace(s, "browser");
    await checkRendered("browser", "[data-action='browser-open']");
  });

  const repo = join(studio.work, "render2");
  makeRepo(repo, { "a.txt": "a\n" }, studio.gitconfig);
  // Without a project the Code space shows the empty state.
  await click(s, ".rail-button[data-space='code']");
  await openProjectByPath(s, repo);
  await t.test("terminals", async () => {
    await showSpace(s, "terminals");
    await click(s, "[data-action='new-terminal']");
    await checkRendered("terminals", ".terminal-host .xterm-screen");
  });
});
