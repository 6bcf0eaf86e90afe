// The Settings space's runner daemon as a new user sees it: turned off
// where the machine has not opted in; with the opt-in, not running until
// Start runs our own vorn-warden, which then shows as running with its
// health; once something outside ends it, Refresh shows it stopped again.
// The daemon binds its fixed default port, so the test runs in a network
// namespace of its own, apart from any daemon of the machine.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readlinkSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";
import { enterNamespace } from "./support/netns.mjs";
import { BINARY_DIR, Studio } from "./support/studio.mjs";
import { click, showSpace } from "./support/ui.mjs";
import { PATIENCE_MS } from "./support/webdriver.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

enterNamespace();

const DEFAULT_PORT = 17395;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let studio;
let daemonPid = null;

// Alive and not a zombie.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return !stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return false;
  }
}

async function endDaemon() {
  if (daemonPid === null || !alive(daemonPid)) return;
  process.kill(daemonPid, "SIGTERM");
  for (const deadline = Date.now() + PATIENCE_MS; alive(daemonPid) && Date.now() < deadline; ) await sleep(100);
  if (alive(daemonPid)) process.kill(daemonPid, "SIGKILL");
  for (const deadline = Date.now() + PATIENCE_MS; alive(daemonPid) && Date.now() < deadline; ) await sleep(100);
}

after(async () => {
  // A daemon outlives the program by design: the test ends the one it had
  // started before the program goes, so nothing of the run is left.
  await endDaemon();
  await studio?.stop();
});

// The status as shown (its badge, no JSON in sight), and as the program's
// own command gives it.
async function runnerStatus(s) {
  const shown = await s.waitFor("[data-testid='runner-status']");
  const words = (await s.exec("return [...document.querySelectorAll(\"[data-testid='runner-status'] .status-words > div\")].map((e) => e.textContent)")).join("\n");
  assert.doesNotMatch(words, /[{}"]/);
  return {
    running: await shown.attr("data-running"),
    badge: await (await s.find("[data-testid='runner-status'] .badge")).text(),
    body: await s.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__VORN_IPC__.invoke("runner_status", {}).then(done, (e) => done({ error: String(e) }));`,
    ),
    words,
  };
}

test("the runner daemon is turned off without the opt-in", { timeout: SCENARIO_MS }, async () => {
  const off = await Studio.start({ name: "runner-daemon-off" });
  try {
    const s = off.session;
    await showSpace(s, "settings");
    const st = await runnerStatus(s);
    assert.deepEqual(st, {
      running: "false",
      badge: "turned off on this machine",
      body: { enabled: false, running: false },
      words: "The runner daemon is turned off on this machine (it starts only when VORN_RUNNER=1 is set).",
    });
    assert.equal(await (await s.find("[data-action='runner-start']")).prop("disabled"), true);
    await off.shot("01-turned-off");
  } finally {
    await off.stop();
  }
});

test("the runner daemon is started from Settings and shows as running", { timeout: SCENARIO_MS }, async (t) => {
  studio = await Studio.start({ name: "runner-daemon", env: { VORN_RUNNER: "1" } });
  const s = studio.session;
  const localData = join(studio.home, "l", "com.vorn.app");
  await showSpace(s, "settings");

  await t.test("not running before the start", async () => {
    const st = await runnerStatus(s);
    assert.deepEqual(st, { running: "false", badge: "not running", body: { enabled: true, running: false }, words: "The runner daemon is not running." });
    assert.equal(await (await s.find("[data-action='runner-start']")).prop("disabled"), false);
    await studio.shot("02-not-running");
  });

  await t.test("Start runs vorn-warden and the status turns to running", async () => {
    await click(s, "[data-action='runner-start']");
    await s.waitFor("[data-testid='runner-status'][data-running='true']");
    const st = await runnerStatus(s);
    daemonPid = st.body.health?.pid ?? null;
    assert.equal(st.badge, `running on port ${DEFAULT_PORT}`);
    assert.equal(st.body.enabled, true);
    assert.equal(st.body.port, DEFAULT_PORT);
    assert.equal(st.body.health.port, DEFAULT_PORT);
    assert.equal(st.body.health.missions, 0);
    assert.match(st.words, new RegExp(`^The runner daemon is running on port ${DEFAULT_PORT}\\.\nProcess ${daemonPid}\\.\nUp for [0-9hms ]+\\.\nIt holds 0 missions\\.$`));
    assert.ok(Number.isInteger(st.body.health.uptime) && st.body.health.uptime >= 0);
    // The daemon is ours, beside the program, and keeps its files in the
    // program's local data folder: the instance file names it, the state
    // file holds its port and the token the status was read with.
    assert.equal(readlinkSync(`/proc/${daemonPid}/exe`), join(BINARY_DIR, "vorn-warden"));
    assert.deepEqual(JSON.parse(readFileSync(join(localData, "state.json"), "utf8")), { pid: daemonPid });
    const state = JSON.parse(readFileSync(join(localData, "vorn-warden", "state.json"), "utf8"));
    assert.equal(state.port, DEFAULT_PORT);
    assert.match(state.token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(existsSync(join(localData, "runner.lock")));
    // The token stays off the page.
    assert.doesNotMatch(await s.exec("return document.body.innerHTML"), new RegExp(state.token));
    assert.equal(await (await s.find("[data-action='runner-start']")).prop("disabled"), true);
    await studio.checkErrorToasts();
    await studio.shot("03-running");
  });

  await t.test("a daemon ended from outside shows as not running on refresh", async () => {
    await endDaemon();
    await click(s, "[data-action='runner-refresh']");
    await s.waitFor("[data-testid='runner-status'][data-running='false']");
    const st = await runnerStatus(s);
    assert.deepEqual(st, {
      running: "false",
      badge: "not running",
      body: { enabled: true, port: DEFAULT_PORT, running: false },
      words: `The runner daemon is not running; it last used port ${DEFAULT_PORT}.`,
    });
    assert.equal(await (await s.find("[data-action='runner-start']")).prop("disabled"), false);
    await studio.shot("04-ended");
  });
});
