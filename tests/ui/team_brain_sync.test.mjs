// The Team space as a new user goes through it after signing in: the teams
// server the program started answers its health check, the team brain is
// pulled from the organisation's repository (a clone, then a teammate's
// note merged, then nothing new), a note written here is pushed (then
// nothing is left to push), a push the remote refused is settled by a pull
// that merges the canvas both sides changed, a project indexed into the
// team brain while the user is elsewhere asks for a push (cleared by the
// push), a token GitHub refuses and a folder that is not a clone end in
// readable errors, and a teams server that died shows as an error. GitHub is stood in for under
// its own host names in a network namespace; its git side is the real
// `git http-backend` over a bare repository on disk, and it asks for the
// token the way GitHub does (basic, user x-access-token).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { rawBodyOf, serveGit } from "./support/git_http.mjs";
import { enterNamespace, httpsServer } from "./support/netns.mjs";
import { markedProcesses, Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath, setField, showSpace } from "./support/ui.mjs";
import { PATIENCE_MS } from "./support/webdriver.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const creds = enterNamespace(["github.com", "api.github.com"]);

const TOKEN = "gho_teamsynctest";
const REPO_URL = "https://github.com/acme/team-brain.git";
const GIT_CREDENTIALS = Buffer.from(`x-access-token:${TOKEN}`).toString("base64");

// Whether an Authorization header is HTTP basic (the scheme in any case)
// with the user x-access-token and the signed-in user's token.
function carriesToken(auth) {
  const m = /^(\S+) (\S+)$/.exec(auth ?? "");
  return m !== null && m[1].toLowerCase() === "basic" && m[2] === GIT_CREDENTIALS;
}

const gitRequests = [];
// Set while GitHub refuses the token (revoked on its side).
let revoked = false;
let studio;
let server;
let remoteRoot;
let bare;
let teammate;

// Git as the test runs it: the run's own empty configuration.
function git(cwd, ...args) {
  return execFileSync("git", args, {
    cwd,
    encoding: "utf8",
    env: { ...process.env, GIT_CONFIG_GLOBAL: studio.gitconfig, GIT_CONFIG_NOSYSTEM: "1", GIT_TERMINAL_PROMPT: "0" },
  }).trim();
}

// A teammate commits `file` and pushes it to the team repository.
function teammatePushes(file, text) {
  mkdirSync(join(teammate, "neurons"), { recursive: true });
  writeFileSync(join(teammate, file), text);
  git(teammate, "add", "-A");
  git(teammate, "-c", "user.name=Tea Mate", "-c", "user.email=tea@acme.invalid", "commit", "-q", "-m", `add ${file}`);
  git(teammate, "push", "-q", "origin", "HEAD:main");
}

const note = (title) => `<article><h1>${title}</h1><p>${title} for the whole team.</p></article>\n`;

before(async () => {
  server = await httpsServer(creds, async (req, res) => {
    const body = await rawBodyOf(req);
    const json = (status, v) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(v));
    };
    if (req.headers.host === "github.com" && req.url === "/login/device/code")
      return json(200, { device_code: "dc-team", user_code: "TEAM-SYNC", verification_uri: "https://github.com/login/device", expires_in: 900, interval: 1 });
    if (req.headers.host === "github.com" && req.url === "/login/oauth/access_token")
      return json(200, { access_token: TOKEN, token_type: "bearer", scope: "repo" });
    if (req.headers.host === "api.github.com" && req.url === "/user") {
      if (req.headers.authorization !== `token ${TOKEN}`) return json(401, { message: "Bad credentials" });
      return json(200, { login: "octo-tester", name: "Octo Tester", email: null });
    }
    if (req.headers.host === "github.com" && req.url.startsWith("/acme/team-brain.git/")) {
      const auth = req.headers.authorization ?? null;
      gitRequests.push({ method: req.method, url: req.url, auth });
      if (revoked || !carriesToken(auth)) {
        res.writeHead(401, { "WWW-Authenticate": 'Basic realm="GitHub"', "Content-Type": "text/plain" });
        return res.end("Invalid username or password.");
      }
      return serveGit(req, res, { projectRoot: remoteRoot, remoteUser: "octo-tester", body });
    }
    json(404, { message: "Not Found" });
  });
  studio = await Studio.start({ name: "team-brain-sync", env: { VORN_TEAMS_ENABLED: "1", TEAMS_AUTH_MODE: "github" } });
  remoteRoot = join(studio.root, "remote");
  bare = join(remoteRoot, "acme", "team-brain.git");
  mkdirSync(bare, { recursive: true });
  git(bare, "init", "-q", "--bare", "-b", "main");
  teammate = join(studio.root, "teammate");
  git(studio.root, "clone", "-q", bare, teammate);
  teammatePushes("neurons/welcome.html", note("Welcome"));
});
after(async () => {
  try {
    await studio?.stop();
  } finally {
    server?.closeAllConnections?.();
    await new Promise((r) => (server ? server.close(r) : r()));
  }
});

