import { useEffect, useRef, useState } from "preact/hooks";
import type { Graph } from "../../brain/model";
import { nearest, Simulation } from "../../brain/layout";
import type { FromLayoutWorker, ToLayoutWorker } from "../../brain/layoutWorker";
import { nodeColours, projectsOf } from "../../brain/palette";

// Frame times of the graph view, for the benchmark and the tests.
declare global {
  interface Window {
    __vornGraphStats?: { nodes: number; edges: number; frames: number; lastFrameMs: number; renderer: string; layoutSteps: number; settled: boolean };
    // Where the nodes are in the page (client coordinates), for the tests.
    __vornGraphNodes?: () => { id: string; title: string; x: number; y: number }[];
  }
}

interface View {
  cx: number;
  cy: number;
  scale: number;
  w: number;
  h: number;
}

// A renderer keeps the graph's links and colours from setGraph and the
// newest positions (x, y pairs) from setPositions.
interface Renderer {
  kind: string;
  setGraph(n: number, edges: Uint32Array, colours: Uint8Array): void;
  setPositions(xy: Float32Array, settled: boolean): void;
  draw(view: View, selected: number): void;
  resize(w: number, h: number): void;
}

const EDGE_RGBA = [0.55, 0.6, 0.7, 0.25];
const SELECTED_RGBA = [1.0, 0.75, 0.3, 1];
const nodeRadius = (scale: number) => Math.max(2, Math.min(8, 3 * scale));

// WebGL: the positions are one buffer, uploaded once when they change (while
// the layout moves); links are an index buffer into it and colours a buffer,
// both made once per graph. A frame is one call for the links (lines), one
// for the nodes (points) and a third for the selected node; panning and
// zooming change two uniforms only. Links are the costly part of a frame
// (thousands of long lines, every pixel filled in software where there is
// no GPU): while the layout of a graph with many links still moves, only
// its nodes are drawn.
const MOVING_LINKS = 3000;

