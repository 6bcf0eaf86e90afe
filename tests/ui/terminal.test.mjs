// A terminal in the project: open one in the Terminals space, run a command
// and read its output on the screen, see the shell follow a resize of the
// window, keep it running behind another space, and kill it.
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { Keys, PATIENCE_MS } from "./support/webdriver.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "terminal" });
  repo = join(studio.work, "term");
  makeRepo(repo, { "notes.txt": "terminal fixture\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

// Types into the focused terminal (xterm's input element).
async function typeIn(s, text) {
  const input = await s.find(".terminal-host .xterm-helper-textarea");
  await input.type(text);
}

const screenText = (s, id) => s.exec("return window.__vornTerminalText ? window.__vornTerminalText(arguments[0]) : ''", id);

async function waitForScreen(s, id, pattern, what) {
  const deadline = Date.now() + PATIENCE_MS;
  let text = "";
  while (Date.now() < deadline) {
    text = await screenText(s, id);
    if (pattern.test(text)) return text;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}; the terminal shows:\n${text}`);
}

test("a terminal in the project", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await showSpace(s, "terminals");

  let id;
  await t.test("open a terminal and run echo hi", async () => {
    await s.waitFor(".terminal-place option[data-kind='project']", { visible: false });
    await click(s, "[data-action='new-terminal']");
    const tab = await s.waitFor(".terminal-tabs .tab[data-terminal]");
    id = await tab.attr("data-terminal");
    await s.waitFor(".terminal-host .xterm");
    // The shell starts in the project.
    await typeIn(s, `pwd; echo h""i${Keys.ENTER}`);
    const text = await waitForScreen(s, id, /^hi\s*$/m, "the output of echo hi");
    assert.match(text, new RegExp(`^${repo.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\s*$`, "m"));
    await studio.shot("01-terminal-echo");
  });

  await t.test("the shell gets the size of the view", async () => {
    const shown = await (await s.waitFor("[data-testid='terminal-size']")).text();
    const m = /^(\d+)×(\d+)$/.exec(shown.trim());
    assert.ok(m, `size shown: ${shown}`);
    await typeIn(s, `stty size${Keys.ENTER}`);
    await waitForScreen(s, id, new RegExp(`^${m[2]} ${m[1]}\\s*$`, "m"), `stty size ${m[2]} ${m[1]}`);
    // A narrower window gives fewer columns, and the shell sees them.
    await s.cmd("POST", "/window/rect", { width: 1100, height: 800 });
    await s.waitUntil("const e = document.querySelector(\"[data-testid='terminal-size']\"); return e && e.textContent.trim() !== arguments[0]", {
      args: [shown.trim()],
      what: "a new size after the window shrank",
    });
    const now = /^(\d+)×(\d+)$/.exec((await (await s.find("[data-testid='terminal-size']")).text()).trim());
    assert.ok(Number(now[1]) < Number(m[1]), `fewer columns: ${now[1]} < ${m[1]}`);
    await typeIn(s, `clear; stty size${Keys.ENTER}`);
    await waitForScreen(s, id, new RegExp(`^${now[2]} ${now[1]}\\s*$`, "m"), `stty size ${now[2]} ${now[1]}`);
  });

  await t.test("the terminal keeps running while another space shows", async () => {
    // The shell prints only once the test lets it, while the Code space
    // shows, and marks that it did.
    const go = join(studio.root, "go");
    const printed = join(studio.root, "printed");
    await typeIn(s, `until [ -e '${go}' ]; do sleep 0.1; done; echo later-$((6*7)); : > '${printed}'${Keys.ENTER}`);
    await showSpace(s, "code");
    writeFileSync(go, "");
    for (const deadline = Date.now() + PATIENCE_MS; !existsSync(printed); ) {
      if (Date.now() > deadline) throw new Error("the shell never printed");
      await new Promise((r) => setTimeout(r, 100));
    }
    await showSpace(s, "terminals");
    await waitForScreen(s, id, /^later-42\s*$/m, "output written while the space was hidden");
  });

  await t.test("kill closes the tab and ends the shell", async () => {
    await click(s, `.terminal-tabs .tab[data-terminal='${id}'] [data-action='kill-terminal']`);
    await s.waitUntil("return !document.querySelector(`.terminal-tabs .tab[data-terminal='${arguments[0]}']`)", { args: [id], what: "the tab gone" });
    await s.waitFor(".terminal-empty");
    await studio.checkErrorToasts();
  });
});
