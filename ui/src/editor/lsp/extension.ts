// Language features in the editor for TypeScript and JavaScript files:
// diagnostics underlined, hover, completion and go-to-definition (F12 or
// Ctrl+click), through the project's language server.
import { autocompletion, pickedCompletion, type Completion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { type Extension, RangeSetBuilder, StateEffect, StateField } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, hoverTooltip, keymap, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import { presentError } from "../../api/errors";
import { openFile } from "../../spaces/code/codeState";
import { setStatus, shell } from "../../shell/state";
import { completionEdit, completionItems, completionType, contentChanges, diagnosticMarks, fileUri, firstLocation, hoverText, lspLanguage, toOffset, toPosition, type ContentChange, type LspDiagnostic, type Marked } from "./protocol";
import { changeDocument, openDocument, request, serverFor, watchDiagnostics } from "./servers";
import { afterPaint } from "../afterPaint";

const setMarks = StateEffect.define<Marked[]>();

const MAX_PENDING_CHANGES = 500;

interface MarksState {
  marks: Marked[];
  deco: DecorationSet;
}

function decorate(marks: Marked[]): DecorationSet {
  const b = new RangeSetBuilder<Decoration>();
  for (const m of marks)
    if (m.to > m.from)
      b.add(m.from, m.to, Decoration.mark({ class: `cm-lsp-diag cm-lsp-${m.severity}`, attributes: { title: m.message, "data-severity": m.severity } }));
  return b.finish();
}

const marksField = StateField.define<MarksState>({
  create: () => ({ marks: [], deco: Decoration.none }),
  update(v, tr) {
    let next = v;
    if (tr.docChanged) {
      const marks = v.marks.map((m) => ({ ...m, from: tr.changes.mapPos(m.from, 1), to: tr.changes.mapPos(m.to, -1) }));
      next = { marks, deco: v.deco.map(tr.changes) };
    }
    for (const e of tr.effects) if (e.is(setMarks)) next = { marks: e.value, deco: decorate(e.value) };
    return next;
  },
  provide: (f) => EditorView.decorations.from(f, (v) => v.deco),
});

// Where to put the cursor once a file opened by go-to-definition shows.
const pendingReveal = new Map<string, { line: number; character: number }>();

// Puts the cursor on `line` (from 0) of `path` when that file next shows in
// the editor.
export function revealLine(path: string, line: number): void {
  pendingReveal.set(path, { line: Math.max(0, line), character: 0 });
}

function revealAt(view: EditorView, line: number, character: number): void {
  const pos = toOffset(view.state.doc, { line, character });
  view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: "center" }) });
  view.focus();
}

// Applies a reveal asked for `path` whenever a view of it is set up (a tab
// shown, a file opened).
function revealOnShow(path: string): Extension {
  return ViewPlugin.fromClass(
    class {
      constructor(view: EditorView) {
        const reveal = pendingReveal.get(path);
        if (!reveal) return;
        pendingReveal.delete(path);
        queueMicrotask(() => revealAt(view, reveal.line, reveal.character));
      }
    },
  );
}

