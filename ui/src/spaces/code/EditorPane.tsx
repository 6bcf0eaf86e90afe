import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { Annotation, EditorState, type Extension } from "@codemirror/state";
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  keymap,
  lineNumbers,
} from "@codemirror/view";
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api/client";
import { presentError } from "../../api/errors";
import { closeTab, fileName, setDirty } from "../../editor/tabs";
import { lineDiff, withContext } from "../../editor/lineDiff";
import { sideScrollingGutter } from "../../editor/gutter";
import { treeSitterHighlight, type HighlightStatus } from "../../editor/highlight";
import { grammarFor } from "../../editor/languages";
import { lspFeatures } from "../../editor/lsp/extension";
import { Store, useStore } from "../../lib/store";
import { SHORTCUT_EVENT } from "../../shell/shortcuts";
import { confirmAction } from "../../shell/dialogs";
import { reportError, setStatus } from "../../shell/state";
import { code, diskChanged } from "./codeState";

interface Doc {
  state: EditorState;
  error?: string;
  // The file's text as last read from or written to disk; the tab follows
  // the disk when this no longer matches.
  disk: string | null;
}

// The editor states of the open files, kept while their tabs are open.
const docs = new Map<string, Doc>();
const highlightStatus = new Map<string, HighlightStatus>();

// A text put in by a reload from disk: not an edit of the user.
const fromDisk = Annotation.define<boolean>();

interface DiskState {
  // Tabs with unsaved edits whose file changed on disk meanwhile.
  stale: Record<string, true>;
  // A save that found the file changed on disk: what to do is asked.
  asking: { path: string; theirs: string; compare: boolean } | null;
}
const disk = new Store<DiskState>({ stale: {}, asking: null });

function markStale(path: string, stale: boolean): void {
  disk.set((s) => {
    if (!!s.stale[path] === stale) return {};
    const next = { ...s.stale };
    if (stale) next[path] = true;
    else delete next[path];
    return { stale: next };
  });
}

async function readDisk(path: string): Promise<string | null> {
  try {
    return await api.readTextFile(path);
  } catch {
    return null;
  }
}

// The editor view on screen, while the Code space shows one. The keys of an
// editor state outlive the pane that made it (the space is left and shown
// again), so what they call reads the view from here, never from a pane.
let liveView: EditorView | null = null;

// The tab's text as the user sees it now.
function currentState(path: string): EditorState | null {
  const d = docs.get(path);
  if (!d) return null;
  const v = liveView;
  return v && code.get().tabs.active === path ? v.state : d.state;
}

// Puts the disk's text into the tab, as one change the user can undo.
function reload(path: string, text: string) {
  const d = docs.get(path);
  if (!d) return;
  const change = (st: EditorState) => ({ changes: { from: 0, to: st.doc.length, insert: text }, annotations: fromDisk.of(true) });
  const v = liveView;
  if (v && code.get().tabs.active === path && v.state === currentState(path)) {
    v.dispatch(change(v.state));
    docs.set(path, { ...d, state: v.state, disk: text });
  } else {
    docs.set(path, { ...d, state: d.state.update(change(d.state)).state, disk: text });
  }
  code.set((s) => ({ tabs: setDirty(s.tabs, path, false) }));
  markStale(path, false);
}

async function write(path: string, text: string) {
  try {
    await api.writeFile(path, text);
  } catch (e) {
    reportError(`Save ${path}`, e);
    return;
  }
  const d = docs.get(path);
  if (d) docs.set(path, { ...d, disk: text });
  if (currentState(path)?.doc.toString() === text) code.set((s) => ({ tabs: setDirty(s.tabs, path, false) }));
  markStale(path, false);
  setStatus(`Saved ${path}`);
  diskChanged();
}

// A save never writes over a change made on disk since the tab last read
// or wrote the file: it asks first.
async function save(path: string) {
  const d = docs.get(path);
  const state = currentState(path);
  if (!d || !state || d.error) return;
  const mine = state.doc.toString();
  const theirs = await readDisk(path);
  if (theirs !== null && d.disk !== null && theirs !== d.disk && theirs !== mine) {
    disk.set({ asking: { path, theirs, compare: false } });
    markStale(path, true);
    return;
  }
  await write(path, mine);
}

// Brings the tabs of `paths` in line with the disk: a tab without unsaved
// edits takes the file's new text; one with edits is marked, and its next
// save asks.
async function followDisk(paths: string[]) {
  for (const path of paths) {
    const d = docs.get(path);
    if (!d || d.error || d.disk === null) continue;
    const theirs = await readDisk(path);
    const now = docs.get(path);
    if (theirs === null || !now || theirs === now.disk) continue;
    const tab = code.get().tabs.tabs.find((t) => t.path === path);
    const mine = currentState(path)?.doc.toString();
    if (!tab || mine === undefined) continue;
    if (mine === theirs) {
      docs.set(path, { ...now, disk: theirs });
      code.set((s) => ({ tabs: setDirty(s.tabs, path, false) }));
      markStale(path, false);
    } else if (!tab.dirty || mine === now.disk) {
      reload(path, theirs);
      setStatus(`${fileName(path)} changed on disk: reloaded`);
    } else {
      markStale(path, true);
    }
  }
}

