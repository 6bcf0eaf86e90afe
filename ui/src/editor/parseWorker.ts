// The syntax parser runs here, off the page's thread: a large file's first
// parse and its reparse after each keystroke never hold up typing. The page
// sends the text once, then its edits, and asks for the classed spans of the
// lines it shows; the answer names the document version it belongs to.
// While the user types, the answer comes from a parse of the declarations
// on screen only; once typing pauses the whole text is parsed again and the
// newest request is answered anew from that tree.
import { Language, Parser } from "web-tree-sitter";
import runtimeUrl from "web-tree-sitter/tree-sitter.wasm?url";
import { grammarUrl } from "./languages";
import { ParseSession, type TextEdit } from "./parseSession";

export type ToWorker =
  | { kind: "open"; doc: number; grammar: string; text: string }
  | { kind: "edit"; doc: number; edits: TextEdit[] }
  | { kind: "spans"; doc: number; version: number; ranges: { from: number; to: number }[] }
  | { kind: "close"; doc: number };

export type FromWorker =
  | { kind: "ready"; doc: number }
  | { kind: "failed"; doc: number; error: string }
  | { kind: "spans"; doc: number; version: number; ranges: { from: number; to: number }[]; spans: [number, number, string][] };

let runtime: Promise<void> | null = null;
const grammars = new Map<string, Promise<Language>>();
const sessions = new Map<number, Promise<ParseSession>>();
const queue: ToWorker[] = [];
let scheduled = false;
// The newest request of each document, and its pending whole parse.
const newest = new Map<number, Extract<ToWorker, { kind: "spans" }>>();
const settleTimers = new Map<number, ReturnType<typeof setTimeout>>();
const SETTLE_MS = 400;

function post(m: FromWorker): void {
  (self as unknown as Worker).postMessage(m);
}

function grammar(name: string): Promise<Language> {
  runtime ??= Parser.init({ locateFile: () => runtimeUrl });
  let g = grammars.get(name);
  if (!g) {
    g = runtime.then(async () => {
      const res = await fetch(grammarUrl(name));
      if (!res.ok) throw new Error(`grammar ${name}: HTTP ${res.status}`);
      return Language.load(new Uint8Array(await res.arrayBuffer()));
    });
    grammars.set(name, g);
  }
  return g;
}

// Messages are handled in batches: every edit first, then one answer per
// document, to its newest request only.
async function drain(): Promise<void> {
  scheduled = false;
  const batch = queue.splice(0);
  const wanted = new Map<number, Extract<ToWorker, { kind: "spans" }>>();
  for (const m of batch) {
    if (m.kind === "open") {
      const opened = grammar(m.grammar).then((lang) => new ParseSession(new Parser(), lang, m.text));
      sessions.set(m.doc, opened);
      opened.then(
        (s) => {
          s.parse();
          post({ kind: "ready", doc: m.doc });
        },
        (e) => {
          sessions.delete(m.doc);
          post({ kind: "failed", doc: m.doc, error: String(e?.message ?? e) });
        },
      );
    } else if (m.kind === "edit") {
      const s = await sessions.get(m.doc)?.catch(() => null);
      s?.applyEdits(m.edits);
      if (s) settleLater(m.doc);
    } else if (m.kind === "spans") {
      wanted.set(m.doc, m);
    } else if (m.kind === "close") {
      const s = await sessions.get(m.doc)?.catch(() => null);
      s?.dispose();
      sessions.delete(m.doc);
      wanted.delete(m.doc);
      newest.delete(m.doc);
      clearTimeout(settleTimers.get(m.doc));
      settleTimers.delete(m.doc);
    }
  }
  for (const [doc, req] of wanted) {
    const s = await sessions.get(doc)?.catch(() => null);
    if (!s) continue;
    newest.set(doc, req);
    answer(doc, req, s, false);
  }
}

function answer(doc: number, req: Extract<ToWorker, { kind: "spans" }>, s: ParseSession, whole: boolean): void {
  try {
    const spans = (whole ? s.spans(req.ranges) : s.spansNear(req.ranges)).map((x) => [x.from, x.to, x.cls] as [number, number, string]);
    post({ kind: "spans", doc, version: req.version, ranges: req.ranges, spans });
  } catch (e) {
    post({ kind: "failed", doc, error: String((e as Error)?.message ?? e) });
  }
}

// The whole parse after the last edit of a burst, then the newest request
// answered from it.
function settleLater(doc: number): void {
  clearTimeout(settleTimers.get(doc));
  settleTimers.set(
    doc,
    setTimeout(() => {
      settleTimers.delete(doc);
      if (queue.length) return settleLater(doc); // more work came in: after it
      void sessions.get(doc)?.then(
        (s) => {
          if (!s.isStale) return;
          const req = newest.get(doc);
          if (req) answer(doc, req, s, true);
          else s.parse();
        },
        () => {},
      );
    }, SETTLE_MS),
  );
}

self.onmessage = (e: MessageEvent<ToWorker>) => {
  queue.push(e.data);
  if (!scheduled) {
    scheduled = true;
    setTimeout(() => void drain(), 0);
  }
};