export function lspFeatures(path: string): Extension {
  const found = lspLanguage(path);
  const root = shell.get().active?.root;
  if (!found || !root || !path.startsWith(root + "/")) return revealOnShow(path);
  const lang: string = found;
  const server = serverFor(root, lang);

  const plugin = ViewPlugin.fromClass(
    class {
      timer: ReturnType<typeof setTimeout> | null = null;
      dirty = false;
      pending: ContentChange[] | null = [];
      stop: (() => void) | null = null;
      gone = false;
      // Settles once the server has the document (or cannot have it):
      // changes are sent only after it.
      opened: Promise<void>;
      constructor(readonly view: EditorView) {
        // The server is handed the text once the document is on screen (a
        // large text costs its copies on the page's thread); what was typed
        // until then is in that text.
        this.opened = Promise.all([server, afterPaint()]).then(async ([s]) => {
          if (!s || this.gone) return;
          view.dom.dataset.lsp = "ready";
          const text = view.state.doc.toString();
          this.dirty = false;
          this.pending = [];
          if (this.timer) clearTimeout(this.timer);
          this.timer = null;
          try {
            await openDocument(s, path, lang, text);
          } catch (e) {
            setStatus(`Language server: ${presentError(e)}`);
          }
          if (this.gone) return;
          this.stop = watchDiagnostics(path, (d: LspDiagnostic[]) => {
            if (!this.gone) view.dispatch({ effects: setMarks.of(diagnosticMarks(view.state.doc, d)) });
          });
        });
      }
      update(u: ViewUpdate) {
        if (!u.docChanged) return;
        this.dirty = true;
        // The changes since the last send, in order; past a few hundred the
        // whole text is cheaper to send.
        if (this.pending && this.pending.length < MAX_PENDING_CHANGES) this.pending.push(...contentChanges(u.startState.doc, u.changes));
        else this.pending = null;
        if (this.timer) clearTimeout(this.timer);
        this.timer = setTimeout(() => void this.flush(), 250);
      }
      // Sends what changed in the document since the last send: the changes
      // themselves to a server that takes them by range (a keystroke in a
      // large file then costs a few bytes, not the whole text), else the text.
      async flush(): Promise<void> {
        if (this.timer) clearTimeout(this.timer);
        this.timer = null;
        await this.opened;
        if (!this.dirty) return;
        this.dirty = false;
        const changes = this.pending;
        this.pending = [];
        // Taken now: changes made while the server is awaited go to the next send.
        const text = changes ? null : this.view.state.doc.toString();
        const s = await server;
        if (!s) return;
        try {
          await changeDocument(s, path, s.incremental && changes ? changes : (text ?? this.view.state.doc.toString()));
        } catch (e) {
          // The server may have missed these changes: the next send is the whole text.
          this.pending = null;
          setStatus(`Language server: ${presentError(e)}`);
        }
      }
      destroy() {
        this.gone = true;
        if (this.timer) clearTimeout(this.timer);
        if (this.dirty) void this.flush();
        this.stop?.();
      }
    },
  );

  const flush = async (view: EditorView) => {
    await view.plugin(plugin)?.flush();
    return server;
  };

  const complete = async (ctx: CompletionContext): Promise<CompletionResult | null> => {
    const word = ctx.matchBefore(/[\w$]*/);
    const before = ctx.state.sliceDoc(Math.max(0, (word?.from ?? ctx.pos) - 1), word?.from ?? ctx.pos);
    if (!ctx.explicit && (!word || word.from === word.to) && before !== ".") return null;
    const view = (ctx as unknown as { view?: EditorView }).view;
    const s = view ? await flush(view) : await server;
    if (!s || ctx.aborted) return null;
    let result: unknown;
    try {
      result = await request(s, "textDocument/completion", {
        textDocument: { uri: fileUri(path) },
        position: toPosition(ctx.state.doc, ctx.pos),
        context: before === "." && word?.from === word?.to ? { triggerKind: 2, triggerCharacter: "." } : { triggerKind: 1 },
      });
    } catch (e) {
      setStatus(`Completion: ${presentError(e)}`);
      return null;
    }
    const items = completionItems(result, word ? ctx.state.sliceDoc(word.from, ctx.pos) : "");
    if (!items.length) return null;
    const wordFrom = word?.from ?? ctx.pos;
    return {
      from: wordFrom,
      options: items.slice(0, 400).map((i, n) => {
        const edit = completionEdit(ctx.state.doc, i, wordFrom);
        return {
          label: i.label,
          type: completionType(i.kind),
          detail: i.detail,
          apply: (view: EditorView, option: Completion, _from: number, to: number) => {
            const from = Math.min(edit.from, to);
            view.dispatch({
              changes: { from, to, insert: edit.text },
              selection: { anchor: from + edit.text.length },
              userEvent: "input.complete",
              annotations: pickedCompletion.of(option),
            });
          },
          boost: -n / 1000,
        };
      }),
      validFor: /^[\w$]*$/,
    };
  };

  const hover = hoverTooltip(async (view, pos) => {
    await view.plugin(plugin)?.opened;
    const s = await server;
    if (!s) return null;
    const marks = view.state.field(marksField).marks.filter((m) => m.from <= pos && pos <= m.to);
    let text = "";
    try {
      text = hoverText(await request(s, "textDocument/hover", { textDocument: { uri: fileUri(path) }, position: toPosition(view.state.doc, pos) }));
    } catch (e) {
      setStatus(`Hover: ${presentError(e)}`);
    }
    if (!text && !marks.length) return null;
    return {
      pos,
      above: true,
      create: () => {
        const dom = document.createElement("div");
        dom.className = "cm-lsp-hover";
        for (const m of marks) {
          const d = document.createElement("div");
          d.className = `cm-lsp-hover-diag cm-lsp-${m.severity}`;
          d.textContent = m.message;
          dom.appendChild(d);
        }
        if (text) {
          const pre = document.createElement("pre");
          pre.textContent = text;
          dom.appendChild(pre);
        }
        return { dom };
      },
    };
  });

  const goToDefinition = async (view: EditorView, pos: number): Promise<void> => {
    const s = await flush(view);
    if (!s) return;
    try {
      const loc = firstLocation(await request(s, "textDocument/definition", { textDocument: { uri: fileUri(path) }, position: toPosition(view.state.doc, pos) }));
      if (!loc) return setStatus("No definition found");
      if (loc.path === path) return revealAt(view, loc.line, loc.character);
      pendingReveal.set(loc.path, { line: loc.line, character: loc.character });
      openFile(loc.path);
    } catch (e) {
      setStatus(`Go to definition: ${presentError(e)}`);
    }
  };

  return [
    revealOnShow(path),
    marksField,
    plugin,
    hover,
    autocompletion({ override: [complete], activateOnTyping: true }),
    keymap.of([{ key: "F12", run: (v) => (void goToDefinition(v, v.state.selection.main.head), true) }]),
    EditorView.domEventHandlers({
      mousedown: (e, view) => {
        if (!(e.ctrlKey || e.metaKey) || e.button !== 0) return false;
        const pos = view.posAtCoords({ x: e.clientX, y: e.clientY });
        if (pos === null) return false;
        e.preventDefault();
        void goToDefinition(view, pos);
        return true;
      },
    }),
  ];
}
