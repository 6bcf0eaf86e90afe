import { describe, expect, it } from "vitest";
import type { Mission } from "../missions/model";
import { clipboardAction, tabTitle, terminalPlaces } from "./places";

function mission(id: string, status: Mission["status"], projectId = "p1"): Mission {
  return {
    id, projectId, status, task: `task ${id}`, tool: "claude", model: "m", permissionMode: "default", baseBranch: "main",
    repoPath: "/r", branch: `vorn/t-${id}`, worktreePath: `/r/.vorn/worktrees/${id}`, createdMs: 0, endedMs: null, steps: [],
    toolCount: 0, tokensIn: 0, tokensOut: 0, costUsd: 0, result: null, error: null, mergeSha: null, discarded: false, killed: false, stepsLoaded: true,
  };
}

describe("terminal places", () => {
  it("offers the project, then the worktrees of its missions that still have one", () => {
    const places = terminalPlaces("/home/u/shop", "p1", [
      mission("a", "review"),
      mission("b", "done"),
      mission("c", "cancelled"),
      mission("d", "running"),
      mission("e", "running", "p2"),
    ]);
    expect(places.map((p) => p.cwd)).toEqual(["/home/u/shop", "/r/.vorn/worktrees/a", "/r/.vorn/worktrees/d"]);
    expect(places[0].label).toBe("Project: shop");
    expect(places[1].kind).toBe("mission");
  });

  it("offers nothing without a project", () => {
    expect(terminalPlaces(null, null, [mission("a", "review")])).toEqual([]);
  });
});

describe("clipboard keys", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }>, type = "keydown") => ({
    type, key: k, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods,
  });
  it.each([
    [key("C", { ctrlKey: true, shiftKey: true }), "copy"],
    [key("V", { ctrlKey: true, shiftKey: true }), "paste"],
    [key("c", { ctrlKey: true }), null], // the interrupt goes to the shell
    [key("v", { ctrlKey: true }), null],
    [key("C", { ctrlKey: true, shiftKey: true, altKey: true }), null],
    [key("C", { ctrlKey: true, shiftKey: true }, "keyup"), null],
  ])("%o -> %s", (e, want) => {
    expect(clipboardAction(e)).toBe(want);
  });
});

describe("tab titles", () => {
  it("numbers a second tab of one folder", () => {
    expect(tabTitle("/a/shop", [])).toBe("shop");
    expect(tabTitle("/a/shop", ["shop"])).toBe("shop (2)");
    expect(tabTitle("/b/shop/", ["shop", "shop (2)"])).toBe("shop (3)");
  });
});
