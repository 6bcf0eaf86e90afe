import { useEffect, useRef, useState } from "preact/hooks";
import { api, events } from "../api/client";
import { presentError } from "../api/errors";
import type { UnlistenFn } from "../bridge";
import { Store, useStore } from "../lib/store";
import { reportError, shell } from "../shell/state";
import {
  assistantTurn,
  newChatId,
  requestMessages,
  userTurn,
  withChunk,
  type ChatBackend,
  type ChatTurn,
} from "./chatModel";

interface ChatState {
  backend: ChatBackend;
  model: string;
  turns: ChatTurn[];
  running: string | null; // the id of the stream in flight
}

// The conversation outlives the panel being closed.
const chat = new Store<ChatState>({ backend: "claude", model: "", turns: [], running: null });
let offs: UnlistenFn[] = [];

function updateLast(f: (t: ChatTurn) => ChatTurn): void {
  chat.set((s) => {
    const turns = s.turns.slice();
    const i = turns.length - 1;
    if (i >= 0 && turns[i].role === "assistant") turns[i] = f(turns[i]);
    return { turns };
  });
}

function finish(id: string): void {
  if (chat.get().running !== id) return;
  for (const off of offs) off();
  offs = [];
  chat.set({ running: null });
}

async function send(text: string): Promise<void> {
  const s = chat.get();
  if (s.running || !text.trim()) return;
  const turns = [...s.turns, userTurn(text.trim())];
  const messages = requestMessages(turns);
  const id = newChatId(Date.now());
  chat.set({ turns: [...turns, assistantTurn()], running: id });
  offs = [
    events.chatChunk(id, (c) => updateLast((t) => withChunk(t, String(c)))),
    events.chatAction(id, (a) => updateLast((t) => ({ ...t, actions: [...t.actions, a] }))),
    events.chatDone(id, (d) => {
      updateLast((t) => ({ ...t, state: "done", tokens: { input: d?.inputTokens ?? 0, output: d?.outputTokens ?? 0 } }));
      finish(id);
    }),
    events.chatError(id, (e) => {
      updateLast((t) => (t.state === "cancelled" ? t : { ...t, state: "error", error: presentError(e) }));
      finish(id);
    }),
  ];
  const model = s.model.trim() || null;
  try {
    if (s.backend === "claude") await api.claudeChatStream({ id, model, messages, system: null, mode: null });
    else if (s.backend === "codex") await api.agentCliChatStream({ tool: "codex", id, model, messages, system: null, mode: null });
    else await api.modelChatStream({ id, provider: "anthropic", model: model ?? "claude-sonnet-4-5", messages, system: null });
  } catch (e) {
    updateLast((t) => (t.state === "streaming" ? { ...t, state: "error", error: presentError(e) } : t));
    finish(id);
    reportError("Chat", e);
  }
}

async function cancel(): Promise<void> {
  const s = chat.get();
  const id = s.running;
  if (!id) return;
  updateLast((t) => ({ ...t, state: "cancelled" }));
  try {
    if (s.backend === "claude") await api.claudeChatCancel(id);
    else if (s.backend === "codex") await api.codexChatCancel(id);
    // The Messages API stream has no cancel: its rest is ignored.
  } catch (e) {
    reportError("Cancel chat", e);
  }
  finish(id);
}

function Turn({ t }: { t: ChatTurn }) {
  return (
    <div class={`chat-turn chat-${t.role}`} data-role={t.role} data-state={t.state}>
      {t.reasoning && (
        <details class="chat-reasoning">
          <summary>Reasoning</summary>
          <pre>{t.reasoning}</pre>
        </details>
      )}
      {t.actions.map((a) => (
        <div class="chat-action small">
          ⚙ {a.tool || "tool"}
          {a.file ? ` · ${a.file}` : ""}
        </div>
      ))}
      <div class="chat-text">{t.content || (t.state === "streaming" ? "…" : "")}</div>
      {t.state === "error" && <div class="error-text small">{t.error}</div>}
      {t.state === "cancelled" && <div class="muted small">Cancelled.</div>}
      {t.tokens && (t.tokens.input > 0 || t.tokens.output > 0) && (
        <div class="muted small">
          {t.tokens.input} in / {t.tokens.output} out tokens
        </div>
      )}
    </div>
  );
}

export default function ChatPanel() {
  const s = useStore(chat, (x) => x);
  const [text, setText] = useState("");
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [s.turns]);
  return (
    <div class="chat-panel" data-testid="chat-panel">
      <div class="panel-header">
        <span>Chat</span>
        <span class="panel-actions">
          <select
            name="chat-backend"
            value={s.backend}
            disabled={s.running !== null}
            onChange={(e) => chat.set({ backend: (e.target as HTMLSelectElement).value as ChatBackend })}
          >
            <option value="claude">claude</option>
            <option value="codex">codex</option>
            <option value="api">Messages API</option>
          </select>
          <input
            name="chat-model"
            class="chat-model"
            placeholder="model"
            value={s.model}
            onInput={(e) => chat.set({ model: (e.target as HTMLInputElement).value })}
          />
          <button class="btn btn-tiny" title="New conversation" disabled={s.running !== null} onClick={() => chat.set({ turns: [] })}>
            New
          </button>
          <button class="btn btn-tiny" title="Close (Ctrl+J)" onClick={() => shell.set({ chatOpen: false })}>
            ×
          </button>
        </span>
      </div>
      <div class="chat-turns" ref={list}>
        {s.turns.length === 0 && <div class="muted small">Ask something about this project.</div>}
        {s.turns.map((t) => (
          <Turn t={t} />
        ))}
      </div>
      <form
        class="chat-input"
        onSubmit={(e) => {
          e.preventDefault();
          const t = text;
          setText("");
          void send(t);
        }}
      >
        <textarea
          name="chat-text"
          placeholder="Message (Enter to send, Shift+Enter for a new line)"
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              const t = text;
              setText("");
              void send(t);
            }
          }}
        />
        {s.running ? (
          <button type="button" class="btn btn-danger" data-action="cancel-chat" onClick={() => void cancel()}>
            Cancel
          </button>
        ) : (
          <button type="submit" class="btn btn-primary" data-action="send-chat">
            Send
          </button>
        )}
      </form>
    </div>
  );
}
