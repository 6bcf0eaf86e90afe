// How missions end: a run whose result is marked as an error, or whose tool
// exits with an error, fails once and stays failed after a restart, with no
// merge offered; what a failed or stopped mission leaves on disk can be
// removed from its page, and only then is its work called discarded.
// Screenshots go to build/test-artefacts/ui/mission-endings.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, expectOnlyErrorToasts, openProjectByPath, setField, showSpace, watchErrorToasts } from "./support/ui.mjs";
import { PATIENCE_MS } from "./support/webdriver.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// The default run edits a file, so every mission has work in its worktree.
const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-f","model":"fake"}' },
  { write: ["notes.txt", "from the agent\n"] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Wrote notes",
      session_id: "s-f",
      total_cost_usd: 0.001,
      usage: { input_tokens: 5, output_tokens: 3 },
    }),
  },
]);

// A run that edits a file and then reports its result as an error (exit 0).
const IS_ERROR = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-e","model":"fake"}' },
  { write: ["notes.txt", "half done\n"] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "error_during_execution",
      is_error: true,
      result: "The tool gave up",
      session_id: "s-e",
      total_cost_usd: 0.002,
      usage: { input_tokens: 7, output_tokens: 1 },
    }),
  },
]);

const FAILED_TOAST = /^Mission failed: /;
const STATUS_TYPES = new Set([
  "mission.created",
  "mission.started",
  "mission.review_requested",
  "mission.approved",
  "mission.failed",
  "mission.cancelled",
  "mission.reverted",
]);

