import { describe, expect, it } from "vitest";
import { layoutStep, nearest, runLayout, initialLayout } from "./layout";
import { bodyOf, graphOf, healthFigures, idList, projectShares, recallText, searchHits, seedProgressOf } from "./model";

describe("answers of the brain", () => {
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
  it("pulls linked nodes closer than unlinked ones and keeps every position finite", () => {
    const n = 200;
    const edges: number[] = [];
    for (let i = 0; i + 1 < 100; i++) edges.push(i, i + 1); // a chain of the first half
    const l = runLayout(n, Uint32Array.from(edges), 60);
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
    layoutStep(l, new Uint32Array());
    expect(new Set([...l.x].map((v, i) => `${v.toFixed(3)},${l.y[i].toFixed(3)}`)).size).toBe(3);
  });
  it("finds the node under a point", () => {
    const l = initialLayout(50);
    expect(nearest(l, l.x[17], l.y[17] + 0.5, 3)).toBe(17);
    expect(nearest(l, 1e6, 1e6, 3)).toBe(-1);
  });
});
