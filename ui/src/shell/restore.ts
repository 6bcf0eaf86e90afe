// Puts the workspace back as it was left (see workspace.ts) and keeps it
// saved from then on.
import { api } from "../api/client";
import { code } from "../spaces/code/codeState";
import { parentOf } from "../spaces/code/tree";
import { NO_TABS } from "../editor/tabs";
import { pageDoc } from "./pageDocs";
import { reportError, shell } from "./state";
import { keepSaved, parseWorkspace, snapshotOf, tabsToRestore, WORKSPACE_DOC } from "./workspace";

// Whether each file is still there, one listing per folder.
function existenceChecker(): (path: string) => Promise<boolean> {
  const listed = new Map<string, Promise<Set<string>>>();
  return (path) => {
    const dir = parentOf(path);
    let names = listed.get(dir);
    if (!names) {
      names = api.readDir(dir).then(
        (entries) => new Set(entries.filter((e) => e.kind !== "dir").map((e) => e.path)),
        () => new Set<string>(),
      );
      listed.set(dir, names);
    }
    return names.then((n) => n.has(path));
  };
}

export async function restoreWorkspace(): Promise<void> {
  try {
    const saved = parseWorkspace(await pageDoc.load(WORKSPACE_DOC));
    if (saved) {
      const root = shell.get().active?.root;
      const tabs = root ? await tabsToRestore(saved, root, existenceChecker()) : NO_TABS;
      code.set({ expanded: saved.expanded, tabs });
      shell.set({ space: saved.space });
    }
  } catch (e) {
    reportError("Restore the workspace", e);
  }
  let failed = false;
  keepSaved(
    () => snapshotOf(shell.get().space, code.get().tabs, code.get().expanded),
    (changed) => {
      shell.subscribe(changed);
      code.subscribe(changed);
    },
    (value) =>
      pageDoc.save(WORKSPACE_DOC, value).then(
        () => (failed = false),
        (e) => {
          // Said once, not at every change while the store keeps failing.
          if (!failed) reportError("Remember the workspace", e);
          failed = true;
        },
      ),
  );
}
