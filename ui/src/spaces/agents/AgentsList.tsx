import { useEffect, useState } from "preact/hooks";
import { api, events } from "../../api/client";
import { presentError } from "../../api/errors";
import { agentFromJson, agentJson, agentProblem, describeSchedule, emptyAgent, type AgentDef } from "../../agents/agentFile";
import { PERMISSION_MODES } from "../../missions/model";
import { confirmAction } from "../../shell/dialogs";
import { reportError, setStatus, toast } from "../../shell/state";

interface Listed {
  def: AgentDef;
  scope: "user" | "project";
  raw: Record<string, unknown>;
  approved?: boolean;
}

function newId(): string {
  return `agent-${Date.now().toString(36)}${Math.floor(Math.random() * 1e6).toString(36)}`;
}

// The agent files of both scopes, with their schedules: create, edit, delete.
export function AgentsList() {
  const [agents, setAgents] = useState<Listed[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ def: AgentDef; scope: "user" | "project"; raw: Record<string, unknown>; isNew: boolean } | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  const refresh = async () => {
    try {
      const list = await api.agentsList();
      setAgents(
        list.flatMap((e) => {
          const def = agentFromJson(e.agent);
          return def ? [{ def, scope: e.scope, raw: e.agent as Record<string, unknown>, approved: e.approved }] : [];
        }),
      );
      setError(null);
    } catch (e) {
      setError(presentError(e));
    }
  };
  useEffect(() => {
    void refresh();
    return events.scheduledRun((p) => {
      const run = p as { agentName?: string };
      toast("info", `Scheduled run of ${run.agentName ?? "an agent"} started`);
    });
  }, []);

  // The scheduler reads the files at start and when asked to reload.
  const reloadSchedules = async () => {
    try {
      await api.reloadAgentSchedules();
    } catch (e) {
      reportError("Reload schedules", e);
    }
  };

  const save = async () => {
    if (!editing) return;
    const bad = agentProblem(editing.def);
    setProblem(bad);
    if (bad) return;
    try {
      await api.agentSave(editing.scope, agentJson(editing.def, editing.raw));
    } catch (e) {
      return reportError("Save agent", e);
    }
    setStatus(`Saved agent ${editing.def.name}`);
    setEditing(null);
    await reloadSchedules();
    await refresh();
  };

  const remove = async (a: Listed) => {
    if (!(await confirmAction(`Delete the agent ${a.def.name} (${a.scope})?`, "Delete"))) return;
    try {
      await api.agentDelete(a.scope, a.def.id);
    } catch (e) {
      return reportError("Delete agent", e);
    }
    setStatus(`Deleted agent ${a.def.name}`);
    await reloadSchedules();
    await refresh();
  };

  // A project agent came with the repository: it runs on its schedule only
  // once approved here, in the form it has now and with the permissions it
  // asks for. Saving it as listed records the approval.
  const approve = async (a: Listed) => {
    const mode = a.def.permissionMode || "the tool's default";
    const ok = await confirmAction(
      `The project agent ${a.def.name} came with this repository. Let it run on its schedule (${describeSchedule(a.def)}) ` +
        `in this project, without asking, with the permission mode ${mode}?`,
      `Approve with ${mode}`,
    );
    if (!ok) return;
    try {
      await api.agentSave("project", JSON.stringify(a.raw));
    } catch (e) {
      return reportError("Approve agent", e);
    }
    setStatus(`Approved agent ${a.def.name}`);
    await reloadSchedules();
    await refresh();
  };

  const set = <K extends keyof AgentDef>(k: K, v: AgentDef[K]) =>
    setEditing((e) => (e ? { ...e, def: { ...e.def, [k]: v } } : e));

  return (
    <div class="agents-list" data-testid="agents-list">
      <div class="panel-header">
        <span>Agents</span>
        <span class="panel-actions">
          <button
            class="btn btn-small"
            data-action="new-agent"
            onClick={() => {
              setProblem(null);
              setEditing({ def: emptyAgent(newId()), scope: "user", raw: {}, isNew: true });
            }}
          >
            + Agent
          </button>
        </span>
      </div>
      {error && <div class="error-text small">{error}</div>}
      {agents?.length === 0 && !editing && <div class="muted small">No agents yet.</div>}
      {agents?.map((a) => (
        <div class="agent-row" data-agent={a.def.id} data-scope={a.scope}>
          <div class="agent-name">
            {a.def.name} <span class="muted small">({a.scope})</span>
          </div>
          <div class="muted small agent-schedule">{describeSchedule(a.def)}</div>
          {a.scope === "project" && a.def.scheduled && (
            <div class={`small agent-approval ${a.approved ? "muted" : "error-text"}`} data-approved={a.approved ? "yes" : "no"}>
              {a.approved
                ? `Approved to run on its schedule (${a.def.permissionMode || "default permissions"})`
                : "Not approved: it will not run on its schedule until you approve it"}
            </div>
          )}
          <div class="agent-actions">
            {a.scope === "project" && a.def.scheduled && !a.approved && (
              <button class="btn btn-tiny" data-action="approve-agent" onClick={() => void approve(a)}>
                Approve ({a.def.permissionMode || "default permissions"})
              </button>
            )}
            <button class="btn btn-tiny" data-action="edit-agent" onClick={() => (setProblem(null), setEditing({ def: a.def, scope: a.scope, raw: a.raw, isNew: false }))}>
              Edit
            </button>
            <button class="btn btn-tiny" data-action="delete-agent" onClick={() => void remove(a)}>
              Delete
            </button>
          </div>
        </div>
      ))}
      {editing && (
        <form class="agent-editor" onSubmit={(e) => (e.preventDefault(), void save())}>
          <label>
            Name
            <input name="agent-name" value={editing.def.name} onInput={(e) => set("name", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            Scope
            <select
              name="agent-scope"
              value={editing.scope}
              disabled={!editing.isNew}
              onChange={(e) => setEditing({ ...editing, scope: (e.target as HTMLSelectElement).value as "user" | "project" })}
            >
              <option value="user">user (every project)</option>
              <option value="project">project (this repository)</option>
            </select>
          </label>
          <label>
            Instructions
            <textarea name="agent-system" value={editing.def.systemPrompt} onInput={(e) => set("systemPrompt", (e.target as HTMLTextAreaElement).value)} />
          </label>
          <div class="form-grid">
            <label>
              Model tier
              <select name="agent-model" value={editing.def.modelTier} onChange={(e) => set("modelTier", (e.target as HTMLSelectElement).value)}>
                {["sonnet", "opus", "haiku"].map((m) => (
                  <option value={m}>{m}</option>
                ))}
              </select>
            </label>
            <label>
              Permissions
              <select name="agent-permission" value={editing.def.permissionMode} onChange={(e) => set("permissionMode", (e.target as HTMLSelectElement).value)}>
                <option value="">tool default</option>
                {PERMISSION_MODES.map((m) => (
                  <option value={m}>{m}</option>
                ))}
              </select>
            </label>
          </div>
          <label class="checkbox">
            <input type="checkbox" name="agent-scheduled" checked={editing.def.scheduled} onChange={(e) => set("scheduled", (e.target as HTMLInputElement).checked)} />
            Run on a schedule (UTC)
          </label>
          <input
            name="agent-cron"
            placeholder="minute hour day month weekday, e.g. 0 9 * * 1-5"
            value={editing.def.cron}
            disabled={!editing.def.scheduled}
            onInput={(e) => set("cron", (e.target as HTMLInputElement).value)}
          />
          <div class="muted small">{describeSchedule(editing.def)}</div>
          {problem && <div class="error-text small">{problem}</div>}
          <div class="git-buttons">
            <button type="submit" class="btn btn-primary btn-small" data-action="save-agent">
              Save
            </button>
            <button type="button" class="btn btn-small" onClick={() => setEditing(null)}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </div>
  );
}
