// Command errors reach the user as text. Most commands reject with their
// error string as it stands; anything else is made readable here.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e.trim() || "unknown error";
  if (e instanceof Error) return e.message || e.name;
  if (e && typeof e === "object") {
    const o = e as Record<string, unknown>;
    if (typeof o.message === "string" && o.message) return o.message;
    if (typeof o.error === "string" && o.error) return o.error;
    try {
      return JSON.stringify(e);
    } catch {
      return String(e);
    }
  }
  if (e === undefined || e === null) return "unknown error";
  return String(e);
}

// The conflict message of a merge, without its marker, or null when the
// error is not a merge conflict.
export function mergeConflictDetail(e: unknown): string | null {
  const text = errorText(e);
  const marker = "MERGE_CONFLICT: ";
  const at = text.indexOf(marker);
  return at < 0 ? null : text.slice(at + marker.length).trim();
}
