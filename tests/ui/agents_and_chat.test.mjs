// The agents list (agent files with a cron schedule, on disk in ~/.vorn/agents,
// a scheduled run in the activity feed) and a chat with the stand-in tool.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, setField, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
before(async () => {
  studio = await Studio.start({ name: "agents-and-chat" });
  const repo = join(studio.work, "proj");
  makeRepo(repo, { "a.txt": "a\n" }, studio.gitconfig);
  await openProjectByPath(studio.session, repo);
});
after(async () => {
  await studio?.stop();
});

test("agents with schedules", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "agents");
  const file = join(studio.home, ".vorn/agents/Nightlyreview.json");

  await t.test("create an agent with a schedule", async () => {
    // Once the list and the journal's views have loaded, nothing moves.
    await s.waitFor("[data-testid='agents-list'] .muted", { text: "No agents yet." });
    await s.waitFor("[data-testid='activity-feed'] .feed-item");
    await click(s, "[data-action='new-agent']");
    await setField(s, "input[name='agent-name']", "Nightly review");
    await setField(s, "textarea[name='agent-system']", "Review the day's changes.");
    await click(s, "input[name='agent-scheduled']");
    await setField(s, "input[name='agent-cron']", "61 * * * *");
    await click(s, "[data-action='save-agent']");
    // A bad expression is refused before anything is written.
    await s.waitFor(".agent-editor .error-text", { text: "minute field allows 0 to 59" });
    assert.equal(existsSync(file), false);
    await setField(s, "input[name='agent-cron']", "* * * * *");
    await click(s, "[data-action='save-agent']");
    await s.waitFor(".agent-row", { text: "Nightly review" });
    await s.waitFor(".agent-row .agent-schedule", { text: "Every minute (UTC)" });
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(saved.name, "Nightly review");
    assert.equal(saved.systemPrompt, "Review the day's changes.");
    assert.deepEqual(saved.triggers.schedule, { cron: "* * * * *", enabled: true, mode: "local" });
  });

  await t.test("a fired run appears in the activity feed", async () => {
    // The scheduler fires once per new minute (it wakes every 10 s).
    await s.waitFor("[data-testid='activity-feed'] .feed-item[data-type='agent.scheduled_run']");
    await s.waitFor("[data-testid='activity-feed'] .feed-item[data-type^='agent.run_']");
    await studio.shot("01-agents-scheduled");
  });

  await t.test("edit the schedule, then delete the agent", async () => {
    await click(s, ".agent-row [data-action='edit-agent']");
    await click(s, "input[name='agent-scheduled']");
    await click(s, "[data-action='save-agent']");
    await s.waitFor(".agent-row .agent-schedule", { text: "Not scheduled" });
    assert.equal(JSON.parse(readFileSync(file, "utf8")).triggers.schedule.enabled, false);
    await click(s, ".agent-row [data-action='delete-agent']");
    await click(s, ".dialog .dialog-ok");
    await s.waitUntil("return !document.querySelector('.agent-row')");
    assert.equal(existsSync(file), false);
  });
});

test("a chat with the claude tool", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await click(s, "[data-action='toggle-chat']");
  await s.waitFor("[data-testid='chat-panel']");

  await t.test("the answer streams in, with the tool it used", async () => {
    await setField(s, "input[name='chat-model']", "fake:ok");
    await setField(s, "textarea[name='chat-text']", "What is in this folder?");
    await click(s, "[data-action='send-chat']");
    const answer = await s.waitFor(".chat-turn[data-role='assistant'][data-state='done']");
    const text = await answer.text();
    assert.match(text, /Looking at the files\./);
    assert.match(text, /Done\./);
    await s.waitFor(".chat-turn[data-role='assistant'] .chat-action", { text: "Bash" });
    await studio.shot("02-chat");
  });

  await t.test("cancel ends a running answer", async () => {
    await setField(s, "input[name='chat-model']", "fake:sleep:60");
    await setField(s, "textarea[name='chat-text']", "Take your time");
    await click(s, "[data-action='send-chat']");
    await click(s, "[data-action='cancel-chat']");
    await s.waitFor(".chat-turn[data-role='assistant'][data-state='cancelled']");
    await s.waitFor("[data-action='send-chat']");
  });
});
