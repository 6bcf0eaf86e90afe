// Updates from the Settings space against a stand-in update server on
// loopback (under its own https host name, in a network namespace): the check
// finds the newer release, the download shows its progress up to 100 %, and
// the installer is refused and nothing staged because it is signed by a key
// that is not this build's.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { enterNamespace, httpsServer } from "./support/netns.mjs";
import { Studio } from "./support/studio.mjs";
import { click, showSpace } from "./support/ui.mjs";

const HOST = "updates.vorn.test";
const creds = enterNamespace([HOST]);

// An installer of 3 MiB signed with a minisign key made for this run.
function signedInstaller() {
  const dir = mkdtempSync(join(tmpdir(), "vorn-ui-update-"));
  try {
    const bytes = Buffer.alloc(3 * 1024 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 0xff;
    writeFileSync(join(dir, "installer"), bytes);
    execFileSync("minisign", ["-G", "-W", "-p", join(dir, "k.pub"), "-s", join(dir, "k.sec")], { stdio: "ignore" });
    execFileSync("minisign", ["-S", "-s", join(dir, "k.sec"), "-m", join(dir, "installer"), "-x", join(dir, "installer.minisig")], { stdio: "ignore" });
    return { bytes, signature: readFileSync(join(dir, "installer.minisig")).toString("base64") };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const installer = signedInstaller();
let studio;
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
          platforms: { "linux-x86_64": { url: `https://${HOST}/vorn-9.9.9.bin`, signature: installer.signature } },
        }),
      );
    }
    if (req.url === "/vorn-9.9.9.bin") {
      // Sent in pieces, so progress arrives more than once.
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(installer.bytes.length) });
      let at = 0;
      const next = () => {
        if (at >= installer.bytes.length) return res.end();
        const piece = installer.bytes.subarray(at, at + 256 * 1024);
        at += piece.length;
        res.write(piece);
        setTimeout(next, 20);
      };
      return next();
    }
    res.writeHead(404);
    res.end();
  });
  studio = await Studio.start({ name: "updater", env: { VORN_UPDATER_ENDPOINT: `https://${HOST}/updater.json` } });
});
after(async () => {
  await studio?.stop();
  await new Promise((r) => server?.close(r));
});

test("check for an update and download it", { timeout: 180000 }, async (t) => {
  const s = studio.session;
  await showSpace(s, "settings");

  await t.test("the check finds the newer release", async () => {
    await click(s, "[data-action='check-update']");
    const found = await s.waitFor("[data-testid='update-check'][data-status='available']", { timeoutMs: 30000 });
    assert.equal(await (await s.find("[data-testid='available-version']")).text(), "9.9.9");
    assert.match(await found.text(), /Faster terminals\./);
    await studio.shot("01-update-available");
  });

  await t.test("the download shows its progress to the end", async () => {
    // Every percentage shown on the way is kept.
    await s.exec(`window.__seenPercents = [];
      new MutationObserver(() => {
        const e = document.querySelector("[data-testid='update-progress']");
        if (e && e.dataset.percent) window.__seenPercents.push(Number(e.dataset.percent));
      }).observe(document.body, { subtree: true, attributes: true, childList: true });`);
    await click(s, "[data-action='download-update']");
    await s.waitFor("[data-testid='update-progress'][data-percent='100']", { timeoutMs: 60000 });
    const seen = await s.exec("return window.__seenPercents");
    assert.ok(seen.some((p) => p > 0 && p < 100), `progress between 0 and 100 was shown: ${seen.join(",")}`);
    assert.deepEqual([...seen].sort((a, b) => a - b), seen, "progress never goes back");
    await studio.shot("02-download-progress");
  });

  await t.test("an installer signed by another key is refused and nothing is staged", async () => {
    const error = await s.waitFor("[data-testid='update-error']", { timeoutMs: 30000 });
    assert.ok((await error.text()).trim().length > 0);
    assert.equal((await s.findAll("[data-testid='update-staged']")).length, 0);
    await studio.shot("03-refused");
  });
});
