// A force layout for large note graphs. Positions start on a sunflower
// spiral (stable for a given node order); at each step every node is pushed
// away from all others (a Barnes–Hut quadtree takes a far group of nodes as
// one body, so a step costs about n·log n, not n²), linked nodes are pulled
// towards a rest length and everything is drawn gently to the middle. The
// step size ("alpha") cools at each step, so the layout settles and the
// simulation stops on its own.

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

// Two nodes push each other apart with k²/d at distance d. Nodes closer than
// 1 count as 1 apart, so a push stays bounded; two nodes on the same spot go
// apart in a direction fixed by the pair.
const MIN_DIST2 = 1;

function pairForce(i: number, j: number, dx: number, dy: number, k2: number, out: { x: number; y: number }) {
  let d2 = dx * dx + dy * dy;
  if (d2 < MIN_DIST2) {
    if (d2 === 0) {
      const a = (((i * 7919 + j * 104729) % 360) * Math.PI) / 180;
      dx = Math.cos(a);
      dy = Math.sin(a);
    } else {
      const s = 1 / Math.sqrt(d2);
      dx *= s;
      dy *= s;
    }
    d2 = MIN_DIST2;
  }
  const f = k2 / d2;
  out.x = dx * f;
  out.y = dy * f;
}

// Adds to (fx, fy) the exact repulsion each node feels from every other one
// (n² pairs): the reference for the approximation, and enough for tiny graphs.
export function exactRepulsion(l: Layout, k: number, fx: Float64Array, fy: Float64Array): void {
  const n = l.x.length;
  const k2 = k * k;
  const p = { x: 0, y: 0 };
  for (let i = 0; i < n; i++)
    for (let j = i + 1; j < n; j++) {
      pairForce(Math.min(i, j), Math.max(i, j), l.x[i] - l.x[j], l.y[i] - l.y[j], k2, p);
      fx[i] += p.x;
      fy[i] += p.y;
      fx[j] -= p.x;
      fy[j] -= p.y;
    }
}

// A quadtree over the nodes whose arrays live from one step to the next.
// Cell c covers the square from (ox[c], oy[c]) with side size[c]; an inner
// cell has child[4c + q] for quadrant q (bit 0 the right half, bit 1 the
// lower half) or -1; a leaf holds a chain of nodes, first[c] then next[i],
// more than one only when they sit on the same spot or at the depth limit.
const MAX_DEPTH = 24;

export class QuadTree {
  count = 0;
  private cap = 0;
  child = new Int32Array(0);
  first = new Int32Array(0);
  inner = new Uint8Array(0);
  depth = new Uint8Array(0);
  ox = new Float64Array(0);
  oy = new Float64Array(0);
  size = new Float64Array(0);
  mass = new Float64Array(0);
  mx = new Float64Array(0);
  my = new Float64Array(0);
  next = new Int32Array(0);

  private grow(min: number) {
    if (min <= this.cap) return;
    const cap = Math.max(min, this.cap * 2, 64);
    const g = <T extends Int32Array | Float64Array | Uint8Array>(a: T, per: number): T => {
      const b = new (a.constructor as new (n: number) => T)(cap * per);
      b.set(a);
      return b;
    };
    this.child = g(this.child, 4);
    this.first = g(this.first, 1);
    this.inner = g(this.inner, 1);
    this.depth = g(this.depth, 1);
    this.ox = g(this.ox, 1);
    this.oy = g(this.oy, 1);
    this.size = g(this.size, 1);
    this.mass = g(this.mass, 1);
    this.mx = g(this.mx, 1);
    this.my = g(this.my, 1);
    this.cap = cap;
  }

  private cell(x: number, y: number, size: number, depth: number): number {
    if (this.count === this.cap) this.grow(this.count + 1);
    const c = this.count++;
    this.child.fill(-1, 4 * c, 4 * c + 4);
    this.first[c] = -1;
    this.inner[c] = 0;
    this.depth[c] = depth;
    this.ox[c] = x;
    this.oy[c] = y;
    this.size[c] = size;
    return c;
  }

  private childAt(c: number, x: number, y: number): number {
    const h = this.size[c] / 2;
    const q = (x >= this.ox[c] + h ? 1 : 0) | (y >= this.oy[c] + h ? 2 : 0);
    let d = this.child[4 * c + q];
    if (d < 0) {
      d = this.cell(this.ox[c] + (q & 1 ? h : 0), this.oy[c] + (q & 2 ? h : 0), h, this.depth[c] + 1);
      this.child[4 * c + q] = d;
    }
    return d;
  }

