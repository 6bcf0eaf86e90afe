// The window speaks words where it used to show internals: a mission's steps
// read as the tool and its main argument, with its elapsed time, tokens and
// cost; the activity feed names each event's mission and kind in words and
// can show one mission alone; an error reads without the command's name in
// front. Two missions run side by side. Screenshots at 1440×900 and
// 1024×700 go to build/test-artefacts/ui/interface-words.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, expectOnlyErrorToasts, openProjectByPath, setField, showSpace, watchErrorToasts } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

// A claude run that reads, lists and edits, as the stand-in agent plays it.
const AGENT = JSON.stringify([
  { out: '{"type":"system","subtype":"init","session_id":"s-w","model":"fake"}' },
  {
    out: JSON.stringify({
      type: "assistant",
      message: {
        content: [
          { type: "text", text: "Reading the code." },
          { type: "tool_use", id: "t1", name: "Read", input: { file_path: "src/greet.py" } },
          { type: "tool_use", id: "t2", name: "Bash", input: { command: "ls -la", description: "List the files" } },
          { type: "tool_use", id: "t3", name: "Edit", input: { file_path: "src/util.js", old_string: "a", new_string: "b\nc\nd" } },
        ],
      },
    }),
  },
  { write: ["src/util.js", "b\nc\nd\n"] },
  {
    out: JSON.stringify({
      type: "result",
      subtype: "success",
      is_error: false,
      result: "Greeting added",
      session_id: "s-w",
      total_cost_usd: 0.0123,
      usage: { input_tokens: 1200, output_tokens: 45 },
    }),
  },
]);

const FAILED_TOAST = /^Mission failed: /;
const NOT_A_FOLDER = /is not a folder/;

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "interface-words", env: { VORN_FAKE_AGENT_SCENARIO: AGENT } });
  repo = join(studio.work, "greeter");
  makeRepo(repo, { "src/greet.py": "print('hi')\n", "src/util.js": "a\n", "README.md": "# greeter\n" }, studio.gitconfig);
});
after(async () => {
  await studio?.stop();
});

async function startMission(s, task, model) {
  await showSpace(s, "agents");
  await (await s.waitFor("textarea[name='task']")).type(task);
  if (model) await setField(s, "input[name='model']", model);
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: task });
  return row.attr("data-mission");
}

async function showMission(s, id) {
  await showSpace(s, "agents");
  await click(s, `.missions-list .mission-row[data-mission='${id}']`);
  await s.waitFor(`.mission-page[data-mission='${id}']`);
}

const texts = (s, css) => s.exec("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", css);

test("the interface speaks words", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  studio.expectErrorToasts(FAILED_TOAST, NOT_A_FOLDER);
  await watchErrorToasts(s);

  await t.test("an error reads without the command's name in front", async () => {
    const file = join(studio.work, "notes.txt");
    writeFileSync(file, "not a folder\n");
    await click(s, "[data-action='open-path']");
    await (await s.waitFor(".dialog-input")).type(file);
    await click(s, ".dialog-ok");
    const toast = await s.waitFor(".toast", { text: "is not a folder" });
    const text = await toast.text();
    assert.ok(text.includes(`'${file}' is not a folder`), text);
    assert.doesNotMatch(text, /project_register|is not a directory/);
    await studio.shotSizes("01-error-in-words");
  });

  let good;
  let bad;
  await t.test("steps read as the tool and its argument, with time, tokens and cost", async () => {
    await openProjectByPath(s, repo);
    good = await startMission(s, "Greet the user");
    bad = await startMission(s, "Crash at once", "fake:fail:3");
    await s.waitFor(`.mission-page[data-mission='${bad}'][data-status='failed']`);
    await showMission(s, good);
    await s.waitFor(`.mission-page[data-mission='${good}'][data-status='review']`);
    await s.waitFor("[data-testid='steps'] .step-result");
    const steps = await texts(s, "[data-testid='steps'] .step > .step-text");
    assert.deepEqual(steps, ["Agent initialized", "Reading the code.", "Read src/greet.py", "Bash: ls -la", "Edit src/util.js +3 −1", "Greeting added"]);
    assert.ok(steps.every((x) => !x.includes("{")), steps.join("\n"));
    assert.match(await (await s.find("[data-testid='elapsed']")).text(), /^\d+s$|^\d+m \d\ds$/);
    assert.equal(await (await s.find("[data-testid='tokens']")).text(), "1,245");
    assert.equal(await (await s.find("[data-testid='cost']")).text(), "$0.0123");
    assert.equal(await (await s.find(".mission-page .badge")).text(), "ready for review");
    await studio.shotSizes("02-mission-steps");
  });

  await t.test("the activity feed names missions and events in words, and shows one mission alone", async () => {
    await showSpace(s, "agents");
    // Both missions' ends are in the feed.
    await s.waitFor(`.feed-item[data-mission='${good}'][data-type='mission.review_requested']`);
    await s.waitFor(`.feed-item[data-mission='${bad}'][data-type='mission.failed']`);
    const kinds = await texts(s, ".feed-item .feed-type");
    assert.ok(kinds.length > 4, kinds.join(", "));
    assert.ok(kinds.every((k) => /^[A-Z][a-z ]+$/.test(k)), `event types in words: ${kinds.join(", ")}`);
    const named = await texts(s, ".feed-item .feed-mission");
    assert.ok(named.includes("Greet the user") && named.includes("Crash at once"), named.join(", "));
    assert.ok(named.every((x) => x !== good && x !== bad), "titles, not ids");
    const details = await texts(s, ".feed-item .feed-preview");
    assert.ok(details.includes("Bash: ls -la"), details.join("\n"));
    assert.ok(details.every((x) => !/[{}]/.test(x)), `no JSON: ${details.join("\n")}`);

    // One mission alone.
    await s.exec(
      "const e = document.querySelector(\"[data-testid='feed-filter']\"); e.value = arguments[0]; e.dispatchEvent(new Event('change', { bubbles: true }));",
      bad,
    );
    await s.waitUntil("const items = [...document.querySelectorAll('.feed-item')]; return items.length > 0 && items.every((e) => e.dataset.mission === arguments[0])", {
      args: [bad],
      what: "only the failed mission's events",
    });
    assert.deepEqual(await texts(s, ".feed-item[data-type='mission.failed'] .feed-type"), ["Failed"]);
    assert.deepEqual(await texts(s, ".feed-item[data-type='mission.failed'] .feed-mission"), ["Crash at once"]);
    await studio.shotSizes("03-feed-one-mission");
    await s.exec(
      "const e = document.querySelector(\"[data-testid='feed-filter']\"); e.value = ''; e.dispatchEvent(new Event('change', { bubbles: true }));",
    );
    await s.waitFor(`.feed-item[data-mission='${good}']`);
  });

  await expectOnlyErrorToasts(s, [FAILED_TOAST, NOT_A_FOLDER]);
});
