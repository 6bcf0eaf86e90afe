// The end of a mission's run as the page records it: one final status, after
// the run's figures, whatever order and timing the done and error events
// take. The commands and events are stand-ins; the journal writes are kept
// in the order they were sent.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentDonePayload, JournalEventIn } from "../api/client";

const listeners = new Map<string, (p: unknown) => void>();
const written: JournalEventIn[] = [];

vi.mock("../api/client", () => ({
  api: {
    createWorktree: async () => "/r/.vorn/worktrees/w",
    agentRun: async () => null,
    journalEmit: async (e: JournalEventIn) => {
      written.push(e);
      return written.length;
    },
  },
  events: {
    agentStep: (id: string, cb: (p: unknown) => void) => on(`step/${id}`, cb),
    agentDone: (id: string, cb: (p: unknown) => void) => on(`done/${id}`, cb),
    agentError: (id: string, cb: (p: unknown) => void) => on(`error/${id}`, cb),
    scheduledRun: () => () => {},
  },
}));

function on(name: string, cb: (p: unknown) => void) {
  listeners.set(name, cb);
  return () => {
    if (listeners.get(name) === cb) listeners.delete(name);
  };
}

function emit(name: string, payload: unknown) {
  listeners.get(name)?.(payload);
}

const { missions, startMission } = await import("./missions");
const { shell } = await import("../shell/state");

const done = (exit_code: number): AgentDonePayload => ({
  result: "r",
  exit_code,
  duration_ms: 1,
  input_tokens: 3,
  output_tokens: 2,
  cost_usd: 0.01,
  tool_count: 0,
  cache_read_input_tokens: null,
  session_id: null,
});

async function start(): Promise<string> {
  shell.set({ active: { id: "p1", root: "/r", brainId: null, active: true, gitInitNote: null } });
  const id = await startMission({ task: "t", tool: "claude", model: "m", permissionMode: "default", baseBranch: "main" });
  expect(id).not.toBeNull();
  return id!;
}

// Lets the page's queued journal writes run.
async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

const endOf = (id: string) => written.filter((e) => e.mission_id === id && e.type !== "mission.created" && e.type !== "mission.started").map((e) => e.type);

describe("the end of a mission's run", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    written.length = 0;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("a clean run waits for a possible error, then asks for review once", async () => {
    const id = await start();
    emit(`done/${id}`, done(0));
    await settle();
    expect(endOf(id)).toEqual([]);
    expect(missions.get().byId[id].status).toBe("running");
    await vi.advanceTimersByTimeAsync(2000);
    await settle();
    expect(endOf(id)).toEqual(["spend.tokens", "mission.review_requested"]);
    expect(missions.get().byId[id].status).toBe("review");
  });

  it("a result marked as an error fails the mission once, never asking for review", async () => {
    const id = await start();
    emit(`done/${id}`, done(0));
    emit(`error/${id}`, "agent_run: claude reported is_error in its result — no");
    await vi.advanceTimersByTimeAsync(20000);
    await settle();
    expect(endOf(id)).toEqual(["spend.tokens", "mission.failed"]);
    expect(missions.get().byId[id]).toMatchObject({ status: "failed", tokensIn: 3 });
  });

  it("an exit-code failure is written once, with its error", async () => {
    const id = await start();
    emit(`done/${id}`, done(3));
    await vi.advanceTimersByTimeAsync(100);
    emit(`error/${id}`, "agent_run: 'claude' exited with code 3");
    await vi.advanceTimersByTimeAsync(20000);
    await settle();
    expect(endOf(id)).toEqual(["spend.tokens", "mission.failed"]);
    const failed = written.find((e) => e.type === "mission.failed")!;
    expect(JSON.parse(failed.payload)).toMatchObject({ error: "agent_run: 'claude' exited with code 3", mission: { status: "failed" } });
  });

  it("a run that could not start fails on its error alone", async () => {
    const id = await start();
    emit(`error/${id}`, "agent_run: spawn 'claude' failed: not found");
    await settle();
    expect(endOf(id)).toEqual(["mission.failed"]);
  });

  it("an error that comes after the review was recorded still fails the mission", async () => {
    const id = await start();
    emit(`done/${id}`, done(0));
    await vi.advanceTimersByTimeAsync(2000);
    emit(`error/${id}`, "late");
    await settle();
    expect(endOf(id)).toEqual(["spend.tokens", "mission.review_requested", "mission.failed"]);
    expect(missions.get().byId[id].status).toBe("failed");
  });
});
