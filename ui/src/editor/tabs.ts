// The editor's open files: which are open, in what order, which is shown,
// and which hold changes not yet saved.
export interface Tab {
  path: string;
  dirty: boolean;
}

export interface Tabs {
  tabs: Tab[];
  active: string | null;
}

export const NO_TABS: Tabs = { tabs: [], active: null };

export function openTab(t: Tabs, path: string): Tabs {
  if (t.tabs.some((x) => x.path === path)) return { ...t, active: path };
  return { tabs: [...t.tabs, { path, dirty: false }], active: path };
}

// Closing the shown tab shows its right neighbour, else its left one.
export function closeTab(t: Tabs, path: string): Tabs {
  const i = t.tabs.findIndex((x) => x.path === path);
  if (i < 0) return t;
  const tabs = t.tabs.filter((x) => x.path !== path);
  let active = t.active;
  if (active === path) active = tabs.length ? tabs[Math.min(i, tabs.length - 1)].path : null;
  return { tabs, active };
}

export function setDirty(t: Tabs, path: string, dirty: boolean): Tabs {
  if (!t.tabs.some((x) => x.path === path && x.dirty !== dirty)) return t;
  return { ...t, tabs: t.tabs.map((x) => (x.path === path ? { ...x, dirty } : x)) };
}

// After a rename on disk: the open files under `from` follow it.
export function renamePath(t: Tabs, from: string, to: string): Tabs {
  const move = (p: string) => (p === from ? to : p.startsWith(from + "/") ? to + p.slice(from.length) : p);
  return { tabs: t.tabs.map((x) => ({ ...x, path: move(x.path) })), active: t.active === null ? null : move(t.active) };
}

// After a removal on disk: the open files under `path` close.
export function removePath(t: Tabs, path: string): Tabs {
  let out = t;
  for (const tab of t.tabs) if (tab.path === path || tab.path.startsWith(path + "/")) out = closeTab(out, tab.path);
  return out;
}

export function fileName(path: string): string {
  return path.split("/").pop() || path;
}
