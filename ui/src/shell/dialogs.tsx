// In-page dialogs: a question with a text answer, and a confirmation.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { Store, useStore } from "../lib/store";

interface Pending {
  id: number;
  kind: "text" | "confirm";
  title: string;
  initial: string;
  okLabel: string;
  danger: boolean;
  resolve: (v: string | null) => void;
}

const dialogs = new Store<{ pending: Pending | null }>({ pending: null });

let nextId = 1;

function open(p: Omit<Pending, "resolve" | "id">): Promise<string | null> {
  const prev = dialogs.get().pending;
  if (prev) prev.resolve(null);
  const id = nextId++;
  return new Promise((resolve) => dialogs.set({ pending: { ...p, id, resolve } }));
}

export function askText(title: string, initial = "", okLabel = "OK"): Promise<string | null> {
  return open({ kind: "text", title, initial, okLabel, danger: false });
}

export async function confirmAction(title: string, okLabel = "Remove", danger = true): Promise<boolean> {
  return (await open({ kind: "confirm", title, initial: "", okLabel, danger })) !== null;
}

function close(value: string | null): void {
  const p = dialogs.get().pending;
  dialogs.set({ pending: null });
  p?.resolve(value);
}

export function DialogHost() {
  const pending = useStore(dialogs, (s) => s.pending);
  if (!pending) return null;
  // A new body per question: its answer starts from the question's text.
  return <DialogBody key={pending.id} pending={pending} />;
}

function DialogBody({ pending }: { pending: Pending }) {
  const [value, setValue] = useState(pending.initial);
  const input = useRef<HTMLInputElement>(null);
  const okButton = useRef<HTMLButtonElement>(null);
  // Focus at once, before the first key can arrive; the question's own text
  // is selected so that typing replaces it.
  useLayoutEffect(() => {
    if (pending.kind === "text") {
      input.current?.focus();
      input.current?.select();
    } else {
      okButton.current?.focus();
    }
  }, []);
  const submit = (e: Event) => {
    e.preventDefault();
    if (pending.kind === "text" && !value.trim()) return;
    close(pending.kind === "text" ? value.trim() : "yes");
  };
  return (
    <div class="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && close(null)}>
      <form class="dialog" role="dialog" aria-label={pending.title} onSubmit={submit}>
        <div class="dialog-title">{pending.title}</div>
        {pending.kind === "text" && (
          <input
            ref={input}
            class="dialog-input"
            value={value}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          />
        )}
        <div class="dialog-buttons">
          <button type="button" class="btn" onClick={() => close(null)}>
            Cancel
          </button>
          <button ref={okButton} type="submit" class={pending.danger ? "btn btn-danger dialog-ok" : "btn btn-primary dialog-ok"}>
            {pending.okLabel}
          </button>
        </div>
      </form>
    </div>
  );
}
