// The refs of an accessibility snapshot ("- button "Send" [ref=e3]"): each
// interactive node's ref, role and name, in order.
export interface SnapshotRef {
  ref: string;
  role: string;
  name: string;
  line: number;
}

export function snapshotRefs(text: string): SnapshotRef[] {
  const out: SnapshotRef[] = [];
  text.split("\n").forEach((raw, line) => {
    const m = /\[ref=([A-Za-z0-9_-]+)\]/.exec(raw);
    if (!m) return;
    const body = raw.replace(/^\s*(?:-\s*)?/, "");
    const role = /^([A-Za-z][\w-]*)/.exec(body)?.[1] ?? "";
    const name = /"((?:[^"\\]|\\.)*)"/.exec(body)?.[1]?.replace(/\\(.)/g, "$1") ?? "";
    out.push({ ref: m[1], role, name, line });
  });
  return out;
}

// Roles that take text.
export function isFillable(role: string): boolean {
  return ["textbox", "searchbox", "combobox", "spinbutton"].includes(role);
}

// The page of a navigate answer ({"title","url"}), or the answer as it came.
export function pageOf(answer: string): { title: string; url: string } | null {
  try {
    const v = JSON.parse(answer);
    if (v && typeof v === "object" && typeof v.url === "string") return { title: String(v.title ?? ""), url: v.url };
  } catch {
    // not JSON
  }
  return null;
}

export interface RecipeStepResult {
  ok: boolean;
  detail: string | null;
  error: string | null;
  guardTripped: string | null;
  screenshotBase64: string | null;
}

// The record of a recipe step's answer; null when it is not one.
export function recipeStepOf(answer: string): RecipeStepResult | null {
  try {
    const v = JSON.parse(answer);
    if (!v || typeof v !== "object" || typeof v.ok !== "boolean") return null;
    const str = (x: unknown) => (typeof x === "string" ? x : null);
    return { ok: v.ok, detail: str(v.detail), error: str(v.error), guardTripped: str(v.guardTripped), screenshotBase64: str(v.screenshotBase64) };
  } catch {
    return null;
  }
}

// A browser command's answer as a line of the log: a page as its title and
// address, a status as its word, any other JSON as "key value" pairs; a text
// that is not JSON as it came.
export function answerWords(answer: string): string {
  let v: unknown;
  try {
    v = JSON.parse(answer);
  } catch {
    return answer;
  }
  if (typeof v === "string") return v;
  if (!v || typeof v !== "object" || Array.isArray(v)) return valueWords(v);
  const o = v as Record<string, unknown>;
  if (typeof o.url === "string") return typeof o.title === "string" && o.title ? `${o.title} — ${o.url}` : o.url;
  if (typeof o.status === "string") return o.status;
  return valueWords(o);
}

// Any value of an answer as words: pairs as "key value", lists joined by
// commas, a record inside another in brackets; never its JSON.
function valueWords(x: unknown, inner = false): string {
  if (typeof x === "string") return x;
  if (x === null || x === undefined) return "none";
  if (Array.isArray(x)) return x.length ? x.map((y) => valueWords(y, true)).join(", ") : "none";
  if (typeof x === "object") {
    const pairs = Object.entries(x as Record<string, unknown>).map(([k, y]) => `${k} ${valueWords(y, true)}`);
    const text = pairs.join(", ") || "none";
    return inner && pairs.length ? `(${text})` : text;
  }
  return String(x);
}
