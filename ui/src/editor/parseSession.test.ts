import { beforeAll, describe, expect, it } from "vitest";
import { Language, Parser, type Point } from "web-tree-sitter";
import { resolve } from "node:path";
import { ParseSession, type TextEdit } from "./parseSession";

const dir = resolve(__dirname, "../../node_modules/tree-sitter-wasms/out");
let js: Language;

beforeAll(async () => {
  await Parser.init();
  js = await Language.load(`${dir}/tree-sitter-javascript.wasm`);
});

function point(text: string, pos: number): Point {
  const before = text.slice(0, pos).split("\n");
  return { row: before.length - 1, column: before[before.length - 1].length };
}

// The edit that turns text[from, to) into `insert`, as the editor sends it.
function edit(text: string, from: number, to: number, insert: string): TextEdit {
  const after = text.slice(0, from) + insert + text.slice(to);
  return {
    from,
    to,
    insert,
    edit: {
      startIndex: from,
      oldEndIndex: to,
      newEndIndex: from + insert.length,
      startPosition: point(text, from),
      oldEndPosition: point(text, to),
      newEndPosition: point(after, from + insert.length),
    },
  };
}

const classes = (s: ParseSession, text: string) => s.spans([{ from: 0, to: text.length }]).map((x) => [text.slice(x.from, x.to), x.cls]);

describe("parse session", () => {
  it("follows edits with incremental parses that match a fresh parse", () => {
    let text = "let a = 1;\nconst s = 'x';\n";
    const session = new ParseSession(new Parser(), js, text);
    // Each step picks its place in the text as the earlier steps left it.
    const steps: ((t: string) => [number, number, string])[] = [
      () => [0, 3, "var"], // replace a keyword
      (t) => [t.length, t.length, "// note\n"], // append a comment
      () => [4, 5, "alpha"], // rename across the first line
      (t) => [t.indexOf("const"), t.indexOf("const"), "if (alpha) {\n  return 2;\n}\n"], // insert lines in the middle
    ];
    for (const step of steps) {
      const [from, to, insert] = step(text);
      const e = edit(text, from, to, insert);
      text = text.slice(0, from) + insert + text.slice(to);
      session.applyEdits([e]);
      expect(session.textForTests()).toBe(text);
      const fresh = new ParseSession(new Parser(), js, text);
      expect(classes(session, text)).toEqual(classes(fresh, text));
      fresh.dispose();
    }
    expect(classes(session, text)).toEqual(
      expect.arrayContaining([["var", "keyword"], ["if", "keyword"], ["return", "keyword"], ["// note", "comment"], ["'x'", "string"]]),
    );
    session.dispose();
  });

  it("applies several edits of one change in order", () => {
    const text = "a;\nb;\nc;\n";
    const session = new ParseSession(new Parser(), js, text);
    // Two insertions of one transaction: the second in the text the first left.
    const first = edit(text, 0, 0, "let ");
    const mid = "let " + text;
    const second = edit(mid, mid.indexOf("c;"), mid.indexOf("c;"), "const ");
    session.applyEdits([first, second]);
    expect(session.textForTests()).toBe("let a;\nb;\nconst c;\n");
    expect(classes(session, session.textForTests())).toEqual([
      ["let", "keyword"],
      ["const", "keyword"],
    ]);
  });
});
