// Missions: start one (worktree, then the agent), follow its events, record
// it in the journal, and merge, discard or revert its work.
import { api, events, type AgentDonePayload, type AgentStepPayload, type JournalEventIn } from "../api/client";
import { errorText, mergeConflictDetail } from "../api/errors";
import type { UnlistenFn } from "../bridge";
import { Store } from "../lib/store";
import { refreshBranch, reportError, setStatus, shell, toast } from "../shell/state";
import { statusWords } from "./words";
import {
  discardEvent,
  isOwnMerge,
  mergeFailure,
  missionBranch,
  missionFromRow,
  newMissionId,
  spendEvent,
  statusEvent,
  stepEvent,
  stepsFromEvents,
  validateSpec,
  withDone,
  withError,
  withDiscard,
  withStep,
  type Mission,
  type MissionSpec,
} from "./model";

export interface MissionsState {
  byId: Record<string, Mission>;
  // Newest first.
  order: string[];
  // Bumped whenever the journal changed, so views that read it refresh.
  journalTick: number;
  // A merge that stopped on a conflict: mission id and git's message.
  conflict: { id: string; text: string } | null;
  // The last merge that failed otherwise, in the user's words.
  mergeFailed: { id: string; text: string } | null;
}

export const missions = new Store<MissionsState>({ byId: {}, order: [], journalTick: 0, conflict: null, mergeFailed: null });

const followers = new Map<string, UnlistenFn[]>();

function put(m: Mission): void {
  missions.set((s) => ({
    byId: { ...s.byId, [m.id]: m },
    order: s.order.includes(m.id) ? s.order : [m.id, ...s.order],
  }));
}

function get(id: string): Mission | undefined {
  return missions.get().byId[id];
}

function update(id: string, f: (m: Mission) => Mission): Mission | undefined {
  const m = get(id);
  if (!m) return undefined;
  const next = f(m);
  put(next);
  return next;
}

// Journal writes never stop a mission; a failure is shown once per kind.
async function journal(event: JournalEventIn): Promise<void> {
  try {
    await api.journalEmit(event);
    missions.set((s) => ({ journalTick: s.journalTick + 1 }));
  } catch (e) {
    reportError(`Journal (${event.type})`, e);
  }
}

// The events of one mission are written one after the other, in the order
// the page decided them: the journal's mission status is that of the last.
const queues = new Map<string, Promise<void>>();

function record(event: JournalEventIn): Promise<void> {
  const key = event.mission_id ?? "";
  const next = (queues.get(key) ?? Promise.resolve()).then(() => journal(event));
  queues.set(key, next);
  void next.then(() => {
    if (queues.get(key) === next) queues.delete(key);
  });
  return next;
}

// How long the end of a run that exited with 0 waits for an error event:
// the agent's result may have been marked as an error, and that error comes
// right after done. A non-zero exit always brings its error; the wait is
// then only a safety net.
const SETTLE_MS = 1500;
const ERROR_WAIT_MS = 10000;

interface Ending {
  done: AgentDonePayload | null;
  timer: ReturnType<typeof setTimeout> | null;
  recorded: boolean;
}
const endings = new Map<string, Ending>();

function ending(id: string): Ending {
  let e = endings.get(id);
  if (!e) {
    e = { done: null, timer: null, recorded: false };
    endings.set(id, e);
  }
  return e;
}

