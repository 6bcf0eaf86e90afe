// Pure pieces of the language-server client: which language a file speaks,
// file URIs, positions between the editor (offsets) and the protocol (line
// and UTF-16 character, both from 0), diagnostics and completion items.

// The language id the server is started with and documents are opened as,
// or null for a file no server here reads.
export function lspLanguage(path: string): "typescript" | "typescriptreact" | "javascript" | "javascriptreact" | null {
  const m = /\.([^./]+)$/.exec(path);
  switch (m?.[1].toLowerCase()) {
    case "ts":
    case "mts":
    case "cts":
      return "typescript";
    case "tsx":
      return "typescriptreact";
    case "js":
    case "mjs":
    case "cjs":
      return "javascript";
    case "jsx":
      return "javascriptreact";
    default:
      return null;
  }
}

// Servers are started per language family: one TypeScript server reads
// every TypeScript and JavaScript file of a project.
export function serverLanguage(lang: string): string {
  return lang.startsWith("javascript") ? "javascript" : "typescript";
}

export function fileUri(path: string): string {
  return "file://" + path.split("/").map((seg) => encodeURIComponent(seg)).join("/");
}

export function uriPath(uri: string): string | null {
  if (!uri.startsWith("file://")) return null;
  try {
    return decodeURIComponent(uri.slice("file://".length));
  } catch {
    return null;
  }
}

export interface Position {
  line: number;
  character: number;
}

// A document's lines as the editor holds them.
export interface LineDoc {
  lines: number;
  line(n: number): { from: number; to: number; number: number }; // 1-based
  lineAt(pos: number): { from: number; to: number; number: number };
  length: number;
}

// The offset of a protocol position, clamped into the document.
export function toOffset(doc: LineDoc, p: Position): number {
  if (p.line < 0) return 0;
  if (p.line >= doc.lines) return doc.length;
  const l = doc.line(p.line + 1);
  return Math.min(l.to, l.from + Math.max(0, p.character));
}

export function toPosition(doc: LineDoc, offset: number): Position {
  const l = doc.lineAt(Math.max(0, Math.min(offset, doc.length)));
  return { line: l.number - 1, character: offset - l.from };
}

// One change of a document as the protocol's incremental sync sends it.
export interface ContentChange {
  range: { start: Position; end: Position };
  text: string;
}

// The edits that turn `before` into the text after them, as content changes
// the server applies one after the other: the last edit first, so that each
// range is still where it was in `before`.
export function contentChanges(
  before: LineDoc,
  changes: { iterChanges(f: (fromA: number, toA: number, fromB: number, toB: number, inserted: { toString(): string }) => void): void },
): ContentChange[] {
  const out: ContentChange[] = [];
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    out.push({ range: { start: toPosition(before, fromA), end: toPosition(before, toA) }, text: inserted.toString() });
  });
  return out.reverse();
}

// Whether the server takes changes by range (textDocumentSync 2, as a number
// or as the `change` of its options) rather than the whole text each time.
export function takesIncrementalChanges(initializeResult: unknown): boolean {
  const sync = (initializeResult as { capabilities?: { textDocumentSync?: unknown } } | null)?.capabilities?.textDocumentSync;
  if (typeof sync === "number") return sync === 2;
  return typeof sync === "object" && sync !== null && (sync as { change?: unknown }).change === 2;
}

export type Severity = "error" | "warning" | "info" | "hint";

export function severityName(s: number | undefined): Severity {
  return s === 2 ? "warning" : s === 3 ? "info" : s === 4 ? "hint" : "error";
}

export interface LspDiagnostic {
  range: { start: Position; end: Position };
  severity?: number;
  message: string;
  code?: string | number;
  source?: string;
}

export interface Marked {
  from: number;
  to: number;
  severity: Severity;
  message: string;
}

// The marks of a publishDiagnostics in the document, sorted by start; an
// empty range is widened to one character so it can be seen.
export function diagnosticMarks(doc: LineDoc, diags: LspDiagnostic[]): Marked[] {
  const out: Marked[] = [];
  for (const d of diags) {
    let from = toOffset(doc, d.range.start);
    let to = toOffset(doc, d.range.end);
    if (to < from) [from, to] = [to, from];
    if (to === from) {
      if (to < doc.length) to++;
      else if (from > 0) from--;
    }
    const code = d.code !== undefined ? ` (${d.source ?? "ts"} ${d.code})` : "";
    out.push({ from, to, severity: severityName(d.severity), message: d.message + code });
  }
  return out.sort((a, b) => a.from - b.from || a.to - b.to);
}

