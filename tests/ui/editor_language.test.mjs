// Language features for TypeScript in the editor, from the bundled language
// server: a type error is underlined with its message, hovering shows the
// type, a member name is completed from the list, F12 goes to a definition
// in another file, and the fixed error goes away.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Studio } from "./support/studio.mjs";
import { makeRepo } from "./support/repo.mjs";
import { ELEMENT, Keys } from "./support/webdriver.mjs";
import { click, openProjectByPath, typeAtEnd } from "./support/ui.mjs";
import { PATIENCE_MS, SCENARIO_MS } from "./support/webdriver.mjs";

let studio;
let repo;
before(async () => {
  studio = await Studio.start({ name: "editor-language" });
  repo = join(studio.work, "typed");
  makeRepo(
    repo,
    {
      "tsconfig.json": JSON.stringify({ compilerOptions: { strict: true, target: "ES2020", noEmit: true }, include: ["src"] }, null, 2) + "\n",
      "src/greeter.ts": "export class Greeter {\n  greetEveryone(): string {\n    return \"hello\";\n  }\n}\n",
      "src/app.ts": 'import { Greeter } from "./greeter";\n\nconst count: number = "three";\nconst greeter = new Greeter();\n',
      "src/wide.ts": `export const wide = "${"w".repeat(600)}";\nexport const next = 2;\n`,
    },
    studio.gitconfig,
  );
});
after(async () => {
  await studio?.stop();
});

const ARROW_LEFT = "\uE012";
const ARROW_DOWN = "\uE015";
const HOME = "\uE011";
const F12 = "\uE03C";

const docText = (s) => s.exec("return document.querySelector('.editor-host .cm-content').innerText");

