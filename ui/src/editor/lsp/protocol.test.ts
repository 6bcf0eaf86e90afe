import { EditorState, Text } from "@codemirror/state";
import { describe, expect, it } from "vitest";
import { completionEdit, completionItems, contentChanges, diagnosticMarks, fileUri, firstLocation, hoverText, lspLanguage, takesIncrementalChanges, toOffset, toPosition, uriPath, type ContentChange } from "./protocol";

describe("languages", () => {
  it.each([
    ["/p/a.ts", "typescript"],
    ["/p/a.d.mts", "typescript"],
    ["/p/A.TSX", "typescriptreact"],
    ["/p/a.cjs", "javascript"],
    ["/p/a.jsx", "javascriptreact"],
    ["/p/a.json", null],
    ["/p/ts", null],
  ])("%s -> %s", (p, want) => expect(lspLanguage(p)).toBe(want));
});

describe("uris", () => {
  it("round-trips paths with blanks and non-ASCII letters", () => {
    const p = "/home/u/my project/é#1.ts";
    expect(fileUri(p)).toBe("file:///home/u/my%20project/%C3%A9%231.ts");
    expect(uriPath(fileUri(p))).toBe(p);
    expect(uriPath("untitled:1")).toBeNull();
  });
});

describe("positions", () => {
  const doc = Text.of(["const a = 1;", "", "😀x = a;"]);
  it("maps protocol positions to offsets and back, in UTF-16 units", () => {
    expect(toOffset(doc, { line: 0, character: 6 })).toBe(6);
    expect(toOffset(doc, { line: 2, character: 2 })).toBe(doc.line(3).from + 2); // after the emoji's two units
    expect(toPosition(doc, doc.line(3).from + 3)).toEqual({ line: 2, character: 3 });
  });
  it("clamps positions outside the document", () => {
    expect(toOffset(doc, { line: 0, character: 99 })).toBe(doc.line(1).to);
    expect(toOffset(doc, { line: 9, character: 0 })).toBe(doc.length);
    expect(toOffset(doc, { line: -1, character: 0 })).toBe(0);
  });
});

describe("diagnostics", () => {
  const doc = Text.of(['const n: number = "x";', "n."]);
  it("marks ranges with their severity and code, sorted", () => {
    const marks = diagnosticMarks(doc, [
      { range: { start: { line: 1, character: 2 }, end: { line: 1, character: 2 } }, severity: 1, message: "Identifier expected.", code: 1003 },
      { range: { start: { line: 0, character: 6 }, end: { line: 0, character: 7 } }, severity: 1, message: "Type 'string' is not assignable to type 'number'.", code: 2322, source: "typescript" },
      { range: { start: { line: 0, character: 0 }, end: { line: 0, character: 5 } }, severity: 4, message: "unused" },
    ]);
    expect(marks.map((m) => [m.from, m.to, m.severity])).toEqual([
      [0, 5, "hint"],
      [6, 7, "error"],
      [doc.length - 1, doc.length, "error"], // empty at the end: widened backwards
    ]);
    expect(marks[1].message).toBe("Type 'string' is not assignable to type 'number'. (typescript 2322)");
  });
});