function webglRenderer(canvas: HTMLCanvasElement): Renderer | null {
  const attrs: WebGLContextAttributes = { antialias: false, preserveDrawingBuffer: true, alpha: false, depth: false, stencil: false };
  const gl2 = canvas.getContext("webgl2", attrs);
  const gl: WebGLRenderingContext | null = gl2 ?? canvas.getContext("webgl", attrs);
  if (!gl) return null;
  const uintIndices = !!gl2 || !!gl.getExtension("OES_element_index_uint");
  const sh = (type: number, src: string) => {
    const x = gl.createShader(type)!;
    gl.shaderSource(x, src);
    gl.compileShader(x);
    return x;
  };
  const prog = gl.createProgram()!;
  gl.attachShader(
    prog,
    sh(
      gl.VERTEX_SHADER,
      `attribute vec2 p; attribute vec4 col; uniform vec2 c; uniform vec2 s; uniform float r;
      uniform vec4 tint; uniform float useTint; varying vec4 v;
      void main(){ gl_Position = vec4((p - c) * s, 0.0, 1.0); gl_PointSize = r; v = mix(col, tint, useTint); }`,
    ),
  );
  gl.attachShader(
    prog,
    sh(
      gl.FRAGMENT_SHADER,
      `precision mediump float; varying vec4 v; uniform float round;
      void main(){ if (round > 0.5) { vec2 d = gl_PointCoord - 0.5; if (dot(d, d) > 0.25) discard; } gl_FragColor = v; }`,
    ),
  );
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return null;
  const pBuf = gl.createBuffer();
  const cBuf = gl.createBuffer();
  const eBuf = gl.createBuffer();
  const u = (name: string) => gl.getUniformLocation(prog, name);
  const loc = { p: gl.getAttribLocation(prog, "p"), col: gl.getAttribLocation(prog, "col"), c: u("c"), s: u("s"), r: u("r"), tint: u("tint"), useTint: u("useTint"), round: u("round") };
  let nodes = 0;
  let edgeCount = 0;
  let indexType: number = gl.UNSIGNED_SHORT;
  let moving = true;
  return {
    kind: gl2 ? "webgl2" : "webgl",
    resize(w, h) {
      gl.viewport(0, 0, w, h);
    },
    setGraph(n, edges, colours) {
      if (n > 65535 && !uintIndices) throw new Error("too many nodes for this WebGL");
      nodes = n;
      edgeCount = edges.length;
      indexType = n > 65535 ? gl.UNSIGNED_INT : gl.UNSIGNED_SHORT;
      gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, eBuf);
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, n > 65535 ? edges : Uint16Array.from(edges), gl.STATIC_DRAW);
      gl.bindBuffer(gl.ARRAY_BUFFER, cBuf);
      gl.bufferData(gl.ARRAY_BUFFER, colours, gl.STATIC_DRAW);
      gl.bindBuffer(gl.ARRAY_BUFFER, pBuf);
      gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(2 * n), gl.DYNAMIC_DRAW);
    },
    setPositions(xy, settled) {
      gl.bindBuffer(gl.ARRAY_BUFFER, pBuf);
      gl.bufferSubData(gl.ARRAY_BUFFER, 0, xy);
      moving = !settled;
    },
    draw(v, selected) {
      gl.clearColor(0.08, 0.09, 0.11, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.useProgram(prog);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
      gl.uniform2f(loc.c, v.cx, v.cy);
      gl.uniform2f(loc.s, (2 * v.scale) / v.w, (-2 * v.scale) / v.h);
      gl.bindBuffer(gl.ARRAY_BUFFER, pBuf);
      gl.enableVertexAttribArray(loc.p);
      gl.vertexAttribPointer(loc.p, 2, gl.FLOAT, false, 0, 0);
      gl.bindBuffer(gl.ARRAY_BUFFER, cBuf);
      gl.enableVertexAttribArray(loc.col);
      gl.vertexAttribPointer(loc.col, 4, gl.UNSIGNED_BYTE, true, 0, 0);
      if (edgeCount && !(moving && edgeCount > 2 * MOVING_LINKS)) {
        gl.uniform4fv(loc.tint, EDGE_RGBA);
        gl.uniform1f(loc.useTint, 1);
        gl.uniform1f(loc.round, 0);
        gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, eBuf);
        gl.drawElements(gl.LINES, edgeCount, indexType, 0);
      }
      // Nodes in their colours; points of a few pixels are drawn square
      // (rounding them shows little and costs a test per pixel).
      const size = nodeRadius(v.scale);
      gl.uniform1f(loc.useTint, 0);
      gl.uniform1f(loc.round, size >= 4 ? 1 : 0);
      gl.uniform1f(loc.r, size);
      gl.drawArrays(gl.POINTS, 0, nodes);
      if (selected >= 0 && selected < nodes) {
        gl.uniform1f(loc.round, 1);
        gl.uniform1f(loc.r, 12);
        gl.uniform4fv(loc.tint, SELECTED_RGBA);
        gl.uniform1f(loc.useTint, 1);
        gl.drawArrays(gl.POINTS, selected, 1);
      }
    },
  };
}

// Without WebGL: one path for all links, one per colour for the nodes.
function canvasRenderer(canvas: HTMLCanvasElement): Renderer {
  const ctx = canvas.getContext("2d")!;
  let edges: Uint32Array = new Uint32Array(0);
  let xy: Float32Array = new Float32Array(0);
  let styles: string[] = [];
  let styleOf = new Uint16Array(0);
  return {
    kind: "2d",
    resize() {},
    setGraph(n, e, colours) {
      edges = e;
      const at = new Map<number, number>();
      styles = [];
      styleOf = new Uint16Array(n);
      for (let i = 0; i < n; i++) {
        const key = ((colours[4 * i] << 16) | (colours[4 * i + 1] << 8) | colours[4 * i + 2]) >>> 0;
        let s = at.get(key);
        if (s === undefined) {
          s = styles.length;
          at.set(key, s);
          styles.push(`rgba(${colours[4 * i]},${colours[4 * i + 1]},${colours[4 * i + 2]},${(colours[4 * i + 3] / 255).toFixed(2)})`);
        }
        styleOf[i] = s;
      }
    },
    setPositions(p) {
      xy = p;
    },
    draw(v, selected) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = "#14171c";
      ctx.fillRect(0, 0, v.w, v.h);
      ctx.setTransform(v.scale, 0, 0, v.scale, v.w / 2 - v.cx * v.scale, v.h / 2 - v.cy * v.scale);
      ctx.strokeStyle = "rgba(140,150,180,0.25)";
      ctx.lineWidth = 1 / v.scale;
      ctx.beginPath();
      for (let e = 0; e + 1 < edges.length; e += 2) {
        ctx.moveTo(xy[2 * edges[e]], xy[2 * edges[e] + 1]);
        ctx.lineTo(xy[2 * edges[e + 1]], xy[2 * edges[e + 1] + 1]);
      }
      ctx.stroke();
      const r = nodeRadius(v.scale) / 2 / v.scale;
      for (let s = 0; s < styles.length; s++) {
        ctx.fillStyle = styles[s];
        ctx.beginPath();
        for (let i = 0; i < styleOf.length; i++) if (styleOf[i] === s) ctx.rect(xy[2 * i] - r, xy[2 * i + 1] - r, 2 * r, 2 * r);
        ctx.fill();
      }
      if (selected >= 0 && 2 * selected < xy.length) {
        ctx.fillStyle = "#ffbf4d";
        ctx.beginPath();
        ctx.arc(xy[2 * selected], xy[2 * selected + 1], 6 / v.scale, 0, Math.PI * 2);
        ctx.fill();
      }
    },
  };
}

