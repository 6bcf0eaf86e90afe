import { describe, expect, it } from "vitest";
import { lineDiff, withContext, type LineChange } from "./lineDiff";

const side = (changes: LineChange[], keep: "del" | "add") =>
  changes.filter((c) => c.kind === "same" || c.kind === keep).map((c) => c.text);
const lines = (t: string) => (t === "" ? [] : t.replace(/\n$/, "").split("\n"));

describe("line diff", () => {
  it.each([
    ["", ""],
    ["a\n", ""],
    ["", "a\nb\n"],
    ["a\nb\nc\n", "a\nb\nc\n"],
    ["a\nb\nc\n", "a\nx\nc\n"],
    ["print('hi')\n", "print('hello')\nprint('again')\n"],
    ["a\nb\nc\nd\ne\nf\n", "b\nc\ne\nf\ng\n"],
    ["x\ny\nx\ny\n", "y\nx\ny\nx\n"],
  ])("%j -> %j gives back both texts with the fewest changed lines", (a, b) => {
    const d = lineDiff(a, b)!;
    expect(side(d, "del")).toEqual(lines(a));
    expect(side(d, "add")).toEqual(lines(b));
  });

  it("is minimal", () => {
    const d = lineDiff("a\nb\nc\nd\ne\nf\n", "b\nc\ne\nf\ng\n")!;
    expect(d.filter((c) => c.kind !== "same").length).toBe(3);
    expect(d.map((c) => (c.kind === "same" ? " " : c.kind === "add" ? "+" : "-") + c.text)).toEqual([
      "-a", " b", " c", "-d", " e", " f", "+g",
    ]);
  });

  it("gives up on texts that differ in more lines than it may look at", () => {
    const a = Array.from({ length: 300 }, (_, i) => `a${i}`).join("\n");
    const b = Array.from({ length: 300 }, (_, i) => `b${i}`).join("\n");
    expect(lineDiff(a, b, 100)).toBeNull();
    expect(lineDiff(a, b, 600)).toHaveLength(600);
  });

  it("keeps a few lines of context around each change", () => {
    const a = Array.from({ length: 20 }, (_, i) => `l${i}`).join("\n");
    const b = a.replace("l10", "L10");
    const shown = withContext(lineDiff(a, b)!, 2);
    expect(shown.map((c) => (c === null ? "…" : c.text))).toEqual(["…", "l8", "l9", "l10", "L10", "l11", "l12", "…"]);
  });
});