  build(l: Layout): void {
    const n = l.x.length;
    const X = l.x;
    const Y = l.y;
    this.count = 0;
    if (this.next.length < n) this.next = new Int32Array(n);
    this.grow(2 * n + 1);
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (let i = 0; i < n; i++) {
      x0 = Math.min(x0, X[i]);
      y0 = Math.min(y0, Y[i]);
      x1 = Math.max(x1, X[i]);
      y1 = Math.max(y1, Y[i]);
    }
    this.cell(x0, y0, Math.max(x1 - x0, y1 - y0, 1) * 1.0001, 0);
    for (let i = 0; i < n; i++) {
      const x = X[i];
      const y = Y[i];
      let c = 0;
      for (;;) {
        if (this.inner[c]) {
          c = this.childAt(c, x, y);
          continue;
        }
        const f = this.first[c];
        if (f < 0) {
          this.first[c] = i;
          this.next[i] = -1;
          break;
        }
        if ((X[f] === x && Y[f] === y) || this.depth[c] >= MAX_DEPTH) {
          this.next[i] = f;
          this.first[c] = i;
          break;
        }
        // Split the leaf: its chain (all on one spot) goes one level down.
        this.first[c] = -1;
        this.inner[c] = 1;
        this.first[this.childAt(c, X[f], Y[f])] = f;
      }
    }
    // Children are made after their parents, so one backward pass gives every
    // cell its mass (number of nodes) and centre from its children's.
    const { child, first, next, inner, mass, mx, my } = this;
    for (let c = this.count - 1; c >= 0; c--) {
      let m = 0;
      let sx = 0;
      let sy = 0;
      if (inner[c]) {
        for (let q = 0; q < 4; q++) {
          const d = child[4 * c + q];
          if (d < 0) continue;
          m += mass[d];
          sx += mx[d] * mass[d];
          sy += my[d] * mass[d];
        }
      } else {
        for (let i = first[c]; i >= 0; i = next[i]) {
          m++;
          sx += X[i];
          sy += Y[i];
        }
      }
      mass[c] = m;
      mx[c] = m ? sx / m : 0;
      my[c] = m ? sy / m : 0;
    }
  }
}

// Adds to (fx, fy) the repulsion of every node from all others, taking a cell
// as one body at its centre when its side is below theta times its distance
// (theta 0 is exact).
export function approxRepulsion(l: Layout, k: number, theta: number, fx: Float64Array, fy: Float64Array, tree = new QuadTree()): void {
  const n = l.x.length;
  if (n < 2) return;
  tree.build(l);
  const { child, first, next, inner, size, mass, mx, my } = tree;
  const k2 = k * k;
  const t2 = theta * theta;
  const stack = new Int32Array(4 * MAX_DEPTH + 8);
  const p = { x: 0, y: 0 };
  const X = l.x;
  const Y = l.y;
  for (let i = 0; i < n; i++) {
    const x = X[i];
    const y = Y[i];
    let ax = 0;
    let ay = 0;
    let sp = 0;
    stack[sp++] = 0;
    while (sp > 0) {
      const c = stack[--sp];
      if (inner[c]) {
        const dx = x - mx[c];
        const dy = y - my[c];
        const d2 = dx * dx + dy * dy;
        const s = size[c];
        if (s * s < t2 * d2) {
          const f = (k2 * mass[c]) / d2;
          ax += dx * f;
          ay += dy * f;
        } else {
          for (let q = 0; q < 4; q++) {
            const d = child[4 * c + q];
            if (d >= 0) stack[sp++] = d;
          }
        }
      } else {
        for (let j = first[c]; j >= 0; j = next[j]) {
          if (j === i) continue;
          const dx = x - X[j];
          const dy = y - Y[j];
          const d2 = dx * dx + dy * dy;
          if (d2 >= MIN_DIST2) {
            const f = k2 / d2;
            ax += dx * f;
            ay += dy * f;
            continue;
          }
          pairForce(Math.min(i, j), Math.max(i, j), dx, dy, k2, p);
          // pairForce's fallback direction points from the larger index to
          // the smaller; flip it for the node with the larger index.
          if (i > j && d2 === 0) {
            ax -= p.x;
            ay -= p.y;
          } else {
            ax += p.x;
            ay += p.y;
          }
        }
      }
    }
    fx[i] += ax;
    fy[i] += ay;
  }
}

export interface SimOptions {
  // The rest length of a link, and the scale of everything else.
  ideal?: number;
  theta?: number;
  // The cooling: the step size starts at 1 and is multiplied by 1 - decay at
  // each step; below alphaMin the simulation stops.
  alphaMin?: number;
  alphaDecay?: number;
}