// The layout: in a worker where the page can start one, else on this thread
// in slices of a few milliseconds per frame. `onPositions` gets each newer
// set of positions.
interface LayoutRun {
  stop(): void;
}

let nextRun = 1;

function startLayout(graph: Graph, onPositions: (xy: Float32Array, steps: number, settled: boolean) => void): LayoutRun {
  const n = graph.nodes.length;
  try {
    const worker = new Worker(new URL("../../brain/layoutWorker.ts", import.meta.url), { type: "module" });
    const run = nextRun++;
    worker.onmessage = (e: MessageEvent<FromLayoutWorker>) => {
      if (e.data.run === run) onPositions(e.data.xy, e.data.steps, e.data.settled);
    };
    const start: ToLayoutWorker = { kind: "start", run, n, edges: graph.edges };
    worker.postMessage(start);
    return { stop: () => worker.terminate() };
  } catch {
    const sim = new Simulation(n, graph.edges);
    let raf = 0;
    const send = () => onPositions(sim.positions(), sim.steps, sim.settled);
    const slice = () => {
      sim.run(6);
      send();
      raf = sim.settled ? 0 : requestAnimationFrame(slice);
    };
    send();
    raf = requestAnimationFrame(slice);
    return { stop: () => raf && cancelAnimationFrame(raf) };
  }
}

// The view that shows all of (x, y pairs) `xy` in a w × h canvas.
function fitView(xy: Float32Array, w: number, h: number): View {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (let i = 0; i + 1 < xy.length; i += 2) {
    x0 = Math.min(x0, xy[i]);
    x1 = Math.max(x1, xy[i]);
    y0 = Math.min(y0, xy[i + 1]);
    y1 = Math.max(y1, xy[i + 1]);
  }
  if (!(x1 >= x0)) return { cx: 0, cy: 0, scale: 1, w, h };
  const span = Math.max(x1 - x0, y1 - y0, 1);
  return { cx: (x0 + x1) / 2, cy: (y0 + y1) / 2, scale: Math.min(w, h) / (1.1 * span), w, h };
}

// Names of nodes, in page pixels over the canvas so they read the same at any
// zoom: the hovered node and its neighbours always; every node in sight once
// the view is zoomed in far enough that few are left to name.
const ZOOM_LABELS = 40;

function neighboursOf(graph: Graph): number[][] {
  const adj: number[][] = graph.nodes.map(() => []);
  for (let e = 0; e + 1 < graph.edges.length; e += 2) {
    const a = graph.edges[e];
    const b = graph.edges[e + 1];
    if (a < adj.length && b < adj.length && a !== b) {
      adj[a].push(b);
      adj[b].push(a);
    }
  }
  return adj;
}

