// A merge is what it says: a mission with nothing new is not reported as
// merged (nor offered another mission's merge to revert), and a merge that
// local changes block keeps the mission's work in Review and says why in the
// user's words; the Review warns of such changes before the merge.
// Screenshots go to build/test-artefacts/ui/merge-outcomes.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, expectOnlyErrorToasts, openProjectByPath, seenErrorToasts, setField, showSpace, watchErrorToasts } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const ORIGINAL = 'def greet(name):\n    return "hi " + name\n';

function scenario(writes) {
  return [
    { out: '{"type":"system","subtype":"init","session_id":"s-m","model":"fake"}' },
    ...writes.map(([path, text]) => ({ write: [path, text] })),
    {
      out: JSON.stringify({
        type: "result",
        subtype: "success",
        is_error: false,
        result: "Done",
        session_id: "s-m",
        total_cost_usd: 0.001,
        usage: { input_tokens: 5, output_tokens: 3 },
      }),
    },
  ];
}

const NOTHING = /Nothing to merge: the branch has no changes/;
const BLOCKED = /The merge was undone: local changes to these files in the project block it: src\/greet\.py\. Commit or stash them, or discard the mission\./;

let studio;
let repo;
let git;
before(async () => {
  studio = await Studio.start({
    name: "merge-outcomes",
    env: { VORN_FAKE_AGENT_SCENARIO: JSON.stringify(scenario([["src/greet.py", 'def greet(name):\n    return f"Hello, {name}!"\n']])) },
  });
  repo = join(studio.work, "greeter");
  git = makeRepo(repo, { "src/greet.py": ORIGINAL, "README.md": "# greeter\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

// Starts a mission (with the model naming its scenario when given) and
// waits until its work waits for review.
async function runMission(s, task, model) {
  await showSpace(s, "agents");
  await (await s.waitFor("textarea[name='task']")).type(task);
  if (model) {
    await setField(s, "input[name='model']", model);
  }
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: task });
  const id = await row.attr("data-mission");
  await s.waitFor(`.mission-page[data-mission='${id}'][data-status='review']`);
  return id;
}

async function openReview(s, id) {
  await showSpace(s, "review");
  await click(s, `.review-left .mission-row[data-mission='${id}']`);
  await s.waitFor(`.review-head[data-mission='${id}']`);
}

async function confirmDialog(s) {
  await click(s, ".dialog .dialog-ok");
  await s.waitUntil("return !document.querySelector('.dialog-backdrop')");
}

// The merge's outcome as the Review shows it.
async function mergeOutcome(s) {
  return s.waitUntil(
    `const el = document.querySelector("[data-testid='merged'], [data-testid='merge-failed'], [data-testid='merge-conflict']");
     return el && { what: el.dataset.testid, text: el.textContent };`,
    { what: "the merge's outcome" },
  );
}

const worktreeOf = (branch) => join(repo, ".vorn/worktrees", branch.replace(/\//g, "-"));
const branchOf = (s, id) => s.exec("return document.querySelector(`.review-head[data-mission='${arguments[0]}'] .muted`).textContent", id);

test("merge outcomes", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  studio.expectErrorToasts(NOTHING, BLOCKED);
  await watchErrorToasts(s);
  await openProjectByPath(s, repo);

  await t.test("a mission with nothing new is not merged, and offers no revert of another mission's merge", async () => {
    const first = await runMission(s, "Greet by name");
    await openReview(s, first);
    await click(s, "[data-action='merge']");
    assert.equal((await mergeOutcome(s)).what, "merged");
    const firstMerge = git("rev-parse", "HEAD").trim();

    // The built-in "ok" run changes no file.
    const idle = await runMission(s, "Look around", "fake:ok");
    await openReview(s, idle);
    await s.waitFor(".diff-view, .review-center .muted", { text: "No changes." });
    await click(s, "[data-action='merge']");
    const outcome = await mergeOutcome(s);
    assert.equal(outcome.what, "merge-failed", `the Review says: ${outcome.text}`);
    assert.match(outcome.text, NOTHING);
    assert.ok((await seenErrorToasts(s)).some((x) => NOTHING.test(x)), "the failure is told as an error");
    await studio.shot("01-nothing-to-merge");
    assert.equal(git("rev-parse", "HEAD").trim(), firstMerge, "nothing was merged");
    assert.equal(await s.exec("return document.querySelector(\"[data-action='revert']\")"), null);
    await s.waitFor(`.review-left .mission-row[data-mission='${idle}'][data-status='review']`);
    // Its worktree stays for the user to discard.
    const branch = (await branchOf(s, idle)).match(/vorn\/\S+/)[0];
    assert.ok(existsSync(worktreeOf(branch)), "the worktree stays");
    await click(s, "[data-action='discard']");
    await confirmDialog(s);
    await s.waitFor(`.review-left .mission-row[data-mission='${idle}'][data-status='cancelled']`);
    await s.waitFor("[data-testid='discarded']", { text: "This mission's work was discarded." });
    assert.equal(existsSync(worktreeOf(branch)), false);

    // The first mission's own merge can still be reverted from its page.
    await click(s, `.review-left .mission-row[data-mission='${first}']`);
    await s.waitFor("[data-action='revert']");
    await expectOnlyErrorToasts(s, [NOTHING]);
  });

  await t.test("a merge blocked by local changes keeps the work in Review and says why", async () => {
    const louder = await runMission(
      s,
      "Greet louder",
      `fake:${JSON.stringify(scenario([["src/greet.py", 'def greet(name):\n    return "HELLO " + name.upper()\n'], ["src/loud.py", "LOUD = True\n"]]))}`,
    );
    // Meanwhile the user edits the same file in the project, uncommitted.
    writeFileSync(join(repo, "src/greet.py"), ORIGINAL + "# my local note\n");
    await openReview(s, louder);
    await s.waitFor(".diff-file[data-path='src/greet.py']");
    await s.waitFor(".diff-file[data-path='src/loud.py']");
    const warning = await s.waitFor("[data-testid='merge-warning']");
    assert.match(await warning.text(), /uncommitted changes to files this mission changed: src\/greet\.py\./);
    await studio.shot("02-merge-warning");

    await click(s, "[data-action='merge']");
    await s.waitFor(".dialog", { text: "src/greet.py" });
    await confirmDialog(s);
    const outcome = await mergeOutcome(s);
    assert.equal(outcome.what, "merge-failed", `the Review says: ${outcome.text}`);
    assert.match(outcome.text, BLOCKED);
    assert.doesNotMatch(outcome.text, /fix conflicts and then commit/);
    assert.ok((await seenErrorToasts(s)).some((x) => BLOCKED.test(x)), "the failure is told as an error");
    // The merge committed the agent's work on the branch: Review still shows it.
    await s.waitFor(".diff-file[data-path='src/greet.py'] .cell.add", { text: "HELLO" });
    await s.waitFor(".diff-file[data-path='src/loud.py']");
    assert.equal(await s.exec("return document.querySelector('.review-center').textContent.includes('No changes.')"), false);
    await studio.shot("03-merge-blocked");
    assert.equal(readFileSync(join(repo, "src/greet.py"), "utf8"), ORIGINAL + "# my local note\n", "the local edit is untouched");

    // Once the local change is put away, the merge goes through.
    git("stash");
    await click(s, "[data-action='merge']");
    await s.waitFor("[data-testid='merged']");
    assert.match(readFileSync(join(repo, "src/greet.py"), "utf8"), /HELLO/);
    assert.equal(readFileSync(join(repo, "src/loud.py"), "utf8"), "LOUD = True\n");
    await expectOnlyErrorToasts(s, [NOTHING, BLOCKED]);
  });
});