// Clicks Pull or Push and waits for the answer of this click: in this
// scenario no two answers in a row read the same, so the answer shown is
// the new one once its text has changed.
async function sync(s, what) {
  const read = "const r = document.querySelector(\"[data-testid='sync-result']\"); return r ? r.textContent : '';";
  const before = await s.exec(read);
  await click(s, `[data-action='team-${what}']`);
  await s.waitUntil(`const r = document.querySelector("[data-testid='sync-result']"); return r && r.textContent !== arguments[0];`, {
    args: [before],
    timeoutMs: PATIENCE_MS * 2,
    what: `the answer of ${what}`,
  });
  const shown = await s.find("[data-testid='sync-result']");
  return { ok: await shown.attr("data-ok"), action: await shown.attr("data-action"), text: await shown.text() };
}

function teamsServerPids() {
  return markedProcesses(studio.mark).filter((pid) => {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      return cmd.some((a) => /(teams-server|VornBrain-Teams\/dist\/server)\/main\.js$/.test(a));
    } catch {
      return false;
    }
  });
}

test("team brain sync and the teams server from the Team space", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  const localDir = join(studio.work, "team-brain");

  await showSpace(s, "team");
  await (await s.waitFor("input[name='client-id']")).type("Iv1.teamsync");
  await click(s, "[data-action='sign-in']");
  await s.waitFor("[data-testid='signed-in'][data-login='octo-tester']");

  await t.test("the teams server the program started reports its health", async () => {
    // The server starts beside the window; a check made before it listened
    // is asked again the way the user would.
    const deadline = Date.now() + PATIENCE_MS;
    while (!(await s.exec("return !!document.querySelector(\"[data-testid='teams-health']\")"))) {
      if (Date.now() > deadline) break;
      await click(s, "[data-action='teams-health']");
      await new Promise((r) => setTimeout(r, 500));
    }
    const shown = await s.waitFor("[data-testid='teams-health']");
    // The server's answer, in words.
    const teamsDir = join(studio.home, "l", "com.vorn.app", "vorn", "teams");
    assert.equal(await shown.attr("data-up"), "true");
    const lines = await s.exec("return [...document.querySelector(\"[data-testid='teams-health']\").children].map((e) => e.textContent)");
    assert.deepEqual(lines, [
      "The teams server is up.",
      "Service: vorn-teams.",
      "Sign-in mode: github.",
      "Its token signing secret is not set.",
      `It keeps its data in ${teamsDir}.`,
    ]);
    assert.ok(existsSync(teamsDir), "the server's data folder is made");
    assert.equal(teamsServerPids().length, 1);
    await studio.shot("01-teams-health");
  });

  await t.test("the first pull clones the team brain", async () => {
    await setField(s, "input[name='team-repo']", REPO_URL);
    await setField(s, "input[name='team-dir']", localDir);
    const r = await sync(s, "pull");
    assert.deepEqual(r, { ok: "true", action: "cloned", text: "cloned: cloned team brain repo" });
    assert.equal(readFileSync(join(localDir, "neurons", "welcome.html"), "utf8"), note("Welcome"));
    assert.match(readFileSync(join(localDir, ".gitattributes"), "utf8"), /VornBrain teams/);
    // Every call to the host carried the signed-in user's token, as GitHub
    // asks for it; none went without.
    assert.ok(gitRequests.some((q) => q.url === "/acme/team-brain.git/info/refs?service=git-upload-pack"));
    assert.deepEqual(gitRequests.filter((q) => !carriesToken(q.auth)), []);
    await studio.shot("02-cloned");
  });

  await t.test("a later pull merges a teammate's note, then finds nothing new", async () => {
    teammatePushes("neurons/runbook.html", note("Runbook"));
    const r = await sync(s, "pull");
    assert.deepEqual(r, { ok: "true", action: "pulled", text: "pulled: merged origin/main" });
    assert.equal(readFileSync(join(localDir, "neurons", "runbook.html"), "utf8"), note("Runbook"));
    assert.equal(git(localDir, "rev-parse", "HEAD"), git(bare, "rev-parse", "main"));
    await studio.shot("03-pulled");
    const again = await sync(s, "pull");
    assert.deepEqual(again, { ok: "true", action: "up-to-date", text: "up-to-date: already up to date with origin" });
  });

  await t.test("a note written here is pushed under the user's name, then nothing is left", async () => {
    writeFileSync(join(localDir, "neurons", "deploy.html"), note("Deploy"));
    await setField(s, "input[name='team-message']", "Add the deploy note");
    const before = gitRequests.length;
    const r = await sync(s, "push");
    assert.deepEqual(r, { ok: "true", action: "pushed", text: "pushed: pushed team brain changes" });
    // The commit is in the remote's main, by the signed-in user.
    assert.equal(git(bare, "log", "-1", "--format=%an|%ae|%s", "main"), "Octo Tester|octo-tester@users.noreply.github.com|Add the deploy note");
    assert.equal(git(bare, "show", "main:neurons/deploy.html") + "\n", note("Deploy"));
    assert.match(git(bare, "show", "main:.gitattributes"), /VornBrain teams/);
    const pushes = gitRequests.slice(before).filter((q) => q.url === "/acme/team-brain.git/git-receive-pack");
    assert.equal(pushes.length, 1);
    assert.ok(carriesToken(pushes[0].auth), pushes[0].auth);
    await studio.shot("04-pushed");
    const again = await sync(s, "push");
    assert.deepEqual(again, { ok: "true", action: "nothing-to-push", text: "nothing-to-push: no local changes to push" });
    assert.equal(git(bare, "rev-list", "--count", "main"), "3");
    await studio.checkErrorToasts();
  });

  await t.test("a push the remote refused is settled by a pull that merges the canvas, then pushed", async () => {
    // Both sides add the same canvas board; the teammate pushes first.
    studio.expectErrorToasts(/Team brain push: git push: .*\[rejected\]/s);
    git(teammate, "pull", "-q", "--no-rebase", "origin", "main");
    mkdirSync(join(teammate, "canvas"), { recursive: true });
    teammatePushes("canvas/board.json", JSON.stringify({ savedAtMs: 100, title: "Teammate's board", cards: ["deploy"] }));
    const teammateHead = git(bare, "rev-parse", "main");
    mkdirSync(join(localDir, "canvas"));
    writeFileSync(join(localDir, "canvas", "board.json"), JSON.stringify({ savedAtMs: 200, title: "My board", zoom: 2 }));

    const refused = await sync(s, "push");
    assert.equal(refused.ok, "false");
    assert.equal(refused.action, "error");
    assert.match(refused.text, /^error: git push: git: .*rejected/s);
    assert.equal(git(bare, "rev-parse", "main"), teammateHead);
    await studio.shot("05-push-refused");

    const merged = await sync(s, "pull");
    assert.deepEqual(merged, { ok: "true", action: "merged", text: "merged: merged origin/main and resolved 1 canvas file(s)" });
    // The newer board (ours) wins the keys both have; the teammate's other
    // keys stay; members in key order.
    const board = readFileSync(join(localDir, "canvas", "board.json"), "utf8");
    assert.deepEqual(JSON.parse(board), { cards: ["deploy"], savedAtMs: 200, title: "My board", zoom: 2 });
    assert.deepEqual(Object.keys(JSON.parse(board)), ["cards", "savedAtMs", "title", "zoom"]);
    assert.equal(git(localDir, "status", "--porcelain"), "");
    await studio.shot("06-canvas-merged");

    const pushed = await sync(s, "push");
    assert.deepEqual(pushed, { ok: "true", action: "pushed", text: "pushed: pushed team brain changes" });
    assert.deepEqual(JSON.parse(git(bare, "show", "main:canvas/board.json")), JSON.parse(board));
    // The merge commit, with the teammate's commit as one of its parents.
    assert.equal(git(bare, "rev-parse", "main^2"), teammateHead);
  });

  await t.test("a project indexed into the team brain asks for a push, which clears it", async () => {
    // The team brain is the active team's folder and the brain in use.
    await setField(s, "textarea[name='active-team']", JSON.stringify({ team: "platform", localDir }));
    await click(s, "[data-action='active-save']");
    await showSpace(s, "brain");
    await click(s, "[data-brain-tab='config']");
    await click(s, ".brain-config option[value='custom']", { visible: false });
    await setField(s, ".brain-config .inline-form input.grow", localDir);
    await click(s, "[data-action='brain-config']");
    await s.waitFor("[data-testid='brain-info'][data-source='ui_config'] strong", { text: localDir });
    // Opening a project indexes it into that brain in the background; the
    // user watches it end in the Brain space, away from the Team space.
    const project = join(studio.work, "billing");
    makeRepo(project, { "README.md": "# Billing\n\nInvoices and refunds.\n", "src/invoice.js": "export function total(lines) {\n  return lines.reduce((a, l) => a + l.amount, 0);\n}\n" }, studio.gitconfig);
    await click(s, ".rail-button[data-space='code']");
    await openProjectByPath(s, project);
    await showSpace(s, "brain");
    await s.waitFor("[data-space-view='brain'] [data-testid='brain-indexing']", { text: "Project indexed", timeoutMs: 180000 });
    assert.match(readFileSync(join(localDir, "_cache", "auto-indexed-projects.json"), "utf8"), /billing/);

    await showSpace(s, "team");
    await s.waitFor("[data-testid='needs-push']", { text: "The team brain has changes that are not pushed yet." });
    await studio.shot("07-needs-push");
    const before = git(bare, "rev-parse", "main");
    const r = await sync(s, "push");
    assert.deepEqual(r, { ok: "true", action: "pushed", text: "pushed: pushed team brain changes" });
    assert.equal(git(bare, "rev-parse", "main^"), before);
    assert.notEqual(git(bare, "diff", "--name-only", before, "main"), "");
    assert.equal(await s.exec("return document.querySelector(\"[data-testid='needs-push']\")"), null);
  });

  await t.test("the repository and the folder are remembered", async () => {
    await showSpace(s, "settings");
    await showSpace(s, "team");
    await s.waitUntil(`return document.querySelector("input[name='team-repo']")?.value === arguments[0] &&
                              document.querySelector("input[name='team-dir']")?.value === arguments[1]`, {
      args: [REPO_URL, localDir],
      what: "the repository and folder read back",
    });
  });

  await t.test("a token GitHub no longer takes gives a readable error that does not show it", async () => {
    studio.expectErrorToasts(/Team brain pull: git clone: .*could not read Username/s);
    revoked = true;
    try {
      const fresh = join(studio.work, "team-brain-again");
      await setField(s, "input[name='team-dir']", fresh);
      const r = await sync(s, "pull");
      assert.equal(r.ok, "false");
      assert.match(r.text, /^error: git clone: .+/s);
      assert.ok(!existsSync(fresh), "no half-made clone is left");
      await studio.shot("08-token-refused");
      for (const shown of [r.text, await s.exec("return document.body.innerHTML")]) {
        assert.ok(!shown.includes(TOKEN) && !shown.includes(GIT_CREDENTIALS), "the token stays off the page");
      }
    } finally {
      revoked = false;
    }
  });

  await t.test("a folder that is not a clone is refused and left alone", async () => {
    const occupied = join(studio.work, "notes-of-mine");
    mkdirSync(occupied);
    writeFileSync(join(occupied, "todo.txt"), "mine\n");
    await setField(s, "input[name='team-dir']", occupied);
    const r = await sync(s, "pull");
    const refusal = "destination directory exists and is not a git clone \u2014 refusing to clobber it";
    studio.expectErrorToasts(new RegExp(refusal));
    assert.deepEqual(r, { ok: "false", action: "error", text: `error: ${refusal}` });
    await s.waitFor(".toast", { text: refusal });
    assert.deepEqual(readdirSync(occupied), ["todo.txt"]);
    await studio.shot("09-refused");
  });

  await t.test("a teams server that went away shows as an error", async () => {
    const [pid] = teamsServerPids();
    process.kill(pid, "SIGKILL");
    const deadline = Date.now() + PATIENCE_MS;
    while (teamsServerPids().length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    await click(s, "[data-action='teams-health']");
    const shown = await s.waitFor("[data-testid='teams-health-error']");
    // The reason, without the command's name in front.
    assert.match(await shown.text(), /^(?!teams_health)\S/);
    assert.equal(await s.exec("return document.querySelector(\"[data-testid='teams-health']\")"), null);
    await studio.shot("10-teams-server-gone");
  });
});