// Completion item kinds as the editor's completion list names them.
const KIND: Record<number, string> = {
  1: "text", 2: "method", 3: "function", 4: "function", 5: "property", 6: "variable", 7: "class", 8: "interface",
  9: "namespace", 10: "property", 11: "constant", 12: "constant", 13: "enum", 14: "keyword", 15: "text", 16: "constant",
  17: "text", 18: "text", 19: "text", 20: "enum", 21: "constant", 22: "class", 23: "keyword", 24: "keyword", 25: "type",
};

export function completionType(kind: number | undefined): string {
  return (kind !== undefined && KIND[kind]) || "text";
}

export interface LspCompletionItem {
  label: string;
  kind?: number;
  detail?: string;
  sortText?: string;
  filterText?: string;
  insertText?: string;
  // A plain edit has `range`; an insert-or-replace edit has both others.
  textEdit?: { newText: string; range?: LspRange; insert?: LspRange; replace?: LspRange };
}

export interface LspRange {
  start: Position;
  end: Position;
}

// Where a chosen item's text goes in the document the list was asked for:
// from the start of the item's own edit when it has one (a server may
// replace more than the word before the cursor, such as the "." before a
// member it turns into "?." or a bracket), else from the start of that word.
// The edit ends where the cursor stands when the item is chosen, so that
// what was typed since the list came is replaced as well.
export function completionEdit(doc: LineDoc, item: LspCompletionItem, wordFrom: number): { from: number; text: string } {
  const edit = item.textEdit;
  const range = edit ? (edit.range ?? edit.insert ?? edit.replace) : undefined;
  if (edit && range) return { from: Math.min(toOffset(doc, range.start), wordFrom), text: edit.newText };
  return { from: wordFrom, text: edit?.newText ?? item.insertText ?? item.label };
}

// Whether the letters of `word` stand in `text` in the same order (letter
// case aside): the least the editor's list asks of an item it shows.
export function mayMatch(text: string, word: string): boolean {
  if (!word) return true;
  const t = text.toLowerCase();
  const w = word.toLowerCase();
  let at = 0;
  for (const ch of w) {
    at = t.indexOf(ch, at);
    if (at < 0) return false;
    at++;
  }
  return true;
}

// The items of a completion answer (a list or {items}) that may match the
// word typed so far, sorted as the server asks (its sort texts compared
// character by character). A large project answers tens of thousands of
// items at the start of a word: only those the list could show are sorted.
export function completionItems(result: unknown, word = ""): LspCompletionItem[] {
  const items = Array.isArray(result) ? result : result && typeof result === "object" ? (result as { items?: unknown }).items : null;
  if (!Array.isArray(items)) return [];
  const key = (i: LspCompletionItem) => i.sortText ?? i.label;
  return (items as LspCompletionItem[])
    .filter((i) => i && typeof i.label === "string" && (mayMatch(i.label, word) || (typeof i.filterText === "string" && mayMatch(i.filterText, word))))
    .sort((a, b) => {
      const x = key(a);
      const y = key(b);
      return x < y ? -1 : x > y ? 1 : 0;
    });
}

// The text of a hover answer: plain strings, marked strings and markup.
export function hoverText(result: unknown): string {
  if (!result || typeof result !== "object") return "";
  const contents = (result as { contents?: unknown }).contents;
  const one = (c: unknown): string =>
    typeof c === "string" ? c : c && typeof c === "object" && typeof (c as { value?: unknown }).value === "string" ? (c as { value: string }).value : "";
  const parts = Array.isArray(contents) ? contents.map(one) : [one(contents)];
  return parts
    .filter(Boolean)
    .join("\n\n")
    .replace(/^```[a-z]*\n?/gm, "")
    .replace(/```$/gm, "")
    .trim();
}

export interface Location {
  path: string;
  line: number;
  character: number;
}

// The first location of a definition answer (Location, Location[] or
// LocationLink[]).
export function firstLocation(result: unknown): Location | null {
  const list = Array.isArray(result) ? result : result ? [result] : [];
  for (const r of list as Record<string, unknown>[]) {
    const uri = (r.targetUri ?? r.uri) as string | undefined;
    const range = (r.targetSelectionRange ?? r.range) as { start: Position } | undefined;
    const path = uri ? uriPath(uri) : null;
    if (path && range) return { path, line: range.start.line, character: range.start.character };
  }
  return null;
}
