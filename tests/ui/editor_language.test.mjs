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
import { click, openProjectByPath, typeAtEnd, toasts } from "./support/ui.mjs";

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

test("TypeScript language features in the editor", { timeout: 240000 }, async (t) => {
  const s = studio.session;
  await openProjectByPath(s, repo);
  await click(s, ".tree-row[data-path$='/src']");
  await click(s, ".tree-row[data-path$='/src/app.ts']");
  await s.waitFor(".editor-host .cm-content", { text: "new Greeter" });

  await t.test("the type error is underlined with its message", async () => {
    const mark = await s.waitFor(".cm-lsp-diag[data-severity='error']", { timeoutMs: 60000 });
    assert.equal(await mark.text(), "count");
    assert.match(await mark.attr("title"), /Type 'string' is not assignable to type 'number'/);
    // Only that error: the import resolves (unused names are hints).
    const errors = await s.exec("return [...document.querySelectorAll(\".cm-lsp-diag[data-severity='error']\")].map(e => e.textContent)");
    assert.deepEqual(errors, ["count"]);
    await studio.shot("01-diagnostic");
  });

  await t.test("hovering the name shows its type and the error", async () => {
    const mark = await s.find(".cm-lsp-diag[data-severity='error']");
    await s.cmd("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [{ type: "pointerMove", duration: 0, origin: { [ELEMENT]: mark.id }, x: 0, y: 0 }] }],
    });
    const tip = await s.waitFor(".cm-lsp-hover", { text: "const count: number", timeoutMs: 30000 });
    assert.match(await tip.text(), /Type 'string' is not assignable to type 'number'/);
    await studio.shot("01b-hover");
    await s.cmd("DELETE", "/actions");
  });

  await t.test("a member name is completed", async () => {
    await typeAtEnd(s, "greeter.greetEv");
    const option = await s.waitFor(".cm-tooltip-autocomplete li", { text: "greetEveryone", timeoutMs: 30000 });
    assert.ok(option);
    await studio.shot("02-completion");
    await s.actionsKeys([Keys.ENTER]);
    await s.waitUntil("return document.querySelector('.editor-host .cm-content').innerText.includes('greeter.greetEveryone')", {
      what: "the completed name in the document",
    });
    assert.doesNotMatch(await docText(s), /greetEvgreetEveryone/);
  });

  await t.test("F12 goes to the definition in another file", async () => {
    // The cursor stands after the completed name: step into it.
    await s.actionsKeys([ARROW_LEFT]);
    await s.actionsKeys([ARROW_LEFT]);
    await s.actionsKeys([F12]);
    await s.waitFor(".tab.active[data-path$='/src/greeter.ts']", { timeoutMs: 30000 });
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
    await s.waitUntil("return document.querySelectorAll(\".cm-lsp-diag[data-severity='error']\").length === 0", { timeoutMs: 30000, what: "no error left" });
    await studio.shot("03-fixed");
    assert.deepEqual((await toasts(s)).filter((x) => /error|fail/i.test(x)), []);
  });
});
