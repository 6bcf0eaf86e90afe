import { presentError } from "../api/errors";

// Readers of the brain's answers. Several commands hand on the engine's
// reply body as text; these make records of it, and an {"error"} body an
// error the user can read.

export function bodyOf(answer: unknown): unknown {
  let v = answer;
  if (typeof answer === "string") {
    try {
      v = JSON.parse(answer);
    } catch {
      throw new Error(answer.trim() || "the brain gave an empty answer");
    }
  }
  if (v && typeof v === "object" && !Array.isArray(v) && typeof (v as { error?: unknown }).error === "string" && (v as { error: string }).error)
    throw new Error((v as { error: string }).error);
  return v;
}

export interface SearchHit {
  id: string;
  title: string;
  snippet: string;
  type: string;
  tags: string[];
  score: number;
}

const str = (x: unknown, d = "") => (typeof x === "string" ? x : d);

// Hits of the engine's search ({"results"}) or of a scoped search ({"hits"};
// its "error" is raised).
export function searchHits(answer: unknown): SearchHit[] {
  const v = bodyOf(answer) as { results?: unknown; hits?: unknown };
  const list = Array.isArray(v) ? v : Array.isArray(v?.results) ? v.results : Array.isArray(v?.hits) ? v.hits : [];
  return (list as Record<string, unknown>[])
    .filter((r) => r && typeof r.id === "string")
    .map((r) => ({
      id: r.id as string,
      title: str(r.title, r.id as string),
      snippet: str(r.snippet).replace(/<\/?[^>]+>/g, ""),
      type: str(r.type),
      tags: Array.isArray(r.tags) ? r.tags.filter((t): t is string => typeof t === "string") : typeof r.tags === "string" ? r.tags.split(" ").filter(Boolean) : [],
      score: typeof r.score === "number" ? r.score : 0,
    }));
}

export interface GraphNode {
  id: string;
  title: string;
  group: string;
  // The project root a node of the merged graph came from; "" otherwise.
  project: string;
}

export interface Graph {
  nodes: GraphNode[];
  // Edges as index pairs into nodes.
  edges: Uint32Array;
}

// The graph of a /_api/graph body; edges to unknown notes are dropped.
export function graphOf(answer: unknown): Graph {
  const v = bodyOf(answer) as { nodes?: unknown; edges?: unknown };
  const rawNodes = Array.isArray(v?.nodes) ? (v.nodes as Record<string, unknown>[]) : [];
  const nodes: GraphNode[] = [];
  const at = new Map<string, number>();
  for (const n of rawNodes) {
    if (!n || typeof n.id !== "string" || at.has(n.id)) continue;
    at.set(n.id, nodes.length);
    nodes.push({ id: n.id, title: str(n.title, n.id), group: str(n.group ?? n.sourceProject ?? n.project, ""), project: str(n.sourceProject) });
  }
  const pairs: number[] = [];
  for (const e of Array.isArray(v?.edges) ? (v.edges as Record<string, unknown>[]) : []) {
    const a = at.get(str(e?.source));
    const b = at.get(str(e?.target));
    if (a !== undefined && b !== undefined && a !== b) pairs.push(a, b);
  }
  return { nodes, edges: Uint32Array.from(pairs) };
}

// How many notes of a merged graph each listed project gave, in the order
// of `listed` (a listed project whose brain gave nothing counts 0), then
// any other project the graph names.
export function projectShares(graph: Graph, listed: string[]): { project: string; notes: number }[] {
  const counts = new Map<string, number>(listed.map((p) => [p, 0]));
  for (const n of graph.nodes) if (n.project) counts.set(n.project, (counts.get(n.project) ?? 0) + 1);
  return [...counts].map(([project, notes]) => ({ project, notes }));
}

// The health figures of brain_fetch_health as labelled lines, in a fixed
// order; figures the answer leaves out are not shown.
export interface HealthFigure {
  key: string;
  label: string;
  value: number;
}

const HEALTH_LABELS: [string, string][] = [
  ["score", "Score"],
  ["totalNotes", "Notes"],
  ["totalLinks", "Links"],
  ["orphans", "Orphans"],
  ["brokenLinks", "Broken links"],
  ["stale", "Stale"],
  ["dupes", "Duplicates"],
];

