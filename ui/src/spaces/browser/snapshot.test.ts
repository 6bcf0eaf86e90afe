import { describe, expect, it } from "vitest";
import { answerWords, isFillable, pageOf, recipeStepOf, snapshotRefs } from "./snapshot";

describe("snapshot refs", () => {
  it("reads each interactive node's ref, role and name", () => {
    const text = [
      '- document "Fixture":',
      '  - heading "Sign up" [level=1]',
      '  - textbox "Your \\"name\\"" [ref=e2]',
      '  - button "Send" [ref=e3]',
      "  - link [ref=e4]",
      "  - text: plain",
    ].join("\n");
    expect(snapshotRefs(text)).toEqual([
      { ref: "e2", role: "textbox", name: 'Your "name"', line: 2 },
      { ref: "e3", role: "button", name: "Send", line: 3 },
      { ref: "e4", role: "link", name: "", line: 4 },
    ]);
    expect(snapshotRefs("")).toEqual([]);
  });
  it("reads the controller's indented lines", () => {
    const text = ['WebArea "Fixture form" ', '  heading "Sign up" ', '    textbox "Name" [ref=e1]', '    button "Greet" [ref=e2]'].join("\n");
    expect(snapshotRefs(text).map((r) => [r.ref, r.role, r.name])).toEqual([
      ["e1", "textbox", "Name"],
      ["e2", "button", "Greet"],
    ]);
  });
  it("knows which roles take text", () => {
    expect(isFillable("textbox")).toBe(true);
    expect(isFillable("button")).toBe(false);
  });
  it("reads the page of a navigate answer", () => {
    expect(pageOf('{"title":"T","url":"http://x/"}')).toEqual({ title: "T", url: "http://x/" });
    expect(pageOf("Navigated")).toBeNull();
  });
});

describe("recipe step answers", () => {
  it("reads the step's record, a tripped guard and a missing screenshot", () => {
    expect(recipeStepOf('{"detail":"navigated to http://x/","error":null,"guardTripped":null,"ok":true,"screenshotBase64":"iVBO"}')).toEqual({
      ok: true, detail: "navigated to http://x/", error: null, guardTripped: null, screenshotBase64: "iVBO",
    });
    expect(recipeStepOf('{"detail":null,"error":null,"guardTripped":"text Sign in","ok":false,"screenshotBase64":null}')?.guardTripped).toBe("text Sign in");
    expect(recipeStepOf("Clicked")).toBeNull();
    expect(recipeStepOf('{"detail":"x"}')).toBeNull();
  });
});

describe("answerWords", () => {
  it.each([
    ['{"title":"Hello","url":"http://127.0.0.1:8080/"}', "Hello — http://127.0.0.1:8080/"],
    ['{"title":"","url":"about:blank"}', "about:blank"],
    ['{"status":"clicked"}', "clicked"],
    ['"opened"', "opened"],
    ["browser closed", "browser closed"],
    ['{"count":2}', "count 2"],
    ['{"tabs":[{"id":1,"title":"A"},{"id":2,"title":"B"}],"active":null}', "tabs (id 1, title A), (id 2, title B), active none"],
    ['[{"ok":true}]', "(ok true)"],
    ["[]", "none"],
  ])("%s", (answer, words) => expect(answerWords(answer)).toBe(words));
});
