// Syntax highlighting in the editor from a tree-sitter tree kept in the
// parser worker: the page sends its edits and asks for the classes of the
// lines on screen; until the answer comes the marks it has follow the edits.
import { type Extension, RangeSet, RangeSetBuilder, StateEffect, type Text } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import type { Point } from "web-tree-sitter";
import type { TokenClass } from "./classify";
import type { TextEdit } from "./parseSession";
import type { FromWorker, ToWorker } from "./parseWorker";
import { afterPaint } from "./afterPaint";

const CLASSES: TokenClass[] = ["comment", "string", "number", "constant", "keyword", "type", "function", "property", "tag", "attribute", "variable-special"];
const marks = Object.fromEntries(CLASSES.map((c) => [c, Decoration.mark({ class: `tok-${c}` })])) as Record<string, Decoration>;

let worker: Worker | null = null;
const listeners = new Map<number, (m: FromWorker) => void>();
let nextDoc = 1;

function parserWorker(): Worker {
  if (!worker) {
    worker = new Worker(new URL("./parseWorker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<FromWorker>) => listeners.get(e.data.doc)?.(e.data);
  }
  return worker;
}

function send(m: ToWorker): void {
  parserWorker().postMessage(m);
}

function pointAt(doc: Text, pos: number): Point {
  const line = doc.lineAt(pos);
  return { row: line.number - 1, column: pos - line.from };
}

const spansArrived = StateEffect.define<null>();

export interface HighlightStatus {
  grammar: string;
  state: "loading" | "ready" | "failed";
  error?: string;
}

class TreeHighlighter {
  decorations: DecorationSet = Decoration.none;
  private doc = nextDoc++;
  private version = 0;
  private ready = false;
  private failed = false;
  private shown = false;
  private opened = false;
  private gone = false;

  constructor(
    private view: EditorView,
    private grammar: string,
    private onStatus: (s: HighlightStatus) => void,
  ) {
    onStatus({ grammar, state: "loading" });
    listeners.set(this.doc, (m) => this.receive(m));
    // The text goes to the worker once the document is on screen (copying a
    // large text costs the page's thread); edits made until then are in it.
    void afterPaint().then(() => {
      if (this.gone) return;
      this.opened = true;
      send({ kind: "open", doc: this.doc, grammar, text: this.view.state.doc.toString() });
    });
  }

  private receive(m: FromWorker) {
    if (m.kind === "ready") {
      this.ready = true;
      this.request(this.view);
    } else if (m.kind === "failed") {
      this.failed = true;
      this.decorations = Decoration.none;
      this.onStatus({ grammar: this.grammar, state: "failed", error: m.error });
      this.view.dispatch({ effects: spansArrived.of(null) });
    } else if (m.kind === "spans" && m.version === this.version && !this.failed) {
      const builder = new RangeSetBuilder<Decoration>();
      const length = this.view.state.doc.length;
      for (const [from, to, cls] of m.spans) if (to > from && to <= length) builder.add(from, to, marks[cls]);
      const next = builder.finish();
      // Most keystrokes leave the classes on screen as the old marks, moved
      // through the edit, already show them: then the view is not touched.
      const same = this.shown && m.ranges.every((r) => RangeSet.eq([this.decorations], [next], r.from, r.to));
      this.decorations = next;
      if (!same) this.view.dispatch({ effects: spansArrived.of(null) });
      // Ready once the first classes are on screen.
      if (!this.shown) {
        this.shown = true;
        this.onStatus({ grammar: this.grammar, state: "ready" });
      }
    }
  }

  private request(view: EditorView) {
    if (!this.ready || this.failed) return;
    send({ kind: "spans", doc: this.doc, version: this.version, ranges: view.visibleRanges.map((r) => ({ from: r.from, to: r.to })) });
  }

  update(u: ViewUpdate) {
    if (u.docChanged) {
      this.version++;
      this.decorations = this.decorations.map(u.changes);
      const edits: TextEdit[] = [];
      // The worker applies the changes one after the other: each in the
      // coordinates of the text the earlier ones left, where it starts at
      // fromB (everything before it is already the new text).
      u.changes.iterChanges((fromA, toA, fromB, toB, inserted) => {
        const start = pointAt(u.state.doc, fromB);
        const removed = u.startState.doc.sliceString(fromA, toA).split("\n");
        const oldEnd: Point =
          removed.length === 1
            ? { row: start.row, column: start.column + removed[0].length }
            : { row: start.row + removed.length - 1, column: removed[removed.length - 1].length };
        edits.push({
          from: fromB,
          to: fromB + (toA - fromA),
          insert: inserted.toString(),
          edit: {
            startIndex: fromB,
            oldEndIndex: fromB + (toA - fromA),
            newEndIndex: toB,
            startPosition: start,
            oldEndPosition: oldEnd,
            newEndPosition: pointAt(u.state.doc, toB),
          },
        });
      });
      if (!this.failed && this.opened) send({ kind: "edit", doc: this.doc, edits });
    }
    if (u.docChanged || u.viewportChanged) this.request(u.view);
  }

  destroy() {
    this.gone = true;
    listeners.delete(this.doc);
    if (this.opened) send({ kind: "close", doc: this.doc });
  }
}

export function treeSitterHighlight(grammar: string, onStatus: (s: HighlightStatus) => void): Extension {
  return ViewPlugin.define((view) => new TreeHighlighter(view, grammar, onStatus), { decorations: (p) => p.decorations });
}
