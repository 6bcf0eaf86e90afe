// What the Code space shares between its parts: the open files, the folders
// opened in the tree, and a counter that tells the tree and the git panel to
// read the disk again. It outlives the space: leaving Code and coming back
// finds it as it was.
import { Store } from "../../lib/store";
import { NO_TABS, openTab, type Tabs } from "../../editor/tabs";

export interface CodeState {
  tabs: Tabs;
  // Bumped after a change on disk (save, create, rename, remove, commit).
  diskTick: number;
  // When a file was asked for (performance.now()), until it shows.
  openRequestedAt: number | null;
  lastOpenMs: number | null;
  // The folders opened in the file tree, by project root (the root itself
  // is always open and not listed).
  expanded: Record<string, string[]>;
}

export const code = new Store<CodeState>({ tabs: NO_TABS, diskTick: 0, openRequestedAt: null, lastOpenMs: null, expanded: {} });

export function openFile(path: string): void {
  code.set((s) => ({ tabs: openTab(s.tabs, path), openRequestedAt: performance.now() }));
}

export function diskChanged(): void {
  code.set((s) => ({ diskTick: s.diskTick + 1 }));
}

export function setExpanded(root: string, folders: string[]): void {
  code.set((s) => ({ expanded: { ...s.expanded, [root]: folders } }));
}
