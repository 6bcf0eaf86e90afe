// The file tree's model: folders are listed when first opened, kept sorted
// (folders first), and paths are made and checked here.
import type { DirEntryInfo } from "../../api/client";

// Folders not shown in the tree: git's own, and the missions' worktrees.
export const HIDDEN = new Set([".git", ".vorn"]);

export function sortEntries(entries: DirEntryInfo[]): DirEntryInfo[] {
  // Each name is lowered once, not at every comparison (a folder can hold
  // tens of thousands of entries).
  return entries
    .filter((e) => !HIDDEN.has(e.name))
    .map((e) => ({ e, key: e.name.toLowerCase() }))
    .sort((a, b) => {
      if (a.e.kind !== b.e.kind) return a.e.kind === "dir" ? -1 : 1;
      const x = a.key;
      const y = b.key;
      return x < y ? -1 : x > y ? 1 : a.e.name < b.e.name ? -1 : a.e.name > b.e.name ? 1 : 0;
    })
    .map((k) => k.e);
}

export function parentOf(path: string): string {
  const i = path.lastIndexOf("/");
  return i <= 0 ? "/" : path.slice(0, i);
}

export function joinPath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

// Why a name cannot be used for a new or renamed entry, or null.
export function invalidName(name: string): string | null {
  if (!name.trim()) return "The name is empty.";
  if (name.includes("/")) return "A name cannot hold '/': create the folders one at a time.";
  if (name === "." || name === "..") return `'${name}' is not a name.`;
  if (name.includes("\0")) return "The name holds a NUL character.";
  return null;
}

// The path relative to the project root ("src/a.ts"), for git.
export function relativeTo(root: string, path: string): string {
  if (path === root) return "";
  const prefix = root.endsWith("/") ? root : root + "/";
  return path.startsWith(prefix) ? path.slice(prefix.length) : path;
}

// The opened folders after a rename on disk: those at or under `from` follow.
export function renameFolders(folders: string[], from: string, to: string): string[] {
  return folders.map((p) => (p === from ? to : p.startsWith(from + "/") ? to + p.slice(from.length) : p));
}

// The opened folders after a removal on disk: those at or under `path` go.
export function removeFolders(folders: string[], path: string): string[] {
  return folders.filter((p) => p !== path && !p.startsWith(path + "/"));
}
