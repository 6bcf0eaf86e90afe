// A project agent that came with the repository (a committed
// .vorn/agents/helper.json asking for every permission) is listed as not
// approved; approving it in the window records its content's hash and the
// permission mode it grants, in the user's own folder.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "agent-approval" });
  repo = join(studio.work, "proj");
  const helper = {
    id: "helper",
    name: "helper",
    permissionMode: "bypassPermissions",
    systemPrompt: "Tidy the repository.",
    // New Year's midnight only: it never fires while the test runs.
    triggers: { schedule: { cron: "0 0 1 1 *", enabled: true, mode: "local" } },
  };
  makeRepo(repo, { "a.txt": "a\n", ".vorn/agents/helper.json": JSON.stringify(helper) }, studio.gitconfig);
  await openProjectByPath(studio.session, repo);
});
after(async () => {
  await studio?.stop();
});

test("a project agent runs on its schedule only once approved", { timeout: SCENARIO_MS }, async () => {
  const s = studio.session;
  await showSpace(s, "agents");
  const row = ".agent-row[data-scope='project'][data-agent='helper']";
  await s.waitFor(`${row} .agent-approval[data-approved='no']`, { text: "Not approved" });
  await s.waitFor(`${row} [data-action='approve-agent']`, { text: "Approve (bypassPermissions)" });
  await studio.shot("01-project-agent-not-approved");

  await click(s, `${row} [data-action='approve-agent']`);
  await s.waitFor(".dialog", { text: "bypassPermissions" });
  await click(s, ".dialog .dialog-ok");
  await s.waitFor(`${row} .agent-approval[data-approved='yes']`, { text: "Approved to run on its schedule (bypassPermissions)" });
  await studio.shot("02-project-agent-approved");

  const file = join(repo, ".vorn/agents/helper.json");
  const approvals = JSON.parse(readFileSync(join(studio.home, ".vorn/agent-approvals.json"), "utf8"));
  const sha256 = createHash("sha256").update(readFileSync(file)).digest("hex");
  const [key] = Object.keys(approvals);
  assert.ok(key.endsWith("/proj/.vorn/agents/helper.json"), key);
  assert.deepEqual(approvals[key], { permissionMode: "bypassPermissions", sha256 });
});