function placeLabels(layer: HTMLDivElement, graph: Graph, adj: number[][], xy: Float32Array, v: View, hovered: number): void {
  const at = (i: number) => ({ x: v.w / 2 + (xy[2 * i] - v.cx) * v.scale, y: v.h / 2 + (xy[2 * i + 1] - v.cy) * v.scale });
  const inSight = (p: { x: number; y: number }) => p.x >= 0 && p.y >= 0 && p.x <= v.w && p.y <= v.h;
  const want = new Map<number, string>();
  if (hovered >= 0 && hovered < adj.length) {
    want.set(hovered, "hovered");
    for (const j of adj[hovered]) if (!want.has(j)) want.set(j, "neighbour");
  }
  const visible: number[] = [];
  for (let i = 0; i < graph.nodes.length && visible.length <= ZOOM_LABELS; i++) if (2 * i + 1 < xy.length && inSight(at(i))) visible.push(i);
  if (visible.length <= ZOOM_LABELS) for (const i of visible) if (!want.has(i)) want.set(i, "zoomed");
  const spans: HTMLElement[] = [];
  for (const [i, kind] of want) {
    if (2 * i + 1 >= xy.length) continue;
    const p = at(i);
    if (!inSight(p)) continue;
    const el = document.createElement("span");
    el.className = `graph-label graph-label-${kind}`;
    el.dataset.node = graph.nodes[i].id;
    el.textContent = graph.nodes[i].title || graph.nodes[i].id;
    el.style.transform = `translate(${Math.round(p.x + 6)}px, ${Math.round(p.y - 8)}px)`;
    spans.push(el);
  }
  layer.replaceChildren(...spans);
}

interface ViewState {
  r: Renderer | null;
  xy: Float32Array | null;
  fresh: boolean;
  // The view follows the layout until the user pans or zooms.
  follow: boolean;
  v: View;
  sel: number;
  hov: number;
  raf: number;
  frames: number;
  steps: number;
  settled: boolean;
}

