import { useEffect, useRef, useState } from "preact/hooks";
import { useStore } from "../../lib/store";
import { missions } from "../../missions/missions";
import { shell } from "../../shell/state";
import { terminalPlaces } from "../../terminals/places";
import { attach, checkAlive, closeTerminal, copySelection, openTerminal, pasteClipboard, refit, terminals, terminalSize } from "../../terminals/sessions";

// Terminal tabs: shells in the active project or a mission's worktree.
export default function TerminalsSpace() {
  const root = useStore(shell, (s) => s.active?.root ?? null);
  const projectId = useStore(shell, (s) => s.active?.id ?? null);
  const byId = useStore(missions, (s) => s.byId);
  const order = useStore(missions, (s) => s.order);
  const list = useStore(terminals, (s) => s.list);
  const active = useStore(terminals, (s) => s.active);
  const places = terminalPlaces(root, projectId, order.map((id) => byId[id]).filter(Boolean));
  const [place, setPlace] = useState<string>("");
  const [opening, setOpening] = useState(false);
  const [size, setSize] = useState<{ cols: number; rows: number } | null>(null);
  const host = useRef<HTMLDivElement>(null);

  const cwd = places.some((p) => p.cwd === place) ? place : (places[0]?.cwd ?? "");

  useEffect(() => {
    if (active && host.current) {
      attach(active, host.current);
      setSize(terminalSize(active));
    }
  }, [active]);

  useEffect(() => {
    if (!host.current) return;
    const ro = new ResizeObserver(() => {
      const id = terminals.get().active;
      if (!id) return;
      refit(id);
      setSize(terminalSize(id));
    });
    ro.observe(host.current);
    return () => ro.disconnect();
  }, []);

  // The shell on show may exit (`exit`, a crash): looked at every two
  // seconds so that its end shows without a keystroke.
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => void checkAlive(active), 2000);
    return () => clearInterval(t);
  }, [active]);

  const open = async (where = cwd) => {
    if (!where) return undefined;
    setOpening(true);
    try {
      return await openTerminal(where);
    } finally {
      setOpening(false);
    }
  };

  const current = list.find((t) => t.id === active) ?? null;
  return (
    <div class="terminals-space">
      <div class="terminal-bar">
        <div class="tabs terminal-tabs" role="tablist">
          {list.map((t) => (
            <div
              class={`tab${t.id === active ? " active" : ""}`}
              role="tab"
              data-terminal={t.id}
              data-ended={String(t.ended)}
              title={t.cwd}
              onClick={() => terminals.set({ active: t.id })}
            >
              <span class="tab-name">{t.title}</span>
              {t.ended && <span class="muted small"> (ended)</span>}
              <button class="tab-close" title="Kill and close" data-action="kill-terminal" onClick={(e) => (e.stopPropagation(), void closeTerminal(t.id))}>
                ×
              </button>
            </div>
          ))}
        </div>
        <div class="terminal-new">
          <select class="terminal-place" title="Where the shell starts" value={cwd} onChange={(e) => setPlace((e.target as HTMLSelectElement).value)}>
            {places.map((p) => (
              <option value={p.cwd} data-kind={p.kind}>
                {p.label}
              </option>
            ))}
          </select>
          <button class="btn btn-small btn-primary" data-action="new-terminal" disabled={!cwd || opening} onClick={() => void open()}>
            New terminal
          </button>
        </div>
      </div>
      {current?.ended && (
        <div class="info-box terminal-ended" data-testid="terminal-ended">
          The shell in this terminal has ended.{" "}
          <button class="btn btn-small btn-primary" data-action="reopen-terminal" disabled={opening} onClick={() => void open(current.cwd).then((id) => (id ? closeTerminal(current.id) : undefined))}>
            Open a new one here
          </button>{" "}
          <button class="btn btn-small" data-action="close-ended-terminal" onClick={() => void closeTerminal(current.id)}>
            Close
          </button>
        </div>
      )}
      {list.length === 0 && <div class="muted terminal-empty">No terminal is open. Choose where the shell starts and open one.</div>}
      <div class="terminal-host" ref={host} data-terminal={active ?? ""} style={{ display: list.length ? "" : "none" }} />
      {current && (
        <div class="editor-status">
          <span>{current.cwd}</span>
          <span class="muted" data-testid="terminal-size">
            {size ? `${size.cols}×${size.rows}` : ""}
          </span>
          <span>
            <button class="btn btn-tiny" data-action="copy" title="Copy the selection (Ctrl+Shift+C)" onClick={() => void copySelection(current.id)}>
              Copy
            </button>{" "}
            <button class="btn btn-tiny" data-action="paste" title="Paste (Ctrl+Shift+V)" onClick={() => void pasteClipboard(current.id)}>
              Paste
            </button>
          </span>
        </div>
      )}
    </div>
  );
}