// Records the end of a run once: its figures, then its one final status.
function finish(id: string, error: string | null): void {
  const e = ending(id);
  if (e.timer) clearTimeout(e.timer);
  e.timer = null;
  const before = get(id);
  if (!before) return;
  if (e.recorded) {
    // An error that came after the end was recorded as a success (a busy
    // page): the run failed after all, and the journal says so. A mission
    // the user has moved on from (merged, discarded) stays as it is.
    if (error === null || before.status !== "review") return;
    const m = update(id, (x) => withError(x, error, Date.now()));
    if (m) void record(statusEvent(m, Date.now(), { error }));
    return;
  }
  e.recorded = true;
  let m = before;
  if (e.done) m = withDone(m, e.done, before.endedMs ?? Date.now());
  if (error !== null) m = withError(m, error, Date.now());
  put(m);
  unfollow(id);
  if (e.done) void record(spendEvent(m, Date.now()));
  void record(statusEvent(m, Date.now(), error !== null ? { error } : {}));
  if (error !== null) {
    if (!m.killed) reportError("Mission failed", error);
    setStatus(`Mission ${statusWords(m.status)}`);
  } else {
    setStatus(m.status === "review" ? `Mission finished: its work waits for review` : `Mission ${statusWords(m.status)}`);
    if (m.status === "review") toast("info", `Mission done: ${m.task}`);
  }
}

function follow(id: string): void {
  if (followers.has(id)) return;
  const offs: UnlistenFn[] = [];
  offs.push(
    events.agentStep(id, (step: AgentStepPayload) => {
      const m = update(id, (x) => withStep(x, step));
      if (m) void record(stepEvent(m, step, Date.now()));
    }),
  );
  offs.push(
    events.agentDone(id, (done) => {
      const e = ending(id);
      if (e.recorded || e.done) return;
      e.done = done;
      // The figures show at once; the status once the run's end is known.
      update(id, (x) => ({ ...withDone(x, done, Date.now()), status: x.status }));
      e.timer = setTimeout(() => finish(id, null), done.exit_code === 0 ? SETTLE_MS : ERROR_WAIT_MS);
    }),
  );
  followers.set(id, offs);
  // The error event is listened to apart from the others: it may come after
  // the end was recorded, and then still corrects it.
  const offError = events.agentError(id, (text) => {
    offError();
    finish(id, String(text));
  });
}

function unfollow(id: string): void {
  for (const off of followers.get(id) ?? []) off();
  followers.delete(id);
}

// Runs the scheduler starts reach the journal through the interface, like
// missions: their start, and their end with its figures.
interface ScheduledRun {
  missionId: string;
  agentName: string;
  agentId: string;
  scheduledAt: string;
}

function followScheduledRuns(): void {
  events.scheduledRun((p) => {
    const run = p as ScheduledRun;
    if (!run || typeof run.missionId !== "string") return;
    const projectId = shell.get().active?.id ?? "scheduler";
    const base = { project_id: projectId, mission_id: null, agent_id: run.agentId ?? null, run_id: run.missionId, actor: "scheduler" };
    void journal({
      ...base,
      ts_ms: Date.now(),
      type: "agent.scheduled_run",
      payload: JSON.stringify({ agentName: run.agentName, agentId: run.agentId, runId: run.missionId, scheduledAt: run.scheduledAt }),
    });
    // An error event, when there is one, comes right after done: the end is
    // written once both had their chance.
    let done: AgentDonePayload | null = null;
    let error: string | null = null;
    let written = false;
    const offs: UnlistenFn[] = [];
    const write = () => {
      if (written) return;
      written = true;
      offs.forEach((off) => off());
      const failed = error !== null || (done !== null && done.exit_code !== 0);
      void journal({
        ...base,
        ts_ms: Date.now(),
        type: failed ? "agent.run_failed" : "agent.run_completed",
        payload: JSON.stringify({ agentName: run.agentName, runId: run.missionId, result: done?.result ?? null, error }),
        tokens_in: done?.input_tokens ?? 0,
        tokens_out: done?.output_tokens ?? 0,
        cost_usd: done?.cost_usd ?? 0,
      });
    };
    offs.push(
      events.agentDone(run.missionId, (d) => {
        done = d;
        setTimeout(write, 500);
      }),
    );
    offs.push(
      events.agentError(run.missionId, (text) => {
        error = String(text);
        if (done) write();
        else setTimeout(write, 500);
      }),
    );
  });
}

