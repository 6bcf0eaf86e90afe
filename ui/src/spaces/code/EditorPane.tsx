import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { highlightSelectionMatches, search, searchKeymap } from "@codemirror/search";
import { EditorState, type Extension } from "@codemirror/state";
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
import { errorText } from "../../api/errors";
import { closeTab, fileName, setDirty } from "../../editor/tabs";
import { sideScrollingGutter } from "../../editor/gutter";
import { treeSitterHighlight, type HighlightStatus } from "../../editor/highlight";
import { grammarFor } from "../../editor/languages";
import { lspFeatures } from "../../editor/lsp/extension";
import { useStore } from "../../lib/store";
import { SHORTCUT_EVENT } from "../../shell/shortcuts";
import { confirmAction } from "../../shell/dialogs";
import { reportError, setStatus } from "../../shell/state";
import { code, diskChanged } from "./codeState";

interface Doc {
  state: EditorState;
  error?: string;
}

// The editor states of the open files, kept while their tabs are open.
const docs = new Map<string, Doc>();
const highlightStatus = new Map<string, HighlightStatus>();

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
      if (u.docChanged) onChange();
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

  const save = async (path: string) => {
    const d = docs.get(path);
    if (!d) return;
    const v = view.current;
    const state = v && active === path ? v.state : d.state;
    try {
      await api.writeFile(path, state.doc.toString());
    } catch (e) {
      reportError(`Save ${path}`, e);
      return;
    }
    code.set((s) => ({ tabs: setDirty(s.tabs, path, false) }));
    setStatus(`Saved ${path}`);
    diskChanged();
  };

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
    if (!view.current) view.current = new EditorView({ parent: host.current });
    const v = view.current;
    if (!active) return;
    const have = docs.get(active);
    if (have) {
      if (v.state !== have.state) v.setState(have.state);
      return;
    }
    let cancelled = false;
    setLoading(active);
    api.readTextFile(active).then(
      (text) => {
        if (cancelled) return;
        const state = makeState(active, text);
        docs.set(active, { state });
        if (code.get().tabs.active === active) {
          v.setState(state);
          const asked = code.get().openRequestedAt;
          if (asked !== null) code.set({ lastOpenMs: performance.now() - asked, openRequestedAt: null });
        }
        setLoading(null);
      },
      (e) => {
        if (cancelled) return;
        docs.set(active, { state: EditorState.create({ doc: "" }), error: errorText(e) });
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

  useEffect(() => () => view.current?.destroy(), []);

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
