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

export interface SeedProgress {
  percent: number;
  phase: string;
  message: string;
  done: boolean;
  failed: boolean;
}

export function seedProgressOf(p: unknown): SeedProgress | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  const percent = typeof o.percent === "number" ? Math.max(0, Math.min(100, Math.round(o.percent))) : 0;
  const phase = str(o.phase);
  return { percent, phase, message: str(o.message), done: phase === "done", failed: phase === "error" };
}

// A list of note ids (backlinks, neighbours), whatever its wrapping.
export function idList(answer: unknown): string[] {
  const v = bodyOf(answer);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

// Pretty text of any answer, for the views that show it as it is.
export function pretty(answer: unknown): string {
  if (typeof answer === "string") {
    try {
      return JSON.stringify(JSON.parse(answer), null, 2);
    } catch {
      return answer;
    }
  }
  return JSON.stringify(answer, null, 2);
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
