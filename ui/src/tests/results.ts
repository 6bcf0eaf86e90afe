// Where a failing test points: the file (made absolute against the project
// root when the runner gave it relative) and the line, or null.
import type { TestFailure } from "../api/client";

export function failureTarget(root: string, f: TestFailure): { path: string; line: number | null } | null {
  if (!f.file) return null;
  let file = f.file.replace(/^file:\/\//, "");
  if (!file.startsWith("/")) file = `${root.replace(/\/+$/, "")}/${file.replace(/^\.\//, "")}`;
  const parts: string[] = [];
  for (const seg of file.split("/")) {
    if (seg === "..") parts.pop();
    else if (seg !== "." && seg !== "") parts.push(seg);
  }
  return { path: "/" + parts.join("/"), line: f.line ?? null };
}

// "3 passed, 1 failed in 1.2 s (npm)".
export function runSummary(r: { ok: boolean; tool: string; passed: number; failed: number; total: number; durationMs: number }): string {
  const secs = (r.durationMs / 1000).toFixed(1);
  const counts = r.total === 0 && !r.ok ? "the run failed" : `${r.passed} passed, ${r.failed} failed`;
  return `${counts} in ${secs} s (${r.tool})`;
}

// How the test runner recognises each tool it supports, for a folder in
// which it found none.
export const SUPPORTED_TEST_TOOLS =
  'The Tests panel runs npm (a "test" script in package.json), cargo (a Cargo.toml) or pytest (a pyproject.toml or a pytest.ini; test files alone are not enough, an empty pytest.ini will do).';

// Whether a run's error says the folder has no test tool the runner knows.
export function isNoTestTool(error: string): boolean {
  return error.includes("no recognised test tool found");
}
