// One document's syntax tree, kept up to date by edits: the work of the
// parser worker. Edits are applied to the text and the tree together; the
// next request for spans parses once, incrementally, however many edits
// came before it.
//
// A whole-text reparse costs time in proportion to the number of top-level
// nodes (tree-sitter walks every child of the root again), about 100 ms for
// a 5 MB file of 50,000 declarations. So while the tree is stale, the lines
// on screen are read from a parse of only the top-level nodes that cover
// them (`spansNear`); the whole text is reparsed once typing pauses.
import type { Edit, Language, Node, Parser as TSParser, Point, Tree } from "web-tree-sitter";
import { spansIn, type Span } from "./classify";

export interface TextEdit {
  from: number; // in the text before the edit
  to: number; // in the text before the edit
  insert: string;
  edit: Edit; // the same change for the tree, with rows and columns
}

// A window larger than this is not worth it: the whole text is reparsed.
export const MAX_WINDOW = 256 * 1024;

export class ParseSession {
  private text: string;
  private tree: Tree | null = null;
  private stale = true;

  constructor(
    private parser: TSParser,
    language: Language,
    text: string,
  ) {
    parser.setLanguage(language);
    this.text = text;
  }

  applyEdits(edits: TextEdit[]): void {
    for (const e of edits) {
      this.text = this.text.slice(0, e.from) + e.insert + this.text.slice(e.to);
      this.tree?.edit(e.edit);
    }
    if (edits.length) this.stale = true;
  }

  // True when edits came since the last whole parse.
  get isStale(): boolean {
    return this.stale;
  }

  // Parses when edits came since the last parse; true when a tree exists.
  parse(): boolean {
    if (this.stale) {
      const next = this.parser.parse(this.text, this.tree);
      this.tree?.delete();
      this.tree = next;
      this.stale = false;
    }
    return this.tree !== null;
  }

  spans(ranges: { from: number; to: number }[]): Span[] {
    if (!this.parse() || !this.tree) return [];
    const out: Span[] = [];
    for (const r of ranges) out.push(...spansIn(this.tree.rootNode, r.from, r.to));
    return out;
  }

  // The spans of `ranges` at a cost in proportion to them: from the tree when
  // it is current, else from a parse of the top-level nodes around the
  // ranges, found in the last tree as the edits moved it. That parse reads
  // the same as the whole text's unless an edit changed where top-level
  // nodes begin or end (an unclosed comment or bracket): the whole parse
  // that follows puts it right.
  spansNear(ranges: { from: number; to: number }[]): Span[] {
    if (!this.stale || !this.tree || ranges.length === 0) return this.spans(ranges);
    const lo = Math.min(...ranges.map((r) => r.from));
    const hi = Math.max(...ranges.map((r) => r.to));
    const window = this.windowAround(this.tree, lo, hi);
    if (window === "whole") return this.spans(ranges);
    if (window === null) return [];
    const part = this.parser.parse(this.text, null, { includedRanges: [window] });
    if (!part) return this.spans(ranges);
    try {
      const out: Span[] = [];
      for (const r of ranges) {
        const from = Math.max(r.from, window.startIndex);
        const to = Math.min(r.to, window.endIndex);
        if (to > from) out.push(...spansIn(part.rootNode, from, to));
      }
      return out;
    } finally {
      part.delete();
    }
  }

  // The run of top-level nodes of `tree` that covers [lo, hi): null when
  // only blank text between them is there, "whole" when the run is too long.
  private windowAround(
    tree: Tree,
    lo: number,
    hi: number,
  ): Place | null | "whole" {
    const first = topLevelAt(tree, lo);
    if (!first || first.startIndex >= hi) return null;
    // The range may end in blank text after the last node.
    const last = (hi > lo ? topLevelAt(tree, hi - 1) : first) ?? place(tree.rootNode.lastChild ?? tree.rootNode);
    if (last.endIndex - first.startIndex > MAX_WINDOW) return "whole";
    return { startIndex: first.startIndex, endIndex: last.endIndex, startPosition: first.startPosition, endPosition: last.endPosition };
  }

  textForTests(): string {
    return this.text;
  }

  dispose(): void {
    this.tree?.delete();
    this.tree = null;
  }
}

type Place = { startIndex: number; endIndex: number; startPosition: Point; endPosition: Point };

function place(node: Node): Place {
  return { startIndex: node.startIndex, endIndex: node.endIndex, startPosition: node.startPosition, endPosition: node.endPosition };
}

// The first top-level node that ends after `index`, with its place.
function topLevelAt(tree: Tree, index: number): Place | null {
  const node = tree.rootNode.firstChildForIndex(index);
  return node ? place(node) : null;
}
