import { describe, expect, it } from "vitest";
import { closeTab, NO_TABS, openTab, removePath, renamePath, setDirty } from "./tabs";

const three = () => ["/r/a", "/r/b", "/r/c"].reduce(openTab, NO_TABS);

describe("editor tabs", () => {
  it("opens each file once and shows it", () => {
    let t = three();
    expect(t.active).toBe("/r/c");
    t = openTab(t, "/r/a");
    expect(t.tabs.map((x) => x.path)).toEqual(["/r/a", "/r/b", "/r/c"]);
    expect(t.active).toBe("/r/a");
  });

  it("closing the shown tab shows the right neighbour, else the left", () => {
    let t = openTab(three(), "/r/b");
    t = closeTab(t, "/r/b");
    expect(t.active).toBe("/r/c");
    t = closeTab(t, "/r/c");
    expect(t.active).toBe("/r/a");
    t = closeTab(t, "/r/a");
    expect(t).toEqual(NO_TABS);
    // Closing a tab that is not shown keeps the shown one.
    expect(closeTab(three(), "/r/a").active).toBe("/r/c");
  });

  it("marks changes and keeps the same object when nothing changes", () => {
    const t = three();
    const d = setDirty(t, "/r/b", true);
    expect(d.tabs.find((x) => x.path === "/r/b")?.dirty).toBe(true);
    expect(setDirty(d, "/r/b", true)).toBe(d);
    expect(setDirty(d, "/r/zz", true)).toBe(d);
  });

  it("follows renames and removals of files and folders", () => {
    let t = ["/r/src/x.ts", "/r/src/y.ts", "/r/srcx/z.ts"].reduce(openTab, NO_TABS);
    t = renamePath(t, "/r/src", "/r/lib");
    expect(t.tabs.map((x) => x.path)).toEqual(["/r/lib/x.ts", "/r/lib/y.ts", "/r/srcx/z.ts"]);
    t = removePath(t, "/r/lib");
    expect(t.tabs.map((x) => x.path)).toEqual(["/r/srcx/z.ts"]);
    expect(t.active).toBe("/r/srcx/z.ts");
  });
});
