// Each space of the window renders: a screenshot that is not blank (many
// colours), no error page, and the space's own content in the page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// The number of distinct colours of a PNG (ImageMagick).
function colours(png) {
  return Number(execFileSync("convert", [png, "-format", "%k", "info:"], { encoding: "utf8" }).trim());
}

let studio;
before(async () => {
  studio = await Studio.start({ name: "spaces" });
});
after(async () => {
  await studio?.stop();
});

async function checkRendered(name, marker) {
  const s = studio.session;
  await s.waitFor(marker);
  const page = await s.exec(`return {
    title: document.title,
    text: document.body.innerText,
    failed: [...document.querySelectorAll('.error-box')].map(e => e.textContent).filter(t => /could not be loaded/.test(t)),
    loading: document.querySelectorAll('.space .loading').length,
  }`);
  assert.equal(page.title, "Vorn");
  assert.deepEqual(page.failed, [], `${name}: a part of the interface did not load`);
  assert.equal(page.loading, 0, `${name}: still loading`);
  assert.doesNotMatch(page.text, /asset not found/);
  const png = await studio.shot(`space-${name}`);
  const n = colours(png);
  assert.ok(n > 40, `${name}: the screenshot shows only ${n} colours: ${png}`);
}

test("every space renders", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await t.test("empty state", () => checkRendered("empty", "[data-testid='empty-state'] [data-action='open-folder']"));

  const repo = join(studio.work, "render");
  makeRepo(repo, { "main.py": "def main():\n    print('hi')  # greet\n", "lib/util.js": "export const x = 1;\n" }, studio.gitconfig);
  await openProjectByPath(s, repo);

  await t.test("code", async () => {
    await click(s, ".tree-row[data-path$='/main.py']");
    await s.waitFor("[data-testid='highlight-status'][data-state='ready']");
    await checkRendered("code", ".code-space .git-panel .git-commit");
  });
  await t.test("agents", async () => {
    await showSpace(s, "agents");
    await checkRendered("agents", ".agents-space [data-testid='new-mission'] textarea[name='task']");
  });
  await t.test("review", async () => {
    await showSpace(s, "review");
    await checkRendered("review", ".review-space .review-left");
  });
  await t.test("chat panel", async () => {
    await click(s, "[data-action='toggle-chat']");
    await checkRendered("chat", "[data-testid='chat-panel'] textarea[name='chat-text']");
  });
});
