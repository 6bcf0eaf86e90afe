import { useEffect, useState } from "preact/hooks";
import { api, events, type DownloadProgress, type PressureSample, type SecretPresence, type UpdateCheckResult, type UpdaterStatus } from "../../api/client";
import { errorText, presentError } from "../../api/errors";
import { agentFromJson, describeSchedule, type AgentDef } from "../../agents/agentFile";
import { confirmAction } from "../../shell/dialogs";
import { pageDoc } from "../../shell/pageDocs";
import { reportError, setStatus, toast, track } from "../../shell/state";
import { runnerWords } from "../../lib/statusWords";
import { keyringAdvice, savedWords, formatBytes, mcpRequest, pressureText, progressPercent, splitArgs, withKey } from "../../settings/model";

function Section({ id, title, children }: { id: string; title: string; children: preact.ComponentChildren }) {
  return (
    <section class="settings-section" data-section={id}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

// ---- updates

function Updates() {
  const [state, setState] = useState<UpdaterStatus | null>(null);
  const [check, setCheck] = useState<UpdateCheckResult | null>(null);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const refresh = async () => {
    try {
      setState(await api.updaterState());
    } catch (e) {
      setError(presentError(e));
    }
  };
  useEffect(() => {
    void refresh();
    const offs = [events.updaterProgress((p) => setProgress(p)), events.updaterStaged(() => void refresh())];
    return () => offs.forEach((f) => f());
  }, []);

  const doCheck = () =>
    track("Checking for updates", async () => {
      setError(null);
      const r = await api.updaterCheck();
      setCheck(r);
      if (r.status === "error") setError(r.message ?? "the check failed");
      await refresh();
    });

  const doDownload = async () => {
    setDownloading(true);
    setProgress({ downloaded: 0, total: null });
    setError(null);
    try {
      await track("Downloading the update", async () => {
        try {
          const r = await api.updaterDownload();
          setStatus(`Update ${r.version} is ready: restart to apply it`);
        } catch (e) {
          setError(presentError(e));
          throw e;
        }
      });
    } finally {
      setDownloading(false);
      await refresh();
    }
  };

  const simple = (label: string, f: () => Promise<unknown>) => track(label, async () => (await f(), await refresh()));
  const pct = progressPercent(progress);
  const available = check?.status === "available" ? check : null;
  return (
    <Section id="updates" title="Updates">
      {state && (
        <div class="kv">
          <span>Version</span>
          <span data-testid="current-version">{state.currentVersion}</span>
          <span>Last check</span>
          <span>{state.lastCheckAt ?? "never"}</span>
          {state.ignoredVersion && (
            <>
              <span>Ignored version</span>
              <span data-testid="ignored-version">{state.ignoredVersion}</span>
            </>
          )}
          {state.lastError && (
            <>
              <span>Last error</span>
              <span class="error-text">{state.lastError}</span>
            </>
          )}
          {state.updateApplied && (
            <>
              <span>Updated</span>
              <span>from {state.updateApplied.fromVersion}</span>
            </>
          )}
        </div>
      )}
      <label class="check-row">
        <input
          type="checkbox"
          name="auto-update"
          checked={state?.autoUpdate ?? false}
          disabled={!state}
          onChange={(e) => void simple("Saving the update setting", () => api.updaterSetAuto((e.target as HTMLInputElement).checked))}
        />
        Install updates automatically
      </label>
      <div class="button-row">
        <button class="btn" data-action="check-update" onClick={() => void doCheck()}>
          Check for updates
        </button>
      </div>
      {check && (
        <div class="info-box" data-testid="update-check" data-status={check.status}>
          {check.status === "up-to-date" && "This is the latest version."}
          {check.status === "available" && (
            <>
              Version <strong data-testid="available-version">{check.version}</strong> is available
              {check.pubDate ? ` (${check.pubDate})` : ""}.{check.notes && <pre class="release-notes">{check.notes}</pre>}
            </>
          )}
          {check.status === "error" && <>The check failed: {check.message}</>}
        </div>
      )}
      {available && (
        <div class="button-row">
          <button class="btn btn-primary" data-action="download-update" disabled={downloading} onClick={() => void doDownload()}>
            Download {available.version}
          </button>
          <button class="btn" data-action="ignore-version" onClick={() => void simple("Ignoring the version", () => api.updaterIgnoreVersion(available.version!))}>
            Ignore this version
          </button>
        </div>
      )}
      {progress && (
        <div class="progress-line" data-testid="update-progress" data-percent={pct === null ? "" : String(pct)}>
          <progress max={100} value={pct ?? undefined} />
          <span class="small">
            {pct === null ? formatBytes(progress.downloaded) : `${pct} % · ${formatBytes(progress.downloaded)} of ${formatBytes(progress.total!)}`}
          </span>
        </div>
      )}
      {error && <div class="error-box" data-testid="update-error">{error}</div>}
      {state?.staged && (
        <div class="info-box" data-testid="update-staged" data-version={state.staged.version}>
          Version {state.staged.version} is downloaded and ready.
          <div class="button-row">
            <button
              class="btn btn-primary"
              data-action="restart-apply"
              onClick={() =>
                void (async () => {
                  if (await confirmAction("Restart now and apply the update?", "Restart and apply", false))
                    await simple("Restarting", () => api.updaterRestartAndApply());
                })()
              }
            >
              Restart and apply
            </button>
            <button class="btn" data-action="clear-staged" onClick={() => void simple("Removing the downloaded update", async () => (await api.updaterClearStaged(), setProgress(null)))}>
              Remove it
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

// ---- system pressure

function Pressure() {
  const [sample, setSample] = useState<PressureSample | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.systemPressure().then(setSample, (e) => setError(presentError(e)));
    return events.systemPressure((p) => setSample(p));
  }, []);
  return (
    <Section id="pressure" title="System pressure">
      {error && <div class="error-box">{error}</div>}
      {sample ? (
        <div class="pressure" data-testid="pressure" data-level={sample.level}>
          <span class={`pressure-dot level-${sample.level.toLowerCase()}`} />
          <span>{pressureText(sample)}</span>
        </div>
      ) : (
        !error && <div class="muted">Reading…</div>
      )}
    </Section>
  );
}

// ---- runner daemon

function Runner() {
  const [status, setStatusValue] = useState<unknown>(undefined);
  const [error, setError] = useState<string | null>(null);
  const refresh = async () => {
    try {
      setStatusValue(await api.runnerStatus());
      setError(null);
    } catch (e) {
      setError(presentError(e));
    }
  };
  useEffect(() => void refresh(), []);
  const o = status && typeof status === "object" ? (status as Record<string, unknown>) : null;
  const running = o?.running === true;
  const enabled = o?.enabled !== false;
  return (
    <Section id="runner" title="Runner daemon">
      {error && <div class="error-box">{error}</div>}
      {status !== undefined && (
        <div data-testid="runner-status" data-running={String(running)}>
          <span class={running ? "badge badge-ok" : "badge"}>{!enabled ? "turned off on this machine" : running ? `running on port ${o?.port}` : "not running"}</span>
          <div class="small status-words">
            {runnerWords(status).map((line) => (
              <div>{line}</div>
            ))}
          </div>
        </div>
      )}
      <div class="button-row">
        <button
          class="btn"
          data-action="runner-start"
          disabled={!enabled || running}
          onClick={() =>
            void track("Starting the runner", async () => {
              const r = (await api.runnerEnsureStarted()) as Record<string, unknown> | null;
              if (r && r.enabled === false) toast("info", "The runner daemon is turned off on this machine");
              await refresh();
            })
          }
        >
          Start
        </button>
        <button class="btn" data-action="runner-refresh" onClick={() => void refresh()}>
          Refresh
        </button>
      </div>
    </Section>
  );
}

// ---- MCP servers

interface McpServer {
  id: string;
  command: string;
  args: string[];
  running: boolean;
  last: string | null;
}

function McpServers() {
  const [servers, setServers] = useState<McpServer[]>([]);
  const [form, setForm] = useState({ id: "", command: "node", args: "" });
  const [call, setCall] = useState({ method: "tools/list", params: "" });
  const [nextId, setNextId] = useState(1);

  const add = async () => {
    const args = splitArgs(form.args);
    if (!form.id.trim() || !form.command.trim()) return reportError("MCP server", "give it a name and a command");
    if (args === null) return reportError("MCP server", "a quote in the arguments is not closed");
    const id = form.id.trim();
    await track(`Starting ${id}`, async () => {
      await api.mcpSpawnServer(id, form.command.trim(), args, {});
      setServers((l) => [...l.filter((s) => s.id !== id), { id, command: form.command.trim(), args, running: true, last: null }]);
      setForm({ id: "", command: form.command, args: "" });
    });
  };
  const send = async (id: string) => {
    let line: string;
    try {
      line = mcpRequest(nextId, call.method, call.params);
    } catch (e) {
      return reportError("MCP call", e);
    }
    setNextId((n) => n + 1);
    await track(`Calling ${id}`, async () => {
      const reply = await api.mcpCallServer(id, line, 30000);
      setServers((l) => l.map((s) => (s.id === id ? { ...s, last: reply } : s)));
    });
  };
  const stop = async (id: string) => {
    await track(`Stopping ${id}`, async () => {
      await api.mcpStopServer(id);
      setServers((l) => l.map((s) => (s.id === id ? { ...s, running: false } : s)));
    });
  };
  return (
    <Section id="mcp" title="MCP servers">
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void add())}>
        <input name="mcp-id" placeholder="name" value={form.id} onInput={(e) => setForm({ ...form, id: (e.target as HTMLInputElement).value })} />
        <input name="mcp-command" placeholder="command" value={form.command} onInput={(e) => setForm({ ...form, command: (e.target as HTMLInputElement).value })} />
        <input name="mcp-args" placeholder="arguments" class="grow" value={form.args} onInput={(e) => setForm({ ...form, args: (e.target as HTMLInputElement).value })} />
        <button class="btn btn-small" type="submit" data-action="mcp-add">
          Add and start
        </button>
      </form>
      {servers.length > 0 && (
        <div class="inline-form">
          <input name="mcp-method" placeholder="method" value={call.method} onInput={(e) => setCall({ ...call, method: (e.target as HTMLInputElement).value })} />
          <input name="mcp-params" class="grow" placeholder='params as JSON, e.g. {"name":"x"}' value={call.params} onInput={(e) => setCall({ ...call, params: (e.target as HTMLInputElement).value })} />
        </div>
      )}
      {servers.map((s) => (
        <div class="mcp-server" data-mcp={s.id} data-running={String(s.running)}>
          <div class="row-line">
            <strong>{s.id}</strong>
            <span class="muted small">
              {s.command} {s.args.join(" ")}
            </span>
            <span class={s.running ? "badge badge-ok" : "badge"}>{s.running ? "running" : "stopped"}</span>
            <button class="btn btn-tiny" data-action="mcp-call" disabled={!s.running} onClick={() => void send(s.id)}>
              Call
            </button>
            <button class="btn btn-tiny" data-action="mcp-stop" disabled={!s.running} onClick={() => void stop(s.id)}>
              Stop
            </button>
          </div>
          {s.last && <pre class="mcp-reply small">{s.last}</pre>}
        </div>
      ))}
    </Section>
  );
}

// ---- secrets

const SECRET_KEYS_DOC = "settings.secret-keys";
const KNOWN_SECRETS = ["anthropic_api_key", "openai_api_key"];

function Secrets() {
  const [keys, setKeys] = useState<string[]>([]);
  const [presence, setPresence] = useState<Record<string, SecretPresence | string>>({});
  const [form, setForm] = useState({ key: "", value: "" });
  const [saved, setSaved] = useState<string | null>(null);
  const [keyringProblem, setKeyringProblem] = useState<string | null>(null);

  const loadPresence = async (list: string[]) => {
    const out: Record<string, SecretPresence | string> = {};
    for (const k of list) {
      try {
        out[k] = await api.secretPresence(k);
      } catch (e) {
        out[k] = presentError(e);
        const advice = keyringAdvice(errorText(e));
        if (advice) setKeyringProblem(advice);
      }
    }
    setPresence(out);
  };
  const saveKeys = async (list: string[]) => {
    setKeys(list);
    try {
      await pageDoc.save(SECRET_KEYS_DOC, list);
    } catch (e) {
      reportError("Remember the secret names", e);
    }
  };
  useEffect(() => {
    void (async () => {
      let list = KNOWN_SECRETS;
      try {
        const parsed = await pageDoc.load(SECRET_KEYS_DOC);
        if (Array.isArray(parsed)) list = parsed.reduce((l: string[], k: unknown) => (typeof k === "string" ? withKey(l, k, true) : l), KNOWN_SECRETS);
      } catch {
        // no list kept yet
      }
      setKeys(list);
      await loadPresence(list);
    })();
  }, []);

  const set = async () => {
    const key = form.key.trim();
    if (!key || !form.value) return reportError("Secret", "give a name and a value");
    setSaved(null);
    await track(`Saving ${key}`, async () => {
      try {
        await api.secretSet(key, form.value);
        setKeyringProblem(null);
      } catch (e) {
        setKeyringProblem(keyringAdvice(errorText(e)));
        throw e;
      }
      setSaved(savedWords(key, new Date()));
      setForm({ key: "", value: "" });
      const list = withKey(keys, key, true);
      await saveKeys(list);
      await loadPresence(list);
      toast("info", `Saved ${key}`);
    });
  };
  const remove = async (key: string) => {
    if (!(await confirmAction(`Delete the secret ${key}?`, "Delete"))) return;
    await track(`Deleting ${key}`, async () => {
      await api.secretDelete(key);
      const list = KNOWN_SECRETS.includes(key) ? keys : withKey(keys, key, false);
      await saveKeys(list);
      await loadPresence(list);
    });
  };
  return (
    <Section id="secrets" title="Secrets">
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void set())}>
        <input name="secret-key" placeholder="name" value={form.key} onInput={(e) => setForm({ ...form, key: (e.target as HTMLInputElement).value })} />
        <input name="secret-value" type="password" autocomplete="off" class="grow" placeholder="value" value={form.value} onInput={(e) => setForm({ ...form, value: (e.target as HTMLInputElement).value })} />
        <button class="btn btn-small" type="submit" data-action="secret-set">
          Save
        </button>
      </form>
      {saved && (
        <div class="info-box small" data-testid="secret-saved">
          {saved}
        </div>
      )}
      {keyringProblem && (
        <div class="warning-box small" data-testid="keyring-advice">
          {keyringProblem}
        </div>
      )}
      <table class="secrets">
        <tbody>
          {keys.map((k) => {
            const p = presence[k];
            return (
              <tr data-secret={k} data-present={typeof p === "object" ? String(p.present) : ""}>
                <td>{k}</td>
                <td class="mono">{typeof p === "string" ? <span class="error-text">{p}</span> : p?.present ? p.hint : <span class="muted">not set</span>}</td>
                <td>
                  {typeof p === "object" && p.present && (
                    <button class="btn btn-tiny" data-action="secret-delete" onClick={() => void remove(k)}>
                      Delete
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Section>
  );
}

// ---- scheduled agents

function ScheduledAgents() {
  const [agents, setAgents] = useState<{ def: AgentDef; scope: string }[] | null>(null);
  const [runs, setRuns] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const refresh = async () => {
    try {
      const list = await api.agentsList();
      setAgents(list.flatMap((e) => {
        const def = agentFromJson(e.agent);
        return def && def.scheduled ? [{ def, scope: e.scope }] : [];
      }));
      const rows = await api.journalQueryEvents({ types: ["agent.scheduled_run"], limit: 10 });
      setRuns(rows.map((r) => `${new Date(r.ts_ms).toLocaleString()} · ${r.agent_id ?? r.payload.slice(0, 80)}`));
      setError(null);
    } catch (e) {
      setError(presentError(e));
    }
  };
  useEffect(() => {
    void refresh();
    return events.scheduledRun(() => void refresh());
  }, []);
  return (
    <Section id="scheduled" title="Scheduled agents">
      {error && <div class="error-box">{error}</div>}
      {agents && agents.length === 0 && <div class="muted">No agent runs on a schedule. Agents are edited in the Agents space.</div>}
      {agents?.map(({ def, scope }) => (
        <div class="row-line" data-scheduled-agent={def.id}>
          <strong>{def.name || def.id}</strong>
          <span class="muted small">{scope}</span>
          <span>{describeSchedule(def)}</span>
        </div>
      ))}
      {runs.length > 0 && (
        <>
          <h3>Recent scheduled runs</h3>
          <ul class="small">
            {runs.map((r) => (
              <li>{r}</li>
            ))}
          </ul>
        </>
      )}
    </Section>
  );
}

export default function SettingsSpace() {
  return (
    <div class="settings-space scroll-page">
      <Updates />
      <Pressure />
      <Runner />
      <McpServers />
      <Secrets />
      <ScheduledAgents />
    </div>
  );
}
