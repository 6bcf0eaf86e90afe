import { useEffect, useRef, useState } from "preact/hooks";
import { api, type DirEntryInfo } from "../../api/client";
import { presentError } from "../../api/errors";
import { useStore } from "../../lib/store";
import { askText, confirmAction } from "../../shell/dialogs";
import { reportError, setStatus } from "../../shell/state";
import { removePath, renamePath } from "../../editor/tabs";
import { code, diskChanged, openFile, setExpanded } from "./codeState";
import { invalidName, joinPath, parentOf, removeFolders, renameFolders, sortEntries } from "./tree";

const ROW_HEIGHT = 22;
const NO_FOLDERS: string[] = [];
const OVERSCAN = 20;

interface Listing {
  entries?: DirEntryInfo[];
  error?: string;
  loading?: boolean;
}

// The project's files, each folder listed when it is first opened. The
// opened folders are kept in the Code space's state, so the tree shows them
// open again when the space is shown again.
export function FileTree({ root }: { root: string }) {
  const [listings, setListings] = useState<Record<string, Listing>>({});
  const expanded = useStore(code, (s) => s.expanded[root] ?? NO_FOLDERS);
  const open = new Set([root, ...expanded]);
  const setOpen = (next: Set<string>) => setExpanded(root, [...next].filter((p) => p !== root));
  const folders = () => code.get().expanded[root] ?? NO_FOLDERS;
  const [selected, setSelected] = useState<string | null>(null);
  // How many times the root has been listed (the page's tests and benchmark
  // wait for a new listing by it).
  const [rootListings, setRootListings] = useState(0);
  const diskTick = useStore(code, (s) => s.diskTick);
  const body = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    const measure = () => setScroll({ top: el.scrollTop, height: el.clientHeight || 800 });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const activeTab = useStore(code, (s) => s.tabs.active);

  // `quiet`: a folder that was open before (the space shown again, or a
  // restart) and cannot be listed any more has gone from the disk: it is
  // closed without a word.
  const list = async (dir: string, quiet = false) => {
    setListings((l) => ({ ...l, [dir]: { ...l[dir], loading: true } }));
    try {
      const entries = sortEntries(await api.readDir(dir));
      setListings((l) => ({ ...l, [dir]: { entries } }));
      if (dir === root) setRootListings((n) => n + 1);
    } catch (e) {
      if (quiet && dir !== root) {
        setExpanded(root, removeFolders(folders(), dir));
        setListings((l) => {
          const next = { ...l };
          delete next[dir];
          return next;
        });
        return;
      }
      setListings((l) => ({ ...l, [dir]: { error: presentError(e) } }));
      reportError(`List ${dir}`, e);
    }
  };

  useEffect(() => {
    setListings({});
    void list(root);
  }, [root]);

  // Folders open but not listed yet: those open when the tree was made, and
  // those the workspace put back after it was made.
  useEffect(() => {
    for (const dir of expanded) if (!listings[dir]) void list(dir, true);
  }, [expanded]);

  // After a change on disk, the open folders are listed again.
  // (The tick the tree was made at is not a change: the tree lists its
  // folders itself then.)
  const madeAtTick = useRef(diskTick);
  useEffect(() => {
    if (diskTick === madeAtTick.current) return;
    for (const dir of open) void list(dir);
  }, [diskTick]);

  const toggle = (dir: string) => {
    const next = new Set(open);
    if (next.has(dir)) next.delete(dir);
    else {
      next.add(dir);
      if (!listings[dir]?.entries) void list(dir);
    }
    setOpen(next);
  };

  // Where a new entry goes: the selected folder, the folder of the selected
  // file, else the root.
  const targetDir = (): string => {
    if (!selected) return root;
    const entry = Object.values(listings)
      .flatMap((l) => l.entries ?? [])
      .find((e) => e.path === selected);
    if (entry?.kind === "dir") return entry.path;
    return parentOf(selected);
  };

  const create = async (kind: "file" | "dir") => {
    const dir = targetDir();
    const name = await askText(kind === "file" ? `New file in ${dir}` : `New folder in ${dir}`, "", "Create");
    if (name === null) return;
    const bad = invalidName(name);
    if (bad) return reportError("Create", bad);
    const path = joinPath(dir, name);
    try {
      if (kind === "file") await api.createFile(path);
      else await api.createDir(path);
    } catch (e) {
      return reportError(`Create ${path}`, e);
    }
    if (dir !== root && !folders().includes(dir)) setExpanded(root, [...folders(), dir]);
    await list(dir);
    setSelected(path);
    setStatus(`Created ${path}`);
    if (kind === "file") openFile(path);
  };

  const rename = async (entry: DirEntryInfo) => {
    const name = await askText(`Rename ${entry.name}`, entry.name, "Rename");
    if (name === null || name === entry.name) return;
    const bad = invalidName(name);
    if (bad) return reportError("Rename", bad);
    const to = joinPath(parentOf(entry.path), name);
    try {
      await api.rename(entry.path, to);
    } catch (e) {
      return reportError(`Rename ${entry.path}`, e);
    }
    code.set((s) => ({ tabs: renamePath(s.tabs, entry.path, to) }));
    setExpanded(root, renameFolders(folders(), entry.path, to));
    setSelected(to);
    setStatus(`Renamed to ${to}`);
    diskChanged();
  };

  const remove = async (entry: DirEntryInfo) => {
    const what = entry.kind === "dir" ? `the folder ${entry.name} and everything in it` : entry.name;
    if (!(await confirmAction(`Remove ${what}? This cannot be undone.`))) return;
    try {
      await api.remove(entry.path);
    } catch (e) {
      return reportError(`Remove ${entry.path}`, e);
    }
    code.set((s) => ({ tabs: removePath(s.tabs, entry.path) }));
    setExpanded(root, removeFolders(folders(), entry.path));
    setSelected(null);
    setStatus(`Removed ${entry.path}`);
    diskChanged();
  };

  // The visible tree as one list of rows; only those in view are drawn, so
  // a folder of ten thousand files costs no more than a screenful.
  type Row = { kind: "entry"; entry: DirEntryInfo; depth: number } | { kind: "note"; text: string; depth: number; error?: boolean };
  const flatten = (dir: string, depth: number, out: Row[]): Row[] => {
    const l = listings[dir];
    if (!l || (l.loading && !l.entries)) out.push({ kind: "note", text: "Loading…", depth });
    else if (l.error) out.push({ kind: "note", text: l.error, depth, error: true });
    else {
      for (const e of l.entries ?? []) {
        out.push({ kind: "entry", entry: e, depth });
        if (e.kind === "dir" && open.has(e.path)) flatten(e.path, depth + 1, out);
      }
      if ((l.entries ?? []).length === 0 && depth === 0) out.push({ kind: "note", text: "This folder is empty.", depth });
    }
    return out;
  };
  const rows = flatten(root, 0, []);
  const first = Math.max(0, Math.floor(scroll.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scroll.top + scroll.height) / ROW_HEIGHT) + OVERSCAN);

  const renderRow = (r: Row, i: number) => {
    const style = { top: `${i * ROW_HEIGHT}px`, paddingLeft: `${r.depth * 14 + 8}px` };
    if (r.kind === "note")
      return (
        <div class={r.error ? "tree-note error-text" : "tree-note"} style={style}>
          {r.text}
        </div>
      );
    const e = r.entry;
    const isOpen = open.has(e.path);
    return (
      <div
        key={e.path}
        class={`tree-row${selected === e.path ? " selected" : ""}${activeTab === e.path ? " active" : ""}`}
        data-path={e.path}
        data-kind={e.kind}
        style={style}
        onClick={() => {
          setSelected(e.path);
          if (e.kind === "dir") toggle(e.path);
          else openFile(e.path);
        }}
      >
        <span class="tree-caret">{e.kind === "dir" ? (isOpen ? "▾" : "▸") : ""}</span>
        <span class={e.kind === "dir" ? "tree-name dir" : "tree-name"}>{e.name}</span>
        <span class="tree-actions">
          <button title="Rename" data-action="rename" onClick={(ev) => (ev.stopPropagation(), void rename(e))}>
            ✎
          </button>
          <button title="Remove" data-action="remove" onClick={(ev) => (ev.stopPropagation(), void remove(e))}>
            ✕
          </button>
        </span>
      </div>
    );
  };

  return (
    <div class="file-tree" data-root={root}>
      <div class="panel-header">
        <span>Files</span>
        <span class="panel-actions">
          <button class="btn btn-small" data-action="new-file" title="New file" onClick={() => void create("file")}>
            + File
          </button>
          <button class="btn btn-small" data-action="new-folder" title="New folder" onClick={() => void create("dir")}>
            + Folder
          </button>
          <button class="btn btn-small" title="Refresh" onClick={() => diskChanged()}>
            ⟳
          </button>
        </span>
      </div>
      <div
        class="tree-body"
        ref={body}
        data-listings={rootListings}
        data-rows={rows.length}
        onScroll={(e) => {
          const el = e.currentTarget as HTMLDivElement;
          setScroll({ top: el.scrollTop, height: el.clientHeight });
        }}
      >
        <div class="tree-rows" style={{ height: `${rows.length * ROW_HEIGHT}px` }}>
          {rows.slice(first, last).map((r, k) => renderRow(r, first + k))}
        </div>
      </div>
    </div>
  );
}
