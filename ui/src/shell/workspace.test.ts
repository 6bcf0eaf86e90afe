import { describe, expect, it, vi } from "vitest";
import { keepSaved, parseWorkspace, snapshotOf, tabsToRestore } from "./workspace";

describe("the saved workspace", () => {
  it("reads back what it wrote", () => {
    const saved = snapshotOf("review", { tabs: [{ path: "/p/a.ts", dirty: true }, { path: "/p/b.ts", dirty: false }], active: "/p/b.ts" }, { "/p": ["/p/src"], "/q": [] });
    expect(saved).toEqual({ space: "review", tabs: ["/p/a.ts", "/p/b.ts"], activeTab: "/p/b.ts", expanded: { "/p": ["/p/src"] } });
    expect(parseWorkspace(JSON.parse(JSON.stringify(saved)))).toEqual(saved);
  });

  it.each([null, undefined, 3, "text", [1]])("%o is no workspace", (v) => {
    expect(parseWorkspace(v)).toBeNull();
  });

  it("leaves out what is not of its form", () => {
    expect(
      parseWorkspace({
        space: "nowhere",
        tabs: ["/p/a.ts", 7, "relative.ts", "/p/a.ts", "/p/b\0.ts"],
        activeTab: "/p/gone.ts",
        expanded: { "/p": ["/p/src", "/elsewhere/x", 1], relative: ["relative/x"], "/q": "no list" },
      }),
    ).toEqual({ space: "code", tabs: ["/p/a.ts"], activeTab: "/p/a.ts", expanded: { "/p": ["/p/src"] } });
  });

  it("opens again the tabs of the open project whose files are still there", async () => {
    const saved = parseWorkspace({ space: "code", tabs: ["/p/a.ts", "/other/x.ts", "/p/gone.ts", "/p/b.ts"], activeTab: "/p/gone.ts", expanded: {} })!;
    const exists = async (p: string) => p !== "/p/gone.ts";
    expect(await tabsToRestore(saved, "/p", exists)).toEqual({
      tabs: [
        { path: "/p/a.ts", dirty: false },
        { path: "/p/b.ts", dirty: false },
      ],
      active: "/p/a.ts",
    });
    // A root that is a prefix of another folder's name is not that folder.
    expect((await tabsToRestore(saved, "/p/a", exists)).tabs).toEqual([]);
  });
});

describe("keeping it saved", () => {
  it("writes once after a burst of changes, only when something changed", async () => {
    vi.useFakeTimers();
    try {
      let value = { n: 0 };
      let notify = () => {};
      const saved: unknown[] = [];
      keepSaved(
        () => value,
        (fn) => (notify = fn),
        async (v) => saved.push(v),
        400,
      );
      notify(); // nothing changed
      await vi.advanceTimersByTimeAsync(1000);
      expect(saved).toEqual([]);
      for (let n = 1; n <= 3; n++) {
        value = { n };
        notify();
        await vi.advanceTimersByTimeAsync(100);
      }
      await vi.advanceTimersByTimeAsync(1000);
      expect(saved).toEqual([{ n: 3 }]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed write does not stop the next ones", async () => {
    let value = 1;
    let notify = () => {};
    const tried: number[] = [];
    const flush = keepSaved(
      () => value,
      (fn) => (notify = fn),
      async (v) => {
        tried.push(v);
        if (v === 2) throw new Error("disk full");
      },
    );
    value = 2;
    notify();
    await flush();
    value = 3;
    notify();
    await flush();
    expect(tried).toEqual([2, 3]);
  });
});
