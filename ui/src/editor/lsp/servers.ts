// Language-server sessions of the open projects: one per project root and
// language family, started on first use, initialised here, and the
// diagnostics they publish kept by document.
import { api, events } from "../../api/client";
import { errorText } from "../../api/errors";
import { reportError } from "../../shell/state";
import { fileUri, serverLanguage, takesIncrementalChanges, type ContentChange, type LspDiagnostic } from "./protocol";

interface Server {
  id: string;
  // Whether the server takes changes by range.
  incremental: boolean;
  // Documents open on this server and their versions.
  versions: Map<string, number>;
}

const servers = new Map<string, Promise<Server | null>>();
const diagnostics = new Map<string, LspDiagnostic[]>();
const watchers = new Map<string, Set<(d: LspDiagnostic[]) => void>>();
let listening = false;

function listenOnce(): void {
  if (listening) return;
  listening = true;
  events.lspMessage((m) => {
    if (m.method !== "textDocument/publishDiagnostics" || !m.params || typeof m.params !== "object") return;
    const p = m.params as { uri?: string; diagnostics?: LspDiagnostic[] };
    if (typeof p.uri !== "string" || !Array.isArray(p.diagnostics)) return;
    diagnostics.set(p.uri, p.diagnostics);
    for (const w of watchers.get(p.uri) ?? []) w(p.diagnostics);
  });
}

const CAPABILITIES = {
  textDocument: {
    synchronization: { dynamicRegistration: false, didSave: false },
    publishDiagnostics: { relatedInformation: false },
    completion: { completionItem: { snippetSupport: false, documentationFormat: ["plaintext"] }, contextSupport: true },
    hover: { contentFormat: ["markdown", "plaintext"] },
    definition: { linkSupport: true },
  },
  workspace: { workspaceFolders: true },
};

async function start(root: string, language: string): Promise<Server | null> {
  listenOnce();
  const id = await api.lspStart(root, language);
  if (id === "unavailable") return null;
  const answer = await api.lspRequest(id, "initialize", {
    processId: null,
    rootUri: fileUri(root),
    workspaceFolders: [{ uri: fileUri(root), name: root.split("/").filter(Boolean).pop() ?? root }],
    capabilities: CAPABILITIES,
  });
  let incremental = false;
  try {
    incremental = takesIncrementalChanges(JSON.parse(answer));
  } catch {
    // an answer that is not JSON: the whole text is sent each time
  }
  await api.lspNotify(id, "initialized", {});
  return { id, incremental, versions: new Map() };
}

// The server for files of `lang` under `root`, or null when none runs here.
// A failed start is shown once and tried again at the next file.
export function serverFor(root: string, lang: string): Promise<Server | null> {
  const family = serverLanguage(lang);
  const key = `${family}\n${root}`;
  let s = servers.get(key);
  if (!s) {
    s = start(root, family).catch((e) => {
      servers.delete(key);
      reportError(`Language server for ${root}`, e);
      return null;
    });
    servers.set(key, s);
  }
  return s;
}

// Opens the document on the server, or sends its whole text again when it
// is open already.
export async function openDocument(server: Server, path: string, lang: string, text: string): Promise<void> {
  const uri = fileUri(path);
  const v = server.versions.get(uri);
  if (v === undefined) {
    server.versions.set(uri, 1);
    await api.lspNotify(server.id, "textDocument/didOpen", { textDocument: { uri, languageId: lang, version: 1, text } });
  } else await changeDocument(server, path, text);
}

// Sends a new version of the document: its whole text, or the changes since
// the version before (only to a server that takes changes by range).
export async function changeDocument(server: Server, path: string, change: string | ContentChange[]): Promise<void> {
  const uri = fileUri(path);
  const version = (server.versions.get(uri) ?? 1) + 1;
  server.versions.set(uri, version);
  const contentChanges = typeof change === "string" ? [{ text: change }] : change;
  await api.lspNotify(server.id, "textDocument/didChange", { textDocument: { uri, version }, contentChanges });
}

// A question to the server (completion, hover, definition). A server still
// loading the project may let the first one time out: it is asked once more.
export async function request(server: Server, method: string, params: unknown): Promise<unknown> {
  let text: string;
  try {
    text = await api.lspRequest(server.id, method, params);
  } catch (e) {
    if (!/timeout waiting for response/.test(errorText(e))) throw e;
    text = await api.lspRequest(server.id, method, params);
  }
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(`${method}: the server's answer is not JSON: ${errorText(e)}`);
  }
}

// Calls `cb` with the document's diagnostics now (when known) and whenever
// the server publishes new ones; returns the function that stops it.
export function watchDiagnostics(path: string, cb: (d: LspDiagnostic[]) => void): () => void {
  const uri = fileUri(path);
  let set = watchers.get(uri);
  if (!set) watchers.set(uri, (set = new Set()));
  set.add(cb);
  const now = diagnostics.get(uri);
  if (now) cb(now);
  return () => set!.delete(cb);
}
