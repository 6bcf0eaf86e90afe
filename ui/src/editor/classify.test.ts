import { beforeAll, describe, expect, it } from "vitest";
import { Language, Parser } from "web-tree-sitter";
import { resolve } from "node:path";
import { spansIn } from "./classify";
import { GRAMMARS, grammarFor } from "./languages";

// The real grammars of the bundle, read by the real parser runtime.
const dir = resolve(__dirname, "../../node_modules/tree-sitter-wasms/out");
const parser = () => new Parser();

async function highlight(grammar: string, code: string, from = 0, to = code.length) {
  const p = parser();
  p.setLanguage(await Language.load(`${dir}/tree-sitter-${grammar}.wasm`));
  const tree = p.parse(code)!;
  const spans = spansIn(tree.rootNode, from, to).map((s) => [code.slice(s.from, s.to), s.cls]);
  tree.delete();
  p.delete();
  return spans;
}

beforeAll(async () => {
  await Parser.init();
});

describe("token classes from the tree", () => {
  it("reads JavaScript", async () => {
    const code = 'const x = "hi"; // note\nfunction greet(n) { return console.log(n, 42, true, this); }\n';
    const spans = await highlight("javascript", code);
    expect(spans).toEqual(
      expect.arrayContaining([
        ["const", "keyword"],
        ['"hi"', "string"],
        ["// note", "comment"],
        ["function", "keyword"],
        ["greet", "function"],
        ["return", "keyword"],
        ["log", "function"],
        ["42", "number"],
        ["true", "constant"],
        ["this", "variable-special"],
      ]),
    );
    // Plain variables and punctuation are not coloured.
    expect(spans.find(([t]) => t === "x")).toBeUndefined();
    expect(spans.find(([t]) => t === "(")).toBeUndefined();
  });

  it("reads Python, C++ and Rust the same way", async () => {
    expect(await highlight("python", "def f(a):\n    return None  # done\n")).toEqual(
      expect.arrayContaining([["def", "keyword"], ["f", "function"], ["None", "constant"], ["# done", "comment"]]),
    );
    expect(await highlight("cpp", "int main() { return 0; }\n")).toEqual(
      expect.arrayContaining([["int", "type"], ["main", "function"], ["return", "keyword"], ["0", "number"]]),
    );
    expect(await highlight("rust", 'fn main() { let s = "x"; }\n')).toEqual(
      expect.arrayContaining([["fn", "keyword"], ["main", "function"], ["let", "keyword"], ['"x"', "string"]]),
    );
  });

  it("visits only what overlaps the range", async () => {
    const lines = Array.from({ length: 200 }, (_, i) => `let v${i} = ${i}; // c${i}`).join("\n");
    const start = lines.indexOf("let v100");
    const end = lines.indexOf("let v102");
    const spans = await highlight("javascript", lines, start, end);
    expect(spans).toEqual([
      ["let", "keyword"],
      ["100", "number"],
      ["// c100", "comment"],
      ["let", "keyword"],
      ["101", "number"],
      ["// c101", "comment"],
    ]);
  });

  it("cuts a block token at the range's edges", async () => {
    const code = "/* one\n two\n three */ x";
    const from = code.indexOf("two");
    const spans = await highlight("javascript", code, from, from + 3);
    expect(spans).toEqual([["two", "comment"]]);
  });
});

describe("grammar of a file", () => {
  it.each([
    ["src/main.ts", "typescript"],
    ["App.tsx", "tsx"],
    ["lib/a.hpp", "cpp"],
    ["x.PY", "python"],
    ["Gemfile", "ruby"],
    ["conf.yml", "yaml"],
    ["README", null],
    [".gitignore", null],
    ["notes.txt", null],
  ])("%s -> %s", (path, grammar) => {
    expect(grammarFor(path)).toBe(grammar);
  });

  it("names only grammars the package ships", async () => {
    const { readdirSync } = await import("node:fs");
    const shipped = new Set(readdirSync(dir).map((f) => f.replace(/^tree-sitter-|\.wasm$/g, "")));
    for (const g of GRAMMARS) expect(shipped.has(g), g).toBe(true);
  });
});