let studio;
let repo;
let git;
before(async () => {
  studio = await Studio.start({ name: "mission-endings", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "app");
  git = makeRepo(repo, { "README.md": "# app\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

async function startMission(s, task, model) {
  await showSpace(s, "agents");
  await (await s.waitFor("textarea[name='task']")).type(task);
  await setField(s, "input[name='model']", model);
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: task });
  return row.attr("data-mission");
}

async function showMission(s, id) {
  await showSpace(s, "agents");
  await click(s, `.missions-list .mission-row[data-mission='${id}']`);
  await s.waitFor(`.mission-page[data-mission='${id}']`);
}

// The journal's events of a mission, through the program's own command.
function missionEvents(s, id) {
  return s.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__VORN_IPC__.invoke("journal_query_events", { projectId: null, missionId: arguments[0], types: null, sinceSeq: null, sinceMs: null, limit: 1000 })
       .then((rows) => done(rows), (e) => done({ error: String(e) }));`,
    [id],
  );
}

async function statusEvents(s, id) {
  const rows = await missionEvents(s, id);
  assert.ok(Array.isArray(rows), `journal_query_events: ${JSON.stringify(rows)}`);
  return rows
    .filter((r) => STATUS_TYPES.has(r.type))
    .sort((a, b) => a.seq - b.seq)
    .map((r) => r.type);
}

const branchesNow = () =>
  git("branch", "--list", "vorn/*")
    .split("\n")
    .map((l) => l.replace(/^[*+ ]+/, "").trim())
    .filter(Boolean);

async function confirmDialog(s) {
  await click(s, ".dialog .dialog-ok");
  await s.waitUntil("return !document.querySelector('.dialog-backdrop')");
}

test("mission endings", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  studio.expectErrorToasts(FAILED_TOAST);
  await watchErrorToasts(s);
  await openProjectByPath(s, repo);

  let isError;
  let exitFail;
  await t.test("a result marked as an error and an exit-code failure each fail their mission once", async () => {
    isError = await startMission(s, "Try and give up", `fake:${IS_ERROR}`);
    await s.waitFor(`.mission-page[data-mission='${isError}'][data-status='failed']`);
    exitFail = await startMission(s, "Crash at once", "fake:fail:3");
    await s.waitFor(`.mission-page[data-mission='${exitFail}'][data-status='failed']`);
    // Both runs' ends are in the journal: their figures and their status.
    for (const id of [isError, exitFail]) {
      const deadline = Date.now() + PATIENCE_MS;
      for (;;) {
        const types = (await missionEvents(s, id)).map((r) => r.type);
        if (types.includes("spend.tokens") && types.includes("mission.failed")) break;
        if (Date.now() > deadline) throw new Error(`the end of ${id} is not in the journal: ${types.join(", ")}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    await studio.shot("01-failed");
  });

  await t.test("after a restart both are still failed, recorded once, and offer no merge", async () => {
    await studio.restart();
    const s2 = studio.session;
    await watchErrorToasts(s2);
    await s2.waitFor("[data-testid='project-name']");
    // The status events as recorded: the start unless the end came first,
    // and the end once, last.
    const recorded = [];
    for (const [name, id] of [["is_error", isError], ["exit 3", exitFail]])
      recorded.push(`${name}: ${(await statusEvents(s2, id)).join(", ")}`);
    const once = /^(is_error|exit 3): mission\.created(, mission\.started)?, mission\.failed$/;
    assert.ok(recorded.every((x) => once.test(x)), recorded.join("\n"));
    // And as shown.
    for (const id of [isError, exitFail]) {
      await showMission(s2, id);
      await s2.waitFor(`.mission-page[data-mission='${id}'][data-status='failed']`);
    }
    // A failed mission's page offers no review and shows no result.
    assert.equal(await s2.exec("return document.querySelector(\"[data-action='open-review']\")"), null);
    assert.equal(await s2.exec("return document.querySelector('.mission-result')"), null);
    await showSpace(s2, "review");
    await click(s2, `.review-left .mission-row[data-mission='${exitFail}'][data-status='failed']`);
    await s2.waitFor(`.review-head[data-mission='${exitFail}']`);
    await click(s2, `.review-left .mission-row[data-mission='${isError}'][data-status='failed']`);
    await s2.waitFor(`.review-head[data-mission='${isError}']`);
    await s2.waitFor(".diff-file[data-path='notes.txt']");
    assert.equal(await s2.exec("return document.querySelector(\"[data-action='merge']\")"), null);
    await studio.shot("02-failed-after-restart");
  });

  await t.test("a failed mission's page removes its worktree and branch", async () => {
    const s2 = studio.session;
    await showMission(s2, isError);
    assert.equal(await s2.exec("return document.querySelector('.mission-page').textContent.includes('discarded')"), false);
    await s2.waitFor(".mission-page [data-testid='leftovers'][data-state='present']", { text: "its worktree" });
    const before = branchesNow();
    assert.equal(before.length, 2, `two failed missions' branches: ${before}`);
    await click(s2, "[data-action='remove-leftovers']");
    await confirmDialog(s2);
    await s2.waitFor(".mission-page [data-testid='leftovers'][data-state='none']");
    await s2.waitFor(".mission-page [data-testid='discarded']", { text: "This mission's work was discarded." });
    await s2.waitFor(`.mission-page[data-mission='${isError}'][data-status='failed']`);
    const after = branchesNow();
    assert.equal(after.length, 1, `only the other mission's branch is left: ${after}`);
    assert.equal(existsSync(join(repo, ".vorn/worktrees", before.find((b) => !after.includes(b)).replace(/\//g, "-"))), false);
    await studio.shot("03-leftovers-removed");
  });

  await t.test("a stopped mission is not called discarded until its leftovers are removed", async () => {
    const s2 = studio.session;
    const stopped = await startMission(s2, "Wait for a long time", "fake:sleep:600");
    await s2.waitFor(`.mission-page[data-mission='${stopped}'][data-status='running']`);
    await click(s2, "[data-action='kill']");
    await confirmDialog(s2);
    await s2.waitFor(`.mission-page[data-mission='${stopped}'][data-status='cancelled']`);
    await s2.waitFor(".mission-page [data-testid='leftovers'][data-state='present']");
    assert.equal(await s2.exec("return document.querySelector('.mission-page').textContent.includes('discarded')"), false);

    await showSpace(s2, "review");
    await click(s2, `.review-left .mission-row[data-mission='${stopped}']`);
    await s2.waitFor(`.review-head[data-mission='${stopped}']`);
    await s2.waitFor("[data-testid='stopped']");
    assert.equal(await s2.exec("return document.querySelector('.review-center').textContent.includes('discarded')"), false);

    await showMission(s2, stopped);
    await click(s2, "[data-action='remove-leftovers']");
    await confirmDialog(s2);
    await s2.waitFor(".mission-page [data-testid='discarded']", { text: "This mission's work was discarded." });
    assert.equal(branchesNow().length, 1, "the stopped mission's branch is gone");
    const types = await statusEvents(s2, stopped);
    assert.equal(types.filter((x) => x === "mission.cancelled").length, 1, types.join(", "));
    await expectOnlyErrorToasts(s2, [FAILED_TOAST]);
  });

  await expectOnlyErrorToasts(studio.session, [FAILED_TOAST]);
});
