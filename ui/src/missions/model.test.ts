import { describe, expect, it } from "vitest";
import type { AgentDonePayload, MissionRow } from "../api/client";
import {
  blockingChanges,
  discardEvent,
  formatCost,
  isOwnMerge,
  mergeFailure,
  missionBranch,
  missionFromRow,
  snapshot,
  statusEvent,
  stepsFromEvents,
  validateSpec,
  withDiscard,
  withDone,
  withError,
  withStep,
  type Mission,
} from "./model";

const base: Mission = {
  id: "mabc123",
  projectId: "p1",
  repoPath: "/r",
  task: "Fix it",
  tool: "claude",
  model: "sonnet",
  permissionMode: "acceptEdits",
  baseBranch: "main",
  branch: "vorn/fix-it-abc123",
  worktreePath: "/r/.vorn/worktrees/vorn-fix-it-abc123",
  status: "queued",
  createdMs: 1,
  endedMs: null,
  steps: [],
  toolCount: 0,
  tokensIn: 0,
  tokensOut: 0,
  costUsd: 0,
  result: null,
  error: null,
  mergeSha: null,
  discarded: false,
  killed: false,
  stepsLoaded: true,
};

const done = (exit_code: number): AgentDonePayload => ({
  result: "ok",
  exit_code,
  duration_ms: 5,
  input_tokens: 10,
  output_tokens: 2,
  cost_usd: 0.5,
  tool_count: 3,
  cache_read_input_tokens: null,
  session_id: "s",
});

describe("mission branches", () => {
  it.each([
    ["Add a greeting file", "m1234abcdef", "vorn/add-a-greeting-file-abcdef"],
    ["  Fix: the «weird» bug!! now ", "mzzzzzz", "vorn/fix-the-weird-bug-now-zzzzzz"],
    ["日本語だけ", "m000001", "vorn/mission-000001"],
    ["Éléphant café", "mqqqqqq", "vorn/elephant-cafe-qqqqqq"],
  ])("%j -> %s", (task, id, branch) => {
    expect(missionBranch(task, id)).toBe(branch);
  });

  it("keeps branches short and valid for git", () => {
    const b = missionBranch("word ".repeat(50), "mabcdefgh");
    expect(b.length).toBeLessThanOrEqual(5 + 40 + 7);
    expect(b).toMatch(/^vorn\/[a-z0-9-]+$/);
    expect(b).not.toMatch(/--|-\/|\/-/);
  });
});

describe("mission lifecycle", () => {
  it("runs with its first step and counts tool calls", () => {
    let m = withStep(base, { kind: "system", name: "init", summary: null, text: null });
    expect(m.status).toBe("running");
    m = withStep(m, { kind: "tool", name: "Bash", summary: "Bash ls", text: null });
    expect(m.toolCount).toBe(1);
    expect(m.steps).toHaveLength(2);
  });

  it("ends in review, failed or cancelled, with the done event's figures", () => {
    const ok = withDone({ ...base, status: "running" }, done(0), 99);
    expect(ok).toMatchObject({ status: "review", toolCount: 3, tokensIn: 10, tokensOut: 2, costUsd: 0.5, endedMs: 99 });
    expect(withDone(base, done(1), 99).status).toBe("failed");
    expect(withDone({ ...base, killed: true }, done(-1), 99).status).toBe("cancelled");
    // An error after a clean exit (is_error in the result) fails the mission.
    expect(withError(ok, "agent_run: claude reported is_error", 100)).toMatchObject({ status: "failed", endedMs: 99 });
    expect(withError({ ...base, killed: true }, "killed", 100).status).toBe("cancelled");
  });

  it("validates what the form asks", () => {
    const spec = { task: "x", tool: "claude" as const, model: "sonnet", permissionMode: "default", baseBranch: "main" };
    expect(validateSpec(spec)).toBeNull();
    expect(validateSpec({ ...spec, task: " " })).toMatch(/task/);
    expect(validateSpec({ ...spec, model: "" })).toMatch(/model/);
    expect(validateSpec({ ...spec, baseBranch: "" })).toMatch(/branch/);
  });
});

