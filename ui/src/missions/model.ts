// Missions as the interface keeps them: what was asked, where it runs, what
// the agent has done so far, and the journal events that record it. Pure
// functions; missions.ts does the calls.
import type { AgentDonePayload, AgentStepPayload, JournalEventIn, MissionRow } from "../api/client";

export type MissionStatus =
  | "starting"
  | "queued"
  | "running"
  | "review"
  | "done"
  | "failed"
  | "cancelled"
  | "reverted"
  | "paused";

export interface MissionSpec {
  task: string;
  tool: "claude" | "codex";
  model: string;
  permissionMode: string;
  baseBranch: string;
}

export interface Mission extends MissionSpec {
  id: string;
  projectId: string;
  repoPath: string;
  branch: string;
  worktreePath: string;
  status: MissionStatus;
  createdMs: number;
  endedMs: number | null;
  steps: AgentStepPayload[];
  toolCount: number;
  tokensIn: number;
  tokensOut: number;
  costUsd: number;
  result: string | null;
  error: string | null;
  mergeSha: string | null;
  // Its worktree and branch were removed without a merge.
  discarded: boolean;
  killed: boolean;
  // The steps of a mission the page did not follow live come from the journal.
  stepsLoaded: boolean;
}

export const PERMISSION_MODES = ["default", "acceptEdits", "plan", "bypassPermissions"] as const;

export function newMissionId(now: number, random: () => number = Math.random): string {
  const r = Math.floor(random() * 0x100000)
    .toString(36)
    .padStart(4, "0");
  return `m${now.toString(36)}${r}`;
}

// The branch of a mission: "vorn/" and a short form of the task, then the
// end of the mission id so two missions with one task never share a branch.
// Only characters that every git ref accepts are kept.
export function missionBranch(task: string, id: string): string {
  const words = task
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9]+/g, " ")
    .trim()
    .split(" ")
    .filter(Boolean)
    .slice(0, 5);
  const slug = words.join("-").slice(0, 40).replace(/-+$/, "") || "mission";
  return `vorn/${slug}-${id.slice(-6)}`;
}

export function validateSpec(spec: MissionSpec): string | null {
  if (!spec.task.trim()) return "Describe the task of the mission.";
  if (spec.tool !== "claude" && spec.tool !== "codex") return "Choose the claude or codex tool.";
  if (!spec.model.trim()) return "Name the model the tool should use.";
  if (!spec.baseBranch.trim()) return "Choose the branch the mission starts from.";
  return null;
}

// The part of a mission kept in the journal's mission view.
export function snapshot(m: Mission): Record<string, unknown> {
  return {
    id: m.id,
    task: m.task,
    tool: m.tool,
    model: m.model,
    permissionMode: m.permissionMode,
    baseBranch: m.baseBranch,
    branch: m.branch,
    worktreePath: m.worktreePath,
    repoPath: m.repoPath,
    status: m.status,
    createdMs: m.createdMs,
    endedMs: m.endedMs,
    toolCount: m.toolCount,
    tokensIn: m.tokensIn,
    tokensOut: m.tokensOut,
    costUsd: m.costUsd,
    result: m.result,
    error: m.error,
    mergeSha: m.mergeSha,
    discarded: m.discarded,
  };
}

function str(v: unknown, fallback = ""): string {
  return typeof v === "string" ? v : fallback;
}
function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

const STATUSES: MissionStatus[] = ["starting", "queued", "running", "review", "done", "failed", "cancelled", "reverted", "paused"];

