// The window is worked from the keyboard: every space has its key, Ctrl+P
// goes to a project file by name, the new-mission key puts the cursor in
// the task box from any space, and F1 lists every shortcut.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { SIZES, setWindowSize } from "./support/layout.mjs";
import { click, openProjectByPath } from "./support/ui.mjs";
import { Keys, SCENARIO_MS } from "./support/webdriver.mjs";

const F1 = "\uE031";
const DOWN = "\uE015";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "keyboard" });
  repo = join(studio.work, "app");
  makeRepo(
    repo,
    {
      "README.md": "# app\n",
      "src/server/routes.ts": "export const routes = [];\n",
      "src/client/router.ts": "export const router = 1;\n",
      "docs/routing.md": "# routing\n",
      "node_modules/pkg/routes.js": "module.exports = 1;\n",
    },
    studio.gitconfig,
  );
});
after(async () => {
  await studio?.stop();
});

const activeElement = (s) =>
  s.exec("const e = document.activeElement; return e ? { tag: e.tagName, name: e.name || '', cls: e.className || '' } : null");

test("the keyboard reaches everything", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await setWindowSize(s, SIZES[0].width, SIZES[0].height);
  await openProjectByPath(s, repo);

  await t.test("every space has its key", async () => {
    const keys = [
      ["4", "terminals"],
      ["5", "brain"],
      ["6", "browser"],
      ["7", "team"],
      [",", "settings"],
      ["2", "agents"],
      ["3", "review"],
      ["1", "code"],
    ];
    for (const [key, space] of keys) {
      await s.actionsKeys([Keys.CONTROL, key]);
      await s.waitFor(`.space[data-space-view='${space}']`);
      const title = await s.exec("return document.querySelector(`.rail-button[data-space='${arguments[0]}']`).title", space);
      assert.match(title, new RegExp(`\\(Ctrl\\+${key === "," ? "," : key}\\)$`), `${space}'s button names its key`);
    }
  });

  await t.test("the new-mission key focuses the task box from any space", async () => {
    for (const from of ["1", "5", "2"]) {
      await s.actionsKeys([Keys.CONTROL, from]);
      if (from === "1") {
        // From inside the editor too.
        await click(s, `.tree-row[data-path='${join(repo, "README.md")}']`);
        await (await s.waitFor(".editor-host[data-loading='false'] .cm-content")).click();
      }
      await s.actionsKeys([Keys.CONTROL, Keys.SHIFT, "m"]);
      await s.waitFor(".space[data-space-view='agents']");
      await s.waitUntil("return document.activeElement && document.activeElement.name === 'task'", { what: `the task box focused (from Ctrl+${from})` });
    }
    await (await s.find("textarea[name='task']")).type("Typed straight away");
    assert.equal(await s.exec("return document.querySelector(\"textarea[name='task']\").value"), "Typed straight away");
    await studio.shot("01-new-mission-focused");
  });

  await t.test("Ctrl+P goes to a file by name", async () => {
    // From another space: Code comes up with the list.
    await s.actionsKeys([Keys.CONTROL, "p"]);
    await s.waitFor(".space[data-space-view='code']");
    const input = await s.waitFor("[data-testid='quick-open'] .quick-open-input");
    assert.equal((await activeElement(s)).cls, "quick-open-input");
    await input.type("routes");
    await s.waitUntil("return document.querySelectorAll('.quick-open-item').length > 0", { what: "matches" });
    const shown = await s.exec("return [...document.querySelectorAll('.quick-open-item')].map((e) => e.dataset.path)");
    assert.equal(shown[0], join(repo, "src/server/routes.ts"), "the file named so first");
    assert.ok(!shown.some((p) => p.includes("node_modules") || p.includes(".vornbrain")), `installed packages and the brain are left out: ${shown.join(", ")}`);
    assert.ok(!shown.includes(join(repo, "docs/routing.md")), "routing.md does not hold the letters of 'routes'");
    for (const size of SIZES) {
      await setWindowSize(s, size.width, size.height);
      await studio.shot(`02-quick-open-${size.name}`);
    }
    await setWindowSize(s, SIZES[0].width, SIZES[0].height);
    await s.actionsKeys([Keys.ENTER]);
    await s.waitFor(`.tabs .tab.active[data-path='${join(repo, "src/server/routes.ts")}']`);
    assert.equal(await s.exec("return document.querySelector(\"[data-testid='quick-open']\")"), null);

    // Letters scattered through the path, the arrow to the second match.
    await s.actionsKeys([Keys.CONTROL, "p"]);
    const again = await s.waitFor("[data-testid='quick-open'] .quick-open-input");
    await again.type("rout");
    await s.waitUntil("return document.querySelectorAll('.quick-open-item').length >= 3", { what: "three matches" });
    const order = await s.exec("return [...document.querySelectorAll('.quick-open-item')].map((e) => e.dataset.path)");
    await s.actionsKeys([DOWN]);
    await s.actionsKeys([Keys.ENTER]);
    await s.waitFor(`.tabs .tab.active[data-path='${order[1]}']`);

    // Escape leaves without opening anything.
    await s.actionsKeys([Keys.CONTROL, "p"]);
    await s.waitFor("[data-testid='quick-open']");
    await s.actionsKeys([Keys.ESCAPE]);
    await s.waitUntil("return !document.querySelector(\"[data-testid='quick-open']\")", { what: "the list closed" });
    assert.equal(await s.exec("return document.querySelectorAll('.tabs .tab').length"), 2);
  });

  await t.test("F1 lists the shortcuts", async () => {
    await s.actionsKeys([F1]);
    await s.waitFor("[data-testid='shortcut-list']");
    const rows = await s.exec("return [...document.querySelectorAll('.shortcut-table tr')].map((r) => r.textContent)");
    for (const want of ["CodeCtrl+1", "SettingsCtrl+,", "Go to file…Ctrl+P", "New missionCtrl+Shift+M", "Keyboard shortcutsF1"])
      assert.ok(rows.includes(want), `${want} in ${rows.join(" | ")}`);
    for (const size of SIZES) {
      await setWindowSize(s, size.width, size.height);
      const fits = await s.exec(`const r = document.querySelector("[data-testid='shortcut-list']").getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth`);
      assert.ok(fits, `the list inside the window at ${size.name}`);
      await studio.shot(`03-shortcuts-${size.name}`);
    }
    await s.actionsKeys([Keys.ESCAPE]);
    await s.waitUntil("return !document.querySelector(\"[data-testid='shortcut-list']\")", { what: "the list closed" });
  });
});
