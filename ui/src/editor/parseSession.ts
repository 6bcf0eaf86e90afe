// One document's syntax tree, kept up to date by edits: the work of the
// parser worker. Edits are applied to the text and the tree together; the
// next request for spans parses once, incrementally, however many edits
// came before it.
import type { Edit, Language, Parser as TSParser, Tree } from "web-tree-sitter";
import { spansIn, type Span } from "./classify";

export interface TextEdit {
  from: number; // in the text before the edit
  to: number; // in the text before the edit
  insert: string;
  edit: Edit; // the same change for the tree, with rows and columns
}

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

  textForTests(): string {
    return this.text;
  }

  dispose(): void {
    this.tree?.delete();
    this.tree = null;
  }
}