describe("answers", () => {
  it("reads completion lists in both forms, in the server's order", () => {
    const items = [{ label: "b", sortText: "1" }, { label: "a", sortText: "2" }, { nope: 1 }];
    expect(completionItems({ isIncomplete: false, items }).map((i) => i.label)).toEqual(["b", "a"]);
    expect(completionItems(items).map((i) => i.label)).toEqual(["b", "a"]);
    expect(completionItems(null)).toEqual([]);
  });
  it("keeps only the items whose label or filter text holds the typed letters in order", () => {
    const items = [
      { label: "greetEveryone", sortText: "11" },
      { label: "getElement", sortText: "11" },
      { label: "f12", sortText: "11" },
      { label: "#private", filterText: "greetPrivate", sortText: "12" },
      { label: "Greeter", sortText: "10" },
    ];
    expect(completionItems(items, "gre").map((i) => i.label)).toEqual(["Greeter", "greetEveryone", "#private"]);
    expect(completionItems(items, "gEvr").map((i) => i.label)).toEqual(["greetEveryone"]);
    expect(completionItems(items, "").length).toBe(5);
    expect(completionItems(items, "zz")).toEqual([]);
  });
  it("puts a chosen item where its own edit says, up to the cursor", () => {
    // "greeter.greetEv" typed; the list was asked for at the end of line 1.
    const doc = Text.of(["greeter.greetEv"]);
    const wordFrom = 8;
    const apply = (item: Parameters<typeof completionEdit>[1]) => {
      const e = completionEdit(doc, item, wordFrom);
      return doc.sliceString(0, e.from) + e.text;
    };
    const at = (from: number, to: number) => ({ start: { line: 0, character: from }, end: { line: 0, character: to } });
    // An edit that takes the "." too (as a server does for a member it writes
    // with its own accessor): the dot is replaced, not doubled.
    expect(apply({ label: "greetEveryone", textEdit: { newText: ".greetEveryone", range: at(7, 15) } })).toBe("greeter.greetEveryone");
    expect(apply({ label: "size", textEdit: { newText: "?.size", range: at(7, 8) } })).toBe("greeter?.size");
    expect(apply({ label: "greetEveryone", textEdit: { newText: "greetEveryone", range: at(8, 15) } })).toBe("greeter.greetEveryone");
    expect(apply({ label: "greetEveryone", textEdit: { newText: "greetEveryone", insert: at(8, 15), replace: at(8, 15) } })).toBe("greeter.greetEveryone");
    // No edit: the word before the cursor is replaced.
    expect(apply({ label: "greetEveryone" })).toBe("greeter.greetEveryone");
    expect(apply({ label: "greetEveryone", insertText: "greetEveryone()" })).toBe("greeter.greetEveryone()");
  });
  it("reads hovers of markup, marked strings and strings", () => {
    expect(hoverText({ contents: { kind: "markdown", value: "```typescript\nconst n: number\n```\nThe count." } })).toBe("const n: number\nThe count.");
    expect(hoverText({ contents: ["a", { language: "ts", value: "b" }] })).toBe("a\n\nb");
    expect(hoverText(null)).toBe("");
  });
  it("reads the first location of definitions and links", () => {
    expect(firstLocation([{ uri: "file:///p/a.ts", range: { start: { line: 3, character: 4 }, end: { line: 3, character: 9 } } }])).toEqual({ path: "/p/a.ts", line: 3, character: 4 });
    expect(
      firstLocation([{ targetUri: "file:///p/b.ts", targetRange: { start: { line: 0, character: 0 } }, targetSelectionRange: { start: { line: 1, character: 2 } } }]),
    ).toEqual({ path: "/p/b.ts", line: 1, character: 2 });
    expect(firstLocation(null)).toBeNull();
    expect(firstLocation([])).toBeNull();
  });
});

describe("incremental changes", () => {
  // Applies content changes as a server does: each to the text the ones
  // before it left, at UTF-16 line/character positions.
  function apply(text: string, changes: ContentChange[]): string {
    for (const c of changes) {
      const doc = Text.of(text.split("\n"));
      text = text.slice(0, toOffset(doc, c.range.start)) + c.text + text.slice(toOffset(doc, c.range.end));
    }
    return text;
  }

  it.each([
    ["one insertion", "const a = 1;\nlet b;", [{ from: 6, insert: "x" }]],
    ["several ranges in one transaction", "one\ntwo\nthree\nfour", [{ from: 0, to: 3, insert: "ONE" }, { from: 8, to: 14, insert: "3\n3.5\n" }, { from: 18, insert: "!" }]],
    ["lines joined and split across an emoji", "a😀b\nc😀d\ne", [{ from: 3, to: 7, insert: "" }, { from: 9, insert: "\n\n😀" }]],
    ["the end deleted", "keep\ndrop\n", [{ from: 4, to: 10 }]],
  ])("%s", (_name, before, spec) => {
    const start = EditorState.create({ doc: before });
    const tr = start.update({ changes: spec as never });
    expect(apply(before, contentChanges(start.doc, tr.changes))).toBe(tr.newDoc.toString());
  });

  it("keeps a run of keystrokes in order", () => {
    let state = EditorState.create({ doc: "function f() {\n}\n" });
    let text = state.doc.toString();
    const sent: ContentChange[] = [];
    for (const [pos, insert] of [[15, "  r"], [18, "eturn 1;"], [1, "X"], [0, ""]] as const) {
      const tr = state.update({ changes: insert ? { from: pos, insert } : { from: 0, to: 1 } });
      sent.push(...contentChanges(state.doc, tr.changes));
      state = tr.state;
    }
    text = apply(text, sent);
    expect(text).toBe(state.doc.toString());
  });

  it.each([
    [{ capabilities: { textDocumentSync: 2 } }, true],
    [{ capabilities: { textDocumentSync: { openClose: true, change: 2 } } }, true],
    [{ capabilities: { textDocumentSync: 1 } }, false],
    [{ capabilities: { textDocumentSync: { change: 1 } } }, false],
    [{ capabilities: {} }, false],
    [null, false],
  ])("sync kind of %j -> incremental %s", (answer, want) => expect(takesIncrementalChanges(answer)).toBe(want));
});
