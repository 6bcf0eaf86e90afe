import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api/client";
import { openFile } from "./codeState";
import { gatherFiles, matchFiles, type Gathered } from "./fileSearch";

// Go to file: type part of a file's name, arrows choose, Enter opens,
// Escape closes.
export function QuickOpen({ root, onClose }: { root: string; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState(0);
  const [gathered, setGathered] = useState<Gathered | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => input.current?.focus(), []);
  useEffect(() => {
    let gone = false;
    void gatherFiles(root, (d) => api.readDir(d)).then((g) => !gone && setGathered(g));
    return () => {
      gone = true;
    };
  }, [root]);
  const matches = gathered ? matchFiles(query, root, gathered.files) : [];
  const pick = (path: string | undefined) => {
    if (!path) return;
    onClose();
    openFile(path);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") onClose();
    else if (e.key === "ArrowDown") setChosen((c) => Math.min(c + 1, matches.length - 1));
    else if (e.key === "ArrowUp") setChosen((c) => Math.max(c - 1, 0));
    else if (e.key === "Enter") pick(matches[chosen]?.path);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog quick-open" role="dialog" aria-label="Go to file" data-testid="quick-open" data-files={gathered ? gathered.files.length : ""}>
        <input
          ref={input}
          class="quick-open-input"
          placeholder="Go to file by name"
          value={query}
          onInput={(e) => {
            setQuery((e.target as HTMLInputElement).value);
            setChosen(0);
          }}
          onKeyDown={onKeyDown}
        />
        <div class="quick-open-list" role="listbox">
          {!gathered && <div class="muted small">Reading the project's files…</div>}
          {gathered && matches.length === 0 && <div class="muted small">No file matches.</div>}
          {matches.map((m, i) => (
            <div
              class={`quick-open-item${i === chosen ? " chosen" : ""}`}
              role="option"
              aria-selected={i === chosen}
              data-path={m.path}
              onClick={() => pick(m.path)}
            >
              <span class="quick-open-name">{m.relative.split("/").pop()}</span>
              <span class="quick-open-dir muted">{m.relative.includes("/") ? m.relative.slice(0, m.relative.lastIndexOf("/")) : ""}</span>
            </div>
          ))}
          {gathered?.truncated && <div class="muted small">Only the first {gathered.files.length} files of this project are searched.</div>}
        </div>
      </div>
    </div>
  );
}
