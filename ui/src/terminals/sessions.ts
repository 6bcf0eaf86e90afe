// The open terminals: one xterm.js view per back-end session, fed by
// "terminal://output/{id}". Sessions live on while another space is on show:
// each keeps its own element, which the Terminals space moves into its host.
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { api, events } from "../api/client";
import { errorText } from "../api/errors";
import { Store } from "../lib/store";
import { reportError, toast } from "../shell/state";
import { clipboardAction, tabTitle } from "./places";
import { orderedWriter, pacedOutput } from "./writer";

export interface TermSession {
  id: string;
  title: string;
  cwd: string;
  ended: boolean;
}

interface Live {
  term: Terminal;
  fit: FitAddon;
  element: HTMLDivElement;
  unlisten: () => void;
  output: { release(): void };
  size: { cols: number; rows: number };
}

export const terminals = new Store<{ list: TermSession[]; active: string | null }>({ list: [], active: null });

const live = new Map<string, Live>();

function markEnded(id: string): void {
  if (terminals.get().list.find((t) => t.id === id)?.ended !== false) return;
  terminals.set((s) => ({ list: s.list.map((t) => (t.id === id ? { ...t, ended: true } : t)) }));
  live.get(id)?.term.write("\r\n\x1b[2m[the shell has ended]\x1b[0m\r\n");
}

// Whether the shell of terminal `id` still runs: the program forgets a
// session once its shell has exited, so a resize to the size it already has
// (which the shell does not even notice) is refused for an ended one.
export async function checkAlive(id: string): Promise<void> {
  const t = terminals.get().list.find((x) => x.id === id);
  const l = live.get(id);
  if (!t || t.ended || !l) return;
  try {
    await api.terminalResize(id, l.size.cols, l.size.rows);
  } catch (e) {
    if (/not found/.test(errorText(e))) markEnded(id);
  }
}

async function send(id: string, data: string): Promise<void> {
  try {
    await api.terminalWrite(id, data);
  } catch (e) {
    const text = errorText(e);
    if (/not found/.test(text)) markEnded(id);
    else reportError("Terminal", e);
  }
}

export async function copySelection(id: string): Promise<void> {
  const l = live.get(id);
  const text = l?.term.getSelection() ?? "";
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
    toast("info", "Copied");
  } catch (e) {
    reportError("Copy", e);
  }
}

export async function pasteClipboard(id: string): Promise<void> {
  try {
    const text = await navigator.clipboard.readText();
    if (text) live.get(id)?.term.paste(text);
  } catch (e) {
    reportError("Paste", e);
  }
}

// Opens a shell in `cwd` and a view for it; resolves with its id.
export async function openTerminal(cwd: string): Promise<string | undefined> {
  const term = new Terminal({
    cursorBlink: true,
    fontFamily: "ui-monospace, 'DejaVu Sans Mono', monospace",
    fontSize: 13,
    scrollback: 5000,
    theme: { background: "#14161b", foreground: "#d8dee9" },
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  const element = document.createElement("div");
  element.className = "terminal-view";
  const size = { cols: 100, rows: 30 };
  let id: string;
  try {
    id = await api.terminalSpawn(size.cols, size.rows, cwd);
  } catch (e) {
    term.dispose();
    reportError(`Open a terminal in ${cwd}`, e);
    return undefined;
  }
  // The promise of each piece tells the shell when xterm.js has taken it in:
  // it sends no more than the view keeps up with.
  const output = pacedOutput((data, done) => term.write(data, done));
  const unlisten = events.terminalOutput(id, (chunk) => output.write(chunk));
  term.onData(orderedWriter((d) => send(id, d)));
  term.attachCustomKeyEventHandler((e) => {
    const action = clipboardAction(e);
    if (action === "copy") void copySelection(id);
    if (action === "paste") void pasteClipboard(id);
    return action === null;
  });
  live.set(id, { term, fit, element, unlisten, output, size });
  element.dataset.terminal = id;
  terminals.set((s) => ({
    list: [...s.list, { id, cwd, ended: false, title: tabTitle(cwd, s.list.map((t) => t.title)) }],
    active: id,
  }));
  return id;
}

// Puts the view of `id` into `host` (opening xterm there the first time)
// and fits it to the host's size.
export function attach(id: string, host: HTMLElement): void {
  const l = live.get(id);
  if (!l) return;
  if (l.element.parentElement !== host) {
    host.replaceChildren(l.element);
    if (!l.term.element) l.term.open(l.element);
  }
  refit(id);
  l.term.focus();
}

// Fits the view to its element and tells the shell the new size.
export function refit(id: string): void {
  const l = live.get(id);
  if (!l || !l.element.isConnected || l.element.clientWidth === 0) return;
  try {
    l.fit.fit();
  } catch {
    return;
  }
  const { cols, rows } = l.term;
  if (cols === l.size.cols && rows === l.size.rows) return;
  l.size = { cols, rows };
  const ended = terminals.get().list.find((t) => t.id === id)?.ended;
  if (!ended) api.terminalResize(id, cols, rows).catch((e) => (/not found/.test(errorText(e)) ? markEnded(id) : reportError("Resize terminal", e)));
}

export function terminalSize(id: string): { cols: number; rows: number } | null {
  const l = live.get(id);
  return l ? { cols: l.term.cols, rows: l.term.rows } : null;
}

// The text on screen of terminal `id` (for tests and the copy of everything);
// with `lastLines`, only that many lines at the end of it.
export function terminalText(id: string, lastLines?: number): string {
  const l = live.get(id);
  if (!l) return "";
  const buf = l.term.buffer.active;
  const lines: string[] = [];
  for (let i = lastLines === undefined ? 0 : Math.max(0, buf.length - lastLines); i < buf.length; i++)
    lines.push(buf.getLine(i)?.translateToString(true) ?? "");
  return lines.join("\n").replace(/\n+$/, "");
}

// Kills the shell (unless it already ended) and closes its tab.
export async function closeTerminal(id: string): Promise<void> {
  const t = terminals.get().list.find((x) => x.id === id);
  if (t && !t.ended) {
    try {
      await api.terminalKill(id);
    } catch (e) {
      if (!/not found/.test(errorText(e))) reportError("Kill terminal", e);
    }
  }
  const l = live.get(id);
  if (l) {
    l.unlisten();
    l.output.release();
    l.term.dispose();
    l.element.remove();
    live.delete(id);
  }
  terminals.set((s) => {
    const list = s.list.filter((x) => x.id !== id);
    const active = s.active === id ? (list[list.length - 1]?.id ?? null) : s.active;
    return { list, active };
  });
}

// Tests read what a terminal shows through the page.
declare global {
  interface Window {
    __vornTerminalText?: (id: string, lastLines?: number) => string;
    __vornTerminalSize?: (id: string) => { cols: number; rows: number } | null;
  }
}
window.__vornTerminalText = terminalText;
window.__vornTerminalSize = terminalSize;
