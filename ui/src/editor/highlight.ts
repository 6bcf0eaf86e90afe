// Syntax highlighting in the editor from a tree-sitter tree: the document is
// parsed once when the grammar has loaded, then again incrementally after
// each change; the classes of the visible lines become mark decorations.
import { type Extension, RangeSetBuilder, StateEffect, type Text } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import type { Edit, Language, Parser as TSParser, Point, Tree } from "web-tree-sitter";
import { spansIn, type TokenClass } from "./classify";
import { loadGrammar, Parser } from "./treesitter";

const marks: Record<TokenClass, Decoration> = Object.fromEntries(
  (
    ["comment", "string", "number", "constant", "keyword", "type", "function", "property", "tag", "attribute", "variable-special"] as TokenClass[]
  ).map((c) => [c, Decoration.mark({ class: `tok-${c}` })]),
) as Record<TokenClass, Decoration>;

function pointAt(doc: Text, pos: number): Point {
  const line = doc.lineAt(pos);
  return { row: line.number - 1, column: pos - line.from };
}

// Reads the document in chunks, so no copy of a large file is made.
function reader(doc: Text) {
  return (index: number) => {
    if (index >= doc.length) return undefined;
    return doc.sliceString(index, Math.min(doc.length, index + 65536));
  };
}

const treeChanged = StateEffect.define<null>();

export interface HighlightStatus {
  grammar: string;
  state: "loading" | "ready" | "failed";
  error?: string;
}

class TreeHighlighter {
  decorations: DecorationSet = Decoration.none;
  private parser: TSParser | null = null;
  private tree: Tree | null = null;
  private destroyed = false;

  constructor(
    private view: EditorView,
    private grammar: string,
    private onStatus: (s: HighlightStatus) => void,
  ) {
    onStatus({ grammar, state: "loading" });
    loadGrammar(grammar).then(
      (lang) => this.start(lang),
      (e) => onStatus({ grammar, state: "failed", error: String(e?.message ?? e) }),
    );
  }

  private start(lang: Language) {
    if (this.destroyed) return;
    try {
      const parser = new Parser();
      parser.setLanguage(lang);
      this.parser = parser;
      this.tree = parser.parse(reader(this.view.state.doc));
      this.onStatus({ grammar: this.grammar, state: "ready" });
    } catch (e) {
      this.parser?.delete();
      this.parser = null;
      this.onStatus({ grammar: this.grammar, state: "failed", error: String((e as Error)?.message ?? e) });
      return;
    }
    this.decorations = this.build(this.view);
    // Ask for a redraw with the new decorations.
    this.view.dispatch({ effects: treeChanged.of(null) });
  }

  update(u: ViewUpdate) {
    if (u.docChanged && this.tree && this.parser) {
      u.changes.iterChanges((fromA, toA, fromB, toB) => {
        const edit: Edit = {
          startIndex: fromA,
          oldEndIndex: toA,
          newEndIndex: toB,
          startPosition: pointAt(u.startState.doc, fromA),
          oldEndPosition: pointAt(u.startState.doc, toA),
          newEndPosition: pointAt(u.state.doc, toB),
        };
        void fromB;
        this.tree!.edit(edit);
      });
      try {
        const next = this.parser.parse(reader(u.state.doc), this.tree);
        this.tree.delete();
        this.tree = next;
      } catch (e) {
        this.tree?.delete();
        this.tree = null;
        this.onStatus({ grammar: this.grammar, state: "failed", error: String((e as Error)?.message ?? e) });
      }
    }
    if (u.docChanged || u.viewportChanged || u.transactions.some((t) => t.effects.some((e) => e.is(treeChanged))))
      this.decorations = this.build(u.view);
  }

  private build(view: EditorView): DecorationSet {
    if (!this.tree) return Decoration.none;
    const builder = new RangeSetBuilder<Decoration>();
    for (const { from, to } of view.visibleRanges) {
      for (const s of spansIn(this.tree.rootNode, from, to)) {
        if (s.to > s.from) builder.add(s.from, s.to, marks[s.cls]);
      }
    }
    return builder.finish();
  }

  destroy() {
    this.destroyed = true;
    this.tree?.delete();
    this.parser?.delete();
    this.tree = null;
    this.parser = null;
  }
}

export function treeSitterHighlight(grammar: string, onStatus: (s: HighlightStatus) => void): Extension {
  return ViewPlugin.define((view) => new TreeHighlighter(view, grammar, onStatus), { decorations: (p) => p.decorations });
}
