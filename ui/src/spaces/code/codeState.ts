// What the Code space shares between its parts: the open files and a
// counter that tells the tree and the git panel to read the disk again.
import { Store } from "../../lib/store";
import { NO_TABS, openTab, type Tabs } from "../../editor/tabs";

export interface CodeState {
  tabs: Tabs;
  // Bumped after a change on disk (save, create, rename, remove, commit).
  diskTick: number;
  // When a file was asked for (performance.now()), until it shows.
  openRequestedAt: number | null;
  lastOpenMs: number | null;
}

export const code = new Store<CodeState>({ tabs: NO_TABS, diskTick: 0, openRequestedAt: null, lastOpenMs: null });

export function openFile(path: string): void {
  code.set((s) => ({ tabs: openTab(s.tabs, path), openRequestedAt: performance.now() }));
}

export function diskChanged(): void {
  code.set((s) => ({ diskTick: s.diskTick + 1 }));
}
