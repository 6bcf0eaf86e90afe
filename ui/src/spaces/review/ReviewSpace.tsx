import { useEffect, useState } from "preact/hooks";
import { api } from "../../api/client";
import { presentError } from "../../api/errors";
import { useStore } from "../../lib/store";
import { discardMission, mergeMission, missions, ownMergeOf, revertMission } from "../../missions/missions";
import { blockingChanges } from "../../missions/model";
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
  const mergeFailed = useStore(missions, (s) => s.mergeFailed);
  const [mode, setMode] = useState<"split" | "unified">("split");
  const [files, setFiles] = useState<DiffFile[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  // Files the mission changed that hold uncommitted changes in the project.
  const [blocking, setBlocking] = useState<string[]>([]);
  // Whether the recorded merge is the merge commit this mission made.
  const [ownMerge, setOwnMerge] = useState<boolean | null>(null);

  const list = order.map((id) => byId[id]).filter((m) => m && m.projectId === projectId && m.status !== "starting");
  const current = (chosen && byId[chosen]) || list.find((m) => m.status === "review") || list[0] || null;
  const hasWorktree =
    current !== null &&
    !current.discarded &&
    (current.status === "review" || current.status === "running" || current.status === "failed" || current.status === "queued");

  // The files of the project with uncommitted changes that the mission's
  // diff touches too.
  const checkBlocking = async (diff: DiffFile[] | null) => {
    if (!current || current.status !== "review" || !diff) return [];
    const changed = diff.flatMap((f) => [f.newPath, f.oldPath]).filter((p): p is string => !!p);
    try {
      const found = blockingChanges(changed, await api.gitStatus(current.repoPath));
      setBlocking(found);
      return found;
    } catch {
      return [];
    }
  };

  const load = async () => {
    setFiles(null);
    setError(null);
    setBlocking([]);
    if (!current || !hasWorktree) return;
    try {
      const diff = parseUnifiedDiff(await api.worktreeDiff(current.worktreePath, current.baseBranch || null));
      setFiles(diff);
      await checkBlocking(diff);
    } catch (e) {
      setError(presentError(e));
    }
  };
  useEffect(() => {
    void load();
  }, [current?.id, current?.status, current?.discarded]);

  useEffect(() => {
    setOwnMerge(null);
    if (!current || current.status !== "done" || !current.mergeSha) return;
    let gone = false;
    void ownMergeOf(current.id).then((own) => !gone && setOwnMerge(own));
    return () => {
      gone = true;
    };
  }, [current?.id, current?.status, current?.mergeSha]);

  const merge = async (id: string) => {
    const found = await checkBlocking(files);
    if (
      found.length > 0 &&
      !(await confirmAction(
        `The project has uncommitted changes to files this mission changed: ${found.join(", ")}. Git will not merge over them: commit or stash them first. Merge anyway?`,
        "Merge anyway",
      ))
    )
      return;
    if (!(await mergeMission(id))) await load();
  };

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
            key={m.id}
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
                    <button class="btn btn-primary" data-action="merge" disabled={working} onClick={() => void run(() => merge(current.id))}>
                      Merge
                    </button>
                  </>
                )}
                {(current.status === "review" || (current.status === "failed" && !current.discarded)) && (
                  <>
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
                {current.status === "done" && current.mergeSha && ownMerge === true && (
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
            {current.status === "review" && blocking.length > 0 && (
              <div class="warning-box" data-testid="merge-warning">
                The project has uncommitted changes to files this mission changed: {blocking.join(", ")}. Git will not merge over
                them: commit or stash them first.
              </div>
            )}
            {conflict && conflict.id === current.id ? (
              <div class="error-box" data-testid="merge-conflict">
                <strong>{mergeFailed && mergeFailed.id === current.id ? mergeFailed.text : "The merge stopped on a conflict and was undone."}</strong>
                <pre>{conflict.text}</pre>
              </div>
            ) : (
              mergeFailed &&
              mergeFailed.id === current.id && (
                <div class="error-box" data-testid="merge-failed">
                  {mergeFailed.text}
                </div>
              )
            )}
            {current.status === "done" && (
              <div class="info-box" data-testid="merged">
                Merged{current.mergeSha ? ` as ${current.mergeSha.slice(0, 8)}` : ""}. The worktree was removed.
                {ownMerge === false && current.mergeSha && (
                  <span data-testid="not-own-merge">
                    {" "}
                    {current.mergeSha.slice(0, 8)} is not a merge of this mission's branch on the current branch, so it cannot be reverted from
                    here.
                  </span>
                )}
              </div>
            )}
            {current.status === "reverted" && <div class="info-box">The merge was reverted.</div>}
            {current.discarded ? (
              <div class="info-box" data-testid="discarded">
                This mission's work was discarded.
              </div>
            ) : (
              current.status === "cancelled" && (
                <div class="info-box" data-testid="stopped">
                  This mission was stopped; its work was not merged.
                </div>
              )
            )}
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