export class Simulation {
  readonly layout: Layout;
  alpha = 1;
  steps = 0;
  // True once nothing moves any more; step() then does nothing.
  settled = false;
  private readonly vx: Float64Array;
  private readonly vy: Float64Array;
  private readonly fx: Float64Array;
  private readonly fy: Float64Array;
  private readonly springK: Float64Array;
  private readonly tree = new QuadTree();
  private readonly ideal: number;
  private readonly theta: number;
  private readonly alphaMin: number;
  private readonly alphaDecay: number;

  // The positions now, as x, y pairs (the form the view uploads).
  positions(): Float32Array {
    const { x, y } = this.layout;
    const xy = new Float32Array(2 * x.length);
    for (let i = 0; i < x.length; i++) {
      xy[2 * i] = x[i];
      xy[2 * i + 1] = y[i];
    }
    return xy;
  }

  // A simulation of `start` nodes from the spiral, or from the positions given.
  constructor(
    start: number | Layout,
    readonly edges: Uint32Array,
    opts: SimOptions = {},
  ) {
    this.ideal = opts.ideal ?? 12;
    this.theta = opts.theta ?? 0.9;
    this.alphaMin = opts.alphaMin ?? 0.005;
    this.alphaDecay = opts.alphaDecay ?? 0.03;
    this.layout = typeof start === "number" ? initialLayout(start, this.ideal) : start;
    const n = this.layout.x.length;
    this.vx = new Float64Array(n);
    this.vy = new Float64Array(n);
    this.fx = new Float64Array(n);
    this.fy = new Float64Array(n);
    // A link pulls less at a node with many links, so hubs do not collapse.
    const deg = new Uint32Array(n);
    for (let e = 0; e < edges.length; e++) deg[edges[e]]++;
    this.springK = new Float64Array(edges.length / 2);
    for (let e = 0; e + 1 < edges.length; e += 2) this.springK[e / 2] = 1 / Math.min(deg[edges[e]], deg[edges[e + 1]]);
    if (n < 2) this.settled = true;
  }

  // One step; answers whether anything still moves.
  step(): boolean {
    if (this.settled) return false;
    const { layout: l, vx, vy, fx, fy, edges, ideal } = this;
    const n = l.x.length;
    fx.fill(0);
    fy.fill(0);
    approxRepulsion(l, ideal, this.theta, fx, fy, this.tree);
    for (let e = 0; e + 1 < edges.length; e += 2) {
      const a = edges[e];
      const b = edges[e + 1];
      const dx = l.x[b] - l.x[a];
      const dy = l.y[b] - l.y[a];
      const d = Math.sqrt(dx * dx + dy * dy) || 1;
      const f = ((d - ideal) / d) * 0.5 * this.springK[e / 2];
      fx[a] += dx * f;
      fy[a] += dy * f;
      fx[b] -= dx * f;
      fy[b] -= dy * f;
    }
    const a = this.alpha;
    const maxV = ideal * 2;
    let moved = 0;
    for (let i = 0; i < n; i++) {
      let ux = (vx[i] + (fx[i] - l.x[i] * GRAVITY) * a * 0.1) * 0.6;
      let uy = (vy[i] + (fy[i] - l.y[i] * GRAVITY) * a * 0.1) * 0.6;
      const v = Math.sqrt(ux * ux + uy * uy);
      if (v > maxV) {
        ux *= maxV / v;
        uy *= maxV / v;
      }
      vx[i] = ux;
      vy[i] = uy;
      l.x[i] += ux;
      l.y[i] += uy;
      moved = Math.max(moved, Math.abs(ux), Math.abs(uy));
    }
    this.steps++;
    this.alpha *= 1 - this.alphaDecay;
    if (this.alpha < this.alphaMin || moved < ideal * 1e-3) this.settled = true;
    return !this.settled;
  }

  // Steps until settled or `budgetMs` has passed; answers the steps taken.
  run(budgetMs: number, now: () => number = () => performance.now()): number {
    const t0 = now();
    let s = 0;
    while (!this.settled && (s === 0 || now() - t0 < budgetMs)) {
      this.step();
      s++;
    }
    return s;
  }
}

const GRAVITY = 0.05;

// The node nearest to (x, y) within `radius`, or -1; `xy` holds the
// positions as x, y pairs.
export function nearest(xy: Float32Array, x: number, y: number, radius: number): number {
  let best = -1;
  let bestD = radius * radius;
  for (let i = 0; i + 1 < xy.length; i += 2) {
    const dx = xy[i] - x;
    const dy = xy[i + 1] - y;
    const d = dx * dx + dy * dy;
    if (d <= bestD) {
      bestD = d;
      best = i / 2;
    }
  }
  return best;
}
