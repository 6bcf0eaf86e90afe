import { describe, expect, it } from "vitest";
import { failureTarget, isNoTestTool, runSummary } from "./results";

const f = (file: string | null, line: number | null = null) => ({ name: "t", message: "m", file, line });

describe("failure targets", () => {
  it.each([
    [f("src/a.test.js", 12), { path: "/p/shop/src/a.test.js", line: 12 }],
    [f("./src/a.test.js"), { path: "/p/shop/src/a.test.js", line: null }],
    [f("/abs/b.py", 3), { path: "/abs/b.py", line: 3 }],
    [f("file:///abs/c.ts", 1), { path: "/abs/c.ts", line: 1 }],
    [f("../other/d.js", 2), { path: "/p/other/d.js", line: 2 }],
    [f(null), null],
  ])("%o", (failure, want) => {
    expect(failureTarget("/p/shop/", failure)).toEqual(want);
  });
});

describe("summaries", () => {
  it("counts, or says the run failed when nothing was counted", () => {
    expect(runSummary({ ok: false, tool: "npm", passed: 3, failed: 1, total: 4, durationMs: 1234 })).toBe("3 passed, 1 failed in 1.2 s (npm)");
    expect(runSummary({ ok: false, tool: "pytest", passed: 0, failed: 0, total: 0, durationMs: 50 })).toBe("the run failed in 0.1 s (pytest)");
  });
});

describe("a folder with no test tool", () => {
  it("is told apart from other failures", () => {

    expect(isNoTestTool("run_tests: no recognised test tool found in '/p'")).toBe(true);
    expect(isNoTestTool("no recognised test tool found in '/p'")).toBe(true);
    expect(isNoTestTool("run_tests: failed to spawn 'pytest': No such file or directory")).toBe(false);
  });
});
