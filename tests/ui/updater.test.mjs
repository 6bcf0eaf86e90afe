// Updates from the Settings space against a stand-in update server on
// loopback (under its own https host name, in a network namespace).
//
// vorn-studio trusts only its build's key: the check finds the newer release,
// and the installer, signed by a key made for this run, is refused before a
// byte of it is fetched (its signature names another key) and nothing is
// staged, even with that key in the variable the test program below reads.
//
// vorn-studio-test-key runs the same start-up with its updater trusting the
// run's key: the user ignores the version, turns automatic updates off,
// downloads the installer and sees it staged (the file on disk is the
// downloaded installer, under the digest the state file records), removes it,
// downloads it again and restarts to apply it: the program ends, its next
// start hands over to the staged installer (a script recording its
// arguments) and ends too.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { enterNamespace, httpsServer } from "./support/netns.mjs";
import { SOURCE_DIR, Studio, markedProcesses } from "./support/studio.mjs";
import { click, showSpace } from "./support/ui.mjs";
import { PATIENCE_MS } from "./support/webdriver.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const HOST = "updates.vorn.test";
const creds = enterNamespace([HOST]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `bytes` signed with a minisign key made for this run: the signature file's
// Base64 (the release description's form) and the public key file's Base64
// (the build setting's form).
function signed(bytes) {
  const dir = mkdtempSync(join(tmpdir(), "vorn-ui-update-"));
  try {
    writeFileSync(join(dir, "installer"), bytes);
    execFileSync("minisign", ["-G", "-W", "-p", join(dir, "k.pub"), "-s", join(dir, "k.sec")], { stdio: "ignore" });
    execFileSync("minisign", ["-S", "-s", join(dir, "k.sec"), "-m", join(dir, "installer"), "-x", join(dir, "installer.minisig")], { stdio: "ignore" });
    return {
      bytes,
      signature: readFileSync(join(dir, "installer.minisig")).toString("base64"),
      pubkey: readFileSync(join(dir, "k.pub")).toString("base64"),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// An installer of 3 MiB that is no program.
function patternInstaller() {
  const bytes = Buffer.alloc(3 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
  return signed(bytes);
}

// The stand-in installer script, followed by 1 MiB of comment lines after its
// exit so that the download arrives in several pieces.
function scriptInstaller() {
  const script = readFileSync(join(SOURCE_DIR, "tests/fakes/fake_installer.sh"));
  const padding = Buffer.from(("#" + "x".repeat(62) + "\n").repeat(16384));
  return signed(Buffer.concat([script, Buffer.from("\n"), padding]));
}

const sha256 = (b) => createHash("sha256").update(b).digest("hex");

// The release the server offers now, and how often its installer was asked for.
let offered = null;
let installerRequests = 0;
// When set, the second half of the installer waits for this promise: the
// page may take its events in batches, so the test holds the download at
// half way until it has seen the progress there.
let halfWay = null;
let server;
before(async () => {
  server = await httpsServer(creds, (req, res) => {
    if (req.url === "/updater.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(
        JSON.stringify({
          version: "9.9.9",
          notes: "Faster terminals.",
          pub_date: "2026-06-01T09:05:00Z",
          platforms: { "linux-x86_64": { url: `https://${HOST}/vorn-9.9.9.bin`, signature: offered.signature } },
        }),
      );
    }
    if (req.url === "/vorn-9.9.9.bin") {
      installerRequests++;
      // Sent in pieces, so progress arrives more than once.
      const bytes = offered.bytes;
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(bytes.length) });
      let at = 0;
      let held = halfWay;
      const next = () => {
        if (at >= bytes.length) return res.end();
        if (held && at >= bytes.length / 2) {
          const wait = held;
          held = null;
          return void wait.then(next);
        }
        const piece = bytes.subarray(at, at + 256 * 1024);
        at += piece.length;
        res.write(piece);
        setTimeout(next, 20);
      };
      return next();
    }
    res.writeHead(404);
    res.end();
  });
});
after(async () => {
  await new Promise((r) => server?.close(r));
});

async function checkFindsRelease(s) {
  await click(s, "[data-action='check-update']");
  const found = await s.waitFor("[data-testid='update-check'][data-status='available']");
  assert.equal(await (await s.find("[data-testid='available-version']")).text(), "9.9.9");
  assert.match(await found.text(), /Faster terminals\./);
}

// Clicks the download and waits for 100 %; asserts that progress between 0
// and 100 was shown and never went back.
async function downloadWithProgress(s) {
  await s.exec(`window.__seenPercents = [];
    window.__progressWatch?.disconnect();
    window.__progressWatch = new MutationObserver(() => {
      const e = document.querySelector("[data-testid='update-progress']");
      if (e && e.dataset.percent) window.__seenPercents.push(Number(e.dataset.percent));
    });
    window.__progressWatch.observe(document.body, { subtree: true, attributes: true, childList: true });`);
  let release;
  halfWay = new Promise((r) => (release = r));
  const safety = setTimeout(release, PATIENCE_MS);
  try {
    await click(s, "[data-action='download-update']");
    await s
      .waitUntil("return window.__seenPercents.some((p) => p > 0 && p < 100)", { what: "progress between 0 and 100" })
      .catch(() => {});
  } finally {
    halfWay = null;
    clearTimeout(safety);
    release();
  }
  await s.waitFor("[data-testid='update-progress'][data-percent='100']");
  const seen = await s.exec("return window.__seenPercents");
  assert.ok(seen.some((p) => p > 0 && p < 100), `progress between 0 and 100 was shown: ${seen.join(",")}`);
  assert.deepEqual([...seen].sort((a, b) => a - b), seen, "progress never goes back");
}

test("check for an update and download it", { timeout: SCENARIO_MS }, async (t) => {
  offered = patternInstaller();
  const studio = await Studio.start({
    name: "updater",
    env: { VORN_UPDATER_ENDPOINT: `https://${HOST}/updater.json`, VORN_TEST_UPDATER_PUBKEY: offered.pubkey },
  });
  try {
    const s = studio.session;
    await showSpace(s, "settings");

    await t.test("the check finds the newer release", async () => {
      await checkFindsRelease(s);
      await studio.shot("01-update-available");
    });

    await t.test("an installer signed by another key is refused before it is fetched and nothing is staged", async () => {
      installerRequests = 0;
      studio.expectErrorToasts(/signature verification failed: signed by key/);
      await click(s, "[data-action='download-update']");
      const error = await s.waitFor("[data-testid='update-error']");
      // Key ids as the signing tool writes them: upper-case hexadecimal
      // without leading zeros.
      assert.match(await error.text(), /signature verification failed: signed by key [1-9A-F][0-9A-F]{0,15}, not by the updater's key [1-9A-F][0-9A-F]{0,15}$/);
      assert.equal(installerRequests, 0, "no byte of an installer the updater cannot verify is fetched");
      assert.equal((await s.findAll("[data-testid='update-staged']")).length, 0);
      await studio.shot("02-refused");
    });
  } finally {
    await studio.stop();
  }
});

test("see the update staged, remove it, and restart to apply it", { timeout: SCENARIO_MS }, async (t) => {
  offered = scriptInstaller();
  const outside = mkdtempSync(join(tmpdir(), "vorn-ui-installer-"));
  const record = join(outside, "installer-argv.txt");
  const studio = await Studio.start({
    name: "updater-staged",
    program: "vorn-studio-test-key",
    env: {
      VORN_UPDATER_ENDPOINT: `https://${HOST}/updater.json`,
      VORN_TEST_UPDATER_PUBKEY: offered.pubkey,
      VORN_FAKE_INSTALLER_RECORD: record,
    },
  });
  const updates = join(studio.home, "l", "com.vorn.app", "updates");
  const stateFile = () => JSON.parse(readFileSync(join(updates, "state.json"), "utf8"));
  // The program's own processes (the web processes run other programs).
  const programs = () =>
    markedProcesses(studio.mark).filter((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`) === studio.binary;
      } catch {
        return false;
      }
    });
  try {
    const s = studio.session;
    await showSpace(s, "settings");

    await t.test("the check finds the newer release", async () => {
      await checkFindsRelease(s);
      await studio.shot("01-update-available");
    });

    await t.test("ignoring the version and turning automatic updates off are kept", async () => {
      await click(s, "[data-action='ignore-version']");
      await s.waitFor("[data-testid='ignored-version']", { text: "9.9.9" });
      assert.equal(stateFile().ignoredVersion, "9.9.9");

      const auto = await s.find("input[name='auto-update']");
      assert.equal(await auto.prop("checked"), true, "on until the user turns it off");
      await auto.click();
      await s.waitUntil("return document.querySelector(\"input[name='auto-update']\").checked === false");
      await s.waitUntil("return !document.querySelector(\"input[name='auto-update']\").disabled");
      assert.equal(stateFile().autoUpdate, false);
      await studio.shot("02-ignored-and-manual");
    });

    // The staged view, and the staged file being the downloaded installer
    // under the digest the state file records.
    const seeStaged = async (shot) => {
      const view = await s.waitFor("[data-testid='update-staged'][data-version='9.9.9']");
      assert.match(await view.text(), /Version 9\.9\.9 is downloaded and ready\./);
      assert.equal((await s.findAll("[data-testid='update-error']")).length, 0);
      const staged = stateFile().staged;
      assert.equal(staged.version, "9.9.9");
      assert.equal(staged.attempts, 0);
      const onDisk = readFileSync(join(updates, staged.file));
      assert.ok(onDisk.equals(offered.bytes), "the staged file holds the downloaded bytes");
      assert.equal(staged.sha256, sha256(onDisk));
      await studio.shot(shot);
      return staged;
    };

    let first;
    await t.test("the download shows its progress and the update is staged", async () => {
      await downloadWithProgress(s);
      first = await seeStaged("03-staged");
    });

    await t.test("removing the staged update takes it off the disk and out of the view", async () => {
      await click(s, "[data-action='clear-staged']");
      await s.waitUntil("return document.querySelector(\"[data-testid='update-staged']\") === null", {
        what: "the staged view is gone",
      });
      assert.equal(existsSync(join(updates, first.file)), false);
      assert.equal(stateFile().staged, null);
      // The progress of the removed download goes with it.
      await s.waitUntil("return document.querySelector(\"[data-testid='update-progress']\") === null", {
        what: "the progress bar is gone",
      });
      // The user's choices outlive the removal.
      assert.equal(stateFile().ignoredVersion, "9.9.9");
      assert.equal(stateFile().autoUpdate, false);
      await studio.shot("04-removed");
    });

    await t.test("downloading again stages it again", async () => {
      await downloadWithProgress(s);
      await seeStaged("05-staged-again");
    });

    await t.test("restart and apply hands over to the staged installer and the program ends", async () => {
      const [pid] = programs();
      assert.ok(pid, "the program runs");
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").slice(0, -1);
      const current = await (await s.find("[data-testid='current-version']")).text();

      await click(s, "[data-action='restart-apply']");
      await s.waitFor(".dialog", { text: "Restart now and apply the update?" });
      await studio.shot("06-confirm-restart");
      const ok = await s.waitFor(".dialog-ok");
      // The program may end before the driver answers the click: what
      // happened is read from the installer's record below.
      await ok.click().catch(() => {});

      const deadline = Date.now() + PATIENCE_MS;
      while (!(existsSync(record) && readFileSync(record, "utf8").includes("---\n")) && Date.now() < deadline)
        await sleep(100);
      assert.ok(existsSync(record), "the staged installer ran");
      // The arguments of the hand-over, then those of the program after its path.
      assert.deepEqual(readFileSync(record, "utf8").split("\n").slice(0, -1), [
        "/S",
        "/R",
        "/UPDATE",
        "/ARGS",
        ...argv.slice(1),
        "---",
      ]);
      while (programs().length > 0 && Date.now() < deadline) await sleep(100);
      assert.deepEqual(programs(), [], "no vorn-studio-test-key is left running");
      const state = stateFile();
      assert.equal(state.staged.attempts, 1);
      assert.equal(state.installingFrom, current);
    });
  } finally {
    await studio.stop();
    rmSync(outside, { recursive: true, force: true });
  }
});
