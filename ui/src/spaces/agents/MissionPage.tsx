import { useEffect, useRef, useState } from "preact/hooks";
import { useStore } from "../../lib/store";
import { discardMission, killMission, loadSteps, missionLeftovers, missions, type Leftovers } from "../../missions/missions";
import { presentError } from "../../api/errors";
import { formatCost, type Mission } from "../../missions/model";
import { elapsedWords, stepWords, statusWords } from "../../missions/words";
import { confirmAction } from "../../shell/dialogs";
import { reportError, shell } from "../../shell/state";

export function StatusBadge({ status }: { status: string }) {
  return <span class={`badge badge-${status}`}>{statusWords(status)}</span>;
}

// The time a mission has run: to its end, or to now while it runs (read
// again every second).
function Elapsed({ m, running }: { m: Mission; running: boolean }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [running]);
  const end = m.endedMs ?? (running ? now : null);
  return <>{end === null ? "—" : elapsedWords(end - m.createdMs)}</>;
}

// What a failed, stopped or discarded mission still has on disk, and its
// removal.
function LeftOnDisk({ m }: { m: Mission }) {
  const [left, setLeft] = useState<Leftovers | null>(null);
  const [working, setWorking] = useState(false);
  const check = async () => setLeft(await missionLeftovers(m.id));
  useEffect(() => {
    setLeft(null);
    void check();
  }, [m.id, m.status, m.discarded]);
  const remove = async () => {
    if (!(await confirmAction(`Remove what this mission left on disk? Its worktree and branch ${m.branch} are removed; its work is lost.`, "Remove")))
      return;
    setWorking(true);
    try {
      if (!(await discardMission(m.id))) return;
      const after = await missionLeftovers(m.id);
      setLeft(after);
      if (after && (after.worktree || after.branch))
        reportError("Remove", `could not remove ${[after.worktree && m.worktreePath, after.branch && `the branch ${m.branch}`].filter(Boolean).join(" and ")}`);
    } finally {
      setWorking(false);
    }
  };
  const parts = left ? [left.worktree && "its worktree", left.branch && `its branch ${m.branch}`].filter(Boolean) : [];
  return (
    <div class="mission-leftovers" data-testid="leftovers" data-state={left === null ? "checking" : parts.length ? "present" : "none"}>
      {m.discarded && <div class="info-box" data-testid="discarded">This mission's work was discarded.</div>}
      {parts.length > 0 && (
        <div class="warning-box">
          Still on disk: {parts.join(" and ")}.{" "}
          <button class="btn btn-danger btn-small" data-action="remove-leftovers" disabled={working} onClick={() => void remove()}>
            Remove worktree and branch
          </button>
        </div>
      )}
    </div>
  );
}

const STEP_MARK: Record<string, string> = { tool: "⚙", text: "›", system: "•", result: "✓" };

// One mission: its steps as they stream, its figures, and stop. Shown with
// the mission id as its key: the store is read anew for another mission.
export function MissionPage({ id }: { id: string }) {
  const m = useStore(missions, (s) => s.byId[id]);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    void loadSteps(id);
  }, [id]);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [m?.steps.length]);
  if (!m) return <div class="muted">This mission is not known.</div>;
  const running = m.status === "running" || m.status === "queued" || m.status === "starting";
  // Tokens and cost come with the end of the agent's run.
  const spent = m.tokensIn + m.tokensOut > 0 || m.costUsd > 0;
  // Only a run that ended well leaves work worth reviewing and a result.
  const succeeded = m.status === "review" || m.status === "done" || m.status === "reverted";
  const stop = async () => {
    if (!(await confirmAction(`Stop this mission? The agent is ended at once; what it has written so far stays in its worktree.`, "Stop")))
      return;
    await killMission(m.id);
  };
  return (
    <div class="mission-page" data-mission={m.id} data-status={m.status}>
      <div class="mission-head">
        <div class="mission-title">{m.task}</div>
        <StatusBadge status={m.status} />
      </div>
      <div class="mission-meta small">
        <span>
          {m.tool} · {m.model}
        </span>
        <span>⎇ {m.branch}</span>
        <span class="muted">from {m.baseBranch}</span>
      </div>
      <div class="mission-figures">
        <div class="figure">
          <div class="figure-value" data-testid="tool-count">
            {m.toolCount}
          </div>
          <div class="figure-label">tool calls</div>
        </div>
        <div class="figure">
          <div class="figure-value" data-testid="elapsed">
            <Elapsed m={m} running={running} />
          </div>
          <div class="figure-label">{running ? "running" : "took"}</div>
        </div>
        <div class="figure">
          <div class="figure-value" data-testid="tokens">
            {spent ? (m.tokensIn + m.tokensOut).toLocaleString("en-US") : "—"}
          </div>
          <div class="figure-label">
            {spent ? `tokens (${m.tokensIn.toLocaleString("en-US")} in / ${m.tokensOut.toLocaleString("en-US")} out)` : running ? "tokens: when the agent reports them" : "tokens"}
          </div>
        </div>
        <div class="figure">
          <div class="figure-value" data-testid="cost">
            {spent ? formatCost(m.costUsd) : "—"}
          </div>
          <div class="figure-label">cost</div>
        </div>
        <div class="figure-actions">
          {running && (
            <button class="btn btn-danger" data-action="kill" onClick={() => void stop()}>
              Stop
            </button>
          )}
          {succeeded && (
            <button
              class="btn btn-primary"
              data-action="open-review"
              onClick={() => shell.set({ space: "review", reviewMission: m.id })}
            >
              Review changes
            </button>
          )}
        </div>
      </div>
      {m.status === "cancelled" && !m.discarded && (
        <div class="info-box" data-testid="mission-stopped">
          Stopped{m.endedMs ? ` after ${elapsedWords(m.endedMs - m.createdMs)}` : ""}.
        </div>
      )}
      {m.error && m.status !== "cancelled" && (
        <div class="error-box" data-testid="mission-error">
          {presentError(m.error)}
        </div>
      )}
      {(m.status === "failed" || m.status === "cancelled" || m.discarded) && <LeftOnDisk m={m} />}
      <div class="steps" ref={list} data-testid="steps">
        {m.steps.length === 0 && <div class="muted small">{running ? "Waiting for the agent…" : "No steps recorded."}</div>}
        {m.steps.map((s, i) => (
          <div class={`step step-${s.kind}`} data-kind={s.kind} key={i}>
            <span class="step-kind">{STEP_MARK[s.kind] ?? "·"}</span>
            <span class="step-text">{stepWords(s, m.worktreePath)}</span>
          </div>
        ))}
      </div>
      {m.result && succeeded && (
        <div class="mission-result">
          <div class="muted small">Result</div>
          <div>{m.result}</div>
        </div>
      )}
    </div>
  );
}
