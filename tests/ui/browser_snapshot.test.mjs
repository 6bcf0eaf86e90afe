// The browser panel drives the real headless Chromium on a fixture page
// served from loopback: open, navigate, snapshot with refs, fill and click by
// ref, and the page's screenshot description shown inline; then a recipe
// session plays steps one at a time, each with its screenshot.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { click, setField, showSpace } from "./support/ui.mjs";
import { SCENARIO_MS } from "./support/webdriver.mjs";

const PAGE = `<!doctype html><html><head><title>Fixture form</title></head><body>
<h1>Sign up</h1>
<label for="name">Name</label> <input id="name">
<button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Greet</button>
<p id="out"></p></body></html>`;

let studio;
let server;
let base;
before(async () => {
  server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(PAGE);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  studio = await Studio.start({ name: "browser-snapshot" });
});
after(async () => {
  await studio?.stop();
  await new Promise((r) => server?.close(r));
});

test("a browser snapshot of a fixture page", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  // The browser panel needs no project.
  await showSpace(s, "browser");

  await t.test("open the browser and go to the page", async () => {
    await click(s, "[data-action='browser-open']");
    await s.waitFor(".browser-plain[data-open='true']");
    const url = await s.waitFor("input[name='browser-url']");
    await url.type(`${base}/form`);
    await click(s, "[data-action='browser-go']");
    await s.waitFor("[data-testid='browser-page']", { text: "Fixture form" });
  });

  await t.test("the snapshot lists the page's elements with refs", async () => {
    const snap = await s.waitFor("[data-testid='snapshot']", { text: "[ref=" });
    const text = await snap.text();
    assert.match(text, /textbox "Name" \[ref=e\d+\]/);
    assert.match(text, /button "Greet" \[ref=e\d+\]/);
    await s.waitFor(".ref-row[data-role='textbox']");
    await s.waitFor(".ref-row[data-role='button']");
    await studio.shot("01-snapshot");
  });

  await t.test("fill and click by ref, and see the page change", async () => {
    const fill = await s.find(".ref-row[data-role='textbox'] .ref-fill");
    await fill.type("Ada");
    await click(s, ".ref-row[data-role='textbox'] [data-action='ref-fill']");
    await click(s, ".ref-row[data-role='button'] [data-action='ref-click']");
    await s.waitFor("[data-testid='snapshot']", { text: "Hello Ada" });
    await click(s, "[data-action='browser-screenshot']");
    await s.waitFor("[data-testid='browser-screenshot'] .shot-frame", { text: "Hello Ada" });
    await studio.shot("02-screenshot");
  });

  await t.test("close the browser", async () => {
    await click(s, "[data-action='browser-close']");
    await s.waitFor(".browser-plain[data-open='false']");
    await studio.checkErrorToasts();
  });

  await t.test("a recipe session runs step by step", async () => {
    await click(s, "[data-action='recipe-open']");
    await setField(s, "textarea[name='recipe-step']", JSON.stringify({ kind: "navigate", url: `${base}/form` }));
    await click(s, "[data-action='recipe-step']");
    const first = await s.waitFor(".recipe-step[data-ok='true']", { text: "navigated to" });
    assert.ok(first);
    await s.waitUntil("const i = document.querySelector('.recipe-step img.recipe-shot'); return i && i.complete && i.naturalWidth > 0", {
      what: "the step's screenshot shown",
    });
    await setField(s, "textarea[name='recipe-step']", JSON.stringify({ kind: "click", text: "Nowhere to be found", timeoutMs: 1500 }));
    await click(s, "[data-action='recipe-step']");
    await s.waitFor(".recipe-step[data-ok='false']");
    assert.equal((await s.findAll(".recipe-step")).length, 2);
    await studio.shot("03-recipe");
    await click(s, "[data-action='recipe-close']");
    await s.waitFor("[data-action='recipe-open']");
  });
});
