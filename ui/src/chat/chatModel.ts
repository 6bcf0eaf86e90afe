// A conversation as the chat panel keeps it, and how the stream's chunks
// become answer text and reasoning: a reasoning chunk is a block of lines,
// each starting with ESC "[reasoning]".
import type { ChatMessage } from "../api/client";

export const REASONING_PREFIX = "\u001b[reasoning]";

export type ChatBackend = "claude" | "codex" | "api";

export interface ChatTurn {
  role: "user" | "assistant";
  content: string;
  reasoning: string;
  actions: { tool: string; file: string | null }[];
  state: "streaming" | "done" | "error" | "cancelled";
  error: string | null;
  tokens: { input: number; output: number } | null;
}

export function userTurn(content: string): ChatTurn {
  return { role: "user", content, reasoning: "", actions: [], state: "done", error: null, tokens: null };
}

export function assistantTurn(): ChatTurn {
  return { role: "assistant", content: "", reasoning: "", actions: [], state: "streaming", error: null, tokens: null };
}

// The reasoning lines of a chunk without their prefix, or null when the
// chunk is answer text.
export function reasoningOf(chunk: string): string | null {
  if (!chunk.startsWith(REASONING_PREFIX)) return null;
  return chunk
    .split("\n")
    .filter((l, i, all) => !(i === all.length - 1 && l === ""))
    .map((l) => (l.startsWith(REASONING_PREFIX) ? l.slice(REASONING_PREFIX.length) : l))
    .join("\n");
}

export function withChunk(t: ChatTurn, chunk: string): ChatTurn {
  const r = reasoningOf(chunk);
  if (r !== null) return { ...t, reasoning: t.reasoning ? `${t.reasoning}\n${r}` : r };
  return { ...t, content: t.content + chunk };
}

// The messages sent with the next request: every finished turn with text,
// in order (the stream commands take the whole conversation each time).
export function requestMessages(turns: ChatTurn[]): ChatMessage[] {
  return turns
    .filter((t) => t.role === "user" || (t.state === "done" && t.content.trim() !== ""))
    .map((t) => ({ role: t.role, content: t.content }));
}

export function newChatId(now: number): string {
  return `chat-${now.toString(36)}-${Math.floor(Math.random() * 1e9).toString(36)}`;
}
