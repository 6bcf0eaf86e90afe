// Agent files as the Agents space edits them: a JSON object with an id, a
// name, its instructions, the model tier and permission mode it runs with,
// and an optional schedule ("triggers" → "schedule": enabled, mode "local",
// a five-field cron expression read in UTC) for the scheduler.
export interface AgentDef {
  id: string;
  name: string;
  description: string;
  systemPrompt: string;
  modelTier: string;
  permissionMode: string;
  scheduled: boolean;
  cron: string;
}

export function emptyAgent(id: string): AgentDef {
  return { id, name: "", description: "", systemPrompt: "", modelTier: "sonnet", permissionMode: "", scheduled: false, cron: "" };
}

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

// An agent of the list: missing keys take their defaults; a value that is
// no object is no agent.
export function agentFromJson(v: unknown): AgentDef | null {
  const o = obj(v);
  if (!o) return null;
  const s = (k: string, d = "") => (typeof o[k] === "string" ? (o[k] as string) : d);
  const schedule = obj(obj(o.triggers)?.schedule);
  const mode = schedule && typeof schedule.mode === "string" ? schedule.mode : "local";
  return {
    id: s("id"),
    name: s("name"),
    description: s("description"),
    systemPrompt: s("systemPrompt"),
    modelTier: s("modelTier", "sonnet"),
    permissionMode: s("permissionMode"),
    scheduled: schedule?.enabled === true && mode === "local",
    cron: schedule && typeof schedule.cron === "string" ? schedule.cron : "",
  };
}

const FIELD_RANGES: [string, number, number][] = [
  ["minute", 0, 59],
  ["hour", 0, 23],
  ["day of month", 1, 31],
  ["month", 1, 12],
  ["day of week", 0, 7],
];

// Why a cron expression is not one the scheduler reads (five fields of
// numbers, "*", ranges "a-b", lists "a,b" and steps "/n"), or null.
export function cronProblem(expr: string): string | null {
  const fields = expr.trim().split(/\s+/).filter(Boolean);
  if (fields.length !== 5) return `A schedule has 5 fields (minute hour day month weekday); this one has ${fields.length}.`;
  for (let i = 0; i < 5; i++) {
    const [name, lo, hi] = FIELD_RANGES[i];
    for (const part of fields[i].split(",")) {
      const m = /^(\*|(\d+)(?:-(\d+))?)(?:\/(\d+))?$/.exec(part);
      if (!m) return `The ${name} field "${fields[i]}" is not understood.`;
      const a = m[2] === undefined ? lo : Number(m[2]);
      const b = m[3] === undefined ? (m[2] === undefined ? hi : a) : Number(m[3]);
      if (a < lo || b > hi || a > b) return `The ${name} field allows ${lo} to ${hi}.`;
      if (m[4] !== undefined && Number(m[4]) === 0) return `A step of 0 in the ${name} field never fires.`;
    }
  }
  return null;
}

export function describeSchedule(def: Pick<AgentDef, "scheduled" | "cron">): string {
  const e = def.cron.trim();
  if (!def.scheduled || !e) return "Not scheduled";
  if (e === "* * * * *") return "Every minute (UTC)";
  const m = /^(\d+) (\d+) \* \* \*$/.exec(e);
  if (m) return `Every day at ${m[2].padStart(2, "0")}:${m[1].padStart(2, "0")} UTC`;
  const h = /^(\d+) \* \* \* \*$/.exec(e);
  if (h) return `Every hour at minute ${h[1]} (UTC)`;
  return `Cron ${e} (UTC)`;
}

// The JSON sent to vorn_agent_save: the edited fields over the file's other
// keys, which are kept as they were.
export function agentJson(def: AgentDef, original: Record<string, unknown> = {}): string {
  const out: Record<string, unknown> = { ...original };
  out.id = def.id;
  out.name = def.name.trim();
  out.description = def.description;
  out.systemPrompt = def.systemPrompt;
  out.modelTier = def.modelTier;
  if (def.permissionMode) out.permissionMode = def.permissionMode;
  else delete out.permissionMode;
  const triggers = { ...(obj(original.triggers) ?? {}) };
  triggers.schedule = { ...(obj(triggers.schedule) ?? {}), enabled: def.scheduled, mode: "local", cron: def.cron.trim() };
  out.triggers = triggers;
  return JSON.stringify(out);
}

// Why an agent cannot be saved as it is, or null.
export function agentProblem(def: AgentDef): string | null {
  if (!def.name.trim()) return "An agent needs a name.";
  if (!/[\p{L}\p{N}_-]/u.test(def.name)) return "The name needs at least one letter or digit (it names the file).";
  if (def.scheduled) return cronProblem(def.cron);
  return null;
}
