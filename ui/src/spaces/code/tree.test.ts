import { describe, expect, it } from "vitest";
import { invalidName, joinPath, parentOf, relativeTo, removeFolders, renameFolders, sortEntries } from "./tree";

describe("file tree model", () => {
  it("lists folders first, by name without case, and hides .git and .vorn", () => {
    const e = (name: string, kind: "dir" | "file") => ({ name, path: `/r/${name}`, kind });
    const sorted = sortEntries([e("b.txt", "file"), e("Zeta", "dir"), e(".git", "dir"), e("A.md", "file"), e("alpha", "dir"), e(".vorn", "dir")]);
    expect(sorted.map((x) => x.name)).toEqual(["alpha", "Zeta", "A.md", "b.txt"]);
  });

  it("orders names equal but for case the same way every time", () => {
    const e = (name: string) => ({ name, path: `/r/${name}`, kind: "file" as const });
    const want = ["a", "B.txt", "b.txt", "c"];
    expect(sortEntries([e("c"), e("b.txt"), e("a"), e("B.txt")]).map((x) => x.name)).toEqual(want);
    expect(sortEntries([e("B.txt"), e("c"), e("b.txt"), e("a")]).map((x) => x.name)).toEqual(want);
  });

  it("makes and splits paths", () => {
    expect(joinPath("/r", "a")).toBe("/r/a");
    expect(joinPath("/", "a")).toBe("/a");
    expect(parentOf("/r/src/a.ts")).toBe("/r/src");
    expect(parentOf("/a")).toBe("/");
    expect(relativeTo("/r", "/r/src/a.ts")).toBe("src/a.ts");
    expect(relativeTo("/r/", "/r/x")).toBe("x");
    expect(relativeTo("/r", "/rx/y")).toBe("/rx/y");
  });

  it.each([
    ["", true],
    ["  ", true],
    ["a/b", true],
    [".", true],
    ["..", true],
    ["ok.txt", false],
    [".env", false],
    ["with space", false],
  ])("name %j refused: %s", (name, refused) => {
    expect(invalidName(name) !== null).toBe(refused);
  });
});

describe("opened folders after a change on disk", () => {
  const open = ["/p/src", "/p/src/deep", "/p/srcx", "/p/docs"];
  it("follow a renamed folder, its subfolders with it, and nothing that only shares its prefix", () => {
    expect(renameFolders(open, "/p/src", "/p/lib")).toEqual(["/p/lib", "/p/lib/deep", "/p/srcx", "/p/docs"]);
  });
  it("close with a removed folder", () => {
    expect(removeFolders(open, "/p/src")).toEqual(["/p/srcx", "/p/docs"]);
  });
});