export function healthFigures(answer: unknown): HealthFigure[] {
  const v = bodyOf(answer) as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || Array.isArray(v)) return [];
  return HEALTH_LABELS.filter(([k]) => typeof v[k] === "number" && Number.isFinite(v[k])).map(([key, label]) => ({ key, label, value: v[key] as number }));
}

// One "brain://seed-progress" event: {"phase","done","total","message",
// "percent"}; the last one ("done") adds "imported", "skipped",
// "notesTotal" and "served". Its "done" of "total" is here step of steps
// (sources while importing, the steps after that) and `done` says the
// import is over.
export interface SeedProgress {
  percent: number;
  phase: string;
  message: string;
  done: boolean;
  failed: boolean;
  step?: number;
  steps?: number;
  imported?: number;
  skipped?: number;
  notesTotal?: number;
  served?: boolean;
}

export function seedProgressOf(p: unknown): SeedProgress | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  const percent = typeof o.percent === "number" ? Math.max(0, Math.min(100, Math.round(o.percent))) : 0;
  const phase = str(o.phase);
  const progress: SeedProgress = { percent, phase, message: str(o.message), done: phase === "done", failed: phase === "error" };
  const count = (x: unknown) => (typeof x === "number" && Number.isFinite(x) && x >= 0 ? Math.floor(x) : undefined);
  for (const k of ["step", "steps", "imported", "skipped", "notesTotal"] as const) {
    const v = count(o[k === "step" ? "done" : k === "steps" ? "total" : k]);
    if (v !== undefined) progress[k] = v;
  }
  if (typeof o.served === "boolean") progress.served = o.served;
  return progress;
}

// A count with its noun: "1 note", "3 notes", "12,400 tokens".
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

