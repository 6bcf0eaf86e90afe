// A mission's worktree from the other spaces: in Review, `npm test` runs in
// the worktree (it reads the file the agent wrote there) and its output and
// exit code show, and a line outside the allowed scripts is refused with the
// back end's reason; in Terminals, a shell opens in the worktree.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { Keys } from "./support/webdriver.mjs";
import { click, openProjectByPath, setField, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-3","model":"fake"}' },
  { write: ["NOTE.txt", "written in the worktree\n"] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Wrote the note",
      session_id: "s-3",
      total_cost_usd: 0.001,
      usage: { input_tokens: 5, output_tokens: 3 },
    }),
  },
]);

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "worktree-scripts", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "pkg");
  makeRepo(
    repo,
    {
      "package.json": JSON.stringify({ name: "pkg", version: "1.0.0", scripts: { test: "node check.js" } }, null, 2) + "\n",
      "check.js": "const fs = require('fs');\nconsole.log('note: ' + fs.readFileSync('NOTE.txt', 'utf8').trim());\n",
    },
    studio.gitconfig,
  );
});
after(async () => {
  await studio?.stop();
});

test("scripts in a mission's worktree", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await showSpace(s, "agents");
  await (await s.waitFor("textarea[name='task']")).type("Write the note");
  await click(s, "[data-action='start-mission']");
  await s.waitFor(".mission-page[data-status='review']");
  await showSpace(s, "review");
  await s.waitFor("[data-testid='worktree-scripts']");

  await t.test("npm test runs in the worktree and shows its output", async () => {
    await setField(s, "input[name='script']", "npm test", { from: "npm test" });
    await click(s, "[data-action='run-script']");
    const result = await s.waitFor(".script-result", { timeoutMs: 120000 });
    assert.equal(await result.attr("data-exit"), "0");
    await s.waitFor(".script-result .script-output", { text: "note: written in the worktree" });
    await studio.shot("01-script-output");
  });

  await t.test("a line that is not an allowed script is refused", async () => {
    studio.expectErrorToasts(/not in the worktree-script allowlist/);
    await setField(s, "input[name='script']", "npm test; rm -rf ~");
    await click(s, "[data-action='run-script']");
    const error = await s.waitFor("[data-testid='script-error']");
    assert.ok((await error.text()).trim().length > 0);
    assert.equal((await s.findAll(".script-result")).length, 0);
  });

  await t.test("a terminal opens in the mission's worktree", async () => {
    await showSpace(s, "terminals");
    const option = await s.waitFor(".terminal-place option[data-kind='mission']", { visible: false });
    const cwd = await option.prop("value");
    assert.match(cwd, /\/pkg\/\.vorn\/worktrees\//);
    await s.exec("const sel = document.querySelector('.terminal-place'); sel.value = arguments[0]; sel.dispatchEvent(new Event('change', { bubbles: true }));", cwd);
    await click(s, "[data-action='new-terminal']");
    const tab = await s.waitFor(".terminal-tabs .tab[data-terminal]");
    const id = await tab.attr("data-terminal");
    await (await s.waitFor(".terminal-host .xterm-helper-textarea", { visible: false })).type(`cat NOTE.tx""t${Keys.ENTER}`);
    await s.waitUntil("return /^written in the worktree\\s*$/m.test(window.__vornTerminalText(arguments[0]))", {
      args: [id],
      what: "the worktree's note printed by a shell started there",
    });
    await studio.shot("02-terminal-in-worktree");
  });
});
