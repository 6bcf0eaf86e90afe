// The file tree's create, rename and remove (with its confirmation) on the
// real disk, and a command's error reaching the user as a readable message.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, setField, toasts, waitForStatus, watchStatus } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "files-and-errors" });
  repo = join(studio.work, "notes");
  makeRepo(repo, { "docs/a.md": "# a\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

async function answer(s, text) {
  await setField(s, ".dialog-input", text);
  await click(s, ".dialog-ok");
  await s.waitUntil("return !document.querySelector('.dialog-backdrop')");
}

test("files and errors", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;

  await t.test("a path that cannot be opened is told, not swallowed", async () => {
    studio.expectErrorToasts(/does-not-exist/);
    await watchStatus(s);
    await click(s, "[data-action='open-path']");
    await answer(s, join(studio.work, "does-not-exist"));
    await s.waitFor(".toast-error", { text: "does-not-exist" });
    const shown = (await toasts(s)).join("\n");
    assert.match(shown, /Opening .*does-not-exist: /);
    // The status line told it too (it may have faded by now).
    await waitForStatus(s, /^Opening .*does-not-exist: /);
    await studio.shot("01-error-toast");
  });

  await openProjectByPath(s, repo);

  await t.test("create a folder and a file in it", async () => {
    await click(s, "[data-action='new-folder']");
    await answer(s, "drafts");
    await s.waitFor(`.tree-row[data-path='${join(repo, "drafts")}']`);
    await click(s, `.tree-row[data-path='${join(repo, "drafts")}']`);
    await click(s, "[data-action='new-file']");
    await answer(s, "idea.md");
    await s.waitFor(`.tree-row[data-path='${join(repo, "drafts/idea.md")}']`);
    assert.equal(readFileSync(join(repo, "drafts/idea.md"), "utf8"), "");
    // The new file opens in the editor.
    await s.waitFor(`.tab[data-path='${join(repo, "drafts/idea.md")}']`);
  });

  await t.test("a name with a slash is refused with a reason", async () => {
    studio.expectErrorToasts(/cannot hold '\/'/);
    await click(s, "[data-action='new-file']");
    await answer(s, "x/y.md");
    await s.waitFor(".toast-error", { text: "cannot hold '/'" });
    assert.equal(existsSync(join(repo, "drafts/x")), false);
  });

  await t.test("rename follows into the open tab", async () => {
    const row = `.tree-row[data-path='${join(repo, "drafts/idea.md")}']`;
    await click(s, row);
    await click(s, `${row} [data-action='rename']`);
    await answer(s, "plan.md");
    await s.waitFor(`.tree-row[data-path='${join(repo, "drafts/plan.md")}']`);
    assert.ok(existsSync(join(repo, "drafts/plan.md")));
    assert.equal(existsSync(join(repo, "drafts/idea.md")), false);
    await s.waitFor(`.tab[data-path='${join(repo, "drafts/plan.md")}']`);
  });

  await t.test("remove asks first; cancel keeps the file, confirm removes it", async () => {
    const row = `.tree-row[data-path='${join(repo, "drafts")}']`;
    await click(s, row); // selects it (and folds it)
    await click(s, `${row} [data-action='remove']`);
    await s.waitFor(".dialog", { text: "Remove the folder drafts" });
    await studio.shot("02-confirm-remove");
    await click(s, ".dialog button[type='button']");
    assert.ok(existsSync(join(repo, "drafts/plan.md")));
    await click(s, `${row} [data-action='remove']`);
    await click(s, ".dialog .dialog-ok");
    await s.waitUntil(`return !document.querySelector(${JSON.stringify(row)})`);
    assert.equal(existsSync(join(repo, "drafts")), false);
    // Its open file closed with it.
    assert.equal(await s.exec("return document.querySelectorAll('.tab').length"), 0);
  });
});