// Loads the missions of the journal's mission view, and follows those whose
// agent still runs (the page was reloaded while they ran).
export async function initMissions(): Promise<void> {
  followScheduledRuns();
  try {
    const [rows, live] = await Promise.all([api.missionsCurrent(null), api.agentRunLiveIds().catch(() => [])]);
    const byId: Record<string, Mission> = {};
    const order: string[] = [];
    for (const row of rows.sort((a, b) => b.updated_ms - a.updated_ms)) {
      const m = missionFromRow(row);
      if (!m) continue;
      byId[m.id] = m;
      order.push(m.id);
    }
    missions.set({ byId, order });
    for (const id of live) if (byId[id]) follow(id);
  } catch (e) {
    reportError("Missions", e);
  }
}

export async function refreshMissions(): Promise<void> {
  const known = missions.get().byId;
  const rows = await api.missionsCurrent(null);
  for (const row of rows) {
    const m = missionFromRow(row);
    if (!m) continue;
    const mine = known[m.id];
    // What this page follows live, or has yet to write, is newer than the
    // journal.
    if (mine && (followers.has(m.id) || queues.has(m.id))) continue;
    put(mine ? { ...m, steps: mine.steps, stepsLoaded: mine.stepsLoaded } : m);
  }
}

export async function loadSteps(id: string): Promise<void> {
  const m = get(id);
  if (!m || m.stepsLoaded || followers.has(id)) return;
  try {
    const rows = await api.journalQueryEvents({ missionId: id, limit: 5000 });
    update(id, (x) => ({ ...x, steps: stepsFromEvents(rows), stepsLoaded: true }));
  } catch (e) {
    reportError("Mission steps", e);
  }
}