// A moment of the brain (an ISO time) as a person reads it, in the local
// time zone: "18 Dec 2026, 10:19"; a text that is no time as it came.
export function momentWords(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return iso;
  return new Date(t).toLocaleString("en-GB", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
}

// The name of a history source for a person: its label from the sources
// list, else the id ("claude-code").
function sourceName(id: string, labels: Record<string, string>): string {
  return labels[id] || id;
}

// One line of words for the progress of a history import, from the last
// "brain://seed-progress" event: what runs, which of how many, and the
// percent ("Importing Claude Code conversations — source 1 of 2 — 25 %").
// The events count sources and the steps after the import, not single
// conversations. `labels` names the sources by id.
export function seedProgressWords(p: SeedProgress, labels: Record<string, string> = {}): string {
  const pct = `${p.percent} %`;
  const of = (k: number | undefined, n: number | undefined, noun: string) => (k !== undefined && n ? `${noun} ${Math.min(k + 1, n)} of ${n}` : "");
  const parts = (...xs: string[]) => xs.filter(Boolean).join(" — ");
  switch (p.phase) {
    case "done": {
      if (p.imported === undefined) return parts(p.message || "Import finished", pct);
      const skipped = p.skipped ? ` (${p.skipped} skipped)` : "";
      const total = p.notesTotal !== undefined ? `; the brain now holds ${counted(p.notesTotal, "note")}` : "";
      const served = p.served === false ? ". The brain server did not start again" : "";
      return `Finished: imported ${counted(p.imported, "note")}${skipped}${total}${served} — ${pct}`;
    }
    case "import": {
      const importing = /^Importing from (.+)$/.exec(p.message);
      if (importing) return parts(`Importing ${sourceName(importing[1], labels)}`, of(p.step, p.steps, "source"), pct);
      const finished = /^Done importing from (.+)$/.exec(p.message);
      if (finished) return parts(`Imported ${sourceName(finished[1], labels)}`, p.step !== undefined && p.steps ? `${p.step} of ${counted(p.steps, "source")} done` : "", pct);
      return parts(p.message, pct);
    }
    case "backend": {
      const model = /^LLM backend: (.+)$/.exec(p.message);
      return parts(model ? `Summarising with ${model[1]}` : p.message, pct);
    }
    case "error":
      return parts(presentError(p.message), pct);
    default:
      // The steps after the import say what they do ("Indexing imported
      // notes"); the step after the import counts from 1.
      return parts(p.message || p.phase, of(p.step, p.steps, "step"), pct);
  }
}

// The estimate of an import in words: "12 conversations to import — about
// 40,000 tokens, about 3 minutes — read without a model".
export function seedEstimateWords(e: { items: number; estTokens: number; estMinutes: number; backend: string; llmAvailable: boolean }, useLlm: boolean): string {
  if (!e.items) return "Nothing to import from the chosen sources.";
  const size = `about ${counted(e.estTokens, "token")}, about ${counted(e.estMinutes, "minute")}`;
  const how = useLlm && e.llmAvailable ? `summarised by ${e.backend}` : e.llmAvailable ? "read without a model" : "read without a model (none was found)";
  return `${counted(e.items, "conversation")} to import — ${size} — ${how}`;
}

// ---- the figures of "stats": {"notes","links","brokenLinks","orphans",
// "groups":{name:count},"types":{name:count},"lastUpdated"}

export interface StatFigure {
  key: string;
  label: string;
  value: string;
}
export interface BrainStats {
  figures: StatFigure[];
  groups: { name: string; notes: number }[];
  types: { name: string; notes: number }[];
}

const STAT_LABELS: [string, string, string][] = [
  ["notes", "Notes", "note"],
  ["links", "Links", "link"],
  ["brokenLinks", "Broken links", "link"],
  ["orphans", "Orphans", "note"],
];

export function brainStatsOf(answer: unknown): BrainStats {
  const v = bodyOf(answer);
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new Error("the brain gave no statistics");
  const o = v as Record<string, unknown>;
  const num = (x: unknown) => typeof x === "number" && Number.isFinite(x);
  const figures: StatFigure[] = STAT_LABELS.filter(([k]) => num(o[k])).map(([key, label, noun]) => ({ key, label, value: counted(o[key] as number, noun) }));
  figures.push({ key: "lastUpdated", label: "Last note change", value: typeof o.lastUpdated === "string" && o.lastUpdated ? momentWords(o.lastUpdated) : "never" });
  const table = (x: unknown) =>
    x && typeof x === "object" && !Array.isArray(x)
      ? Object.entries(x as Record<string, unknown>)
          .filter(([, n]) => num(n))
          .map(([name, n]) => ({ name: name || "(none)", notes: n as number }))
      : [];
  return { figures, groups: table(o.groups), types: table(o.types) };
}

// ---- health detail: {"category","count","items"}, the items at most 200

export type HealthCategory = "orphans" | "brokenLinks" | "stale" | "dupes";
export const HEALTH_CATEGORY_LABELS: Record<HealthCategory, string> = {
  orphans: "Orphans",
  brokenLinks: "Broken links",
  stale: "Stale notes",
  dupes: "Duplicate titles",
};

// A row of a health list: the note it is about (opened on a click), and
// its cells in the order of the list's columns.
export interface HealthRow {
  note: string | null;
  cells: string[];
}
export interface HealthDetail {
  category: string;
  title: string;
  count: number;
  columns: string[];
  rows: HealthRow[];
}

export function healthDetailOf(answer: unknown): HealthDetail {
  const v = bodyOf(answer) as Record<string, unknown> | null;
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new Error("the brain gave no list");
  const category = str(v.category);
  const items = (Array.isArray(v.items) ? v.items : []).filter((x): x is Record<string, unknown> => !!x && typeof x === "object");
  const count = typeof v.count === "number" ? v.count : items.length;
  const title = HEALTH_CATEGORY_LABELS[category as HealthCategory] ?? category;
  switch (category) {
    case "brokenLinks":
      return { category, title, count, columns: ["Note", "Links to the missing note"], rows: items.map((r) => ({ note: str(r.source) || null, cells: [str(r.source), str(r.target)] })) };
    case "stale":
      return { category, title, count, columns: ["Note", "Last changed"], rows: items.map((r) => ({ note: str(r.id) || null, cells: [str(r.title, str(r.id)), r.updated ? momentWords(str(r.updated)) : ""] })) };
    case "dupes":
      return {
        category,
        title,
        count,
        columns: ["Title", "Notes"],
        rows: items.map((r) => ({ note: null, cells: [str(r.title), Array.isArray(r.ids) ? r.ids.filter((x) => typeof x === "string").join(", ") : ""] })),
      };
    default:
      return { category, title, count, columns: ["Note", "Id"], rows: items.map((r) => ({ note: str(r.id) || null, cells: [str(r.title, str(r.id)), str(r.id)] })) };
  }
}

// ---- structural query: {"count","matches":[{"note","path","tag","text","html"}]}

export interface QueryMatch {
  note: string;
  path: string;
  tag: string;
  text: string;
}

export function queryMatches(answer: unknown): QueryMatch[] {
  const v = bodyOf(answer) as { matches?: unknown } | null;
  const list = v && typeof v === "object" && Array.isArray(v.matches) ? v.matches : [];
  return (list as Record<string, unknown>[])
    .filter((m) => m && typeof m.note === "string")
    .map((m) => ({ note: m.note as string, path: str(m.path), tag: str(m.tag), text: str(m.text) }));
}

// What the auto-indexing of a project says ("brain://indexing"
// {"status","notes"?}), in words; null when it is over and nothing is left
// to say.
export function indexingWords(p: unknown): string | null {
  if (typeof p === "string") return p.trim() || null;
  if (!p || typeof p !== "object") return null;
  const o = p as { status?: unknown; notes?: unknown };
  if (o.status === "started") return "Indexing the project into the brain…";
  if (o.status === "done") return typeof o.notes === "number" ? `Project indexed: the brain holds ${counted(o.notes, "note")}` : "Project indexed";
  if (o.status === "failed") return "Indexing the project failed";
  return typeof o.status === "string" && o.status ? `Indexing: ${o.status}` : null;
}

// Whether a text would read as a JSON object or array (what the brain's
// views must never show as it is).
export function looksLikeJson(text: string): boolean {
  const t = text.trim();
  if (!/^[[{]/.test(t)) return false;
  try {
    const v = JSON.parse(t);
    return v !== null && typeof v === "object";
  } catch {
    return false;
  }
}



// A list of note ids (backlinks, neighbours), whatever its wrapping.
export function idList(answer: unknown): string[] {
  const v = bodyOf(answer);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

// The text of a scoped recall ({"text","sourceProjects","error"?,"level"?}).
export function recallText(answer: unknown): { text: string; sources: string[] } {
  const v = bodyOf(answer) as { text?: unknown; sourceProjects?: unknown };
  return {
    text: typeof v?.text === "string" ? v.text : "",
    sources: Array.isArray(v?.sourceProjects) ? v.sourceProjects.filter((x): x is string => typeof x === "string") : [],
  };
}

// What a capture did, in words, from the engine's answer
// {"id", "path", "action": "created" | "updated" | "skipped"}.
export function captureSummary(title: string, answer: unknown): string {
  let action = "";
  try {
    const v = bodyOf(answer) as { action?: unknown };
    if (v && typeof v.action === "string") action = v.action;
  } catch {
    // an answer without an action: said plainly below
  }
  const name = `“${title}”`;
  if (action === "created") return `Captured ${name} as a new note.`;
  if (action === "updated") return `Captured ${name}: the note of that name was updated.`;
  if (action === "skipped") return `${name} was not stored: the brain already has a note of that name that says more.`;
  return `Captured ${name}.`;
}

// The stored choice of brain as the configuration form shows it: a mode it
// knows ("project" for anything else) and the path the choice names.
export function brainChoiceOf(answer: unknown): { mode: "project" | "global" | "custom"; path: string } {
  const v = (answer && typeof answer === "object" ? answer : {}) as { mode?: unknown; path?: unknown };
  const mode = v.mode === "global" || v.mode === "custom" ? v.mode : "project";
  return { mode, path: mode !== "project" && typeof v.path === "string" ? v.path : "" };
}
