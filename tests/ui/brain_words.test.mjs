// The Brain space speaks in words: the estimate and the progress of a
// history import, the brain's statistics and health lists, and the matches
// of a structural query read as sentences and plain tables, errors as the
// interface's messages; no text on show in the space is a JSON object or
// array. Each view is shot at 1440×900 and at 1024×700.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setWindowSize } from "./support/layout.mjs";
import { SOURCE_DIR, Studio } from "./support/studio.mjs";
import { click, setField, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
before(async () => {
  studio = await Studio.start({ name: "brain-words" });
  // Claude Code sessions under ~/.claude/projects of the test's home.
  execFileSync("node", [join(SOURCE_DIR, "resources/vornbrain/test/fixtures/history-home.js"), studio.home, "--no-cursor"], { stdio: "ignore" });
});
after(async () => {
  await studio?.stop();
});

// Every text on show in the Brain space that parses as a JSON object or
// array: of each element, its own text and its whole text.
async function jsonOnShow(s) {
  return s.exec(`
    const json = (t) => {
      t = t.trim();
      if (!/^[\\[{]/.test(t)) return false;
      try { const v = JSON.parse(t); return v !== null && typeof v === "object"; } catch { return false; }
    };
    const found = [];
    for (const e of document.querySelectorAll(".brain-space, .brain-space *")) {
      if (!(e.offsetWidth || e.offsetHeight || e.getClientRects().length)) continue;
      const own = [...e.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("");
      for (const t of [own, e.innerText || ""]) if (json(t)) found.push(t.slice(0, 200));
    }
    for (const t of document.querySelectorAll(".toast, [data-testid='status']")) if (json(t.textContent || "")) found.push(t.textContent.slice(0, 200));
    return found;`);
}

async function noJson(s, where) {
  assert.deepEqual(await jsonOnShow(s), [], `no JSON on show ${where}`);
}

// Both sizes, the window left at 1440×900.
async function shots(s, name) {
  for (const [w, h] of [
    [1440, 900],
    [1024, 700],
  ]) {
    await setWindowSize(s, w, h);
    await noJson(s, `at ${w}×${h}`);
    await studio.shot(`${name}-${w}x${h}`);
  }
  await setWindowSize(s, 1440, 900);
}

test("the Brain space in words", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await showSpace(s, "brain");
  await s.waitFor("[data-testid='brain-note-count']", { text: "empty" });

  await t.test("the estimate and the progress of an import read as sentences", async () => {
    await click(s, "[data-brain-tab='import']");
    await s.waitFor(".check-row[data-source='claude-code'] input:checked");
    assert.match(await (await s.waitFor(".check-row[data-source='claude-code']")).text(), /^Claude Code conversations \(\d+ conversations? in \/.+\)$/);
    const estimate = await (await s.waitFor("[data-testid='seed-estimate']")).text();
    assert.match(estimate, /^\d+ conversations? to import — about [\d,]+ tokens?, about \d+ minutes? — (read without a model|summarised by .+)/);
    // Every line of progress the import shows, in order.
    await s.exec(`window.__seedWords = [];
      const note = () => {
        const e = document.querySelector("[data-testid='seed-progress-words']");
        const t = e && e.textContent;
        if (t && window.__seedWords[window.__seedWords.length - 1] !== t) window.__seedWords.push(t);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, attributes: true, childList: true, characterData: true });`);
    await click(s, "[data-action='brain-import']");
    await s.waitFor("[data-testid='seed-progress'][data-percent='100'][data-phase='done']", { timeoutMs: 240000 });
    const seen = await s.exec("return window.__seedWords");
    for (const line of seen) assert.match(line, / — \d{1,3} %$/, `a progress line ends in its percent: ${line}`);
    assert.ok(
      seen.some((l) => /^Importing Claude Code conversations — source 1 of 1 — \d+ %$/.test(l)),
      `the source named while it is imported: ${seen.join(" | ")}`,
    );
    assert.ok(
      seen.some((l) => / — step [1-5] of 5 — \d+ %$/.test(l)),
      `the steps after the import counted: ${seen.join(" | ")}`,
    );
    assert.match(seen[seen.length - 1], /^Finished: imported [1-9]\d* notes?( \(\d+ skipped\))?; the brain now holds [1-9]\d* notes? — 100 %$/);
    assert.match(await (await s.waitFor("[data-testid='seed-result']")).text(), /^Imported [1-9]\d* notes?( \(\d+ skipped\))? — the brain now holds [1-9]\d* notes?\.$/);
    assert.equal((await s.findAll("[data-testid='seed-errors']")).length, 0);
    await shots(s, "01-import");
  });

  await t.test("the statistics are labelled figures and tables", async () => {
    const notes = Number(await (await s.waitFor("[data-testid='brain-info']:not([data-notes='0'])")).attr("data-notes"));
    await click(s, "[data-brain-tab='health']");
    await s.waitFor("[data-testid='brain-stats'] [data-stat='notes']", { text: notes === 1 ? "1 note" : `${notes} notes` });
    const figures = await s.exec(
      `return [...document.querySelectorAll("[data-testid='brain-stats'] .kv > span")].map(e => e.textContent)`,
    );
    // Label, figure; label, figure; ...
    const pairs = Object.fromEntries(figures.flatMap((x, i) => (i % 2 ? [] : [[x, figures[i + 1]]])));
    assert.deepEqual(Object.keys(pairs), ["Notes", "Links", "Broken links", "Orphans", "Last note change"]);
    assert.match(pairs.Links, /^\d[\d,]* links?$/);
    assert.match(pairs["Broken links"], /^\d[\d,]* links?$/);
    assert.match(pairs.Orphans, /^\d[\d,]* notes?$/);
    // Just imported: a moment, in words.
    assert.match(pairs["Last note change"], /^\d{1,2} [A-Z][a-z]{2,3} \d{4}, \d\d:\d\d$/);
    // The groups table sums to the notes.
    const groups = await s.exec(
      `return [...document.querySelectorAll("[data-testid='brain-stats-groups'] tbody tr")].map(tr => [tr.cells[0].textContent, Number(tr.cells[1].textContent.replace(/,/g, ""))])`,
    );
    assert.ok(groups.length > 0, "a group of notes");
    assert.equal(
      groups.reduce((n, [, c]) => n + c, 0),
      notes,
    );
    assert.ok((await s.findAll("[data-testid='brain-stats-types'] tbody tr")).length > 0, "a type of notes");
    await shots(s, "02-statistics");
  });

  await t.test("a health list is a table of notes", async () => {
    await click(s, ".brain-health .button-row .btn[data-category='stale']");
    const heading = await (await s.waitFor("[data-testid='health-detail'][data-category='stale'] h3")).prop("textContent");
    assert.match(heading, /^Stale notes: (none|\d+)/);
    const rows = await s.exec(
      `return [...document.querySelectorAll("[data-testid='health-detail'] tbody tr")].map(tr => [...tr.cells].map(td => td.textContent))`,
    );
    for (const [title, when] of rows) {
      assert.ok(title.trim(), "a row names its note");
      assert.match(when, /^(\d{1,2} [A-Z][a-z]{2,3} \d{4}, \d\d:\d\d)?$/);
    }
    await shots(s, "03-stale-notes");
  });

  await t.test("a structural query lists its matches by note, file and text", async () => {
    await click(s, "[data-brain-tab='query']");
    await setField(s, "input[name='css-selector']", "article h2");
    await click(s, "[data-action='brain-query']");
    const result = await s.waitFor("[data-testid='query-result']");
    const count = Number(await result.attr("data-count"));
    assert.ok(count > 0, "the imported notes have a title each");
    assert.match(await (await s.find("[data-testid='query-result'] > .muted")).text(), new RegExp(`^${count} match(es)? for article h2`));
    // The titles come from the graph once it answers: a row then shows the
    // note's title rather than its id.
    await s.waitUntil(
      `return [...document.querySelectorAll("[data-testid='query-result'] .query-match")].every(tr => {
         const a = tr.cells[0].querySelector("a");
         return a && a.textContent && a.textContent !== tr.dataset.note;
       })`,
      { what: "every match named by its note's title" },
    );
    const rows = await s.exec(
      `return [...document.querySelectorAll("[data-testid='query-result'] .query-match")].map(tr => [...tr.cells].map(td => td.textContent))`,
    );
    assert.equal(rows.length, count);
    for (const [title, file, text] of rows) {
      assert.match(file, /^notes\/[^/]+\/[^/]+\.html$/);
      // An h2 of a note is its title.
      assert.equal(text, `${title} <h2>`);
    }
    await shots(s, "04-query");
  });

  await t.test("a bad selector is said through the interface's error message", async () => {
    studio.expectErrorToasts(/^Querying the brain: /);
    await setField(s, "input[name='css-selector']", "article[");
    await click(s, "[data-action='brain-query']");
    const error = await (await s.waitFor("[data-testid='query-error']")).text();
    assert.match(error, /bad selector 'article\['/);
    assert.doesNotMatch(error, /^brain_query_css/);
    assert.equal((await s.findAll("[data-testid='query-result']")).length, 0);
    await noJson(s, "with the query's error");
    await shots(s, "05-query-error");
    await studio.checkErrorToasts();
  });
});
