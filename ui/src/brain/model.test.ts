import { describe, expect, it } from "vitest";
import { approxRepulsion, exactRepulsion, initialLayout, type Layout, nearest, QuadTree, Simulation } from "./layout";
import { nodeColours, projectsOf } from "./palette";
import { bodyOf, brainChoiceOf, captureSummary, graphOf, healthFigures, idList, projectShares, recallText, searchHits, seedProgressOf } from "./model";

describe("answers of the brain", () => {
  it("says what a capture did in words", () => {
    const cases: [unknown, string][] = [
      ['{"id":"n1","path":"notes/episodic/n1.html","action":"created"}', "Captured “Retry” as a new note."],
      [{ id: "n1", action: "updated" }, "Captured “Retry”: the note of that name was updated."],
      ['{"id":"n1","action":"skipped"}', "“Retry” was not stored: the brain already has a note of that name that says more."],
      ["stored", "Captured “Retry”."],
      [null, "Captured “Retry”."],
    ];
    for (const [answer, words] of cases) expect(captureSummary("Retry", answer)).toBe(words);
  });
  it("reads the stored brain choice back", () => {
    expect(brainChoiceOf({ mode: "custom", path: "/b" })).toEqual({ mode: "custom", path: "/b" });
    expect(brainChoiceOf({ mode: "global", path: "/home/u" })).toEqual({ mode: "global", path: "/home/u" });
    expect(brainChoiceOf({ mode: "project", path: "/ignored" })).toEqual({ mode: "project", path: "" });
    expect(brainChoiceOf({ mode: "Custom", path: "/b" })).toEqual({ mode: "project", path: "" });
    expect(brainChoiceOf(null)).toEqual({ mode: "project", path: "" });
  });
  it("reads search results from the body text, without markup in snippets", () => {
    const body = JSON.stringify({ results: [{ id: "n1", title: "Retry policy", snippet: "the <b>retry</b> rule", type: "decision", tags: ["infra"], score: 2.5 }, { title: "no id" }] });
    expect(searchHits(body)).toEqual([{ id: "n1", title: "Retry policy", snippet: "the retry rule", type: "decision", tags: ["infra"], score: 2.5 }]);
  });
  it("reads scoped search hits and raises their error", () => {
    expect(searchHits({ hits: [{ id: "a", title: "A" }], totalMs: 3 }).map((h) => h.id)).toEqual(["a"]);
    expect(() => searchHits({ hits: [], totalMs: 1, error: "brain not found" })).toThrow("brain not found");
  });
  it("reads a scoped recall", () => {
    expect(recallText({ text: "Use retries.", sourceProjects: ["/p/a"], level: "full" })).toEqual({ text: "Use retries.", sources: ["/p/a"] });
  });
  it("turns an error body or a non-JSON answer into an error", () => {
    expect(() => bodyOf('{"error":"unauthorized"}')).toThrow("unauthorized");
    expect(() => bodyOf("brain_fetch_search: connection refused")).toThrow("connection refused");
    expect(bodyOf({ ok: 1 })).toEqual({ ok: 1 });
  });
  it("keeps only edges between known notes, as index pairs", () => {
    const g = graphOf({
      nodes: [{ id: "a", title: "A", group: "g" }, { id: "b" }, { id: "a" }, { nope: 1 }],
      edges: [{ source: "a", target: "b" }, { source: "a", target: "zz" }, { source: "b", target: "b" }],
    });
    expect(g.nodes.map((n) => n.id)).toEqual(["a", "b"]);
    expect(g.nodes[1].title).toBe("b");
    expect([...g.edges]).toEqual([0, 1]);
  });
  it("reads seed progress and its ends", () => {
    expect(seedProgressOf({ done: 1, message: "Importing", percent: 42.4, phase: "import", total: 2 })).toEqual({ percent: 42, phase: "import", message: "Importing", done: false, failed: false });
    expect(seedProgressOf({ percent: 100, phase: "done", message: "Imported 3 notes" })?.done).toBe(true);
    expect(seedProgressOf({ percent: 130, phase: "error" })).toMatchObject({ percent: 100, failed: true });
    expect(seedProgressOf(null)).toBeNull();
  });
  it("counts a merged graph's notes by project, a listed project without notes at 0", () => {
    // The engine's own "group" of a note must not hide the project it came from.
    const g = graphOf({
      edges: [],
      nodes: [
        { id: "a1", group: "decisions", sourceProject: "/p/a" },
        { id: "b1", group: "decisions", sourceProject: "/p/b" },
        { id: "a2", group: "insights", sourceProject: "/p/a" },
        { id: "x", group: "insights", sourceProject: "/p/unlisted" },
      ],
    });
    expect(g.nodes.map((n) => n.project)).toEqual(["/p/a", "/p/b", "/p/a", "/p/unlisted"]);
    expect(projectShares(g, ["/p/b", "/p/a", "/p/empty"])).toEqual([
      { project: "/p/b", notes: 1 },
      { project: "/p/a", notes: 2 },
      { project: "/p/empty", notes: 0 },
      { project: "/p/unlisted", notes: 1 },
    ]);
    expect(projectShares(graphOf({ nodes: [{ id: "n" }], edges: [] }), [])).toEqual([]);
  });
  it("labels the health figures the answer holds, in a fixed order", () => {
    expect(healthFigures({ brokenLinks: 1, orphans: 3, score: 72.5, totalNotes: 9 })).toEqual([
      { key: "score", label: "Score", value: 72.5 },
      { key: "totalNotes", label: "Notes", value: 9 },
      { key: "orphans", label: "Orphans", value: 3 },
      { key: "brokenLinks", label: "Broken links", value: 1 },
    ]);
    // The default figures: only a score.
    expect(healthFigures({ score: 0 })).toEqual([{ key: "score", label: "Score", value: 0 }]);
    expect(healthFigures([1, 2])).toEqual([]);
    expect(() => healthFigures('{"error":"no brain"}')).toThrow("no brain");
  });
  it("reads id lists", () => {
    expect(idList('["a","b",3]')).toEqual(["a", "b"]);
    expect(idList("{}")).toEqual([]);
  });
});

