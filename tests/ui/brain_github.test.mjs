// Publishing the brain to GitHub and importing a brain from GitHub, against
// a stand-in of GitHub under its own host names in a network namespace:
// git's own http-backend serves the repositories over HTTPS on github.com,
// api.github.com answers the REST calls, and the `gh` on PATH asks that API
// as the real one asks GitHub (tests/fakes/fake_gh.py). git finds its
// credentials through `gh auth git-credential`, as after `gh auth setup-git`.
import assert from "node:assert/strict";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { GitHubStandIn } from "./support/github.mjs";
import { enterNamespace, httpsServer } from "./support/netns.mjs";
import { makeRepo } from "./support/repo.mjs";
import { SOURCE_DIR, Studio } from "./support/studio.mjs";
import { click, setField, showSpace, toasts } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const creds = enterNamespace(["github.com", "api.github.com"]);

const LOGIN = "octo-tester";
const TOKEN = "gho_brainwindowtest";
const REPO = `${LOGIN}/vornbrain-brain`;

let dir;
let github;
let server;
let studio;
let ghRecord;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), "vorn-ui-github-"));
  github = new GitHubStandIn({ root: join(dir, "repos"), login: LOGIN, token: TOKEN });
  server = await httpsServer(creds, (req, res) => void github.handle(req, res));
  ghRecord = join(dir, "gh-runs.jsonl");
  studio = await Studio.start({
    name: "brain-github",
    env: { GH_TOKEN: TOKEN, VORN_FAKE_GH_API: "https://api.github.com", VORN_FAKE_GH_RECORD: ghRecord },
  });
  const gh = join(studio.bin, "gh");
  symlinkSync(join(SOURCE_DIR, "tests/fakes/fake_gh.py"), gh);
  appendFileSync(studio.gitconfig, `[credential "https://github.com"]\n\thelper =\n\thelper = !'${gh}' auth git-credential\n`);
});
after(async () => {
  await studio?.stop();
  await new Promise((r) => (server ? server.close(r) : r()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function ghRuns() {
  return existsSync(ghRecord) ? readFileSync(ghRecord, "utf8").trim().split("\n").map((l) => JSON.parse(l).args) : [];
}

async function capture(s, title, text) {
  await click(s, "[data-brain-tab='capture']");
  await setField(s, "input[name='capture-title']", title);
  await setField(s, "textarea[name='capture-text']", text);
  await click(s, "[data-action='brain-capture']");
}

async function publish(s) {
  await click(s, "[data-brain-tab='config']");
  await s.exec("const e = document.querySelector(\"[data-testid='publish-result']\"); if (e) e.remove();");
  await click(s, "[data-action='brain-publish']");
  return s.waitFor("[data-testid='publish-result']", { timeoutMs: 120000 });
}

test("publish the brain to GitHub, then import it", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");
  await s.waitFor("[data-testid='brain-info'][data-notes='0']");

  await t.test("a first publish creates a private repository and pushes the notes", async () => {
    await capture(s, "Retry policy for uploads", "Uploads retry three times with a doubling pause.");
    await s.waitFor("[data-testid='brain-info'][data-notes='1']");
    const result = await publish(s);
    assert.equal(await result.attr("class"), "info-box", await result.text());
    assert.match(await result.text(), /^Published successfully \(private repo created via gh\)\. https:\/\/github\.com\/octo-tester\/vornbrain-brain$/);
    assert.equal(await (await s.find("[data-testid='publish-result'] a")).attr("href"), `https://github.com/${REPO}`);
    assert.ok(ghRuns().some((a) => a.join(" ") === "repo create vornbrain-brain --private --source=. --remote=origin"), JSON.stringify(ghRuns()));
    // On the stand-in: a private repository with the commit and the notes,
    // without the derived files.
    assert.equal(github.repos.get(REPO).private, true);
    const { subjects, files } = github.contents(REPO);
    assert.deepEqual(subjects, ["Publish brain"]);
    assert.ok(files.includes(".gitignore"));
    assert.equal(files.filter((f) => /^brain\/notes\/.+\.html$/.test(f)).length, 1, files.join(" "));
    assert.deepEqual(files.filter((f) => f.includes("_cache/") || f.endsWith(".db")), []);
    await studio.shot("01-published");
  });

  await t.test("publishing again checks the repository is private and pushes the new note", async () => {
    await capture(s, "Canary releases", "Deploys go to one host first.");
    await s.waitFor("[data-testid='brain-info'][data-notes='2']");
    const result = await publish(s);
    assert.equal(await result.attr("class"), "info-box", await result.text());
    assert.equal(await result.text(), `Published successfully. https://github.com/${REPO}`);
    assert.ok(ghRuns().some((a) => a.join(" ") === `repo view ${REPO} --json visibility -q .visibility`));
    const { subjects, files } = github.contents(REPO);
    assert.deepEqual(subjects, ["Publish brain", "Publish brain"]);
    assert.equal(files.filter((f) => /^brain\/notes\/.+\.html$/.test(f)).length, 2);
  });

  await t.test("a repository made public receives nothing", async () => {
    github.setPrivate(REPO, false);
    await capture(s, "Secret rotation", "Keys rotate every ninety days.");
    await s.waitFor("[data-testid='brain-info'][data-notes='3']");
    const result = await publish(s);
    assert.equal(await result.attr("class"), "error-box");
    assert.match(await result.text(), /^Refusing to publish: the connected GitHub repository is public — /);
    assert.equal(github.contents(REPO).files.filter((f) => /^brain\/notes\/.+\.html$/.test(f)).length, 2);
    await studio.shot("02-refused");
    github.setPrivate(REPO, true);
  });

  await t.test("the published brain is imported into a new folder and becomes the active brain", async () => {
    const dest = join(studio.home, "brains", "from-github");
    await click(s, "[data-brain-tab='config']");
    await (await s.waitFor("input[name='github-url']")).type(`https://github.com/${REPO}.git`);
    await (await s.find("input[name='github-dest']")).type(dest);
    await click(s, "[data-action='brain-import-github']");
    const result = await s.waitFor("[data-testid='import-github-result']", { timeoutMs: 120000 });
    assert.equal(await result.text(), `Now using ${join(dest, "brain")} (2 notes)`);
    // The refusal shown before was about the brain that is no longer active.
    assert.equal(await s.exec("return document.querySelectorAll(\"[data-testid='publish-result']\").length"), 0);
    await s.waitFor("[data-testid='brain-info'][data-notes='2']");
    assert.equal((await (await s.find("[data-testid='brain-info'] strong")).text()).trim(), join(dest, "brain"));
    // The clone on disk and the choice kept.
    assert.ok(existsSync(join(dest, ".git")));
    const config = readdirSync(join(studio.home, "r"), { recursive: true }).find((f) => String(f).endsWith("brain-config.json"));
    assert.ok(config, "brain-config.json written");
    assert.deepEqual(JSON.parse(readFileSync(join(studio.home, "r", String(config)), "utf8")), { mode: "custom", path: dest });
    await studio.shot("03-imported");

    // Its notes are the ones published: found by search, opened.
    await click(s, "[data-brain-tab='search']");
    await (await s.waitFor("input[name='brain-query']")).type("canary");
    await click(s, "[data-action='brain-search']");
    const hit = await s.waitFor(".search-hit", { text: "Canary releases" });
    await hit.click();
    await s.waitFor("[data-testid='note-view']", { text: "Canary releases" });
    await studio.shot("04-imported-note");
    await studio.checkErrorToasts();
  });

  await t.test("an import that cannot be adopted says why and leaves the active brain", async () => {
    const work = join(dir, "plain");
    makeRepo(work, { "README.txt": "not a brain\n" }, studio.gitconfig);
    github.createRepo(`${LOGIN}/plain-files`, { isPrivate: false, from: work });
    const occupied = join(studio.home, "brains", "occupied");
    mkdirSync(occupied, { recursive: true });
    writeFileSync(join(occupied, "keep.txt"), "mine\n");
    await click(s, "[data-brain-tab='config']");
    const cases = [
      { url: `https://github.com/${LOGIN}/plain-files`, dest: join(studio.home, "brains", "plain"), says: /does not look like a VornBrain brain/, left: false },
      { url: `https://github.com/${LOGIN}/no-such-repo`, dest: join(studio.home, "brains", "missing"), says: /git clone failed: [^]*remote: Repository not found\.[^]*Check the URL/, left: false },
      { url: `https://github.com/${REPO}`, dest: occupied, says: /already exists and is not empty/, left: true },
    ];
    for (const c of cases) {
      studio.expectErrorToasts(c.says);
      // The toasts of the case before go by themselves; taking their nodes
      // out by hand would leave the page's own list pointing at them.
      await s.waitUntil("return document.querySelectorAll('.toast').length === 0", { what: "the earlier toasts gone" });
      await setField(s, "input[name='github-url']", c.url);
      await setField(s, "input[name='github-dest']", c.dest);
      await click(s, "[data-action='brain-import-github']");
      await s.waitFor(".toast", { text: "Importing the brain", timeoutMs: 120000 });
      const shown = (await toasts(s)).join("\n");
      assert.match(shown, c.says, c.url);
      assert.equal(existsSync(c.dest), c.left, `${c.dest} after ${c.url}`);
      assert.ok(!(await s.exec("return !!document.querySelector(\"[data-testid='import-github-result']\")")), "no success shown");
    }
    assert.equal(readFileSync(join(occupied, "keep.txt"), "utf8"), "mine\n");
    await studio.shot("05-import-refused");
    assert.match((await (await s.find("[data-testid='brain-info'] strong")).text()).trim(), /from-github\/brain$/);
  });

  await t.test("without gh, the token asks the REST API, and the imported brain is published back", async () => {
    // gh gone; git's credentials from a store file instead.
    rmSync(join(studio.bin, "gh"));
    const store = join(dir, "git-credentials");
    writeFileSync(store, `https://${LOGIN}:${TOKEN}@github.com\n`, { mode: 0o600 });
    writeFileSync(studio.gitconfig, readFileSync(studio.gitconfig, "utf8").replace(/\[credential "https:\/\/github\.com"\][^[]*/, `[credential "https://github.com"]\n\thelper =\n\thelper = store --file '${store}'\n`));
    const before = github.requests.length;
    await capture(s, "Merge windows", "Merges wait for the nightly window.");
    await s.waitFor("[data-testid='brain-info'][data-notes='3']");
    const result = await publish(s);
    assert.equal(await result.attr("class"), "info-box", (await result.text()) + JSON.stringify(github.requests.slice(before)));
    assert.equal(await result.text(), `Published successfully. https://github.com/${REPO}`);
    const asked = github.requests.slice(before).filter((r) => r.host === "api.github.com");
    assert.deepEqual(asked.map((r) => `${r.method} ${r.url} ${r.auth}`), [`GET /repos/${REPO} token ${TOKEN}`]);
    const { subjects, files } = github.contents(REPO);
    assert.equal(subjects.length, 3);
    assert.equal(files.filter((f) => /^brain\/notes\/.+\.html$/.test(f)).length, 3);
    await studio.shot("06-published-back");
  });

  await t.test("a brain folder of the user's choice goes to a repository address typed in", async () => {
    const TEAM = `${LOGIN}/team-notes`;
    github.createRepo(TEAM);
    const chosen = join(studio.home, "brains", "team notes");
    await click(s, "[data-brain-tab='config']");
    await s.exec(`const sel = document.querySelector(".brain-config select");
      sel.value = "custom";
      sel.dispatchEvent(new Event("change", { bubbles: true }));`);
    await (await s.waitFor(".brain-config input[placeholder='/path/to/brain']")).type(chosen);
    await click(s, "[data-action='brain-config']");
    await s.waitFor("[data-testid='brain-info'] strong", { text: chosen });
    assert.equal(await (await s.find("[data-testid='brain-info']")).attr("data-source"), "ui_config");
    // The note opened in the brain before is not shown for this one.
    assert.equal(await s.exec("return document.querySelectorAll(\"[data-testid='note-view']\").length"), 0);
    await capture(s, "Team calendar", "The team meets on Tuesdays.");
    await s.waitFor("[data-testid='brain-info'][data-notes='1']");
    await click(s, "[data-brain-tab='config']");
    const remote = await s.waitFor(".brain-config input[placeholder^='remote URL']");
    await remote.type(`  https://github.com/${TEAM}.git `);
    const result = await publish(s);
    assert.equal(await result.attr("class"), "info-box", await result.text());
    // The address as typed, without its blanks and its ".git".
    assert.equal(await result.text(), `Published successfully. https://github.com/${TEAM}`);
    const { subjects, files } = github.contents(TEAM);
    assert.deepEqual(subjects, ["Publish brain"]);
    assert.equal(files.filter((f) => /^notes\/.+\.html$/.test(f)).length, 1, files.join(" "));
    // The first brain's repository is untouched.
    assert.equal(github.contents(REPO).subjects.length, 3);
    await studio.shot("07-published-typed");
  });
});
