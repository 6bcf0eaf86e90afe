import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api/client";
import { useStore } from "../../lib/store";
import { startMission } from "../../missions/missions";
import { PERMISSION_MODES, validateSpec, type MissionSpec } from "../../missions/model";
import { SHORTCUT_EVENT, takeRequest } from "../../shell/shortcuts";
import { shell } from "../../shell/state";

const MODELS: Record<MissionSpec["tool"], string[]> = {
  claude: ["sonnet", "opus", "haiku"],
  codex: ["gpt-5-codex", "gpt-5", "o4-mini"],
};

export function NewMission({ onStarted }: { onStarted: (id: string) => void }) {
  const root = useStore(shell, (s) => s.active?.root ?? null);
  const branch = useStore(shell, (s) => s.branch);
  const [branches, setBranches] = useState<string[]>([]);
  const [spec, setSpec] = useState<MissionSpec>({ task: "", tool: "claude", model: "sonnet", permissionMode: "acceptEdits", baseBranch: "" });
  const [problem, setProblem] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const task = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    if (!root) return;
    api.gitBranches(root).then(
      (b) => setBranches(b),
      () => setBranches([]),
    );
  }, [root]);
  useEffect(() => {
    if (!spec.baseBranch && branch) setSpec((s) => ({ ...s, baseBranch: branch }));
  }, [branch]);
  // The new-mission shortcut focuses the task box, also when it brought
  // the space up (the form mounts after the key).
  useEffect(() => {
    if (takeRequest("mission.new")) task.current?.focus();
    const onShortcut = (e: Event) => {
      if ((e as CustomEvent).detail === "mission.new" && takeRequest("mission.new")) task.current?.focus();
    };
    window.addEventListener(SHORTCUT_EVENT, onShortcut);
    return () => window.removeEventListener(SHORTCUT_EVENT, onShortcut);
  }, []);

  const set = <K extends keyof MissionSpec>(k: K, v: MissionSpec[K]) => setSpec((s) => ({ ...s, [k]: v }));
  const submit = async (e: Event) => {
    e.preventDefault();
    const bad = validateSpec(spec);
    setProblem(bad);
    if (bad) return;
    setStarting(true);
    const id = await startMission(spec);
    setStarting(false);
    if (id) {
      setSpec((s) => ({ ...s, task: "" }));
      onStarted(id);
    }
  };

  return (
    <form class="new-mission" onSubmit={submit} data-testid="new-mission">
      <div class="panel-header">
        <span>New mission</span>
      </div>
      <textarea
        ref={task}
        name="task"
        class="mission-task"
        placeholder="What should the agent do?"
        value={spec.task}
        onInput={(e) => set("task", (e.target as HTMLTextAreaElement).value)}
      />
      <div class="form-grid">
        <label>
          Tool
          <select name="tool" value={spec.tool} onChange={(e) => {
            const tool = (e.target as HTMLSelectElement).value as MissionSpec["tool"];
            setSpec((s) => ({ ...s, tool, model: MODELS[tool][0] }));
          }}>
            <option value="claude">claude</option>
            <option value="codex">codex</option>
          </select>
        </label>
        <label>
          Model
          <input name="model" list="mission-models" value={spec.model} onInput={(e) => set("model", (e.target as HTMLInputElement).value)} />
          <datalist id="mission-models">
            {MODELS[spec.tool].map((m) => (
              <option value={m} />
            ))}
          </datalist>
        </label>
        <label>
          Permissions
          <select name="permissionMode" value={spec.permissionMode} onChange={(e) => set("permissionMode", (e.target as HTMLSelectElement).value)}>
            {PERMISSION_MODES.map((m) => (
              <option value={m}>{m}</option>
            ))}
          </select>
        </label>
        <label>
          Base branch
          <select name="baseBranch" value={spec.baseBranch} onChange={(e) => set("baseBranch", (e.target as HTMLSelectElement).value)}>
            {(branches.length ? branches : spec.baseBranch ? [spec.baseBranch] : []).map((b) => (
              <option value={b}>{b}</option>
            ))}
          </select>
        </label>
      </div>
      {problem && <div class="error-text small">{problem}</div>}
      <button type="submit" class="btn btn-primary" data-action="start-mission" disabled={starting}>
        {starting ? "Starting…" : "Start mission"}
      </button>
    </form>
  );
}
