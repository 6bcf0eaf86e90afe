// The daily loop of a new user in the real window: open a git repository as
// a project, edit and save a file, start a mission with the stand-in claude,
// watch its steps, review its diff, merge it, and find the merge commit in
// the log. Screenshots of each space go to build/test-artefacts/ui/daily-loop.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { Keys, PATIENCE_MS } from "./support/webdriver.mjs";
import { click, openProjectByPath, showSpace, typeAtEnd } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// What the stand-in agent does: the stream of a claude run with one tool
// call, and an edit in its worktree.
const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-1","model":"fake"}' },
  {
    out: JSON.stringify({
      type: "assistant",
      message: { content: [{ type: "text", text: "Adding the greeting." }, { type: "tool_use", id: "t1", name: "Write", input: { file_path: "greeting.txt" } }] },
    }),
  },
  { write: ["greeting.txt", "Hello from the agent\n"] },
  { sleep: 0.5 },
  { out: JSON.stringify({ type: "assistant", message: { content: [{ type: "text", text: "Done." }] } }) },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Added greeting.txt",
      session_id: "s-1",
      total_cost_usd: 0.0123,
      usage: { input_tokens: 120, output_tokens: 45 },
    }),
  },
]);

let studio;
let repo;
let git;
before(async () => {
  studio = await Studio.start({ name: "daily-loop", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "shop");
  git = makeRepo(
    repo,
    { "src/app.ts": "export function total(items: number[]): number {\n  return items.reduce((a, b) => a + b, 0);\n}\n", "README.md": "# shop\n" },
    studio.gitconfig,
  );
});
after(async () => {
  await studio?.stop();
});

test("a new user's daily loop", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;

  await t.test("the empty state offers a folder and a new project", async () => {
    await s.waitFor("[data-action='open-folder']", { text: "Open folder…" });
    await s.waitFor("[data-action='new-project']", { text: "New project…" });
    await studio.shot("01-empty-state");
  });

  await t.test("open the repository as a project", async () => {
    await openProjectByPath(s, repo);
    assert.equal(await (await s.find("[data-testid='project-name']")).text(), "shop");
    await s.waitFor("[data-testid='branch']", { text: "main" });
  });

  await t.test("open a file, edit it and save it to disk", async () => {
    await click(s, ".tree-row[data-path$='/src']");
    await click(s, ".tree-row[data-path$='/src/app.ts']");
    await s.waitFor(".editor-host .cm-content", { text: "items.reduce" });
    // The grammar of the file's language loads with it.
    await s.waitFor("[data-testid='highlight-status'][data-state='ready']");
    await s.waitUntil("return document.querySelectorAll('.cm-content .tok-keyword').length > 0", { what: "keywords highlighted" });
    await typeAtEnd(s, `// reviewed${Keys.ENTER}`);
    await s.waitFor(".tab[data-dirty='true']");
    await s.actionsKeys([Keys.CONTROL, "s"]);
    await s.waitFor(".tab[data-dirty='false']");
    const deadline = Date.now() + PATIENCE_MS;
    let text = "";
    while (Date.now() < deadline && !(text = readFileSync(join(repo, "src/app.ts"), "utf8")).includes("// reviewed")) await new Promise((r) => setTimeout(r, 100));
    assert.match(text, /\/\/ reviewed\n$/);
    // The git panel sees the change.
    await s.waitFor(".git-file[data-path='src/app.ts'][data-status='modified']");
    await studio.shot("02-code-space");
  });

  await t.test("commit the edit from the git panel", async () => {
    await click(s, ".git-file[data-path='src/app.ts'] [data-action='stage']");
    const message = await s.waitFor(".commit-message");
    await message.type("Review the total");
    await click(s, "[data-action='commit']");
    await s.waitFor(".git-commit .git-subject", { text: "Review the total" });
    assert.equal(git("log", "-1", "--format=%s").trim(), "Review the total");
  });

  let missionId;
  await t.test("start a mission and watch its steps arrive", async () => {
    await showSpace(s, "agents");
    const task = await s.waitFor("textarea[name='task']");
    await task.type("Add a greeting file");
    await click(s, "[data-action='start-mission']");
    const page = await s.waitFor(".mission-page");
    missionId = await page.attr("data-mission");
    await s.waitFor(".mission-page .step[data-kind='tool']", { text: "Write" });
    await s.waitFor(".mission-page[data-status='review']");
    assert.equal(await (await s.find("[data-testid='tool-count']")).text(), "1");
    assert.equal(await (await s.find("[data-testid='tokens']")).text(), "165");
    assert.equal(await (await s.find("[data-testid='cost']")).text(), "$0.0123");
    const kinds = await s.exec("return [...document.querySelectorAll('.mission-page .step')].map(e => e.dataset.kind)");
    assert.deepEqual(kinds, ["system", "text", "tool", "text", "result"]);
    // The agent ran in the mission's own worktree, with the task as its prompt.
    const runs = readFileSync(studio.agentRecord, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    const run = runs.find((r) => r.stdin !== null);
    assert.match(run.cwd, /\/shop\/\.vorn\/worktrees\//);
    assert.match(run.stdin, /Add a greeting file/);
    // The journal's views show it: the feed has its events.
    await s.waitFor("[data-testid='activity-feed'] .feed-item[data-type='mission.review_requested']");
    await studio.shot("03-agents-space");
  });

  await t.test("review the mission's diff, with the new file", async () => {
    await click(s, "[data-action='open-review']");
    await s.waitFor(`.review-head[data-mission='${missionId}']`);
    await s.waitFor(".diff-file[data-path='greeting.txt'][data-status='added']");
    await s.waitFor(".diff-view[data-mode='split'] .cell.add", { text: "Hello from the agent" });
    await studio.shot("04-review-split");
    await click(s, "[data-action='unified']");
    await s.waitFor(".diff-view[data-mode='unified'] .u-add", { text: "Hello from the agent" });
    await studio.shot("05-review-unified");
  });

  await t.test("merge it and find the merge commit in the log", async () => {
    await click(s, "[data-action='merge']");
    await s.waitFor("[data-testid='merged']");
    const subject = git("log", "-1", "--format=%s").trim();
    assert.match(subject, /^merge\(agent\): vorn\/add-a-greeting-file-/);
    assert.equal(readFileSync(join(repo, "greeting.txt"), "utf8"), "Hello from the agent\n");
    assert.equal(git("rev-list", "--parents", "-n", "1", "HEAD").trim().split(" ").length, 3, "a merge commit");
    await showSpace(s, "code");
    await s.waitFor(".git-commit .git-subject", { text: "merge(agent): vorn/add-a-greeting-file-" });
    await studio.shot("06-code-after-merge");
    await studio.checkErrorToasts();
  });
});