describe("graph layout", () => {
  const settle = (sim: Simulation, limit = 2000) => {
    while (sim.step() && sim.steps < limit);
    return sim;
  };
  // Positions of `n` nodes in a few clumps, with some nodes on one spot.
  const clumps = (n: number, seed = 7): Layout => {
    let s = seed;
    const rnd = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
    const l = { x: new Float32Array(n), y: new Float32Array(n) };
    for (let i = 0; i < n; i++) {
      const c = i % 4;
      l.x[i] = c * 300 + rnd() * 80;
      l.y[i] = (c % 2) * 200 + rnd() * 80;
    }
    for (let i = 1; i < 6; i++) (l.x[i] = l.x[0]), (l.y[i] = l.y[0]);
    return l;
  };

  it("pulls linked nodes closer than unlinked ones and keeps every position finite", () => {
    const n = 200;
    const edges: number[] = [];
    for (let i = 0; i + 1 < 100; i++) edges.push(i, i + 1); // a chain of the first half
    const l = settle(new Simulation(n, Uint32Array.from(edges))).layout;
    const dist = (a: number, b: number) => Math.hypot(l.x[a] - l.x[b], l.y[a] - l.y[b]);
    let linked = 0;
    for (let i = 0; i + 1 < 100; i++) linked += dist(i, i + 1);
    let loose = 0;
    for (let i = 100; i + 1 < 200; i++) loose += dist(i, i + 1);
    expect(linked / 99).toBeLessThan(loose / 99);
    for (let i = 0; i < n; i++) expect(Number.isFinite(l.x[i]) && Number.isFinite(l.y[i])).toBe(true);
  });
  it("separates nodes that start on one spot", () => {
    const l = { x: new Float32Array(3), y: new Float32Array(3) };
    new Simulation(l, new Uint32Array()).step();
    expect(new Set([...l.x].map((v, i) => `${v.toFixed(3)},${l.y[i].toFixed(3)}`)).size).toBe(3);
  });
  it("finds the node under a point", () => {
    const l = initialLayout(50);
    const xy = new Float32Array(100);
    for (let i = 0; i < 50; i++) (xy[2 * i] = l.x[i]), (xy[2 * i + 1] = l.y[i]);
    expect(nearest(xy, l.x[17], l.y[17] + 0.5, 3)).toBe(17);
    expect(nearest(xy, 1e6, 1e6, 3)).toBe(-1);
  });

  it.each([
    ["clumps with shared spots", clumps(400)],
    ["a spiral", initialLayout(300)],
    ["a line and one far node", { x: Float32Array.from([...Array(100).keys(), 1e5]), y: new Float32Array(101) }],
    ["every node on one spot", { x: new Float32Array(20).fill(3), y: new Float32Array(20).fill(-4) }],
  ])("the quadtree holds each node once, in a leaf whose square contains it: %s", (_, l) => {
    const t = new QuadTree();
    t.build(l);
    const n = l.x.length;
    const seen = new Uint8Array(n);
    for (let c = 0; c < t.count; c++) {
      if (t.inner[c]) continue;
      for (let i = t.first[c]; i >= 0; i = t.next[i]) {
        seen[i]++;
        expect(l.x[i] >= t.ox[c] && l.x[i] <= t.ox[c] + t.size[c] && l.y[i] >= t.oy[c] && l.y[i] <= t.oy[c] + t.size[c]).toBe(true);
      }
    }
    expect([...seen].every((k) => k === 1)).toBe(true);
    expect(t.mass[0]).toBe(n);
  });

  it("approximate repulsion stays close to the exact one, and is exact with theta 0", () => {
    for (const l of [clumps(400), initialLayout(300)]) {
      const n = l.x.length;
      const ex = new Float64Array(n);
      const ey = new Float64Array(n);
      exactRepulsion(l, 12, ex, ey);
      for (const [theta, tolerance] of [
        [0, 1e-9],
        [0.9, 0.05],
      ]) {
        const ax = new Float64Array(n);
        const ay = new Float64Array(n);
        approxRepulsion(l, 12, theta, ax, ay);
        let err = 0;
        let mag = 0;
        let worst = 0;
        for (let i = 0; i < n; i++) {
          const e = Math.hypot(ax[i] - ex[i], ay[i] - ey[i]);
          const m = Math.hypot(ex[i], ey[i]);
          err += e;
          mag += m;
          worst = Math.max(worst, e / m);
        }
        expect(err / mag).toBeLessThanOrEqual(tolerance);
        // No node's force is far off, not only the sum.
        expect(worst).toBeLessThanOrEqual(Math.max(tolerance * 5, 1e-9));
      }
    }
  });

  it("settles: it stops by itself, and once stopped nothing moves", () => {
    let seed = 3;
    const rnd = (k: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % k);
    const edges: number[] = [];
    for (let i = 1; i < 500; i++) edges.push(i, rnd(i), i, rnd(i));
    const sim = new Simulation(500, Uint32Array.from(edges));
    const before = { x: Float32Array.from(sim.layout.x), y: Float32Array.from(sim.layout.y) };
    settle(sim);
    expect(sim.settled).toBe(true);
    expect(sim.steps).toBeGreaterThan(10);
    expect(sim.steps).toBeLessThan(400);
    let moved = 0;
    for (let i = 0; i < 500; i++) moved = Math.max(moved, Math.hypot(sim.layout.x[i] - before.x[i], sim.layout.y[i] - before.y[i]));
    expect(moved).toBeGreaterThan(12);
    const x = Float32Array.from(sim.layout.x);
    expect(sim.step()).toBe(false);
    expect(sim.run(50)).toBe(0);
    expect(sim.layout.x).toEqual(x);
  });

  it("a simulation of no node or one node is settled from the start", () => {
    for (const n of [0, 1]) {
      const sim = new Simulation(n, new Uint32Array());
      expect(sim.settled).toBe(true);
      expect(sim.step()).toBe(false);
    }
  });
});

describe("graph colours", () => {
  const g = (projects: string[]) => graphOf({ nodes: projects.map((p, i) => ({ id: `n${i}`, sourceProject: p || undefined })), edges: [] });
  it.each([
    ["one brain", ["", "", ""], 1],
    ["one project of the merged graph", ["/p/a", "/p/a"], 1],
    ["three projects", ["/p/a", "/p/b", "/p/a", "/p/c"], 3],
  ])("%s", (_, list, distinct) => {
    const graph = g(list);
    const projects = projectsOf(graph);
    const rgba = nodeColours(graph, projects);
    const colourOf = (i: number) => [...rgba.subarray(4 * i, 4 * i + 4)].join(",");
    expect(new Set(list.map((_, i) => colourOf(i))).size).toBe(distinct);
    // Nodes of one project share its colour, the one its legend shows.
    list.forEach((p, i) => {
      if (projects.length > 1) expect(colourOf(i)).toBe(projects.find((x) => x.name === p)!.rgba.join(","));
    });
  });
});
