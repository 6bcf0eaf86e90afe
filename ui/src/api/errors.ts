// Command errors reach the user as text. Most commands reject with their
// error string as it stands; anything else is made readable here.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e.trim() || "unknown error";
  if (e instanceof Error) return e.message || e.name;
  if (e && typeof e === "object") {
    const o = e as Record<string, unknown>;
    if (typeof o.message === "string" && o.message) return o.message;
    if (typeof o.error === "string" && o.error) return o.error;
    return fieldWords(o) || "unknown error";
  }
  if (e === undefined || e === null) return "unknown error";
  return String(e);
}

// An error record without a message, as words rather than its JSON:
// {"code":5,"kind":"busy"} reads "code: 5; kind: busy".
function fieldWords(v: unknown, depth = 0): string {
  if (v === null || v === undefined) return "none";
  if (typeof v !== "object") return String(v);
  if (depth > 3) return "…";
  if (Array.isArray(v)) return v.map((x) => fieldWords(x, depth + 1)).join(", ");
  return Object.entries(v as Record<string, unknown>)
    .map(([k, x]) => `${k}: ${x && typeof x === "object" && !Array.isArray(x) ? `(${fieldWords(x, depth + 1)})` : fieldWords(x, depth + 1)}`)
    .join("; ");
}

// The conflict message of a merge, without its marker, or null when the
// error is not a merge conflict.
export function mergeConflictDetail(e: unknown): string | null {
  const text = errorText(e);
  const marker = "MERGE_CONFLICT: ";
  const at = text.indexOf(marker);
  return at < 0 ? null : text.slice(at + marker.length).trim();
}

// The internal names a back end error may start with: a command's or a
// helper's snake_case name (also as "<name> error"), and the two stores that
// speak for themselves.
const INTERNAL_PREFIX = /^(?:[a-z][a-z0-9]*_[a-z0-9_]*(?: error)?|vault|journal):(?: |$)/;

// Words of the back end that read better to a person. Only whole phrases
// whose meaning does not change are replaced.
const PLAIN_WORDS: [RegExp, string][] = [[/\bis not a directory\b/g, "is not a folder"]];

// A command's error as the user reads it: its text without the internal
// names in front ("project_register: '/x' is not a directory" reads
// "'/x' is not a folder"). The back end's text itself
// is never changed; this is only how it is shown.
export function presentError(e: unknown): string {
  let text = plainText(errorText(e));
  for (let i = 0; i < 4 && INTERNAL_PREFIX.test(text); i++) text = text.replace(INTERNAL_PREFIX, "");
  for (const [from, to] of PLAIN_WORDS) text = text.replace(from, to);
  return text.trim() || "unknown error";
}

// Terminal colour and cursor codes, as a child's output may carry them.
const TERMINAL_CODES = /\u001b\[[0-9;?]*[ -\/]*[@-~]/g;

// A text a child program wrote, as a person reads it: a message the back end
// passed on as a JSON string ("navigate failed: \"boom\\nCall log: …\"")
// is written out, and terminal colour codes are dropped.
export function plainText(text: string): string {
  const quoted = /^([^"]*?)("(?:[^"\\]|\\.)*")\s*$/s.exec(text);
  if (quoted) {
    try {
      // Only a message of several lines or with colour codes is written out;
      // a quoted name stays quoted.
      const inner = JSON.parse(quoted[2]) as string;
      if (/[\n\u001b]/.test(inner)) text = quoted[1] + inner;
    } catch {
      // not a JSON string: shown as it is
    }
  }
  return text.replace(TERMINAL_CODES, "").replace(/\s+$/, "");
}
