// Reading a unified diff (git's, with the worktree's untracked files added
// as blocks of their own) into files, hunks and lines, and pairing the lines
// of a hunk for a side-by-side view.

export interface DiffLine {
  kind: "context" | "add" | "del" | "note";
  text: string;
  oldNo: number | null;
  newNo: number | null;
}

export interface Hunk {
  header: string;
  oldStart: number;
  newStart: number;
  lines: DiffLine[];
}

export interface DiffFile {
  oldPath: string | null; // null for a new file
  newPath: string | null; // null for a removed file
  status: "added" | "deleted" | "modified" | "renamed";
  binary: boolean;
  hunks: Hunk[];
  added: number;
  removed: number;
}

function stripPrefix(p: string): string | null {
  const path = p.replace(/\t.*$/, "");
  if (path === "/dev/null") return null;
  if (path.startsWith("a/") || path.startsWith("b/")) return path.slice(2);
  return path;
}

// "diff --git a/x b/x": the two paths, when they can be told apart.
function gitHeaderPaths(line: string): [string, string] | null {
  const rest = line.slice("diff --git ".length);
  const m = /^a\/(.*) b\/(.*)$/.exec(rest);
  if (!m) return null;
  return [m[1], m[2]];
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(.*)$/;

export function parseUnifiedDiff(text: string): DiffFile[] {
  const files: DiffFile[] = [];
  let file: DiffFile | null = null;
  let hunk: Hunk | null = null;
  // Lines the current hunk still expects, by its header.
  let oldLeft = 0;
  let newLeft = 0;
  let oldNo = 0;
  let newNo = 0;
  const lines = text.split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();

  const startFile = (): DiffFile => {
    const f: DiffFile = { oldPath: null, newPath: null, status: "modified", binary: false, hunks: [], added: 0, removed: 0 };
    files.push(f);
    hunk = null;
    return f;
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const inBody = hunk !== null && (oldLeft > 0 || newLeft > 0);
    if (inBody && file) {
      const h = hunk as unknown as Hunk;
      if (line.startsWith("+")) {
        h.lines.push({ kind: "add", text: line.slice(1), oldNo: null, newNo: newNo++ });
        file.added++;
        newLeft--;
        continue;
      }
      if (line.startsWith("-")) {
        h.lines.push({ kind: "del", text: line.slice(1), oldNo: oldNo++, newNo: null });
        file.removed++;
        oldLeft--;
        continue;
      }
      if (line.startsWith(" ") || line === "") {
        h.lines.push({ kind: "context", text: line.slice(1), oldNo: oldNo++, newNo: newNo++ });
        oldLeft--;
        newLeft--;
        continue;
      }
    }
    if (line.startsWith("\\")) {
      if (hunk) (hunk as Hunk).lines.push({ kind: "note", text: line.slice(1).trim(), oldNo: null, newNo: null });
      continue;
    }
    if (line.startsWith("diff --git ")) {
      file = startFile();
      const paths = gitHeaderPaths(line);
      if (paths) {
        file.oldPath = paths[0];
        file.newPath = paths[1];
      }
      continue;
    }
    // A block without a git header (an untracked file): "--- " then "+++ ".
    if (line.startsWith("--- ") && i + 1 < lines.length && lines[i + 1].startsWith("+++ ")) {
      if (!file || file.hunks.length > 0) file = startFile();
      file.oldPath = stripPrefix(line.slice(4));
      file.newPath = stripPrefix(lines[i + 1].slice(4));
      i++;
      continue;
    }
    if (!file) continue;
    const m = HUNK.exec(line);
    if (m) {
      oldNo = Number(m[1]);
      newNo = Number(m[3]);
      oldLeft = m[2] === undefined ? 1 : Number(m[2]);
      newLeft = m[4] === undefined ? 1 : Number(m[4]);
      hunk = { header: line, oldStart: oldNo, newStart: newNo, lines: [] };
      file.hunks.push(hunk);
      continue;
    }
    if (file.hunks.length === 0) {
      if (line.startsWith("new file mode")) file.oldPath = null;
      else if (line.startsWith("deleted file mode")) file.newPath = null;
      else if (line.startsWith("rename from ")) file.oldPath = line.slice("rename from ".length);
      else if (line.startsWith("rename to ")) file.newPath = line.slice("rename to ".length);
      else if (line.startsWith("Binary files ") || line === "GIT binary patch") file.binary = true;
    }
  }
  for (const f of files) {
    if (f.oldPath === null && f.newPath !== null) f.status = "added";
    else if (f.newPath === null && f.oldPath !== null) f.status = "deleted";
    else if (f.oldPath !== f.newPath) f.status = "renamed";
    else f.status = "modified";
  }
  return files;
}

export function displayPath(f: DiffFile): string {
  if (f.status === "renamed") return `${f.oldPath} → ${f.newPath}`;
  return f.newPath ?? f.oldPath ?? "?";
}

export interface SideRow {
  left: DiffLine | null;
  right: DiffLine | null;
}

// The rows of a side-by-side view: context on both sides; a run of removed
// lines beside the run of added lines that follows it, row by row.
export function sideBySide(h: Hunk): SideRow[] {
  const rows: SideRow[] = [];
  let dels: DiffLine[] = [];
  let adds: DiffLine[] = [];
  const flush = () => {
    const n = Math.max(dels.length, adds.length);
    for (let i = 0; i < n; i++) rows.push({ left: dels[i] ?? null, right: adds[i] ?? null });
    dels = [];
    adds = [];
  };
  for (const l of h.lines) {
    if (l.kind === "del") {
      if (adds.length) flush();
      dels.push(l);
    } else if (l.kind === "add") {
      adds.push(l);
    } else {
      flush();
      rows.push({ left: l, right: l });
    }
  }
  flush();
  return rows;
}
