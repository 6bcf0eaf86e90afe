// Controls that tell the truth: a folder that is no git repository has a Git
// panel that says so and cannot commit or push; the Tests panel names the
// tools it runs when it finds none (a Python folder needs a pytest.ini or a
// pyproject.toml); a terminal whose shell ended says so and offers a new
// one; a saved secret says it was saved; a failed mission offers no review
// and no result; Stop asks first and then says stopped. Screenshots at
// 1440×900 and 1024×700 go to build/test-artefacts/ui/honest-controls.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { click, expectOnlyErrorToasts, openProjectByPath, setField, showSpace, watchErrorToasts } from "./support/ui.mjs";
import { Keys, PATIENCE_MS, SCENARIO_MS } from "./support/webdriver.mjs";

const FAILED_TOAST = /^Mission failed: /;
const NO_TOOL_TOAST = /^Running the tests: no recognised test tool found in /;

let studio;
let folder;
before(async () => {
  studio = await Studio.start({ name: "honest-controls" });
  // A small Python project, not yet under git, with pytest's usual layout
  // but none of the files the test runner looks for.
  folder = join(studio.work, "calc");
  mkdirSync(join(folder, "tests"), { recursive: true });
  writeFileSync(join(folder, "calc.py"), "def add(a, b):\n    return a + b\n");
  writeFileSync(join(folder, "tests", "test_calc.py"), "from calc import add\n\n\ndef test_add():\n    assert add(2, 2) == 4\n");
  writeFileSync(join(folder, "tests", "conftest.py"), "import sys, os\nsys.path.insert(0, os.path.dirname(os.path.dirname(__file__)))\n");
});
after(async () => {
  await studio?.stop();
});

const git = (...args) =>
  execFileSync("git", args, {
    cwd: folder,
    env: { ...process.env, GIT_CONFIG_GLOBAL: studio.gitconfig, GIT_CONFIG_NOSYSTEM: "1", GIT_TERMINAL_PROMPT: "0" },
    encoding: "utf8",
  });

async function confirmDialog(s) {
  await click(s, ".dialog .dialog-ok");
  await s.waitUntil("return !document.querySelector('.dialog-backdrop')");
}

async function startMission(s, task, model) {
  await showSpace(s, "agents");
  await (await s.waitFor("textarea[name='task']")).type(task);
  await setField(s, "input[name='model']", model);
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: task });
  return row.attr("data-mission");
}

const screenText = (s, id) => s.exec("return window.__vornTerminalText ? window.__vornTerminalText(arguments[0]) : ''", id);

