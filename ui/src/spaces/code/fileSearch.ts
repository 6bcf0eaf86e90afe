// Going to a project file by typing part of its name: the project's files
// are gathered once per opening, and each is matched against what is typed.
import { HIDDEN, relativeTo, sortEntries } from "./tree";
import type { DirEntryInfo } from "../../api/client";

// Left out besides what the tree hides: installed packages (as editors do
// by default) and the project's brain, whose notes the Brain space shows.
const SKIPPED = new Set([...HIDDEN, "node_modules", ".vornbrain"]);

// Gathering stops after this many files: a project of more is still
// searched, in its first files (the list says so).
export const MAX_FILES = 20000;

export interface Gathered {
  files: string[];
  truncated: boolean;
}

// Every file under `root`, folder by folder (breadth first, so the files
// near the root come first when the list is cut). A folder that cannot be
// listed is left out.
export async function gatherFiles(root: string, readDir: (dir: string) => Promise<DirEntryInfo[]>, max = MAX_FILES): Promise<Gathered> {
  const files: string[] = [];
  let level = [root];
  while (level.length) {
    const next: string[] = [];
    for (let i = 0; i < level.length; i += 16) {
      const listed = await Promise.all(level.slice(i, i + 16).map((d) => readDir(d).catch(() => [] as DirEntryInfo[])));
      for (const entries of listed) {
        for (const e of sortEntries(entries)) {
          if (e.kind === "dir") {
            if (!SKIPPED.has(e.name)) next.push(e.path);
          } else {
            if (files.length >= max) return { files, truncated: true };
            files.push(e.path);
          }
        }
      }
    }
    level = next;
  }
  return { files, truncated: false };
}

export interface Match {
  path: string;
  relative: string;
  score: number;
}

// How well `query` names the file `relative` (a path inside the project),
// or null when it does not: its characters must all be there, in order,
// case aside; blanks in the query are ignored. Higher is better: the name
// itself before the folders, a run of characters before scattered ones,
// shorter paths first.
export function scorePath(query: string, relative: string): number | null {
  const q = query.toLowerCase().replace(/\s+/g, "");
  if (!q) return 0;
  const path = relative.toLowerCase();
  const slash = path.lastIndexOf("/");
  const name = path.slice(slash + 1);
  const inName = name.indexOf(q);
  if (inName >= 0) return 3000 - (inName === 0 ? 0 : 100) - name.length - path.length / 100;
  const inPath = path.indexOf(q);
  if (inPath >= 0) return 2000 - path.length;
  // The characters one by one, each as early as it comes; a break in the
  // run costs.
  let at = -1;
  let breaks = 0;
  for (const c of q) {
    const i = path.indexOf(c, at + 1);
    if (i < 0) return null;
    if (i !== at + 1) breaks++;
    at = i;
  }
  return 1000 - breaks * 20 - path.length;
}

// The files that `query` names, best first (ties by path), at most `limit`.
export function matchFiles(query: string, root: string, files: string[], limit = 50): Match[] {
  const out: Match[] = [];
  for (const path of files) {
    const relative = relativeTo(root, path);
    const score = scorePath(query, relative);
    if (score !== null) out.push({ path, relative, score });
  }
  out.sort((a, b) => b.score - a.score || (a.relative < b.relative ? -1 : a.relative > b.relative ? 1 : 0));
  return out.slice(0, limit);
}
