// A line diff of two texts (Myers' O(ND) method), for comparing the text of
// an editor tab with the file as it now is on disk.

export interface LineChange {
  kind: "same" | "del" | "add";
  text: string;
}

function lines(text: string): string[] {
  if (text === "") return [];
  const out = text.split("\n");
  if (out[out.length - 1] === "") out.pop();
  return out;
}

// The lines of `a` and `b` in order: kept ("same"), only in `a` ("del") and
// only in `b` ("add"). Null when the texts differ in more than `maxEdits`
// lines, so a comparison never takes more than a bounded amount of work.
export function lineDiff(a: string, b: string, maxEdits = 1000): LineChange[] | null {
  const A = lines(a);
  const B = lines(b);
  // The common start and end need no search.
  let start = 0;
  while (start < A.length && start < B.length && A[start] === B[start]) start++;
  let endA = A.length;
  let endB = B.length;
  while (endA > start && endB > start && A[endA - 1] === B[endB - 1]) {
    endA--;
    endB--;
  }
  const head: LineChange[] = A.slice(0, start).map((text) => ({ kind: "same", text }));
  const tail: LineChange[] = A.slice(endA).map((text) => ({ kind: "same", text }));
  const a2 = A.slice(start, endA);
  const b2 = B.slice(start, endB);
  const middle = myers(a2, b2, maxEdits);
  if (middle === null) return null;
  return [...head, ...middle, ...tail];
}

function myers(A: string[], B: string[], maxEdits: number): LineChange[] | null {
  const N = A.length;
  const M = B.length;
  if (N === 0) return B.map((text) => ({ kind: "add", text }));
  if (M === 0) return A.map((text) => ({ kind: "del", text }));
  const limit = Math.min(N + M, maxEdits);
  // v[k + off] is the furthest x on diagonal k; each round keeps its own
  // copy of the diagonals -d..d for the way back.
  const off = limit + 1;
  let v = new Int32Array(2 * limit + 3);
  const trace: Int32Array[] = [];
  for (let d = 0; d <= limit; d++) {
    const next = v.slice();
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[k - 1 + off] < v[k + 1 + off]) ? v[k + 1 + off] : v[k - 1 + off] + 1;
      let y = x - k;
      while (x < N && y < M && A[x] === B[y]) {
        x++;
        y++;
      }
      next[k + off] = x;
      if (x >= N && y >= M) {
        trace.push(next);
        return backtrack(trace, A, B, off);
      }
    }
    trace.push(next);
    v = next;
  }
  return null;
}

function backtrack(trace: Int32Array[], A: string[], B: string[], off: number): LineChange[] {
  const out: LineChange[] = [];
  let x = A.length;
  let y = B.length;
  for (let d = trace.length - 1; d > 0; d--) {
    const v = trace[d - 1];
    const k = x - y;
    const prevK = k === -d || (k !== d && v[k - 1 + off] < v[k + 1 + off]) ? k + 1 : k - 1;
    const prevX = v[prevK + off];
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      out.push({ kind: "same", text: A[x - 1] });
      x--;
      y--;
    }
    if (x === prevX) out.push({ kind: "add", text: B[y - 1] });
    else out.push({ kind: "del", text: A[x - 1] });
    x = prevX;
    y = prevY;
  }
  while (x > 0 && y > 0) {
    out.push({ kind: "same", text: A[x - 1] });
    x--;
    y--;
  }
  return out.reverse();
}

// The changes with `context` kept lines around each, and a null where kept
// lines were left out.
export function withContext(changes: LineChange[], context = 3): (LineChange | null)[] {
  const near = new Array<boolean>(changes.length).fill(false);
  changes.forEach((c, i) => {
    if (c.kind === "same") return;
    for (let j = Math.max(0, i - context); j <= Math.min(changes.length - 1, i + context); j++) near[j] = true;
  });
  const out: (LineChange | null)[] = [];
  changes.forEach((c, i) => {
    if (near[i]) out.push(c);
    else if (out.length === 0 || out[out.length - 1] !== null) out.push(null);
  });
  return out;
}