test("controls tell the truth", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  studio.expectErrorToasts(FAILED_TOAST, NO_TOOL_TOAST);
  await watchErrorToasts(s);
  await openProjectByPath(s, folder);

  await t.test("a folder without git: the Git panel says so and cannot commit or push", async () => {
    await s.waitFor("[data-testid='git-not-repo']", { text: "not a git repository" });
    assert.equal(await (await s.find("[data-action='commit']")).prop("disabled"), true);
    assert.equal(await (await s.find("[data-action='push']")).prop("disabled"), true);
    assert.equal(await s.exec("return document.querySelector('.git-panel .error-box')"), null);
    await studio.shotSizes("01-not-a-repository");
  });

  await t.test("the Tests panel names the tools it runs when it finds none", async () => {
    await click(s, "[data-testid='tests-panel'] [data-action='run-tests']");
    const help = await s.waitFor("[data-testid='supported-test-tools']");
    assert.match(await help.text(), /npm .*cargo .*pytest \(a pyproject\.toml or a pytest\.ini/);
    const error = await (await s.find("[data-testid='tests-panel'] .error-box")).text();
    assert.equal(error, `no recognised test tool found in '${folder}'`);
    await studio.shotSizes("02-no-test-tool");
    // With the file it asks for, pytest runs.
    writeFileSync(join(folder, "pytest.ini"), "[pytest]\n");
    await click(s, "[data-testid='tests-panel'] [data-action='run-tests']");
    const summary = await s.waitFor(".test-summary[data-ok='true']", { timeoutMs: PATIENCE_MS });
    assert.match(await summary.text(), /^1 passed, 0 failed in [\d.]+ s \(pytest\)$/);
    assert.equal(await s.exec("return document.querySelector(\"[data-testid='supported-test-tools']\")"), null);
  });

  await t.test("once the folder is a repository, the Git panel can commit again", async () => {
    git("init", "-q", "-b", "main");
    git("add", "-A");
    git("commit", "-q", "-m", "initial commit");
    await click(s, ".git-panel [title='Refresh']");
    await s.waitUntil("return !document.querySelector(\"[data-testid='git-not-repo']\")", { what: "the not-a-repository note gone" });
    assert.equal(await (await s.find("[data-action='commit']")).prop("disabled"), false);
  });

  await t.test("a terminal whose shell ended says so and offers a new one", async () => {
    await showSpace(s, "terminals");
    await s.waitFor(".terminal-place option[data-kind='project']", { visible: false });
    await click(s, "[data-action='new-terminal']");
    const tab = await s.waitFor(".terminal-tabs .tab[data-terminal]");
    const first = await tab.attr("data-terminal");
    await s.waitFor(".terminal-host .xterm");
    await (await s.find(".terminal-host .xterm-helper-textarea")).type(`exit${Keys.ENTER}`);
    // No key is pressed after exit: the end shows by itself.
    await s.waitFor(`.terminal-tabs .tab[data-terminal='${first}'][data-ended='true']`);
    await s.waitFor("[data-testid='terminal-ended']", { text: "The shell in this terminal has ended." });
    await s.waitUntil("return /the shell has ended/.test(window.__vornTerminalText(arguments[0]))", { args: [first], what: "the end in the terminal" });
    await studio.shotSizes("03-shell-ended");
    await click(s, "[data-action='reopen-terminal']");
    await s.waitUntil("const tabs = [...document.querySelectorAll('.terminal-tabs .tab')]; return tabs.length === 1 && tabs[0].dataset.terminal !== arguments[0] && tabs[0].dataset.ended === 'false'", {
      args: [first],
      what: "one new running terminal in place of the ended one",
    });
    const second = await (await s.find(".terminal-tabs .tab")).attr("data-terminal");
    await (await s.find(".terminal-host .xterm-helper-textarea")).type(`echo again-$((6*7))${Keys.ENTER}`);
    await s.waitUntil("return /^again-42\\s*$/m.test(window.__vornTerminalText(arguments[0]))", { args: [second], what: "the new shell answering" });
    assert.equal(await s.exec("return document.querySelector(\"[data-testid='terminal-ended']\")"), null);
    assert.ok((await screenText(s, second)).length > 0);
  });

  await t.test("Settings says a secret was saved", async () => {
    await showSpace(s, "settings");
    await setField(s, "input[name='secret-key']", "anthropic_api_key");
    await setField(s, "input[name='secret-value']", "sk-test-abcdef123456");
    await click(s, "[data-action='secret-set']");
    const saved = await s.waitFor("[data-testid='secret-saved']");
    assert.match(await saved.text(), /^Saved anthropic_api_key at \d\d:\d\d\. The value itself is not shown again\.$/);
    await s.waitFor("tr[data-secret='anthropic_api_key'][data-present='true']");
    assert.doesNotMatch(await s.exec("return document.body.innerText"), /sk-test-abcdef/);
    await studio.shotSizes("04-secret-saved");
  });

  await t.test("a failed mission offers no review and no result", async () => {
    const failed = await startMission(s, "Crash at once", "fake:fail:3");
    await s.waitFor(`.mission-page[data-mission='${failed}'][data-status='failed']`);
    // The stand-in agent's last words on stderr, without the command's name.
    const error = await s.waitFor(".mission-page [data-testid='mission-error']");
    assert.equal(await error.text(), "boom");
    assert.equal(await s.exec("return document.querySelector(\"[data-action='open-review']\")"), null);
    assert.equal(await s.exec("return document.querySelector('.mission-result')"), null);
    assert.doesNotMatch(await (await s.find(".mission-page")).text(), /Agent completed|agent_run/);
    await studio.shotSizes("05-failed-mission");
  });

  await t.test("Stop asks before it ends the agent, and then says stopped", async () => {
    const long = await startMission(s, "Wait for a long time", "fake:sleep:600");
    await s.waitFor(`.mission-page[data-mission='${long}'][data-status='running']`);
    // Cancelled: the agent keeps running.
    await click(s, "[data-action='kill']");
    await s.waitFor(".dialog", { text: "Stop this mission?" });
    await studio.shotSizes("06-stop-asks");
    await click(s, ".dialog .btn:not(.dialog-ok)");
    await s.waitUntil("return !document.querySelector('.dialog-backdrop')");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await (await s.find(".mission-page")).attr("data-status"), "running");
    // Confirmed: it stops.
    await click(s, "[data-action='kill']");
    await confirmDialog(s);
    await s.waitFor(`.mission-page[data-mission='${long}'][data-status='cancelled']`);
    await s.waitFor(".mission-page [data-testid='mission-stopped']", { text: "Stopped" });
    assert.equal(await (await s.find(".mission-page .badge")).text(), "stopped");
    const page = await (await s.find(".mission-page")).text();
    assert.doesNotMatch(page, /exited with code/);
    assert.equal(await s.exec("return document.querySelector(\"[data-action='open-review']\")"), null);
    await studio.shotSizes("07-stopped");
  });

  await expectOnlyErrorToasts(s, [FAILED_TOAST, NO_TOOL_TOAST]);
});