// A mission of the journal's mission view; null when its snapshot does not
// describe a mission of this interface (no worktree or branch).
export function missionFromRow(row: MissionRow): Mission | null {
  let data: Record<string, unknown>;
  try {
    const parsed = JSON.parse(row.data);
    if (!parsed || typeof parsed !== "object") return null;
    data = parsed as Record<string, unknown>;
  } catch {
    return null;
  }
  const branch = str(data.branch);
  const worktreePath = str(data.worktreePath);
  if (!branch || !worktreePath) return null;
  const status = (STATUSES as string[]).includes(row.status) ? (row.status as MissionStatus) : "queued";
  const tool = data.tool === "codex" ? "codex" : "claude";
  return {
    id: row.mission_id,
    projectId: row.project_id,
    repoPath: str(data.repoPath),
    task: str(data.task),
    tool,
    model: str(data.model),
    permissionMode: str(data.permissionMode, "default"),
    baseBranch: str(data.baseBranch),
    branch,
    worktreePath,
    status,
    createdMs: num(data.createdMs, row.updated_ms),
    endedMs: typeof data.endedMs === "number" ? data.endedMs : null,
    steps: [],
    toolCount: num(data.toolCount),
    tokensIn: num(data.tokensIn),
    tokensOut: num(data.tokensOut),
    costUsd: num(data.costUsd),
    result: typeof data.result === "string" ? data.result : null,
    error: typeof data.error === "string" ? data.error : null,
    mergeSha: typeof data.mergeSha === "string" ? data.mergeSha : null,
    discarded: data.discarded === true,
    killed: false,
    stepsLoaded: false,
  };
}

// A mission once its step arrived.
export function withStep(m: Mission, step: AgentStepPayload): Mission {
  return {
    ...m,
    status: m.status === "starting" || m.status === "queued" ? "running" : m.status,
    steps: [...m.steps, step],
    toolCount: step.kind === "tool" ? m.toolCount + 1 : m.toolCount,
  };
}

// A mission once its run ended: the figures of the done event, and the
// status it ends in (a run the user killed is cancelled; a non-zero exit
// failed; otherwise its work waits for review).
export function withDone(m: Mission, done: AgentDonePayload, now: number): Mission {
  const status: MissionStatus = m.killed ? "cancelled" : done.exit_code === 0 ? "review" : "failed";
  return {
    ...m,
    status,
    endedMs: now,
    toolCount: done.tool_count,
    tokensIn: done.input_tokens,
    tokensOut: done.output_tokens,
    costUsd: done.cost_usd,
    result: done.result || m.result,
  };
}

// A mission once its error event arrived (after done, or alone when the
// run could not start).
export function withError(m: Mission, error: string, now: number): Mission {
  const status: MissionStatus = m.killed ? "cancelled" : "failed";
  return { ...m, status, error, endedMs: m.endedMs ?? now };
}

export const STATUS_EVENT: Record<string, string> = {
  queued: "mission.created",
  running: "mission.started",
  review: "mission.review_requested",
  done: "mission.approved",
  failed: "mission.failed",
  cancelled: "mission.cancelled",
  reverted: "mission.reverted",
};

// The journal event that records a mission's status, with its snapshot.
export function statusEvent(m: Mission, now: number, extra: Record<string, unknown> = {}): JournalEventIn {
  return {
    ts_ms: now,
    project_id: m.projectId,
    mission_id: m.id,
    agent_id: m.tool,
    run_id: m.id,
    actor: "user",
    type: STATUS_EVENT[m.status] ?? "mission.step",
    payload: JSON.stringify({ mission: snapshot(m), ...extra }),
  };
}

export function stepEvent(m: Mission, step: AgentStepPayload, now: number): JournalEventIn {
  return {
    ts_ms: now,
    project_id: m.projectId,
    mission_id: m.id,
    agent_id: m.tool,
    run_id: m.id,
    actor: "agent",
    type: step.kind === "tool" ? "tool.called" : "mission.step",
    payload: JSON.stringify({ kind: step.kind, name: step.name, summary: step.summary, text: step.text }),
  };
}

export function spendEvent(m: Mission, now: number): JournalEventIn {
  return {
    ts_ms: now,
    project_id: m.projectId,
    mission_id: m.id,
    agent_id: m.tool,
    run_id: m.id,
    actor: "agent",
    type: "spend.tokens",
    payload: JSON.stringify({ model: m.model, tool: m.tool }),
    tokens_in: m.tokensIn,
    tokens_out: m.tokensOut,
    cost_usd: m.costUsd,
  };
}

