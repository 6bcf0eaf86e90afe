import { describe, expect, it } from "vitest";
import { errorText, mergeConflictDetail, plainText, presentError } from "./errors";

describe("presentError", () => {
  it.each([
    ["project_register: '/tmp/x' is not a directory", "'/tmp/x' is not a folder"],
    ["run_tests: no recognised test tool found in '/p'", "no recognised test tool found in '/p'"],
    ["agent_run: run_shell: timed out", "timed out"],
    ["agent_run error: boom", "boom"],
    ["vault: the keyring did not answer", "the keyring did not answer"],
    // Not an internal name: a tool's own prefix stays.
    ["fatal: not a git repository", "fatal: not a git repository"],
    ["git status error: fatal: bad", "git status error: fatal: bad"],
    // Internal names inside the text are left alone.
    ["could not run project_register: busy", "could not run project_register: busy"],
    ["MERGE_CONFLICT: CONFLICT (content)", "MERGE_CONFLICT: CONFLICT (content)"],
    ["'claude' exited with code 2", "'claude' exited with code 2"],
    ["run_tests: ", "unknown error"],
  ])("%j", (raw, shown) => {
    expect(presentError(raw)).toBe(shown);
    // Whatever the command rejected with, the same text is shown.
    expect(presentError(new Error(raw))).toBe(shown);
  });

  it("leaves the raw text to code that reads it", () => {
    const raw = "agent_merge_worktree: MERGE_CONFLICT: CONFLICT (content): Merge conflict in a.txt";
    expect(errorText(raw)).toBe(raw);
    expect(mergeConflictDetail(raw)).toBe("CONFLICT (content): Merge conflict in a.txt");
  });

  it("says an error record without a message in words, not as its JSON", () => {
    expect(presentError({ code: 5, kind: "busy" })).toBe("code: 5; kind: busy");
    expect(presentError({ step: { name: "index", ok: false }, tried: [1, 2] })).toBe("step: (name: index; ok: false); tried: 1, 2");
    expect(presentError({ message: "gone", code: 1 })).toBe("gone");
    expect(presentError({})).toBe("unknown error");
  });
});

describe("plainText", () => {
  it("writes out a child's message passed on as a JSON string and drops its colour codes", () => {
    const message = "page.goto: net::ERR_CONNECTION_REFUSED at http://127.0.0.1:9/\nCall log:\n  \u001b[2m- navigating to \"http://127.0.0.1:9/\"\u001b[22m\n";
    const raw = `Playwright navigate failed: ${JSON.stringify(message)}`;
    expect(plainText(raw)).toBe('Playwright navigate failed: page.goto: net::ERR_CONNECTION_REFUSED at http://127.0.0.1:9/\nCall log:\n  - navigating to "http://127.0.0.1:9/"');
    expect(presentError(raw)).not.toMatch(/\\n|\u001b|\[2m/);
  });
  it.each([
    ['no such key "a b"', 'no such key "a b"'],
    ['broken "\\q"', 'broken "\\q"'],
    ["plain \u001b[31mred\u001b[0m text", "plain red text"],
    ["'/x' is not a directory", "'/x' is not a directory"],
  ])("%j", (raw, shown) => expect(plainText(raw)).toBe(shown));
});
