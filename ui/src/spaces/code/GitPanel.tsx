import { useEffect, useState } from "preact/hooks";
import { api, type GitLogEntry, type GitStatusEntry } from "../../api/client";
import { errorText, presentError } from "../../api/errors";
import { useStore } from "../../lib/store";
import { refreshBranch, reportError, setStatus, track } from "../../shell/state";
import { code, diskChanged, openFile } from "./codeState";
import { joinPath } from "./tree";

const STATUS_LETTER: Record<string, string> = { modified: "M", added: "A", deleted: "D", renamed: "R", untracked: "U" };

// Whether a git error says the folder is no repository at all.
export function isNotRepository(error: string): boolean {
  return /not a git repository/i.test(error);
}

// The project's git state beside the tree: changes with stage and unstage,
// commit, push, branches and the log.
export function GitPanel({ root }: { root: string }) {
  const diskTick = useStore(code, (s) => s.diskTick);
  const [status, setStatusList] = useState<GitStatusEntry[] | null>(null);
  const [log, setLog] = useState<GitLogEntry[]>([]);
  const [branches, setBranches] = useState<string[]>([]);
  const [message, setMessage] = useState("");
  const [error, setError] = useState<string | null>(null);
  // The folder is not a git repository: nothing to commit or push.
  const [notRepo, setNotRepo] = useState(false);
  const [diff, setDiff] = useState<{ path: string; text: string } | null>(null);

  const refresh = async () => {
    try {
      const [st, lg, br] = await Promise.all([api.gitStatus(root), api.gitLog(root, 30), api.gitBranches(root)]);
      setStatusList(st);
      setLog(lg);
      setBranches(br);
      setError(null);
      setNotRepo(false);
    } catch (e) {
      if (isNotRepository(errorText(e))) {
        setNotRepo(true);
        setStatusList(null);
        setLog([]);
        setBranches([]);
        setError(null);
      } else setError(presentError(e));
    }
    void refreshBranch();
  };

  useEffect(() => {
    void refresh();
  }, [root, diskTick]);

  const stage = async (paths: string[]) => {
    try {
      await api.gitStage(root, paths);
      setStatus(`Staged ${paths.length === 1 ? paths[0] : `${paths.length} files`}`);
    } catch (e) {
      reportError("Stage", e);
    }
    await refresh();
  };
  const unstage = async (paths: string[]) => {
    try {
      await api.gitUnstage(root, paths);
      setStatus(`Unstaged ${paths.length === 1 ? paths[0] : `${paths.length} files`}`);
    } catch (e) {
      reportError("Unstage", e);
    }
    await refresh();
  };
  const commit = async () => {
    if (!message.trim()) return reportError("Commit", "write a commit message first");
    const ok = await track("Committing", async () => {
      await api.gitCommit(root, message.trim());
      return true;
    });
    if (ok) {
      setMessage("");
      setStatus("Committed");
      diskChanged();
    }
  };
  const push = async () => {
    await track("Pushing", async () => {
      const can = await api.gitCanPush(root);
      if (!can.has_remote) throw "this repository has no remote to push to";
      await api.gitPush(root);
      setStatus("Pushed");
    });
    await refresh();
  };
  const showDiff = async (path: string) => {
    try {
      setDiff({ path, text: await api.gitDiff(root, path) });
    } catch (e) {
      reportError(`Diff of ${path}`, e);
    }
  };

  return (
    <div class="git-panel">
      <div class="panel-header">
        <span>Git</span>
        <span class="panel-actions">
          <button class="btn btn-small" title="Refresh" onClick={() => void refresh()}>
            ⟳
          </button>
        </span>
      </div>
      {error && <div class="error-box">{error}</div>}
      {notRepo && (
        <div class="info-box" data-testid="git-not-repo">
          This folder is not a git repository, so there is nothing to commit or push. Run <code>git init</code> in a terminal to start tracking it.
        </div>
      )}
      <div class="git-section">
        <div class="git-section-title">
          Changes {status ? `(${status.length})` : ""}
          {status && status.length > 0 && (
            <button class="btn btn-small" data-action="stage-all" onClick={() => void stage(status.map((s) => s.path))}>
              Stage all
            </button>
          )}
        </div>
        {status?.length === 0 && <div class="muted small">No changes.</div>}
        {status?.map((s) => (
          <div class="git-file" data-path={s.path} data-status={s.status}>
            <span class={`git-letter git-${s.status}`}>{STATUS_LETTER[s.status] ?? "?"}</span>
            <span class="git-path" title="Open" onClick={() => s.status !== "deleted" && openFile(joinPath(root, s.path))}>
              {s.path}
            </span>
            <span class="git-file-actions">
              <button class="btn btn-tiny" title="Diff" onClick={() => void showDiff(s.path)}>
                Δ
              </button>
              <button class="btn btn-tiny" data-action="stage" title="Stage" onClick={() => void stage([s.path])}>
                +
              </button>
              <button class="btn btn-tiny" data-action="unstage" title="Unstage" onClick={() => void unstage([s.path])}>
                −
              </button>
            </span>
          </div>
        ))}
      </div>
      <div class="git-section">
        <textarea
          class="commit-message"
          placeholder="Commit message"
          disabled={notRepo}
          value={message}
          onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
        />
        <div class="git-buttons">
          <button class="btn btn-primary btn-small" data-action="commit" disabled={notRepo} onClick={() => void commit()}>
            Commit
          </button>
          <button class="btn btn-small" data-action="push" disabled={notRepo} onClick={() => void push()}>
            Push
          </button>
        </div>
      </div>
      {diff && (
        <div class="git-section">
          <div class="git-section-title">
            Diff of {diff.path}
            <button class="btn btn-tiny" onClick={() => setDiff(null)}>
              ×
            </button>
          </div>
          <pre class="git-diff">{diff.text || "No unstaged changes in this file."}</pre>
        </div>
      )}
      <div class="git-section">
        <div class="git-section-title">Branches</div>
        {branches.map((b) => (
          <div class="git-branch small">⎇ {b}</div>
        ))}
      </div>
      <div class="git-section git-log">
        <div class="git-section-title">Log</div>
        {log.map((c) => (
          <div class="git-commit" data-hash={c.hash} title={`${c.hash}\n${c.author}\n${c.date}`}>
            <span class="git-hash">{c.hash.slice(0, 7)}</span>
            <span class="git-subject">{c.subject}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
