// The tests panel runs the project's tests (pytest here) and lists the one
// failure with a link that opens its file at its line.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { click, openProjectByPath } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "tests-panel" });
  repo = join(studio.work, "calc");
  makeRepo(
    repo,
    {
      "pytest.ini": "[pytest]\ntestpaths = tests\n",
      "calc.py": "def add(a, b):\n    return a + b\n",
      "tests/test_calc.py":
        "from calc import add\n\n\ndef test_add():\n    assert add(2, 2) == 4\n\n\ndef test_add_negative():\n    assert add(-2, -2) == -5\n",
      "tests/conftest.py": "import sys, os\nsys.path.insert(0, os.path.dirname(os.path.dirname(__file__)))\n",
    },
    studio.gitconfig,
  );
});
after(async () => {
  await studio?.stop();
});

test("run the project's tests and see the failure", { timeout: SCENARIO_MS }, async () => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await click(s, "[data-testid='tests-panel'] [data-action='run-tests']");
  const summary = await s.waitFor(".test-summary[data-failed='1']", { timeoutMs: 120000 });
  assert.equal(await summary.attr("data-ok"), "false");
  assert.match(await summary.text(), /^1 passed, 1 failed in [\d.]+ s \(pytest\)$/);
  const failures = await s.exec("return [...document.querySelectorAll('.test-failure')].map(e => e.dataset.test)");
  assert.deepEqual(failures, ["tests/test_calc.py::test_add_negative"]);
  await studio.shot("01-test-failure");
  // The link opens the test file.
  await click(s, ".test-failure .test-link");
  await s.waitFor(".tab.active[data-path$='/tests/test_calc.py']");
  await s.waitFor(".editor-host .cm-content", { text: "def test_add_negative" });
});
