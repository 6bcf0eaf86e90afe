// Where a terminal may open: the active project's root, or the worktree of
// one of its missions that still has one. Pure, for the Terminals space.
import type { Mission } from "../missions/model";

export interface Place {
  // The folder the shell starts in.
  cwd: string;
  label: string;
  kind: "project" | "mission";
}

const WITH_WORKTREE = new Set(["queued", "running", "review", "failed", "paused"]);

export function terminalPlaces(projectRoot: string | null, projectId: string | null, missions: Mission[]): Place[] {
  const out: Place[] = [];
  if (projectRoot) out.push({ cwd: projectRoot, label: `Project: ${lastSegment(projectRoot)}`, kind: "project" });
  for (const m of missions) {
    if (m.projectId !== projectId || !m.worktreePath || !WITH_WORKTREE.has(m.status)) continue;
    out.push({ cwd: m.worktreePath, label: `Mission: ${m.task} (⎇ ${m.branch})`, kind: "mission" });
  }
  return out;
}

function lastSegment(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

// What a key press in a terminal means beyond typing: Ctrl+Shift+C copies
// the selection, Ctrl+Shift+V pastes (Ctrl+C stays the interrupt).
export type ClipboardAction = "copy" | "paste" | null;

export function clipboardAction(e: { type: string; key: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }): ClipboardAction {
  if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return null;
  const k = e.key.toLowerCase();
  if (k === "c") return "copy";
  if (k === "v") return "paste";
  return null;
}

// The title of a terminal tab: the folder it started in, numbered when two
// tabs share one.
export function tabTitle(cwd: string, taken: string[]): string {
  const base = lastSegment(cwd) || cwd;
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) if (!taken.includes(`${base} (${n})`)) return `${base} (${n})`;
}
