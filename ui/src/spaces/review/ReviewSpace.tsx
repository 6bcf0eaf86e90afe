import { useEffect, useState } from "preact/hooks";
import { api } from "../../api/client";
import { useStore } from "../../lib/store";
import { discardMission, mergeMission, missions, revertMission } from "../../missions/missions";
import { parseUnifiedDiff, type DiffFile } from "../../review/diff";
import { confirmAction } from "../../shell/dialogs";
import { shell } from "../../shell/state";
import { StatusBadge } from "../agents/MissionPage";
import { DiffView } from "./DiffView";
import { WorktreeScripts } from "./WorktreeScripts";

// The worktrees of missions: their diff, and merge, discard or revert.
export default function ReviewSpace() {
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const chosen = useStore(shell, (s) => s.reviewMission);
  const order = useStore(missions, (s) => s.order);
  const byId = useStore(missions, (s) => s.byId);
  const conflict = useStore(missions, (s) => s.conflict);
  const [mode, setMode] = useState<"split" | "unified">("split");
  const [files, setFiles] = useState<DiffFile[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);

  const list = order.map((id) => byId[id]).filter((m) => m && m.projectId === projectId && m.status !== "starting");
  const current = (chosen && byId[chosen]) || list.find((m) => m.status === "review") || list[0] || null;
  const hasWorktree = current !== null && (current.status === "review" || current.status === "running" || current.status === "failed" || current.status === "queued");

  const load = async () => {
    setFiles(null);
    setError(null);
    if (!current || !hasWorktree) return;
    try {
      setFiles(parseUnifiedDiff(await api.worktreeDiff(current.worktreePath)));
    } catch (e) {
      setError(String(e));
    }
  };
  useEffect(() => {
    void load();
  }, [current?.id, current?.status]);

  const run = async (f: () => Promise<unknown>) => {
    setWorking(true);
    try {
      await f();
    } finally {
      setWorking(false);
    }
  };

  return (
    <div class="review-space">
      <div class="review-left">
        <div class="panel-header">
          <span>Missions</span>
        </div>
        {list.length === 0 && <div class="muted small">No mission has work to review.</div>}
        {list.map((m) => (
          <div
            class={`mission-row${m.id === current?.id ? " selected" : ""}`}
            data-mission={m.id}
            data-status={m.status}
            onClick={() => shell.set({ reviewMission: m.id })}
          >
            <StatusBadge status={m.status} />
            <span class="mission-row-task">{m.task}</span>
          </div>
        ))}
      </div>
      <div class="review-center">
        {!current ? (
          <div class="muted">Nothing to review.</div>
        ) : (
          <>
            <div class="review-head" data-mission={current.id}>
              <div>
                <div class="mission-title">{current.task}</div>
                <div class="muted small">
                  ⎇ {current.branch} → {current.baseBranch} <StatusBadge status={current.status} />
                </div>
              </div>
              <div class="review-actions">
                <div class="segmented">
                  <button class={mode === "split" ? "active" : ""} data-action="split" onClick={() => setMode("split")}>
                    Side by side
                  </button>
                  <button class={mode === "unified" ? "active" : ""} data-action="unified" onClick={() => setMode("unified")}>
                    Unified
                  </button>
                </div>
                {current.status === "review" && (
                  <>
                    <button class="btn btn-primary" data-action="merge" disabled={working} onClick={() => void run(() => mergeMission(current.id))}>
                      Merge
                    </button>
                    <button
                      class="btn btn-danger"
                      data-action="discard"
                      disabled={working}
                      onClick={() =>
                        void run(async () => {
                          if (await confirmAction(`Discard the work of this mission? Its worktree and branch ${current.branch} are removed.`, "Discard"))
                            await discardMission(current.id);
                        })
                      }
                    >
                      Discard
                    </button>
                  </>
                )}
                {current.status === "done" && current.mergeSha && (
                  <button
                    class="btn"
                    data-action="revert"
                    disabled={working}
                    onClick={() =>
                      void run(async () => {
                        if (await confirmAction(`Revert the merge ${current.mergeSha!.slice(0, 8)} with a new commit?`, "Revert", false))
                          await revertMission(current.id);
                      })
                    }
                  >
                    Revert merge
                  </button>
                )}
              </div>
            </div>
            {conflict && conflict.id === current.id && (
              <div class="error-box" data-testid="merge-conflict">
                <strong>The merge stopped on a conflict and was undone.</strong>
                <pre>{conflict.text}</pre>
              </div>
            )}
            {current.status === "done" && (
              <div class="info-box" data-testid="merged">
                Merged{current.mergeSha ? ` as ${current.mergeSha.slice(0, 8)}` : ""}. The worktree was removed.
              </div>
            )}
            {current.status === "reverted" && <div class="info-box">The merge was reverted.</div>}
            {current.status === "cancelled" && <div class="info-box">This mission's work was discarded or stopped.</div>}
            {error && <div class="error-box">{error}</div>}
            {hasWorktree && files === null && !error && <div class="muted">Reading the diff…</div>}
            {hasWorktree && current.status !== "running" && (
              <WorktreeScripts key={current.id} worktreePath={current.worktreePath} permissionMode={current.permissionMode} />
            )}
            {files && <DiffView files={files} mode={mode} />}
          </>
        )}
      </div>
    </div>
  );
}
