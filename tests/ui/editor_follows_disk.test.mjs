// An editor tab follows its file on disk: a merge, a revert in a terminal or
// any other outside change reaches a tab without unsaved edits, and a save
// over an outside change asks first (keep mine, take theirs, compare).
// Screenshots go to build/test-artefacts/ui/editor-follows-disk.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { Keys } from "./support/webdriver.mjs";
import { click, expectOnlyErrorToasts, openProjectByPath, showSpace, statusCount, typeAtEnd, watchErrorToasts, watchStatus } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const ORIGINAL = 'def greet(name):\n    return "hi " + name\n';
const MERGED = 'def greet(name):\n    return f"Hello, {name}!"\n';

// The mission rewrites the file the user has open.
const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-e","model":"fake"}' },
  { write: ["src/greet.py", MERGED] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Greets by name",
      session_id: "s-e",
      total_cost_usd: 0.001,
      usage: { input_tokens: 5, output_tokens: 3 },
    }),
  },
]);

let studio;
let repo;
let git;
before(async () => {
  studio = await Studio.start({ name: "editor-follows-disk", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "greeter");
  git = makeRepo(repo, { "src/greet.py": ORIGINAL, "README.md": "# greeter\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

const onDisk = () => readFileSync(join(repo, "src/greet.py"), "utf8");

// The editor's text, line by line as CodeMirror shows it.
const editorText = (s) => s.exec("return [...document.querySelectorAll('.editor-host .cm-line')].map(l => l.textContent).join('\\n')");

async function waitEditor(s, text, what) {
  await s.waitUntil("return [...document.querySelectorAll('.editor-host .cm-line')].map(l => l.textContent).join('\\n') === arguments[0]", {
    args: [text],
    what,
  });
}

// Ctrl+S in the editor, and the save's outcome: the status line names the
// file, or the question about the change on disk shows.
async function save(s) {
  await watchStatus(s);
  const before = await statusCount(s);
  await (await s.find(".editor-host .cm-content")).click();
  await s.actionsKeys([Keys.CONTROL, "s"]);
  await s.waitUntil(
    `return document.querySelector("[data-testid='disk-conflict']") || (window.__seenStatus || []).slice(arguments[0]).some((t) => t.startsWith('Saved '));`,
    { args: [before], what: "the save to end or to ask" },
  );
}

// Leaves the Code space and comes back: the space regains focus.
async function refocusCode(s) {
  await showSpace(s, "agents");
  await showSpace(s, "code");
  await s.waitFor(".editor-host[data-loading='false'] .cm-content");
}

test("editor tabs follow the disk", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await watchErrorToasts(s);
  await openProjectByPath(s, repo);
  await click(s, ".tree-row[data-path$='/src']");
  await click(s, ".tree-row[data-path$='/src/greet.py']");
  await waitEditor(s, ORIGINAL, "the file open in its tab");

  await t.test("after a merge the open tab shows the merged text, and a save keeps it", async () => {
    await showSpace(s, "agents");
    await (await s.waitFor("textarea[name='task']")).type("Greet by name");
    await click(s, "[data-action='start-mission']");
    await s.waitFor(".mission-page[data-status='review']");
    await click(s, "[data-action='open-review']");
    await s.waitFor(".diff-file[data-path='src/greet.py']");
    await click(s, "[data-action='merge']");
    await s.waitFor("[data-testid='merged']");
    assert.equal(onDisk(), MERGED);

    await showSpace(s, "code");
    await waitEditor(s, MERGED, "the tab to show the merged text");
    assert.equal(await (await s.find(".tab.active")).attr("data-dirty"), "false");
    await save(s);
    assert.equal(onDisk(), MERGED, "the save did not undo the merge");
    await studio.shot("01-merged-text-in-tab");
  });

  await t.test("a revert in a terminal reaches a tab without unsaved edits", async () => {
    git("revert", "-m", "1", "--no-edit", "HEAD");
    assert.equal(onDisk(), ORIGINAL);
    await refocusCode(s);
    await waitEditor(s, ORIGINAL, "the tab to show the reverted text");
    assert.equal(await (await s.find(".tab.active")).attr("data-dirty"), "false");
  });

  await t.test("a save over an outside change asks, and takes theirs when told", async () => {
    await typeAtEnd(s, "# mine");
    await s.waitFor(".tab.active[data-dirty='true']");
    const theirs = ORIGINAL + "# theirs\n";
    writeFileSync(join(repo, "src/greet.py"), theirs);
    await refocusCode(s);
    // The tab keeps the user's edits and says the file changed.
    await s.waitFor(".tab.active [data-testid='tab-stale']");
    assert.match(await editorText(s), /# mine$/);

    await save(s);
    await s.waitFor("[data-testid='disk-conflict']", { text: "changed on disk" });
    assert.equal(onDisk(), theirs, "nothing written before the answer");
    await click(s, "[data-action='compare']");
    await s.waitFor("[data-testid='disk-compare'] .cmp-del", { text: "# theirs" });
    await s.waitFor("[data-testid='disk-compare'] .cmp-add", { text: "# mine" });
    await studio.shot("02-save-asks");
    await click(s, "[data-action='take-theirs']");
    await waitEditor(s, theirs, "the tab to take the text on disk");
    await s.waitFor(".tab.active[data-dirty='false']");
    assert.equal(await s.exec("return document.querySelector(\"[data-testid='disk-conflict']\")"), null);
    assert.equal(onDisk(), theirs);
  });

  await t.test("a save over an outside change keeps mine when told", async () => {
    await typeAtEnd(s, "# mine again");
    await s.waitFor(".tab.active[data-dirty='true']");
    writeFileSync(join(repo, "src/greet.py"), ORIGINAL);
    await save(s);
    await s.waitFor("[data-testid='disk-conflict']");
    assert.equal(onDisk(), ORIGINAL);
    const mine = await editorText(s);
    assert.match(mine, /# theirs\n# mine again$/);
    await click(s, "[data-action='keep-mine']");
    await s.waitFor(".tab.active[data-dirty='false']");
    assert.equal(onDisk(), mine);
    await studio.shot("03-kept-mine");
  });

  await expectOnlyErrorToasts(s, []);
});