test("TypeScript language features in the editor", { timeout: SCENARIO_MS }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await click(s, ".tree-row[data-path$='/src']");
  await click(s, ".tree-row[data-path$='/src/app.ts']");
  await s.waitFor(".editor-host .cm-content", { text: "new Greeter" });

  await t.test("the type error is underlined with its message", async () => {
    // Only that error once the server has read the project: the import
    // resolves (unused names are hints). While it loads, a busy server may
    // first report what it has not read yet.
    const errors = "return [...document.querySelectorAll(\".cm-lsp-diag[data-severity='error']\")].map(e => e.textContent)";
    await s.waitUntil(`const e = (() => { ${errors} })(); return e.length === 1 && e[0] === "count"`, { what: "the one error, on count" });
    assert.deepEqual(await s.exec(errors), ["count"]);
    const mark = await s.find(".cm-lsp-diag[data-severity='error']");
    assert.equal(await mark.text(), "count");
    assert.match(await mark.attr("title"), /Type 'string' is not assignable to type 'number'/);
    await studio.shot("01-diagnostic");
  });

  await t.test("hovering the name shows its type and the error", async () => {
    // The editor asks for a hover once the pointer rests, over the element
    // it rests on. A diagnostics update can redraw the mark in that moment
    // (the editor then has nothing to ask about), and a busy server may not
    // answer in time: like a user, the test moves the pointer off and back.
    const deadline = Date.now() + PATIENCE_MS;
    let tip = null;
    while (!tip) {
      const mark = await s.find(".cm-lsp-diag[data-severity='error']");
      // The mark found may be redrawn before the pointer gets there.
      const moved = s.cmd("POST", "/actions", {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              { type: "pointerMove", duration: 0, origin: "viewport", x: 2, y: 2 },
              { type: "pointerMove", duration: 0, origin: { [ELEMENT]: mark.id }, x: 0, y: 0 },
            ],
          },
        ],
      });
      const missed = await moved.then(() => null, (e) => e);
      if (missed && !/stale/i.test(String(missed))) throw missed;
      if (!missed) tip = await s.waitFor(".cm-lsp-hover", { text: "const count: number", timeoutMs: 15000 }).catch(() => null);
      assert.ok(tip || Date.now() < deadline, "hovering the name never showed its type");
    }
    assert.match(await tip.text(), /Type 'string' is not assignable to type 'number'/);
    await studio.shot("01b-hover");
    await s.cmd("DELETE", "/actions");
  });

  await t.test("a member name is completed", async () => {
    await typeAtEnd(s, "greeter.greetEv");
    // The list takes no key for a moment after it opens or is refreshed
    // (so that a key meant for the text is not taken as a choice): an Enter
    // that lands in that moment breaks the line, and on a busy machine one
    // may change nothing at all. A user then takes the break back and asks
    // for the list again; so does the test, a few times.
    const outcome = `const t = document.querySelector('.editor-host .cm-content').innerText;
      return t.includes('greeter.greetEveryone') ? 'completed' : /greeter\\.greetEv\\n/.test(t) ? 'line break' : null;`;
    for (let attempt = 1; ; attempt++) {
      const option = await s.waitFor(".cm-tooltip-autocomplete li", { text: "greetEveryone" });
      assert.ok(option);
      if (attempt === 1) await studio.shot("02-completion");
      await s.actionsKeys([Keys.ENTER]);
      const got = await s.waitUntil(outcome, { timeoutMs: 20000, what: "the completed name (or a line break)" }).catch(() => null);
      if (got === "completed") break;
      assert.ok(attempt < 4, `Enter did not choose the name, ${attempt} times; the document:\n${await docText(s)}`);
      if (got === "line break") await s.actionsKeys([Keys.BACKSPACE]);
      await s.actionsKeys([Keys.CONTROL, Keys.SPACE]);
    }
    assert.doesNotMatch(await docText(s), /greetEvgreetEveryone/);
  });

  await t.test("F12 goes to the definition in another file", async () => {
    // The cursor stands after the completed name: step into it.
    await s.actionsKeys([ARROW_LEFT]);
    await s.actionsKeys([ARROW_LEFT]);
    await s.actionsKeys([F12]);
    await s.waitFor(".tab.active[data-path$='/src/greeter.ts']");
    await s.waitFor(".editor-host .cm-content", { text: "class Greeter" });
    await s.waitFor(".editor-host .cm-activeLine", { text: "greetEveryone(): string" });
  });

  await t.test("the fixed error goes away", async () => {
    await click(s, ".tab[data-path$='/src/app.ts']");
    const content = await s.waitFor(".editor-host .cm-content", { text: "three" });
    await content.click();
    // Line 3 is `const count: number = "three";`: take the string out, put a number in.
    await s.actionsKeys([Keys.CONTROL, HOME]);
    await s.actionsKeys([ARROW_DOWN]);
    await s.actionsKeys([ARROW_DOWN]);
    await s.actionsKeys([Keys.END]);
    await s.actionsKeys([ARROW_LEFT]);
    for (let i = 0; i < 7; i++) await s.actionsKeys([Keys.BACKSPACE]);
    await content.type("3");
    await s.waitFor(".editor-host .cm-content", { text: "const count: number = 3;" });
    await s.waitUntil("return document.querySelectorAll(\".cm-lsp-diag[data-severity='error']\").length === 0", { what: "no error left" });
    await studio.shot("03-fixed");
    await studio.checkErrorToasts();
  });

  await t.test("after many edits the server still reads the text the editor shows", async () => {
    // The server is sent the changes only; a new error at the end must be
    // underlined exactly where its name stands.
    await typeAtEnd(s, ";");
    await s.actionsKeys([Keys.ENTER]);
    const content = await s.find(".editor-host .cm-content");
    await content.type("const late: string = count;");
    await s.actionsKeys([Keys.ENTER]);
    await content.type("// after");
    await s.waitFor(".editor-host .cm-content", { text: "// after" });
    // The diagnostics of the last text, not of a line still being typed
    // (such as "'const' declarations must be initialized" on a bare name).
    await s.waitUntil(
      "return [...document.querySelectorAll(\".cm-lsp-diag[data-severity='error']\")].some(e => e.textContent === 'late' && /Type 'number' is not assignable to type 'string'/.test(e.title))",
      { what: "the type error underlining exactly late" },
    );
    const mark = await s.waitFor(".cm-lsp-diag[data-severity='error']", { text: "late" });
    assert.equal(await mark.text(), "late");
    assert.match(await mark.attr("title"), /Type 'number' is not assignable to type 'string'/);
  });

  await t.test("line numbers stay in view while a long line scrolls sideways", async () => {
    await click(s, ".tree-row[data-path$='/src/wide.ts']");
    await s.waitFor(".editor-host .cm-content", { text: "export const next" });
    const where = () =>
      s.exec(`const sc = document.querySelector(".editor-host .cm-scroller");
        const g = sc.querySelector(".cm-gutters");
        const one = [...g.querySelectorAll(".cm-lineNumbers .cm-gutterElement")].find((e) => e.textContent === "1");
        return { scrolled: sc.scrollLeft, gutter: g.getBoundingClientRect().left - sc.getBoundingClientRect().left,
                 one: one ? one.getBoundingClientRect().left - sc.getBoundingClientRect().left : null };`);
    const before = await where();
    assert.equal(before.scrolled, 0);
    await s.exec(`document.querySelector(".editor-host .cm-scroller").scrollLeft = 400;`);
    await s.paint();
    await s.waitUntil(`return document.querySelector(".editor-host .cm-scroller").scrollLeft >= 400`, { what: "the text scrolled sideways" });
    await s.paint();
    const after = await where();
    assert.ok(Math.abs(after.gutter - before.gutter) <= 1, `the gutter stays at the left edge: ${JSON.stringify({ before, after })}`);
    assert.ok(after.one !== null && Math.abs(after.one - before.one) <= 1, `line number 1 stays in view: ${JSON.stringify({ before, after })}`);
    await studio.shot("04-scrolled-sideways");
    await s.exec(`document.querySelector(".editor-host .cm-scroller").scrollLeft = 0;`);
    await s.paint();
    await s.paint();
    assert.ok(Math.abs((await where()).gutter - before.gutter) <= 1, "and back at the start");
  });
});
