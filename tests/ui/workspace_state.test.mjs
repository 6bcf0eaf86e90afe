// What the user set up stays: the folders opened in the file tree are open
// again when Code is shown again; after a restart the open tabs, the opened
// folders and the space on show come back (files and folders removed
// meanwhile are left out without a word); messages of the status line go
// by themselves.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { SIZES, setWindowSize } from "./support/layout.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "workspace-state" });
  repo = join(studio.work, "app");
  makeRepo(
    repo,
    {
      "README.md": "# app\n",
      "src/main.ts": "export const main = 1;\n",
      "src/deep/util.ts": "export const util = 2;\n",
      "docs/guide.md": "# guide\n",
    },
    studio.gitconfig,
  );
});
after(async () => {
  await studio?.stop();
});

// The folders shown open in the tree (relative to the project).
async function openFolders(s) {
  return s.exec(
    `return [...document.querySelectorAll(".tree-row[data-kind='dir']")]
       .filter((r) => r.querySelector(".tree-caret").textContent === "▾")
       .map((r) => r.dataset.path.slice(arguments[0].length + 1)).sort()`,
    repo,
  );
}

async function tabs(s) {
  return s.exec(`return {
    open: [...document.querySelectorAll(".tabs .tab")].map((t) => t.dataset.path),
    active: document.querySelector(".tabs .tab.active")?.dataset.path ?? null,
  }`);
}

async function expand(s, rel) {
  await click(s, `.tree-row[data-kind='dir'][data-path='${join(repo, rel)}']`);
  await s.waitFor(`.tree-row[data-path^='${join(repo, rel)}/']`);
}

// The workspace as last stored in the canvas folder of the local data.
function storedWorkspace() {
  const find = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) {
        const hit = find(p);
        if (hit) return hit;
      } else if (e.name === "layout.json" && dir.endsWith("/canvas")) return p;
    }
    return null;
  };
  const file = find(studio.home);
  if (!file) return null;
  return JSON.parse(readFileSync(file, "utf8")).workspace ?? null;
}

async function waitStored(what, check) {
  const deadline = Date.now() + 120000;
  for (;;) {
    const w = storedWorkspace();
    if (w && check(w)) return w;
    if (Date.now() > deadline) throw new Error(`the stored workspace never showed ${what}: ${JSON.stringify(w)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("the workspace stays as it was left", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await setWindowSize(s, SIZES[0].width, SIZES[0].height);
  await openProjectByPath(s, repo);

  await t.test("a status message goes by itself", async () => {
    await expand(s, "src");
    await click(s, `.tree-row[data-path='${join(repo, "src/main.ts")}']`);
    await s.waitFor(".editor-host[data-loading='false'] .cm-content");
    await click(s, "[data-action='save']");
    const status = await s.waitFor("[data-testid='status']", { text: "Saved " });
    assert.match(await status.attr("class"), /status-message/);
    await s.waitUntil("return document.querySelector(\"[data-testid='status']\").textContent === ''", { what: "the status line to empty" });
    // The next message shows as usual.
    await click(s, "[data-action='save']");
    await s.waitFor("[data-testid='status']", { text: "Saved " });
  });

  await t.test("opened folders stay open when Code is left and shown again", async () => {
    await expand(s, "src/deep");
    await expand(s, "docs");
    await click(s, `.tree-row[data-path='${join(repo, "src/deep/util.ts")}']`);
    await click(s, `.tree-row[data-path='${join(repo, "docs/guide.md")}']`);
    await s.waitFor(`.tabs .tab.active[data-path='${join(repo, "docs/guide.md")}']`);
    assert.deepEqual(await openFolders(s), ["docs", "src", "src/deep"]);
    await studio.shot("01-before-leaving");
    await showSpace(s, "agents");
    await showSpace(s, "code");
    await s.waitFor(`.tree-row[data-path='${join(repo, "src/deep/util.ts")}']`);
    assert.deepEqual(await openFolders(s), ["docs", "src", "src/deep"]);
    // A closed folder stays closed too.
    await click(s, `.tree-row[data-kind='dir'][data-path='${join(repo, "docs")}']`);
    await showSpace(s, "review");
    await showSpace(s, "code");
    await s.waitFor(`.tree-row[data-path='${join(repo, "src/deep/util.ts")}']`);
    assert.deepEqual(await openFolders(s), ["src", "src/deep"]);
    await studio.shot("02-shown-again");
  });

  await t.test("tabs, folders and the space return after a restart", async () => {
    await expand(s, "docs");
    await click(s, `.tabs .tab[data-path='${join(repo, "src/deep/util.ts")}']`);
    await showSpace(s, "review");
    const want = [join(repo, "src/main.ts"), join(repo, "src/deep/util.ts"), join(repo, "docs/guide.md")];
    await waitStored("the review space and three tabs", (w) => w.space === "review" && w.tabs.length === 3 && w.activeTab === want[1]);
    await studio.restart();
    const s2 = studio.session;
    await s2.waitFor(".space[data-space-view='review']");
    await showSpace(s2, "code");
    await s2.waitFor(`.tree-row[data-path='${join(repo, "src/deep/util.ts")}']`);
    assert.deepEqual(await openFolders(s2), ["docs", "src", "src/deep"]);
    assert.deepEqual(await tabs(s2), { open: want, active: want[1] });
    await s2.waitFor(`.editor-host[data-path='${want[1]}'][data-loading='false'] .cm-content`, { text: "export const util" });
    for (const size of SIZES) {
      await setWindowSize(s2, size.width, size.height);
      await studio.shot(`03-after-restart-${size.name}`);
    }
  });

  await t.test("what went from the disk meanwhile is left out without an error", async () => {
    const s2 = studio.session;
    await click(s2, `.tabs .tab[data-path='${join(repo, "docs/guide.md")}']`);
    await waitStored("docs/guide.md active", (w) => w.activeTab === join(repo, "docs/guide.md"));
    rmSync(join(repo, "docs"), { recursive: true });
    await studio.restart();
    const s3 = studio.session;
    await s3.waitFor(".space[data-space-view='code']");
    await s3.waitFor(`.tree-row[data-path='${join(repo, "src/deep/util.ts")}']`);
    assert.deepEqual(await openFolders(s3), ["src", "src/deep"]);
    assert.deepEqual(await tabs(s3), { open: [join(repo, "src/main.ts"), join(repo, "src/deep/util.ts")], active: join(repo, "src/main.ts") });
    await setWindowSize(s3, SIZES[1].width, SIZES[1].height);
    await studio.shot(`04-after-removal-${SIZES[1].name}`);
    await studio.checkErrorToasts();
  });
});
