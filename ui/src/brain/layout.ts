// A force layout for large note graphs: positions start on a sunflower
// spiral (stable for a given node order), then each step pushes nodes apart
// (only against the nodes of nearby grid cells, so a step costs about the
// number of nodes, not its square), pulls linked nodes together and draws
// everything gently to the middle.

export interface Layout {
  x: Float32Array;
  y: Float32Array;
}

const GOLDEN = Math.PI * (3 - Math.sqrt(5));

export function initialLayout(n: number, spacing = 10): Layout {
  const x = new Float32Array(n);
  const y = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const r = spacing * Math.sqrt(i + 0.5);
    x[i] = r * Math.cos(i * GOLDEN);
    y[i] = r * Math.sin(i * GOLDEN);
  }
  return { x, y };
}

export function layoutStep(l: Layout, edges: Uint32Array, opts: { ideal?: number; cooling?: number } = {}): void {
  const n = l.x.length;
  if (n === 0) return;
  const ideal = opts.ideal ?? 12;
  const step = opts.cooling ?? 1;
  const cell = ideal * 2;
  const dx = new Float32Array(n);
  const dy = new Float32Array(n);
  // Bin the nodes into grid cells.
  const cells = new Map<number, number[]>();
  const key = (cx: number, cy: number) => (cx + 32768) * 65536 + (cy + 32768);
  const cx = new Int32Array(n);
  const cy = new Int32Array(n);
  for (let i = 0; i < n; i++) {
    cx[i] = Math.max(-32767, Math.min(32767, Math.floor(l.x[i] / cell)));
    cy[i] = Math.max(-32767, Math.min(32767, Math.floor(l.y[i] / cell)));
    const k = key(cx[i], cy[i]);
    let c = cells.get(k);
    if (!c) cells.set(k, (c = []));
    c.push(i);
  }
  const ideal2 = ideal * ideal;
  for (let i = 0; i < n; i++) {
    for (let ox = -1; ox <= 1; ox++)
      for (let oy = -1; oy <= 1; oy++) {
        const c = cells.get(key(cx[i] + ox, cy[i] + oy));
        if (!c) continue;
        for (const j of c) {
          if (j <= i) continue;
          let ddx = l.x[i] - l.x[j];
          let ddy = l.y[i] - l.y[j];
          let d2 = ddx * ddx + ddy * ddy;
          if (d2 > 4 * ideal2) continue;
          if (d2 < 1e-4) {
            ddx = ((i * 7919) % 13) - 6 || 1;
            ddy = ((j * 104729) % 11) - 5 || 1;
            d2 = ddx * ddx + ddy * ddy;
          }
          const f = ideal2 / d2;
          dx[i] += ddx * f;
          dy[i] += ddy * f;
          dx[j] -= ddx * f;
          dy[j] -= ddy * f;
        }
      }
  }
  for (let e = 0; e + 1 < edges.length; e += 2) {
    const a = edges[e];
    const b = edges[e + 1];
    const ddx = l.x[b] - l.x[a];
    const ddy = l.y[b] - l.y[a];
    const d = Math.sqrt(ddx * ddx + ddy * ddy) || 1;
    const f = (d - ideal) / d / 2;
    dx[a] += ddx * f;
    dy[a] += ddy * f;
    dx[b] -= ddx * f;
    dy[b] -= ddy * f;
  }
  const maxMove = ideal * step;
  for (let i = 0; i < n; i++) {
    dx[i] -= l.x[i] * 0.002;
    dy[i] -= l.y[i] * 0.002;
    const m = Math.sqrt(dx[i] * dx[i] + dy[i] * dy[i]);
    const s = m > maxMove ? maxMove / m : 1;
    l.x[i] += dx[i] * s;
    l.y[i] += dy[i] * s;
  }
}

export function runLayout(n: number, edges: Uint32Array, steps = 80): Layout {
  const l = initialLayout(n);
  for (let s = 0; s < steps; s++) layoutStep(l, edges, { cooling: 1 - (s / steps) * 0.9 });
  return l;
}

// The node nearest to (x, y) within `radius`, or -1.
export function nearest(l: Layout, x: number, y: number, radius: number): number {
  let best = -1;
  let bestD = radius * radius;
  for (let i = 0; i < l.x.length; i++) {
    const dx = l.x[i] - x;
    const dy = l.y[i] - y;
    const d = dx * dx + dy * dy;
    if (d <= bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}
