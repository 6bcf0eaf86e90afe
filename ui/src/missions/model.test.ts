import { describe, expect, it } from "vitest";
import type { AgentDonePayload, MissionRow } from "../api/client";
import {
  formatCost,
  missionBranch,
  missionFromRow,
  snapshot,
  statusEvent,
  stepsFromEvents,
  validateSpec,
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
