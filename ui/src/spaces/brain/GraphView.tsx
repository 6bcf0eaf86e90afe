import { useEffect, useRef, useState } from "preact/hooks";
import type { Graph } from "../../brain/model";
import { nearest, runLayout, type Layout } from "../../brain/layout";

// Frame times of the graph view, for the benchmark and the tests.
declare global {
  interface Window {
    __vornGraphStats?: { nodes: number; edges: number; frames: number; lastFrameMs: number; renderer: string };
  }
}

interface Renderer {
  kind: string;
  draw(l: Layout, edges: Uint32Array, view: View, selected: number): void;
  resize(w: number, h: number): void;
}

interface View {
  cx: number;
  cy: number;
  scale: number;
  w: number;
  h: number;
}

// WebGL draws every node and edge in two calls; positions are uploaded once
// per layout and panning or zooming only changes two uniforms.
function webglRenderer(canvas: HTMLCanvasElement): Renderer | null {
  const gl = canvas.getContext("webgl", { antialias: true, preserveDrawingBuffer: true });
  if (!gl) return null;
  const vs = `attribute vec2 p; uniform vec2 c; uniform vec2 s; uniform float r;
    void main(){ gl_Position = vec4((p - c) * s, 0.0, 1.0); gl_PointSize = r; }`;
  const fs = `precision mediump float; uniform vec4 col;
    void main(){ gl_FragColor = col; }`;
  const sh = (type: number, src: string) => {
    const x = gl.createShader(type)!;
    gl.shaderSource(x, src);
    gl.compileShader(x);
    return x;
  };
  const prog = gl.createProgram()!;
  gl.attachShader(prog, sh(gl.VERTEX_SHADER, vs));
  gl.attachShader(prog, sh(gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return null;
  const pBuf = gl.createBuffer();
  const eBuf = gl.createBuffer();
  const selBuf = gl.createBuffer();
  let uploaded: Layout | null = null;
  let uploadedEdges: Uint32Array | null = null;
  let edgeVerts = 0;
  const loc = { p: gl.getAttribLocation(prog, "p"), c: gl.getUniformLocation(prog, "c"), s: gl.getUniformLocation(prog, "s"), r: gl.getUniformLocation(prog, "r"), col: gl.getUniformLocation(prog, "col") };
  return {
    kind: "webgl",
    resize(w, h) {
      gl.viewport(0, 0, w, h);
    },
    draw(l, edges, v, selected) {
      if (uploaded !== l || uploadedEdges !== edges) {
        const pts = new Float32Array(l.x.length * 2);
        for (let i = 0; i < l.x.length; i++) {
          pts[2 * i] = l.x[i];
          pts[2 * i + 1] = l.y[i];
        }
        gl.bindBuffer(gl.ARRAY_BUFFER, pBuf);
        gl.bufferData(gl.ARRAY_BUFFER, pts, gl.STATIC_DRAW);
        const ev = new Float32Array(edges.length * 2);
        for (let e = 0; e < edges.length; e++) {
          ev[2 * e] = l.x[edges[e]];
          ev[2 * e + 1] = l.y[edges[e]];
        }
        gl.bindBuffer(gl.ARRAY_BUFFER, eBuf);
        gl.bufferData(gl.ARRAY_BUFFER, ev, gl.STATIC_DRAW);
        edgeVerts = edges.length;
        uploaded = l;
        uploadedEdges = edges;
      }
      gl.clearColor(0.08, 0.09, 0.11, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.useProgram(prog);
      gl.enable(gl.BLEND);
      gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
      gl.uniform2f(loc.c, v.cx, v.cy);
      gl.uniform2f(loc.s, (2 * v.scale) / v.w, (-2 * v.scale) / v.h);
      gl.enableVertexAttribArray(loc.p);
      gl.bindBuffer(gl.ARRAY_BUFFER, eBuf);
      gl.vertexAttribPointer(loc.p, 2, gl.FLOAT, false, 0, 0);
      gl.uniform4f(loc.col, 0.55, 0.6, 0.7, 0.25);
      gl.drawArrays(gl.LINES, 0, edgeVerts);
      gl.bindBuffer(gl.ARRAY_BUFFER, pBuf);
      gl.vertexAttribPointer(loc.p, 2, gl.FLOAT, false, 0, 0);
      gl.uniform1f(loc.r, Math.max(2, Math.min(8, 3 * v.scale)));
      gl.uniform4f(loc.col, 0.45, 0.7, 1.0, 0.9);
      gl.drawArrays(gl.POINTS, 0, l.x.length);
      if (selected >= 0) {
        gl.bindBuffer(gl.ARRAY_BUFFER, selBuf);
        gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([l.x[selected], l.y[selected]]), gl.DYNAMIC_DRAW);
        gl.vertexAttribPointer(loc.p, 2, gl.FLOAT, false, 0, 0);
        gl.uniform1f(loc.r, 12);
        gl.uniform4f(loc.col, 1.0, 0.75, 0.3, 1);
        gl.drawArrays(gl.POINTS, 0, 1);
      }
    },
  };
}

// Without WebGL: one path for all edges and one for all nodes.
function canvasRenderer(canvas: HTMLCanvasElement): Renderer {
  const ctx = canvas.getContext("2d")!;
  return {
    kind: "2d",
    resize() {},
    draw(l, edges, v, selected) {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = "#14171c";
      ctx.fillRect(0, 0, v.w, v.h);
      ctx.setTransform(v.scale, 0, 0, v.scale, v.w / 2 - v.cx * v.scale, v.h / 2 - v.cy * v.scale);
      ctx.strokeStyle = "rgba(140,150,180,0.25)";
      ctx.lineWidth = 1 / v.scale;
      ctx.beginPath();
      for (let e = 0; e + 1 < edges.length; e += 2) {
        ctx.moveTo(l.x[edges[e]], l.y[edges[e]]);
        ctx.lineTo(l.x[edges[e + 1]], l.y[edges[e + 1]]);
      }
      ctx.stroke();
      ctx.fillStyle = "rgba(115,180,255,0.9)";
      const r = Math.max(1.5, Math.min(4, 1.5 * v.scale)) / v.scale;
      ctx.beginPath();
      for (let i = 0; i < l.x.length; i++) ctx.rect(l.x[i] - r, l.y[i] - r, 2 * r, 2 * r);
      ctx.fill();
      if (selected >= 0) {
        ctx.fillStyle = "#ffbf4d";
        ctx.beginPath();
        ctx.arc(l.x[selected], l.y[selected], 6 / v.scale, 0, Math.PI * 2);
        ctx.fill();
      }
    },
  };
}

// The note graph: pan by dragging, zoom with the wheel, click a node to open it.
export function GraphView({ graph, onOpen }: { graph: Graph; onOpen: (id: string) => void }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [hover, setHover] = useState<string | null>(null);
  const state = useRef<{ r: Renderer | null; l: Layout | null; v: View; sel: number; raf: number; frames: number }>({
    r: null,
    l: null,
    v: { cx: 0, cy: 0, scale: 1, w: 1, h: 1 },
    sel: -1,
    raf: 0,
    frames: 0,
  });

  const paint = () => {
    const s = state.current;
    if (s.raf) return;
    s.raf = requestAnimationFrame(() => {
      s.raf = 0;
      if (!s.r || !s.l) return;
      const t0 = performance.now();
      s.r.draw(s.l, graph.edges, s.v, s.sel);
      s.frames++;
      window.__vornGraphStats = { nodes: graph.nodes.length, edges: graph.edges.length / 2, frames: s.frames, lastFrameMs: performance.now() - t0, renderer: s.r.kind };
    });
  };

  useEffect(() => {
    const c = canvas.current!;
    const s = state.current;
    s.r = webglRenderer(c) ?? canvasRenderer(c);
    s.l = runLayout(graph.nodes.length, graph.edges, graph.nodes.length > 2000 ? 50 : 100);
    // Fit the layout into the view.
    let maxR = 1;
    for (let i = 0; i < s.l.x.length; i++) maxR = Math.max(maxR, Math.abs(s.l.x[i]), Math.abs(s.l.y[i]));
    const fit = () => {
      const w = c.clientWidth || 600;
      const h = c.clientHeight || 400;
      c.width = w;
      c.height = h;
      s.v = { ...s.v, w, h };
      s.r!.resize(w, h);
      paint();
    };
    s.v = { cx: 0, cy: 0, scale: Math.min(c.clientWidth || 600, c.clientHeight || 400) / (2.2 * maxR), w: 1, h: 1 };
    fit();
    const ro = new ResizeObserver(fit);
    ro.observe(c);
    return () => {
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
            paint();
          } else if (s.l) {
            const p = toWorld(e);
            const i = nearest(s.l, p.x, p.y, 8 / s.v.scale);
            setHover(i >= 0 ? graph.nodes[i].title : null);
          }
        }}
        onMouseUp={(e) => {
          const d = drag.current;
          drag.current = null;
          const s = state.current;
          if (d && !d.moved && s.l) {
            const p = toWorld(e);
            const i = nearest(s.l, p.x, p.y, 8 / s.v.scale);
            s.sel = i;
            paint();
            if (i >= 0) onOpen(graph.nodes[i].id);
          }
        }}
        onMouseLeave={() => (drag.current = null)}
        onWheel={(e) => {
          e.preventDefault();
          const s = state.current;
          const before = toWorld(e);
          const scale = Math.max(0.01, Math.min(50, s.v.scale * Math.exp(-e.deltaY * 0.0015)));
          s.v = { ...s.v, scale };
          const after = toWorld(e);
          s.v = { ...s.v, cx: s.v.cx + before.x - after.x, cy: s.v.cy + before.y - after.y };
          paint();
        }}
      />
      <div class="graph-legend muted small">
        {graph.nodes.length} notes · {graph.edges.length / 2} links{hover ? ` · ${hover}` : ""}
      </div>
    </div>
  );
}