async function answer(choice: "mine" | "theirs" | "compare" | "cancel") {
  const asked = disk.get().asking;
  if (!asked) return;
  if (choice === "compare") {
    disk.set({ asking: { ...asked, compare: !asked.compare } });
    return;
  }
  disk.set({ asking: null });
  if (choice === "cancel") return;
  if (choice === "theirs") {
    const theirs = (await readDisk(asked.path)) ?? asked.theirs;
    reload(asked.path, theirs);
    setStatus(`${fileName(asked.path)}: took the text on disk`);
    return;
  }
  const state = currentState(asked.path);
  if (state) await write(asked.path, state.doc.toString());
}

function baseExtensions(path: string, onSave: () => void, onChange: () => void, onHighlight: (s: HighlightStatus) => void): Extension[] {
  const grammar = grammarFor(path);
  return [
    sideScrollingGutter(),
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightActiveLine(),
    drawSelection(),
    history(),
    search({ top: true }),
    highlightSelectionMatches(),
    keymap.of([
      { key: "Mod-s", preventDefault: true, run: () => (onSave(), true) },
      ...defaultKeymap,
      ...historyKeymap,
      ...searchKeymap,
      indentWithTab,
    ]),
    EditorView.updateListener.of((u) => {
      if (u.docChanged && !u.transactions.some((t) => t.annotation(fromDisk))) onChange();
    }),
    grammar ? treeSitterHighlight(grammar, onHighlight) : [],
    lspFeatures(path),
  ];
}

