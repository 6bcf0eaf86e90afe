import { displayPath, sideBySide, type DiffFile, type DiffLine } from "../../review/diff";

function Num({ n }: { n: number | null }) {
  return <span class="ln">{n ?? ""}</span>;
}

function Cell({ line, side }: { line: DiffLine | null; side: "old" | "new" }) {
  if (!line)
    return (
      <>
        <td class="num empty" />
        <td class="cell empty" />
      </>
    );
  const kind = line.kind === "context" ? "ctx" : line.kind;
  return (
    <>
      <td class={`num ${kind}`}>
        <Num n={side === "old" ? line.oldNo : line.newNo} />
      </td>
      <td class={`cell ${kind}`}>{line.text}</td>
    </>
  );
}

// The old text on the left, the new on the right. Each side is a table of
// its own that scrolls sideways by itself (a long line on one side leaves
// the other as it is); every row is one line high, so the two sides stay
// side by side row for row.
function SplitBody({ f }: { f: DiffFile }) {
  const hunks = f.hunks.map((h) => ({ header: h.header, rows: sideBySide(h) }));
  const side = (which: "old" | "new") => (
    <div class="diff-side" data-side={which}>
      <table class="diff-hunk">
        <tbody>
          {hunks.map((h) => (
            <>
              <tr class="hunk-head">
                <td colSpan={2}>{h.header}</td>
              </tr>
              {h.rows.map((r) =>
                which === "old" ? (
                  <tr>
                    <Cell line={r.left && r.left.kind !== "add" ? r.left : null} side="old" />
                  </tr>
                ) : (
                  <tr>
                    <Cell line={r.right && r.right.kind !== "del" ? r.right : null} side="new" />
                  </tr>
                ),
              )}
            </>
          ))}
        </tbody>
      </table>
    </div>
  );
  return (
    <div class="diff-split">
      {side("old")}
      {side("new")}
    </div>
  );
}

// Both line numbers, then the line; the file's hunks scroll sideways
// together.
function UnifiedBody({ f }: { f: DiffFile }) {
  return (
    <div class="diff-body">
      <table class="diff-hunk">
        <tbody>
          {f.hunks.map((h) => (
            <>
              <tr class="hunk-head">
                <td colSpan={3}>{h.header}</td>
              </tr>
              {h.lines.map((l) => (
                <tr class={`u-${l.kind}`}>
                  <td class="num">
                    <Num n={l.oldNo} />
                  </td>
                  <td class="num">
                    <Num n={l.newNo} />
                  </td>
                  <td class={`cell ${l.kind === "context" ? "ctx" : l.kind}`}>
                    {l.kind === "add" ? "+" : l.kind === "del" ? "-" : " "}
                    {l.text}
                  </td>
                </tr>
              ))}
            </>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function DiffView({ files, mode }: { files: DiffFile[]; mode: "split" | "unified" }) {
  if (files.length === 0) return <div class="muted">No changes.</div>;
  return (
    <div class="diff-view" data-mode={mode}>
      {files.map((f) => (
        <div class="diff-file" data-path={f.newPath ?? f.oldPath ?? ""} data-status={f.status}>
          <div class="diff-file-head">
            <span class={`badge badge-file-${f.status}`}>{f.status}</span>
            <span class="diff-path">{displayPath(f)}</span>
            <span class="diff-counts">
              <span class="add-count">+{f.added}</span> <span class="del-count">−{f.removed}</span>
            </span>
          </div>
          {f.binary && <div class="muted small">Binary file</div>}
          {f.hunks.length > 0 && (mode === "split" ? <SplitBody f={f} /> : <UnifiedBody f={f} />)}
        </div>
      ))}
    </div>
  );
}
