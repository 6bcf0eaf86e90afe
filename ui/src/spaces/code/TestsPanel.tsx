import { useState } from "preact/hooks";
import { api, type TestRunResult } from "../../api/client";
import { errorText, presentError } from "../../api/errors";
import { track } from "../../shell/state";
import { failureTarget, isNoTestTool, runSummary, SUPPORTED_TEST_TOOLS } from "../../tests/results";
import { openFile } from "./codeState";
import { revealLine } from "../../editor/lsp/extension";

// Runs the project's tests (npm, cargo or pytest) and lists the failures,
// each a link to its file.
export function TestsPanel({ root }: { root: string }) {
  const [result, setResult] = useState<TestRunResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [noTool, setNoTool] = useState(false);
  const [running, setRunning] = useState(false);
  const [showRaw, setShowRaw] = useState(false);

  const run = async () => {
    setRunning(true);
    setError(null);
    setNoTool(false);
    try {
      await track("Running the tests", async () => {
        try {
          setResult(await api.runTests(root));
        } catch (e) {
          setResult(null);
          setError(presentError(e));
          setNoTool(isNoTestTool(errorText(e)));
          throw e;
        }
      });
    } finally {
      setRunning(false);
    }
  };

  return (
    <div class="tests-panel" data-testid="tests-panel">
      <div class="panel-header">
        <span>Tests</span>
        <button class="btn btn-tiny" data-action="run-tests" disabled={running} onClick={() => void run()}>
          {running ? "Running…" : "Run"}
        </button>
      </div>
      {error && <div class="error-box">{error}</div>}
      {noTool && (
        <div class="info-box small" data-testid="supported-test-tools">
          {SUPPORTED_TEST_TOOLS}
        </div>
      )}
      {result && (
        <>
          <div class={result.ok ? "small test-summary ok" : "small test-summary failed"} data-ok={String(result.ok)} data-failed={String(result.failed)}>
            {runSummary(result)}
          </div>
          {result.failures.map((f) => {
            const target = failureTarget(root, f);
            return (
              <div class="test-failure" data-test={f.name}>
                <div class="test-name">✗ {f.name}</div>
                {target && (
                  <a
                    class="test-link"
                    href="#"
                    data-path={target.path}
                    onClick={(e) => {
                      e.preventDefault();
                      revealLine(target.path, (target.line ?? 1) - 1);
                      openFile(target.path);
                    }}
                  >
                    {target.path.startsWith(root) ? target.path.slice(root.length + 1) : target.path}
                    {target.line ? `:${target.line}` : ""}
                  </a>
                )}
                {f.message && <pre class="test-message">{f.message}</pre>}
              </div>
            );
          })}
          <button class="btn btn-tiny" onClick={() => setShowRaw(!showRaw)}>
            {showRaw ? "Hide output" : "Show output"}
          </button>
          {showRaw && <pre class="test-raw">{result.raw}</pre>}
        </>
      )}
    </div>
  );
}