export function EditorPane() {
  const tabs = useStore(code, (s) => s.tabs);
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [, rerender] = useState(0);
  const [loading, setLoading] = useState<string | null>(null);
  const active = tabs.active;

  const makeState = (path: string, text: string) =>
    EditorState.create({
      doc: text,
      extensions: baseExtensions(
        path,
        () => void save(path),
        () => code.set((s) => ({ tabs: setDirty(s.tabs, path, true) })),
        (st) => {
          highlightStatus.set(path, st);
          if (st.state === "failed") setStatus(`No highlighting for ${fileName(path)}: ${st.error}`);
          rerender((n) => n + 1);
        },
      ),
    });

  // Shows the active tab's state, loading the file the first time.
  useEffect(() => {
    if (!host.current) return;
    if (!view.current) view.current = liveView = new EditorView({ parent: host.current });
    const v = view.current;
    if (!active) return;
    const have = docs.get(active);
    if (have) {
      if (v.state !== have.state) v.setState(have.state);
      // A tab shown again may have changed on disk meanwhile.
      void followDisk([active]);
      return;
    }
    let cancelled = false;
    setLoading(active);
    api.readTextFile(active).then(
      (text) => {
        if (cancelled) return;
        const state = makeState(active, text);
        docs.set(active, { state, disk: text });
        if (code.get().tabs.active === active) {
          v.setState(state);
          const asked = code.get().openRequestedAt;
          if (asked !== null) code.set({ lastOpenMs: performance.now() - asked, openRequestedAt: null });
        }
        setLoading(null);
      },
      (e) => {
        if (cancelled) return;
        docs.set(active, { state: EditorState.create({ doc: "" }), error: presentError(e), disk: null });
        reportError(`Open ${active}`, e);
        setLoading(null);
        rerender((n) => n + 1);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [active]);

  // The state of the tab left behind is kept for when it is shown again.
  useEffect(() => {
    const v = view.current;
    return () => {
      if (v && active && docs.has(active)) docs.set(active, { ...docs.get(active)!, state: v.state });
    };
  }, [active]);

  // Forget the states of closed tabs.
  useEffect(() => {
    for (const path of [...docs.keys()]) if (!tabs.tabs.some((t) => t.path === path)) docs.delete(path);
  }, [tabs]);

  useEffect(
    () => () => {
      if (liveView === view.current) liveView = null;
      view.current?.destroy();
    },
    [],
  );

  // The Code space shown again (it mounts anew) or the window coming back:
  // every open tab looks at the disk again (a merge, a checkout or a
  // terminal may have changed a file).
  useEffect(() => {
    const all = () => void followDisk(code.get().tabs.tabs.map((t) => t.path));
    all();
    const onVisible = () => document.visibilityState === "visible" && all();
    window.addEventListener("focus", all);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", all);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);

  const close = async (path: string) => {
    const tab = tabs.tabs.find((t) => t.path === path);
    if (tab?.dirty && !(await confirmAction(`${fileName(path)} has changes that are not saved. Close it anyway?`, "Close"))) return;
    if (view.current && active === path) docs.delete(path);
    code.set((s) => ({ tabs: closeTab(s.tabs, path) }));
  };

  useEffect(() => {
    const onShortcut = (e: Event) => {
      const action = (e as CustomEvent).detail;
      if (!active) return;
      if (action === "file.save") void save(active);
      if (action === "tab.close") void close(active);
    };
    window.addEventListener(SHORTCUT_EVENT, onShortcut);
    return () => window.removeEventListener(SHORTCUT_EVENT, onShortcut);
  }, [active, tabs]);

  const stale = useStore(disk, (s) => s.stale);
  const asking = useStore(disk, (s) => s.asking);
  const doc = active ? docs.get(active) : undefined;
  const hl = active ? highlightStatus.get(active) : undefined;
  const grammar = active ? grammarFor(active) : null;
  return (
    <div class="editor-pane">
      <div class="tabs" role="tablist">
        {tabs.tabs.map((t) => (
          <div
            class={`tab${t.path === active ? " active" : ""}`}
            role="tab"
            data-path={t.path}
            data-dirty={String(t.dirty)}
            title={t.path}
            onClick={() => code.set((s) => ({ tabs: { ...s.tabs, active: t.path } }))}
          >
            <span class="tab-name">{fileName(t.path)}</span>
            {t.dirty && <span class="tab-dirty" title="Not saved">●</span>}
            {stale[t.path] && (
              <span class="tab-stale" data-testid="tab-stale" title="Changed on disk since it was opened">
                ⚠
              </span>
            )}
            <button class="tab-close" title="Close" onClick={(e) => (e.stopPropagation(), void close(t.path))}>
              ×
            </button>
          </div>
        ))}
        {active && (
          <button class="btn btn-small tab-save" data-action="save" onClick={() => void save(active)} title="Save (Ctrl+S)">
            Save
          </button>
        )}
      </div>
      {asking && (
        <DiskConflict
          path={asking.path}
          theirs={asking.theirs}
          mine={currentState(asking.path)?.doc.toString() ?? ""}
          compare={asking.compare}
          onAnswer={(c) => void answer(c)}
        />
      )}
      <div class="editor-host" ref={host} data-path={active ?? ""} data-loading={String(loading !== null)} style={{ display: active ? "" : "none" }} />
      {!active && <div class="editor-empty muted">Open a file from the tree.</div>}
      {doc?.error && <div class="error-box">Cannot open {active}: {doc.error}</div>}
      {active && (
        <div class="editor-status">
          <span>{active}</span>
          <span class="muted" data-testid="highlight-status" data-state={grammar ? hl?.state ?? "loading" : "none"}>
            {grammar ? (hl?.state === "ready" ? `${grammar}` : hl?.state === "failed" ? `${grammar}: no highlighting` : `${grammar}…`) : "plain text"}
          </span>
        </div>
      )}
    </div>
  );
}

// The question a save asks when the file changed on disk since the tab read
// it: keep the tab's text, take the disk's, or compare the two first.
function DiskConflict(props: {
  path: string;
  theirs: string;
  mine: string;
  compare: boolean;
  onAnswer: (choice: "mine" | "theirs" | "compare" | "cancel") => void;
}) {
  const changes = props.compare ? lineDiff(props.theirs, props.mine) : null;
  return (
    <div class="disk-conflict warning-box" data-testid="disk-conflict" data-path={props.path}>
      <div>
        <strong>{fileName(props.path)}</strong> changed on disk since it was opened, and this tab has changes that are not saved.
      </div>
      <div class="disk-conflict-buttons">
        <button class="btn btn-small btn-primary" data-action="keep-mine" onClick={() => props.onAnswer("mine")}>
          Keep mine
        </button>
        <button class="btn btn-small" data-action="take-theirs" onClick={() => props.onAnswer("theirs")}>
          Take theirs
        </button>
        <button class="btn btn-small" data-action="compare" onClick={() => props.onAnswer("compare")}>
          {props.compare ? "Hide comparison" : "Compare"}
        </button>
        <button class="btn btn-small" data-action="cancel-save" onClick={() => props.onAnswer("cancel")}>
          Cancel
        </button>
      </div>
      {props.compare && (
        <div class="disk-compare" data-testid="disk-compare">
          <div class="muted small">− on disk · + in this tab</div>
          {changes === null ? (
            <div class="muted">The two texts differ in too many lines to compare here.</div>
          ) : (
            withContext(changes).map((c) =>
              c === null ? (
                <div class="cmp-gap">…</div>
              ) : (
                <div class={`cmp-line cmp-${c.kind}`}>
                  {c.kind === "add" ? "+" : c.kind === "del" ? "−" : " "} {c.text}
                </div>
              ),
            )
          )}
        </div>
      )}
    </div>
  );
}
