import { beforeAll, describe, expect, it } from "vitest";
import { Language, Parser, type Point } from "web-tree-sitter";
import { resolve } from "node:path";
import { spansIn } from "./classify";
import { MAX_WINDOW, ParseSession, type TextEdit } from "./parseSession";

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

  // Lines on screen while the tree is stale: read from the declarations
  // around them, the same classes as a fresh parse of the whole text gives.
  describe("spans near the screen", () => {
    const program = Array.from(
      { length: 400 },
      (_, i) => `function f${i}(a) { return a + "${i}"; } // line ${i}\nconst k${i} = { x: ${i}, y: [true, null] };\n`,
    ).join("");
    const fresh = (text: string, from: number, to: number) => {
      const p = new Parser();
      p.setLanguage(js);
      const tree = p.parse(text)!;
      const out = spansIn(tree.rootNode, from, to).map((x) => [x.from, x.to, x.cls]);
      tree.delete();
      p.delete();
      return out;
    };

    it("reads only the declarations around the lines asked for, as a fresh parse would", () => {
      let text = program;
      const session = new ParseSession(new Parser(), js, text);
      session.parse();
      // Typing inside a body, a new declaration between two, a deletion
      // across a declaration's end, and two ranges at once.
      const steps: [(t: string) => [number, number, string], (t: string) => { from: number; to: number }[]][] = [
        [(t) => [t.indexOf("a + \"200\"") + 1, t.indexOf("a + \"200\"") + 1, " * 2"], (t) => [{ from: t.indexOf("f195"), to: t.indexOf("f205") }]],
        [(t) => [t.indexOf("function f300"), t.indexOf("function f300"), "let added = `t${1}`;\n"], (t) => [{ from: t.indexOf("k298"), to: t.indexOf("f302") }]],
        [(t) => [t.indexOf("} // line 10\n"), t.indexOf("const k10"), "} /* gone */\n"], (t) => [{ from: t.indexOf("f9("), to: t.indexOf("f12(") }]],
        [(t) => [t.indexOf("k50 = {") + 6, t.indexOf("k50 = {") + 6, " z: 0,"], (t) => [{ from: t.indexOf("f49("), to: t.indexOf("f51(") }, { from: t.indexOf("f380"), to: t.length }]],
      ];
      for (const [change, ranges] of steps) {
        const [from, to, insert] = change(text);
        session.applyEdits([edit(text, from, to, insert)]);
        text = text.slice(0, from) + insert + text.slice(to);
        const asked = ranges(text);
        const near = session.spansNear(asked).map((x) => [x.from, x.to, x.cls]);
        expect(near).toEqual(asked.flatMap((r) => fresh(text, r.from, r.to)));
        expect(near.length).toBeGreaterThan(0);
        // The whole text was not parsed again for it.
        expect(session.isStale).toBe(true);
      }
      // Blank text at the end: nothing to class, still no whole parse.
      session.applyEdits([edit(text, text.length, text.length, "\n\n\n")]);
      text += "\n\n\n";
      expect(session.spansNear([{ from: text.length - 2, to: text.length }])).toEqual([]);
      expect(session.isStale).toBe(true);
      // The whole parse after it agrees everywhere.
      expect(session.spans([{ from: 0, to: text.length }]).map((x) => [x.from, x.to, x.cls])).toEqual(fresh(text, 0, text.length));
      expect(session.isStale).toBe(false);
      session.dispose();
    });

    it("parses the whole text when the declarations around the lines are too long", () => {
      // One object literal longer than the window, the lines asked for inside it.
      const big = `const big = {\n${Array.from({ length: MAX_WINDOW / 16 }, (_, i) => `  p${i}: "v${i}",\n`).join("")}};\nlet after = 1;\n`;
      let text = big;
      const session = new ParseSession(new Parser(), js, text);
      session.parse();
      const pos = text.indexOf("p500:");
      session.applyEdits([edit(text, pos, pos, "q")]);
      text = text.slice(0, pos) + "q" + text.slice(pos);
      const range = { from: pos - 100, to: pos + 100 };
      expect(session.spansNear([range]).map((x) => [x.from, x.to, x.cls])).toEqual(fresh(text, range.from, range.to));
      expect(session.isStale).toBe(false);
      session.dispose();
    });

    it("reads a fresh tree straight away", () => {
      const session = new ParseSession(new Parser(), js, program);
      const range = { from: program.indexOf("f7("), to: program.indexOf("f9(") };
      expect(session.spansNear([range]).map((x) => [x.from, x.to, x.cls])).toEqual(fresh(program, range.from, range.to));
      expect(session.isStale).toBe(false);
      session.dispose();
    });
  });
});
