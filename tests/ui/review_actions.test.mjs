// The Review space's other roads: a merge that stops on a conflict shows
// git's message and leaves the repository as it was; discard removes the
// worktree and its branch; a merge can be reverted.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// Every mission of this run rewrites README.md.
const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-2","model":"fake"}' },
  { write: ["README.md", "# app\nfrom the agent\n"] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Rewrote the readme",
      session_id: "s-2",
      total_cost_usd: 0.001,
      usage: { input_tokens: 5, output_tokens: 3 },
    }),
  },
]);

let studio;
let repo;
let git;
before(async () => {
  studio = await Studio.start({ name: "review-actions", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "app");
  git = makeRepo(repo, { "README.md": "# app\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

async function runMission(s, task) {
  await showSpace(s, "agents");
  const box = await s.waitFor("textarea[name='task']");
  await box.type(task);
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: task });
  const id = await row.attr("data-mission");
  await s.waitFor(`.mission-page[data-mission='${id}'][data-status='review']`);
  return id;
}

async function confirmDialog(s) {
  await click(s, ".dialog .dialog-ok");
  await s.waitUntil("return !document.querySelector('.dialog-backdrop')");
}

test("conflict, discard and revert", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);

  let first;
  await t.test("a merge that conflicts shows git's message and changes nothing", async () => {
    studio.expectErrorToasts(/Merge conflict/);
    first = await runMission(s, "Rewrite the readme");
    // Meanwhile the same line changes on main.
    writeFileSync(join(repo, "README.md"), "# app\nfrom main\n");
    git("commit", "-qam", "Readme on main");
    const head = git("rev-parse", "HEAD").trim();
    await click(s, "[data-action='open-review']");
    await s.waitFor(".diff-file[data-path='README.md'] .cell.add", { text: "from the agent" });
    await click(s, "[data-action='merge']");
    const box = await s.waitFor("[data-testid='merge-conflict']");
    assert.match(await box.text(), /README\.md/);
    assert.ok((await s.exec("return [...document.querySelectorAll('.toast-error')].map(t => t.textContent).join('\\n')")).includes("Merge conflict"));
    assert.equal(git("rev-parse", "HEAD").trim(), head, "main did not move");
    assert.equal(git("status", "--porcelain", "--untracked-files=no").trim(), "", "no merge left half done");
    assert.throws(() => git("rev-parse", "-q", "--verify", "MERGE_HEAD"), "no merge in progress");
    await studio.shot("01-merge-conflict");
  });

  await t.test("discard removes the worktree and its branch", async () => {
    const worktree = await s.exec(`return document.querySelector(".review-head").dataset.mission`);
    assert.equal(worktree, first);
    const branch = git("branch", "--list", "vorn/*").trim().replace(/^[*+ ]+/, "");
    assert.match(branch, /^vorn\/rewrite-the-readme-/);
    await click(s, "[data-action='discard']");
    await confirmDialog(s);
    await s.waitFor(`.mission-row[data-mission='${first}'][data-status='cancelled']`);
    assert.equal(git("branch", "--list", "vorn/*").trim(), "");
    assert.equal(existsSync(join(repo, ".vorn/worktrees", branch.replace("/", "-"))), false);
  });

  await t.test("a merged mission can be reverted", async () => {
    const second = await runMission(s, "Rewrite it again");
    await click(s, "[data-action='open-review']");
    await s.waitFor(`.review-head[data-mission='${second}']`);
    await click(s, "[data-action='merge']");
    await s.waitFor("[data-testid='merged']");
    assert.equal(readFileSync(join(repo, "README.md"), "utf8"), "# app\nfrom the agent\n");
    await click(s, "[data-action='revert']");
    await confirmDialog(s);
    await s.waitFor(`.mission-row[data-mission='${second}'][data-status='reverted']`);
    assert.match(git("log", "-1", "--format=%s").trim(), /^Revert "merge\(agent\): vorn\/rewrite-it-again-/);
    assert.equal(readFileSync(join(repo, "README.md"), "utf8"), "# app\nfrom main\n");
    await studio.shot("02-reverted");
  });
});