// The note graph: pan by dragging, zoom with the wheel, click a node to open
// it. In the graph of several projects each project has its colour. A frame
// is drawn only when something changed: new positions from the layout while
// it settles, a pan, a zoom, a selection.
export function GraphView({ graph, onOpen }: { graph: Graph; onOpen: (id: string) => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const labels = useRef<HTMLDivElement>(null);
  const adj = useRef<number[][]>([]);
  const [hover, setHover] = useState<string | null>(null);
  const projects = projectsOf(graph);
  const state = useRef<ViewState>({ r: null, xy: null, fresh: false, follow: true, v: { cx: 0, cy: 0, scale: 1, w: 1, h: 1 }, sel: -1, hov: -1, raf: 0, frames: 0, steps: 0, settled: false });

  const paint = () => {
    const s = state.current;
    if (s.raf) return;
    s.raf = requestAnimationFrame(() => {
      s.raf = 0;
      if (!s.r || !s.xy) return;
      const t0 = performance.now();
      if (s.fresh) {
        s.r.setPositions(s.xy, s.settled);
        s.fresh = false;
        if (s.follow) s.v = fitView(s.xy, s.v.w, s.v.h);
      }
      s.r.draw(s.v, s.sel);
      if (labels.current) placeLabels(labels.current, graph, adj.current, s.xy, s.v, s.hov);
      s.frames++;
      const ms = performance.now() - t0;
      window.__vornGraphStats = {
        nodes: graph.nodes.length,
        edges: graph.edges.length / 2,
        frames: s.frames,
        lastFrameMs: ms,
        renderer: s.r.kind,
        layoutSteps: s.steps,
        settled: s.settled,
      };
    });
  };
  const viewMoved = () => {
    state.current.follow = false;
    paint();
  };

  useEffect(() => {
    const c = canvas.current!;
    const s = state.current;
    const colours = nodeColours(graph, projects);
    const n = graph.nodes.length;
    let r: Renderer | null = null;
    try {
      r = webglRenderer(c);
      r?.setGraph(n, graph.edges, colours);
    } catch {
      r = null;
    }
    if (!r) {
      r = canvasRenderer(c);
      r.setGraph(n, graph.edges, colours);
    }
    s.r = r;
    s.xy = null;
    s.follow = true;
    s.sel = -1;
    s.hov = -1;
    adj.current = neighboursOf(graph);
    labels.current?.replaceChildren();
    s.settled = false;
    const fit = () => {
      const w = c.clientWidth || 600;
      const h = c.clientHeight || 400;
      c.width = w;
      c.height = h;
      s.v = { ...s.v, w, h };
      s.r!.resize(w, h);
      if (s.follow && s.xy) s.v = fitView(s.xy, w, h);
      paint();
    };
    fit();
    const run = startLayout(graph, (xy, steps, settled) => {
      s.xy = xy;
      s.fresh = true;
      s.steps = steps;
      s.settled = settled;
      paint();
    });
    const ro = new ResizeObserver(fit);
    ro.observe(c);
    window.__vornGraphNodes = () => {
      const xy = s.xy;
      if (!xy) return [];
      const rect = c.getBoundingClientRect();
      const v = s.v;
      return graph.nodes.map((node, i) => ({
        id: node.id,
        title: node.title,
        x: rect.left + v.w / 2 + (xy[2 * i] - v.cx) * v.scale,
        y: rect.top + v.h / 2 + (xy[2 * i + 1] - v.cy) * v.scale,
      }));
    };
    return () => {
      run.stop();
      ro.disconnect();
      if (s.raf) cancelAnimationFrame(s.raf);
      s.raf = 0;
    };
  }, [graph]);

  const toWorld = (e: MouseEvent) => {
    const v = state.current.v;
    const rect = canvas.current!.getBoundingClientRect();
    return { x: v.cx + (e.clientX - rect.left - v.w / 2) / v.scale, y: v.cy + (e.clientY - rect.top - v.h / 2) / v.scale };
  };
  const drag = useRef<{ x: number; y: number; moved: boolean } | null>(null);

  return (
    <div class="graph-view" data-nodes={String(graph.nodes.length)}>
      <canvas
        ref={canvas}
        class="graph-canvas"
        onMouseDown={(e) => (drag.current = { x: e.clientX, y: e.clientY, moved: false })}
        onMouseMove={(e) => {
          const d = drag.current;
          const s = state.current;
          if (d) {
            const mx = e.clientX - d.x;
            const my = e.clientY - d.y;
            if (Math.abs(mx) + Math.abs(my) > 2) d.moved = true;
            s.v = { ...s.v, cx: s.v.cx - mx / s.v.scale, cy: s.v.cy - my / s.v.scale };
            d.x = e.clientX;
            d.y = e.clientY;
            viewMoved();
          } else if (s.xy) {
            const p = toWorld(e);
            const i = nearest(s.xy, p.x, p.y, 8 / s.v.scale);
            setHover(i >= 0 ? graph.nodes[i].title : null);
            if (i !== s.hov) {
              s.hov = i;
              paint();
            }
          }
        }}
        onMouseUp={(e) => {
          const d = drag.current;
          drag.current = null;
          const s = state.current;
          if (d && !d.moved && s.xy) {
            const p = toWorld(e);
            const i = nearest(s.xy, p.x, p.y, 8 / s.v.scale);
            s.sel = i;
            paint();
            if (i >= 0) onOpen(graph.nodes[i].id);
          }
        }}
        onMouseLeave={() => {
          drag.current = null;
          if (state.current.hov >= 0) {
            state.current.hov = -1;
            setHover(null);
            paint();
          }
        }}
        onWheel={(e) => {
          e.preventDefault();
          const s = state.current;
          const before = toWorld(e);
          const scale = Math.max(0.01, Math.min(50, s.v.scale * Math.exp(-e.deltaY * 0.0015)));
          s.v = { ...s.v, scale };
          const after = toWorld(e);
          s.v = { ...s.v, cx: s.v.cx + before.x - after.x, cy: s.v.cy + before.y - after.y };
          viewMoved();
        }}
      />
      <div class="graph-labels" ref={labels} />
      <div class="graph-legend muted small">
        {graph.nodes.length} notes · {graph.edges.length / 2} links{hover ? ` · ${hover}` : ""}
        {projects.length > 1 &&
          projects.map((p) => (
            <span class="graph-project" data-project={p.name} title={p.name}>
              <span class="graph-swatch" style={{ background: p.css }} />
              {p.name.split("/").filter(Boolean).pop() ?? p.name}
            </span>
          ))}
      </div>
    </div>
  );
}