// The steps recorded in the journal for a mission, oldest first.
export function stepsFromEvents(rows: { type: string; payload: string; seq: number }[]): AgentStepPayload[] {
  return rows
    .filter((r) => r.type === "mission.step" || r.type === "tool.called")
    .sort((a, b) => a.seq - b.seq)
    .flatMap((r) => {
      try {
        const p = JSON.parse(r.payload) as Partial<AgentStepPayload>;
        if (typeof p.kind !== "string") return [];
        return [{ kind: p.kind, name: p.name ?? null, summary: p.summary ?? null, text: p.text ?? null }];
      } catch {
        return [];
      }
    });
}

export function formatCost(usd: number): string {
  if (!usd) return "$0.00";
  return usd < 1 ? `$${usd.toFixed(4)}` : `$${usd.toFixed(2)}`;
}

// A mission once its worktree and branch were removed without a merge: one
// waiting for review is cancelled by that; a failed or stopped one keeps its
// status.
export function withDiscard(m: Mission): Mission {
  return { ...m, status: m.status === "review" ? "cancelled" : m.status, discarded: true };
}

// The event that records such a removal.
export function discardEvent(before: Mission, after: Mission, now: number): JournalEventIn {
  const e = statusEvent(after, now, { discarded: true });
  return before.status === "review" ? e : { ...e, type: "mission.discarded" };
}

// Whether the commit `sha` of the target's history is the merge commit this
// mission made: the merge names the mission's branch in its subject. A
// recorded hash that is another mission's merge (or no merge at all) is not.
export function isOwnMerge(log: { hash: string; subject: string }[], sha: string, branch: string): boolean {
  if (!sha) return false;
  const entry = log.find((e) => e.hash === sha);
  return entry !== undefined && entry.subject === `merge(agent): ${branch}`;
}

// What a failed merge means for the user, from the merge's error text.
export interface MergeFailure {
  kind: "nothing" | "local-changes" | "untracked" | "conflict" | "other";
  text: string;
  files: string[];
}

// The paths git lists, one per tab-indented line, under the line that
// contains `heading`.
function listedFiles(detail: string, heading: string): string[] {
  const lines = detail.split("\n");
  const at = lines.findIndex((l) => l.includes(heading));
  if (at < 0) return [];
  const out: string[] = [];
  for (const l of lines.slice(at + 1)) {
    if (!/^\s/.test(l) || !l.trim()) break;
    out.push(l.trim());
  }
  return out;
}

export function mergeFailure(error: string): MergeFailure {
  if (error.includes("nothing to merge: the branch")) {
    return {
      kind: "nothing",
      text: "Nothing to merge: the branch has no changes. Discard the mission to remove its worktree and branch.",
      files: [],
    };
  }
  const local = listedFiles(error, "Your local changes to the following files would be overwritten by merge");
  if (local.length) {
    return {
      kind: "local-changes",
      text: `The merge was undone: local changes to these files in the project block it: ${local.join(", ")}. Commit or stash them, or discard the mission.`,
      files: local,
    };
  }
  const untracked = listedFiles(error, "untracked working tree files would be overwritten by merge");
  if (untracked.length) {
    return {
      kind: "untracked",
      text: `The merge was undone: untracked files in the project are in its way: ${untracked.join(", ")}. Move or remove them, or discard the mission.`,
      files: untracked,
    };
  }
  const marker = "MERGE_CONFLICT: ";
  const at = error.indexOf(marker);
  if (at >= 0) {
    const detail = error.slice(at + marker.length).trim();
    const files = [...detail.matchAll(/^CONFLICT \([^)]*\): Merge conflict in (.+)$/gm)].map((m) => m[1].trim());
    return {
      kind: "conflict",
      text: `The merge stopped on a conflict and was undone${files.length ? `: ${files.join(", ")}` : ""}. Merge the base into the mission's branch by hand, or discard the mission.`,
      files,
    };
  }
  return { kind: "other", text: error, files: [] };
}

// The files a mission changed that the project also holds uncommitted
// changes to: a merge would stop on them.
export function blockingChanges(changed: string[], status: { path: string }[]): string[] {
  const mine = new Set(changed);
  const out: string[] = [];
  for (const e of status) {
    for (const p of e.path.split(" -> ")) if (mine.has(p) && !out.includes(p)) out.push(p);
  }
  return out;
}

export function isFinished(s: MissionStatus): boolean {
  return s === "review" || s === "done" || s === "failed" || s === "cancelled" || s === "reverted";
}
