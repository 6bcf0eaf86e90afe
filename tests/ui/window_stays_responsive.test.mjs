// A long synchronous body (a script started by run_shell that holds until the
// test lets it go) neither delays an unrelated call nor stops the window's
// main loop: while it holds, calls that need no work are answered and the
// loop's heartbeat goes on beating.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
before(async () => {
  studio = await Studio.start({ name: "window-stays-responsive" });
});
after(async () => {
  // Lets a held script go even when the test failed half-way.
  if (studio) writeFileSync(join(studio.work, "slow", "release"), "");
  await studio?.stop();
});

test("a long synchronous body holds neither other calls nor the loop", { timeout: SCENARIO_MS }, async () => {
  const s = studio.session;
  const dir = join(studio.work, "slow");
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, "slow.sh"),
    "touch started\n" +
      "i=0\n" +
      "while [ ! -e release ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n" +
      "touch ended\n",
  );
  const invoke = (cmd, args) =>
    s.execAsync(
      `const [cmd, args, done] = arguments;
       window.__VORN_IPC__.invoke(cmd, args).then((ok) => done({ ok }), (err) => done({ err }));`,
      [cmd, args],
    );
  assert.ok("ok" in (await invoke("project_register", { path: dir })));

  // The long call, not awaited: its answer is kept by the page.
  await s.exec(
    `window.__slow = window.__VORN_IPC__.invoke("run_shell", arguments[0]).then((ok) => ({ ok }), (err) => ({ err }));
     window.__slowDone = false;
     window.__slow.then(() => { window.__slowDone = true; });`,
    { command: "sh slow.sh", cwd: dir, timeoutMs: 600000 },
  );
  for (let i = 0; !existsSync(join(dir, "started")); i++) {
    assert.ok(i < 1200, "the long body never started");
    await new Promise((r) => setTimeout(r, 100));
  }
  const beatsBefore = (await s.execAsync("window.__VORN_IPC__.heartbeat(false).then(arguments[0])")).beats;

  const cwd = await invoke("get_cwd", {});
  const missing = await invoke("vorn_agent_delete", {});
  const wrongType = await invoke("journal_query_events", { limit: 2.5 });
  // Waits for a few beats of the loop, all while the body holds.
  let beatsNow = beatsBefore;
  while (beatsNow < beatsBefore + 5) {
    await new Promise((r) => setTimeout(r, 50));
    beatsNow = (await s.execAsync("window.__VORN_IPC__.heartbeat(false).then(arguments[0])")).beats;
  }
  assert.equal(existsSync(join(dir, "ended")), false, "the long body ended before the other calls were answered");
  assert.equal(await s.exec("return window.__slowDone"), false);

  assert.equal(typeof cwd.ok, "string");
  assert.equal(
    missing.err,
    "invalid args `scope` for command `vorn_agent_delete`: command vorn_agent_delete missing required key scope",
  );
  assert.equal(
    wrongType.err,
    "invalid args `limit` for command `journal_query_events`: invalid type: floating point `2.5`, expected i64",
  );

  writeFileSync(join(dir, "release"), "");
  const slow = await s.execAsync("window.__slow.then(arguments[0])");
  assert.ok("ok" in slow, JSON.stringify(slow));
  assert.ok(existsSync(join(dir, "ended")));
});
