import { describe, expect, it } from "vitest";
import type { DirEntryInfo } from "../../api/client";
import { gatherFiles, matchFiles, scorePath } from "./fileSearch";

describe("matching a file by name", () => {
  it.each([
    ["app", "src/app.ts", true],
    ["APP", "src/app.ts", true],
    ["sat", "src/app.ts", true], // s(rc) a(pp) t(s)
    ["s a", "src/app.ts", true],
    ["tsa", "src/app.ts", false],
    ["appx", "src/app.ts", false],
  ])("%s names %s: %s", (q, path, hit) => {
    expect(scorePath(q, path) !== null).toBe(hit);
  });

  it("puts the file's own name before folders, and a run before scattered letters", () => {
    const root = "/p";
    const files = ["/p/main/readme.md", "/p/docs/main.md", "/p/m/a/i/n.ts", "/p/lib/domain.ts"].sort();
    expect(matchFiles("main", root, files).map((m) => m.relative)).toEqual([
      "docs/main.md", // the name starts with it
      "lib/domain.ts", // the name holds it
      "main/readme.md", // a folder holds it
      "m/a/i/n.ts", // scattered
    ]);
  });

  it("an empty query lists the files in path order, at most the limit", () => {
    const files = Array.from({ length: 80 }, (_, i) => `/p/f${String(i).padStart(2, "0")}.txt`).reverse();
    const got = matchFiles("", "/p", files, 50);
    expect(got).toHaveLength(50);
    expect(got[0].relative).toBe("f00.txt");
  });
});

describe("gathering the project's files", () => {
  const entry = (path: string, kind: "file" | "dir"): DirEntryInfo =>
    ({ path, name: path.split("/").pop()!, kind }) as DirEntryInfo;
  const tree: Record<string, DirEntryInfo[]> = {
    "/p": [entry("/p/src", "dir"), entry("/p/.git", "dir"), entry("/p/node_modules", "dir"), entry("/p/.vorn", "dir"), entry("/p/.vornbrain", "dir"), entry("/p/a.txt", "file"), entry("/p/locked", "dir")],
    "/p/src": [entry("/p/src/b.ts", "file"), entry("/p/src/deep", "dir")],
    "/p/src/deep": [entry("/p/src/deep/c.ts", "file")],
    "/p/.git": [entry("/p/.git/HEAD", "file")],
    "/p/node_modules": [entry("/p/node_modules/x.js", "file")],
    "/p/.vornbrain": [entry("/p/.vornbrain/note.html", "file")],
  };
  const readDir = async (d: string) => {
    if (!tree[d]) throw new Error(`cannot list ${d}`);
    return tree[d];
  };

  it("walks every folder but git's, the worktrees', installed packages and the brain, past one it cannot list", async () => {
    expect(await gatherFiles("/p", readDir)).toEqual({ files: ["/p/a.txt", "/p/src/b.ts", "/p/src/deep/c.ts"], truncated: false });
  });

  it("stops at the limit and says so, keeping the files nearest the root", async () => {
    expect(await gatherFiles("/p", readDir, 2)).toEqual({ files: ["/p/a.txt", "/p/src/b.ts"], truncated: true });
  });
});