// Starts a mission in the active project: a worktree on a new branch from
// the base branch, then the agent in it. Answers the mission's id, or null
// when it did not start (the reason has reached the user).
export async function startMission(spec: MissionSpec): Promise<string | null> {
  const invalid = validateSpec(spec);
  if (invalid) {
    reportError("New mission", invalid);
    return null;
  }
  const project = shell.get().active;
  if (!project) {
    reportError("New mission", "open a project first");
    return null;
  }
  const now = Date.now();
  const id = newMissionId(now);
  const branch = missionBranch(spec.task, id);
  let mission: Mission = {
    ...spec,
    task: spec.task.trim(),
    model: spec.model.trim(),
    id,
    projectId: project.id,
    repoPath: project.root,
    branch,
    worktreePath: "",
    status: "starting",
    createdMs: now,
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
  shell.set((s) => ({ busy: [...s.busy, "Starting mission"] }));
  try {
    let worktree: string;
    try {
      worktree = await api.createWorktree(project.root, branch, spec.baseBranch);
    } catch (e) {
      reportError("Mission worktree", e);
      return null;
    }
    mission = { ...mission, worktreePath: worktree, status: "queued" };
    put(mission);
    await record(statusEvent(mission, Date.now()));
    follow(id);
    try {
      await api.agentRun({
        id,
        worktreePath: worktree,
        tool: spec.tool,
        model: mission.model,
        task: mission.task,
        permissionMode: spec.permissionMode || null,
        agentName: null,
      });
    } catch (e) {
      unfollow(id);
      const end = ending(id);
      if (end.recorded) return id;
      end.recorded = true;
      const failed = update(id, (x) => withError(x, errorText(e), Date.now()));
      if (failed) await record(statusEvent(failed, Date.now(), { error: errorText(e) }));
      reportError("Mission start", e);
      return id;
    }
    // Steps may already have arrived and moved it on, or its end be known.
    const started = ending(id).recorded ? get(id) : update(id, (x) => (x.status === "queued" ? { ...x, status: "running" } : x));
    if (started && started.status === "running" && !ending(id).recorded) await record(statusEvent(started, Date.now()));
    setStatus(`Mission started on ${branch}`);
    return id;
  } finally {
    shell.set((s) => {
      const i = s.busy.indexOf("Starting mission");
      return { busy: i < 0 ? s.busy : [...s.busy.slice(0, i), ...s.busy.slice(i + 1)] };
    });
  }
}

export async function killMission(id: string): Promise<void> {
  update(id, (m) => ({ ...m, killed: true }));
  try {
    await api.agentRunKill(id);
    setStatus("Mission stopped");
  } catch (e) {
    update(id, (m) => ({ ...m, killed: false }));
    reportError("Stop mission", e);
  }
}

export async function mergeMission(id: string): Promise<boolean> {
  const m = get(id);
  if (!m) return false;
  missions.set({ conflict: null, mergeFailed: null });
  shell.set((s) => ({ busy: [...s.busy, "Merging"] }));
  try {
    const sha = await api.mergeWorktree(m.repoPath, m.branch);
    const merged = update(id, (x) => ({ ...x, status: "done", mergeSha: sha }));
    if (merged) await record(statusEvent(merged, Date.now(), { mergeSha: sha }));
    setStatus(`Merged ${m.branch} (${sha.slice(0, 8)})`);
    toast("info", `Merged ${m.branch}`);
    await refreshBranch();
    return true;
  } catch (e) {
    const failure = mergeFailure(errorText(e));
    const conflict = mergeConflictDetail(e);
    if (conflict !== null) {
      missions.set({ conflict: { id, text: conflict }, mergeFailed: { id, text: failure.text } });
      reportError("Merge conflict", failure.text);
    } else {
      missions.set({ mergeFailed: { id, text: failure.text } });
      reportError("Merge", failure.text);
    }
    return false;
  } finally {
    shell.set((s) => {
      const i = s.busy.indexOf("Merging");
      return { busy: i < 0 ? s.busy : [...s.busy.slice(0, i), ...s.busy.slice(i + 1)] };
    });
  }
}

// Removes a mission's worktree and branch without merging: the work of one
// waiting for review, or what a failed or stopped one left on disk.
export async function discardMission(id: string): Promise<boolean> {
  const m = get(id);
  if (!m) return false;
  try {
    await api.discardWorktree(m.repoPath, m.worktreePath, m.branch);
  } catch (e) {
    reportError("Discard", e);
    return false;
  }
  const discarded = update(id, withDiscard);
  if (discarded) await record(discardEvent(m, discarded, Date.now()));
  missions.set((s) => ({
    conflict: s.conflict?.id === id ? null : s.conflict,
    mergeFailed: s.mergeFailed?.id === id ? null : s.mergeFailed,
  }));
  setStatus(`Discarded ${m.branch}`);
  return true;
}

// What of a mission is still on disk: its worktree folder and its branch.
export interface Leftovers {
  worktree: boolean;
  branch: boolean;
}

export async function missionLeftovers(id: string): Promise<Leftovers | null> {
  const m = get(id);
  if (!m) return null;
  const [worktree, branches] = await Promise.all([
    m.worktreePath ? api.readDir(m.worktreePath).then(() => true, () => false) : Promise.resolve(false),
    api.gitBranches(m.repoPath).catch(() => null),
  ]);
  if (branches === null) return null;
  return { worktree, branch: branches.includes(m.branch) };
}

// Whether the mission's recorded merge is the merge commit it made, found
// in the history of the project's current branch.
export async function ownMergeOf(id: string): Promise<boolean> {
  const m = get(id);
  if (!m || !m.mergeSha) return false;
  try {
    return isOwnMerge(await api.gitLog(m.repoPath, 1000), m.mergeSha, m.branch);
  } catch {
    return false;
  }
}

export async function revertMission(id: string): Promise<boolean> {
  const m = get(id);
  if (!m || !m.mergeSha) return false;
  if (!(await ownMergeOf(id))) {
    reportError("Revert", `${m.mergeSha.slice(0, 8)} is not the merge commit of ${m.branch} on the current branch: nothing was reverted`);
    return false;
  }
  try {
    const head = await api.gitRevertMerge(m.repoPath, m.mergeSha);
    const reverted = update(id, (x) => ({ ...x, status: "reverted" }));
    if (reverted) await record(statusEvent(reverted, Date.now(), { revertSha: head }));
    setStatus(`Reverted the merge of ${m.branch}`);
    return true;
  } catch (e) {
    reportError("Revert", e);
    return false;
  }
}
