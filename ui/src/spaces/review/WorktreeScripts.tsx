import { useState } from "preact/hooks";
import { api, type ShellResult } from "../../api/client";
import { presentError } from "../../api/errors";
import { track } from "../../shell/state";

const SUGGESTED = ["npm test", "npm run build", "npx tsc --noEmit", "npx vitest run", "cargo test", "cargo check"];
const SCRIPT_TIMEOUT_MS = 300_000;

// Build and test scripts run in a mission's worktree, with their output.
export function WorktreeScripts({ worktreePath, permissionMode }: { worktreePath: string; permissionMode: string }) {
  const [command, setCommand] = useState("npm test");
  const [result, setResult] = useState<(ShellResult & { command: string }) | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  const run = async () => {
    const line = command.trim();
    if (!line) return;
    setRunning(true);
    setError(null);
    setResult(null);
    try {
      await track(`Running ${line}`, async () => {
        try {
          const r = await api.runWorktreeScript(line, worktreePath, SCRIPT_TIMEOUT_MS, permissionMode);
          setResult({ ...r, command: line });
        } catch (e) {
          setError(presentError(e));
          throw e;
        }
      });
    } finally {
      setRunning(false);
    }
  };

  return (
    <div class="worktree-scripts" data-testid="worktree-scripts">
      <div class="panel-header">
        <span>Scripts in the worktree</span>
      </div>
      <form
        class="script-form"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <input class="script-command" name="script" list="worktree-script-suggestions" value={command} onInput={(e) => setCommand((e.target as HTMLInputElement).value)} />
        <datalist id="worktree-script-suggestions">
          {SUGGESTED.map((s) => (
            <option value={s} />
          ))}
        </datalist>
        <button class="btn btn-small" type="submit" data-action="run-script" disabled={running}>
          {running ? "Running…" : "Run"}
        </button>
      </form>
      {permissionMode !== "acceptEdits" && permissionMode !== "full" && (
        <div class="muted small">Scripts run only in the worktree of a mission that may edit files (permission mode {permissionMode}).</div>
      )}
      <div class="muted small" data-testid="supported-scripts">
        Runs npm (ci, install, test, run {"<script>"}), npx tsc, npx vite build, npx vitest and cargo (test, check, build); one command, no chaining.
        Other tools, pytest among them, are not run here: use a terminal in the worktree.
      </div>
      {error && <div class="error-box" data-testid="script-error">{error}</div>}
      {result && (
        <div class="script-result" data-exit={String(result.exitCode)}>
          <div class={result.exitCode === 0 ? "muted small" : "small error-text"}>
            {result.command}: exit code {result.exitCode}
          </div>
          {result.stdout && <pre class="script-output">{result.stdout}</pre>}
          {result.stderr && <pre class="script-output script-stderr">{result.stderr}</pre>}
        </div>
      )}
    </div>
  );
}
