// The workspace as the user left it: the space on show, the open tabs and
// the folders opened in the file tree. It is kept as a section of the page
// document and put back at the next start.
import type { Tabs } from "../editor/tabs";

export const WORKSPACE_DOC = "workspace";

export const SPACE_IDS = ["code", "agents", "review", "terminals", "brain", "browser", "team", "settings"] as const;
export type SavedSpace = (typeof SPACE_IDS)[number];

export interface SavedWorkspace {
  space: SavedSpace;
  tabs: string[];
  activeTab: string | null;
  // Opened folders by project root.
  expanded: Record<string, string[]>;
}

export function snapshotOf(space: SavedSpace, tabs: Tabs, expanded: Record<string, string[]>): SavedWorkspace {
  const kept: Record<string, string[]> = {};
  for (const [root, folders] of Object.entries(expanded)) if (folders.length) kept[root] = folders;
  return { space, tabs: tabs.tabs.map((t) => t.path), activeTab: tabs.active, expanded: kept };
}

const isPath = (v: unknown): v is string => typeof v === "string" && v.startsWith("/") && !v.includes("\0");

// The stored section as a workspace; what is not of the expected form is
// left out (a document written by another version, or edited by hand).
export function parseWorkspace(v: unknown): SavedWorkspace | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const space = (SPACE_IDS as readonly unknown[]).includes(o.space) ? (o.space as SavedSpace) : "code";
  const tabs = Array.isArray(o.tabs) ? [...new Set(o.tabs.filter(isPath))] : [];
  const activeTab = isPath(o.activeTab) && tabs.includes(o.activeTab) ? o.activeTab : tabs[0] ?? null;
  const expanded: Record<string, string[]> = {};
  if (o.expanded && typeof o.expanded === "object" && !Array.isArray(o.expanded)) {
    for (const [root, folders] of Object.entries(o.expanded as Record<string, unknown>)) {
      if (!isPath(root) || !Array.isArray(folders)) continue;
      const prefix = root.endsWith("/") ? root : root + "/";
      const inside = [...new Set(folders.filter((f): f is string => isPath(f) && f.startsWith(prefix)))];
      if (inside.length) expanded[root] = inside;
    }
  }
  return { space, tabs, activeTab, expanded };
}

// The tabs to open again: those inside `root` (the project open now) whose
// file is still there (`exists`), in their order; the active one if it is
// among them, else the first.
export async function tabsToRestore(saved: SavedWorkspace, root: string, exists: (path: string) => Promise<boolean>): Promise<Tabs> {
  const prefix = root.endsWith("/") ? root : root + "/";
  const inside = saved.tabs.filter((p) => p.startsWith(prefix));
  const present = await Promise.all(inside.map((p) => exists(p)));
  const tabs = inside.filter((_, i) => present[i]).map((path) => ({ path, dirty: false }));
  const active = saved.activeTab && tabs.some((t) => t.path === saved.activeTab) ? saved.activeTab : tabs[0]?.path ?? null;
  return { tabs, active };
}

// Saves `snapshot()` whenever it changes, a short while after the last
// change (opening folders one after another writes once). Returns the
// function that saves at once what is pending.
export function keepSaved<T>(
  snapshot: () => T,
  subscribe: (changed: () => void) => void,
  save: (value: T) => Promise<unknown>,
  delayMs = 400,
): () => Promise<void> {
  let last = JSON.stringify(snapshot());
  let timer: ReturnType<typeof setTimeout> | null = null;
  let writing: Promise<unknown> = Promise.resolve();
  const flush = async () => {
    if (timer) clearTimeout(timer);
    timer = null;
    const value = snapshot();
    const text = JSON.stringify(value);
    if (text !== last) {
      last = text;
      writing = writing.then(() => save(value)).catch(() => {});
    }
    await writing;
  };
  subscribe(() => {
    if (JSON.stringify(snapshot()) === last) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => void flush(), delayMs);
  });
  return flush;
}