describe("missions in the journal", () => {
  it("round-trips through the mission view's snapshot", () => {
    const m = { ...base, status: "review" as const, toolCount: 2, costUsd: 0.25, mergeSha: null };
    const ev = statusEvent(m, 5);
    expect(ev.type).toBe("mission.review_requested");
    const row: MissionRow = { mission_id: m.id, project_id: "p1", status: "review", data: JSON.stringify(JSON.parse(ev.payload).mission), updated_ms: 5 };
    const back = missionFromRow(row)!;
    expect(snapshot(back)).toEqual(snapshot(m));
  });

  it("keeps a discard apart from a stop", () => {
    const review = { ...base, status: "review" as const };
    const gone = withDiscard(review);
    expect(gone).toMatchObject({ status: "cancelled", discarded: true });
    expect(discardEvent(review, gone, 7).type).toBe("mission.cancelled");
    // A failed or stopped mission keeps its status when its leftovers go.
    for (const status of ["failed", "cancelled"] as const) {
      const m = { ...base, status, killed: status === "cancelled" };
      const after = withDiscard(m);
      expect(after).toMatchObject({ status, discarded: true });
      const ev = discardEvent(m, after, 8);
      expect(ev.type).toBe("mission.discarded");
      expect(JSON.parse(ev.payload)).toMatchObject({ mission: { status, discarded: true }, discarded: true });
    }
    const row: MissionRow = { mission_id: base.id, project_id: "p1", status: "failed", data: JSON.stringify(snapshot(withDiscard({ ...base, status: "failed" }))), updated_ms: 1 };
    expect(missionFromRow(row)).toMatchObject({ status: "failed", discarded: true });
    expect(missionFromRow({ ...row, data: JSON.stringify({ ...snapshot(base), discarded: undefined }) })!.discarded).toBe(false);
  });

  it("ignores rows that are no mission of the interface", () => {
    const row = (data: string): MissionRow => ({ mission_id: "x", project_id: "p", status: "running", data, updated_ms: 1 });
    expect(missionFromRow(row('{"missionId":"x"}'))).toBeNull();
    expect(missionFromRow(row("not json"))).toBeNull();
    expect(missionFromRow(row("[1]"))).toBeNull();
  });

  it("reads the steps back in order", () => {
    const rows = [
      { seq: 3, type: "tool.called", payload: '{"kind":"tool","name":"Bash","summary":"ls","text":null}' },
      { seq: 1, type: "mission.created", payload: "{}" },
      { seq: 2, type: "mission.step", payload: '{"kind":"text","name":null,"summary":"hi","text":"hi"}' },
      { seq: 4, type: "mission.step", payload: "broken" },
    ];
    expect(stepsFromEvents(rows).map((s) => s.kind)).toEqual(["text", "tool"]);
  });

  it("shows costs with the precision they need", () => {
    expect(formatCost(0)).toBe("$0.00");
    expect(formatCost(0.0123)).toBe("$0.0123");
    expect(formatCost(12.5)).toBe("$12.50");
  });
});

describe("merges", () => {
  const log = [
    { hash: "c".repeat(40), subject: "merge(agent): vorn/second-222222" },
    { hash: "b".repeat(40), subject: "feat(agent): mission on vorn/second-222222" },
    { hash: "a".repeat(40), subject: "merge(agent): vorn/first-111111" },
  ];

  it("offers the revert only for the mission's own merge on the current branch", () => {
    expect(isOwnMerge(log, "a".repeat(40), "vorn/first-111111")).toBe(true);
    // The hash of another mission's merge, as an old page recorded it for a
    // mission with nothing to merge.
    expect(isOwnMerge(log, "a".repeat(40), "vorn/idle-333333")).toBe(false);
    expect(isOwnMerge(log, "b".repeat(40), "vorn/second-222222")).toBe(false);
    expect(isOwnMerge(log, "d".repeat(40), "vorn/first-111111")).toBe(false);
    expect(isOwnMerge(log, "", "vorn/first-111111")).toBe(false);
  });

  it.each([
    [
      "agent_merge_worktree: nothing to merge: the branch 'vorn/x-1' has no changes",
      "nothing",
      [],
      /^Nothing to merge: the branch has no changes\./,
    ],
    [
      "agent_merge_worktree: git merge error: Merge with strategy ort failed.\nerror: Your local changes to the following files would be overwritten by merge:\n\tsrc/greet.py\n\tREADME.md\nPlease commit your changes or stash them before you merge.\nAborting",
      "local-changes",
      ["src/greet.py", "README.md"],
      /^The merge was undone: local changes to these files in the project block it: src\/greet\.py, README\.md\. Commit or stash them, or discard the mission\.$/,
    ],
    [
      "agent_merge_worktree: git merge error: error: The following untracked working tree files would be overwritten by merge:\n\tnew.txt\nPlease move or remove them before you merge.\nAborting",
      "untracked",
      ["new.txt"],
      /in its way: new\.txt\. Move or remove them/,
    ],
    [
      "MERGE_CONFLICT: Auto-merging README.md\nCONFLICT (content): Merge conflict in README.md\nAutomatic merge failed; fix conflicts and then commit the result.",
      "conflict",
      ["README.md"],
      /^The merge stopped on a conflict and was undone: README\.md\./,
    ],
    ["agent_merge_worktree: git add failed: No such file or directory (os error 2)", "other", [], /git add failed/],
  ])("says in the user's words why a merge failed (%#)", (error, kind, files, text) => {
    const f = mergeFailure(error);
    expect(f.kind).toBe(kind);
    expect(f.files).toEqual(files);
    expect(f.text).toMatch(text);
    expect(f.text).not.toMatch(kind === "other" ? /^$/ : /fix conflicts and then commit/);
  });

  it("finds the files a local change would block the merge on", () => {
    const status = [
      { path: "src/greet.py", status: "modified" },
      { path: "notes.txt", status: "untracked" },
      { path: "old.txt -> new.txt", status: "renamed" },
    ];
    expect(blockingChanges(["src/greet.py", "new.txt", "other.py"], status)).toEqual(["src/greet.py", "new.txt"]);
    expect(blockingChanges(["other.py"], status)).toEqual([]);
  });
});
