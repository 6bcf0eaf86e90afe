// The New mission form stays inside its panel with long branch names, a
// mission's figures show whole, and the top bar keeps its buttons in the
// window, at a large and at a small window.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { SIZES, setWindowSize } from "./support/layout.mjs";
import { click, openProjectByPath, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const LONG_BRANCH = "feature/a-branch-with-a-name-long-enough-to-push-any-form-field-out-of-its-panel";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "mission-form-layout" });
  repo = join(studio.work, "app");
  const git = makeRepo(repo, { "README.md": "# app\n" }, studio.gitconfig);
  git("branch", "release/another-quite-long-branch-name-for-the-list-of-bases");
  git("checkout", "-q", "-b", LONG_BRANCH);
});
after(async () => {
  await studio?.stop();
});

// Every field of the form, and the form, against the panel that holds it;
// every figure of the mission page against the page's column.
const MEASURE = `
  const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
  const panel = box(document.querySelector(".agents-left"));
  const form = document.querySelector("[data-testid='new-mission']");
  const fields = [...form.querySelectorAll("textarea, select, input, button")].map((e) => ({ name: e.name || e.dataset.action || e.tagName, ...box(e) }));
  const center = document.querySelector(".agents-center");
  const figures = [...document.querySelectorAll(".mission-figures .figure, .mission-figures .figure-actions button")].map((e) => ({
    name: e.querySelector(".figure-label")?.textContent || e.textContent, ...box(e), clipped: e.scrollWidth > e.clientWidth + 1,
  }));
  const fleet = box(document.querySelector("[data-testid='fleet']"));
  const fleetFigures = [...document.querySelectorAll("[data-testid='fleet'] > span")].map((e) => ({ name: e.textContent, ...box(e) }));
  const topbar = [...document.querySelectorAll(".topbar > *")].map((e) => ({ name: e.className, ...box(e) }));
  return { panel, form: box(form), fields, center: box(center), centerClient: center.getBoundingClientRect().left + center.clientWidth, figures, fleet, fleetFigures, topbar, width: window.innerWidth };`;

test("the mission form and figures fit", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await showSpace(s, "agents");
  await s.waitUntil("const e = document.querySelector(\"select[name='baseBranch']\"); return e && e.value === arguments[0]", {
    args: [LONG_BRANCH],
    what: "the long branch as the base",
  });
  await (await s.waitFor("textarea[name='task']")).type("Say hello");
  await click(s, "[data-action='start-mission']");
  const row = await s.waitFor(".mission-row", { text: "Say hello" });
  const id = await row.attr("data-mission");
  await s.waitFor(`.mission-page[data-mission='${id}'][data-status='review']`);

  for (const size of SIZES) {
    await t.test(`at ${size.name}`, async () => {
      await setWindowSize(s, size.width, size.height);
      const m = await s.exec(MEASURE);
      assert.ok(m.form.right <= m.panel.right + 0.5, `form right ${m.form.right} > panel right ${m.panel.right}`);
      for (const f of m.fields) {
        assert.ok(f.left >= m.panel.left - 0.5 && f.right <= m.panel.right + 0.5, `${f.name} [${f.left}, ${f.right}] outside the panel [${m.panel.left}, ${m.panel.right}]`);
      }
      // The two columns of the grid: Model beside Tool, Base branch beside
      // Permissions, none over the other.
      const at = (n) => m.fields.find((f) => f.name === n);
      assert.ok(at("model").left >= at("tool").right, "Model right of Tool");
      assert.ok(at("baseBranch").left >= at("permissionMode").right, "Base branch right of Permissions");
      assert.ok(m.figures.length >= 3, "the mission's figures show");
      for (const f of m.figures) {
        assert.ok(f.left >= m.center.left - 0.5 && f.right <= m.centerClient + 0.5, `${f.name} [${f.left}, ${f.right}] cut off by the column ending at ${m.centerClient}`);
        assert.equal(f.clipped, false, `${f.name} is cut inside`);
      }
      // The figures of the project's missions above the list.
      assert.ok(m.fleetFigures.length === 5, "the fleet line shows");
      for (const f of m.fleetFigures) assert.ok(f.right <= m.fleet.right + 0.5 && f.bottom <= m.fleet.bottom + 0.5, `${f.name} cut off in the fleet line`);
      // The long branch name in the top bar leaves its buttons in the window.
      for (const e of m.topbar) assert.ok(e.right <= m.width + 0.5, `${e.name} ends at ${e.right}, past the window's ${m.width}`);
      await studio.shot(`agents-${size.name}`);
    });
  }
});
