import { describe, expect, it } from "vitest";
import { displayPath, parseUnifiedDiff, sideBySide } from "./diff";

// The answer of agent_worktree_diff for a worktree with one changed file and
// one untracked file (as the command gives it).
const WORKTREE_DIFF =
  "diff --git a/a.txt b/a.txt\nindex ce01362..5ea2ed4 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-hello\n+changed\n" +
  "\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+n\n";

describe("parseUnifiedDiff", () => {
  it("reads tracked changes and the untracked files after them", () => {
    const files = parseUnifiedDiff(WORKTREE_DIFF);
    expect(files.map(displayPath)).toEqual(["a.txt", "new.txt"]);
    expect(files[0]).toMatchObject({ status: "modified", added: 1, removed: 1 });
    expect(files[0].hunks[0].lines.map((l) => [l.kind, l.text, l.oldNo, l.newNo])).toEqual([
      ["del", "hello", 1, null],
      ["add", "changed", null, 1],
    ]);
    expect(files[1]).toMatchObject({ status: "added", oldPath: null, newPath: "new.txt", added: 1, removed: 0 });
  });

  it("keeps line numbers through context, new, removed and renamed files", () => {
    const text = [
      "diff --git a/src/x.ts b/src/x.ts",
      "--- a/src/x.ts",
      "+++ b/src/x.ts",
      "@@ -10,4 +10,5 @@ function f() {",
      " keep",
      "-old",
      "+new1",
      "+new2",
      " tail",
      "\\ No newline at end of file",
      "diff --git a/gone.txt b/gone.txt",
      "deleted file mode 100644",
      "--- a/gone.txt",
      "+++ /dev/null",
      "@@ -1,2 +0,0 @@",
      "-a",
      "-b",
      "diff --git a/old name.md b/new name.md",
      "similarity index 100%",
      "rename from old name.md",
      "rename to new name.md",
      "diff --git a/img.png b/img.png",
      "Binary files a/img.png and b/img.png differ",
    ].join("\n");
    const files = parseUnifiedDiff(text);
    expect(files.map((f) => f.status)).toEqual(["modified", "deleted", "renamed", "modified"]);
    const lines = files[0].hunks[0].lines;
    expect(lines.map((l) => [l.kind, l.oldNo, l.newNo])).toEqual([
      ["context", 10, 10],
      ["del", 11, null],
      ["add", null, 11],
      ["add", null, 12],
      ["context", 12, 13],
      ["note", null, null],
    ]);
    expect(files[1]).toMatchObject({ oldPath: "gone.txt", newPath: null, removed: 2 });
    expect(displayPath(files[2])).toBe("old name.md → new name.md");
    expect(files[3].binary).toBe(true);
  });

  it("does not take a removed line that starts with dashes for a new file", () => {
    const text = ["diff --git a/n.md b/n.md", "--- a/n.md", "+++ b/n.md", "@@ -1,2 +1,1 @@", "--- heading", "+++ x", "-y"].join("\n");
    // The body "--- heading" / "+++ x" is a removed and an added line here.
    const files = parseUnifiedDiff(text);
    expect(files).toHaveLength(1);
    expect(files[0].hunks[0].lines.map((l) => [l.kind, l.text])).toEqual([
      ["del", "-- heading"],
      ["add", "++ x"],
      ["del", "y"],
    ]);
  });

  it("gives nothing for an empty diff", () => {
    expect(parseUnifiedDiff("")).toEqual([]);
  });
});

describe("sideBySide", () => {
  it("pairs removed runs with the added runs after them", () => {
    const [file] = parseUnifiedDiff(
      ["--- a/f", "+++ b/f", "@@ -1,4 +1,4 @@", " a", "-b", "-c", "+B", " d", "+e"].join("\n"),
    );
    const rows = sideBySide(file.hunks[0]).map((r) => [r.left?.text ?? null, r.right?.text ?? null]);
    expect(rows).toEqual([
      ["a", "a"],
      ["b", "B"],
      ["c", null],
      ["d", "d"],
      [null, "e"],
    ]);
  });
});
