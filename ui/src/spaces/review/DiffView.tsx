import { displayPath, sideBySide, type DiffFile, type DiffLine } from "../../review/diff";

function Num({ n }: { n: number | null }) {
  return <span class="ln">{n ?? ""}</span>;
}

function Cell({ line, side }: { line: DiffLine | null; side: "old" | "new" }) {
  if (!line) return <td class="cell empty" colSpan={2} />;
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
          {f.hunks.map((h) => (
            <table class="diff-hunk">
              <tbody>
                <tr class="hunk-head">
                  <td colSpan={mode === "split" ? 4 : 3}>{h.header}</td>
                </tr>
                {mode === "split"
                  ? sideBySide(h).map((r) => (
                      <tr>
                        <Cell line={r.left && r.left.kind !== "add" ? r.left : null} side="old" />
                        <Cell line={r.right && r.right.kind !== "del" ? r.right : null} side="new" />
                      </tr>
                    ))
                  : h.lines.map((l) => (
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
              </tbody>
            </table>
          ))}
        </div>
      ))}
    </div>
  );
}
