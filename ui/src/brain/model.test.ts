import { describe, expect, it } from "vitest";
import { approxRepulsion, exactRepulsion, initialLayout, type Layout, nearest, QuadTree, Simulation } from "./layout";
import { nodeColours, projectsOf } from "./palette";
import {
  bodyOf,
  brainChoiceOf,
  brainStatsOf,
  captureSummary,
  graphOf,
  healthDetailOf,
  healthFigures,
  idList,
  indexingWords,
  looksLikeJson,
  momentWords,
  projectShares,
  queryMatches,
  recallText,
  searchHits,
  seedEstimateWords,
  seedProgressOf,
  seedProgressWords,
} from "./model";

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
    expect(seedProgressOf({ done: 1, message: "Importing", percent: 42.4, phase: "import", total: 2 })).toEqual({ percent: 42, phase: "import", message: "Importing", done: false, failed: false, step: 1, steps: 2 });
    expect(seedProgressOf({ percent: 100, phase: "done", message: "Imported 3 notes" })?.done).toBe(true);
    expect(seedProgressOf({ percent: 130, phase: "error" })).toMatchObject({ percent: 100, failed: true });
    expect(seedProgressOf(null)).toBeNull();
  });
  it("says the progress of an import in words, whatever its phase", () => {
    const labels = { "claude-code": "Claude Code conversations" };
    const cases: [Record<string, unknown>, string][] = [
      [{ phase: "backend", done: 0, total: 2, message: "LLM backend: Anthropic API", percent: 0 }, "Summarising with Anthropic API — 0 %"],
      [{ phase: "import", done: 0, total: 2, message: "Importing from claude-code", percent: 0 }, "Importing Claude Code conversations — source 1 of 2 — 0 %"],
      [{ phase: "import", done: 1, total: 2, message: "Importing from cursor", percent: 61 }, "Importing cursor — source 2 of 2 — 61 %"],
      [{ phase: "import", done: 1, total: 2, message: "Done importing from claude-code", percent: 45 }, "Imported Claude Code conversations — 1 of 2 sources done — 45 %"],
      [{ phase: "indexing", done: 0, total: 5, message: "Indexing imported notes", percent: 90 }, "Indexing imported notes — step 1 of 5 — 90 %"],
      [{ phase: "serving", done: 4, total: 5, message: "Starting the brain server", percent: 98 }, "Starting the brain server — step 5 of 5 — 98 %"],
      [
        { phase: "error", done: 1, total: 1, message: "brain_seed: import exited 1 for source 'cursor': no chats", percent: 90 },
        "import exited 1 for source 'cursor': no chats — 90 %",
      ],
      [
        { phase: "done", done: 5, total: 5, imported: 3, skipped: 1, notesTotal: 12, served: true, message: "Imported 3 notes (1 skipped) — 12 notes in brain", percent: 100 },
        "Finished: imported 3 notes (1 skipped); the brain now holds 12 notes — 100 %",
      ],
      [{ phase: "done", done: 5, total: 5, imported: 1, skipped: 0, notesTotal: 1, served: false, percent: 100 }, "Finished: imported 1 note; the brain now holds 1 note. The brain server did not start again — 100 %"],
    ];
    for (const [event, words] of cases) {
      expect(seedProgressWords(seedProgressOf(event)!, labels)).toBe(words);
      expect(looksLikeJson(words)).toBe(false);
    }
  });
  it("says an estimate in words, by whether a model summarises", () => {
    const e = { items: 12, estTokens: 40000, estMinutes: 4, backend: "Claude Code CLI", llmAvailable: true };
    expect(seedEstimateWords(e, true)).toBe("12 conversations to import — about 40,000 tokens, about 4 minutes — summarised by Claude Code CLI");
    expect(seedEstimateWords(e, false)).toBe("12 conversations to import — about 40,000 tokens, about 4 minutes — read without a model");
    expect(seedEstimateWords({ ...e, items: 1, estTokens: 1, estMinutes: 1, llmAvailable: false, backend: "heuristic only (no LLM backend detected)" }, true)).toBe(
      "1 conversation to import — about 1 token, about 1 minute — read without a model (none was found)",
    );
    expect(seedEstimateWords({ ...e, items: 0 }, false)).toBe("Nothing to import from the chosen sources.");
  });
  it("labels the statistics and tables their groups and types", () => {
    const s = brainStatsOf('{"notes":1204,"links":3,"brokenLinks":0,"orphans":1,"groups":{"decisions":2,"":1},"types":{"decision":3},"lastUpdated":"2026-03-04T05:06:07.000Z"}');
    expect(s.figures.map((f) => [f.key, f.label, f.value])).toEqual([
      ["notes", "Notes", "1,204 notes"],
      ["links", "Links", "3 links"],
      ["brokenLinks", "Broken links", "0 links"],
      ["orphans", "Orphans", "1 note"],
      ["lastUpdated", "Last note change", momentWords("2026-03-04T05:06:07.000Z")],
    ]);
    expect(momentWords("2026-03-04T05:06:07.000Z")).toMatch(/^\d{1,2} Mar 2026, \d\d:\d\d$/);
    expect(s.groups).toEqual([
      { name: "decisions", notes: 2 },
      { name: "(none)", notes: 1 },
    ]);
    expect(s.types).toEqual([{ name: "decision", notes: 3 }]);
    // An empty brain: no note changed yet.
    const empty = brainStatsOf({ notes: 0, links: 0, brokenLinks: 0, orphans: 0, groups: {}, types: {}, lastUpdated: null });
    expect(empty.figures.at(-1)).toEqual({ key: "lastUpdated", label: "Last note change", value: "never" });
    expect(empty.groups).toEqual([]);
    expect(() => brainStatsOf("[1]")).toThrow("no statistics");
    expect(() => brainStatsOf('{"error":"index locked"}')).toThrow("index locked");
  });
  it("tables each health list with the notes it names", () => {
    const broken = healthDetailOf({ category: "brokenLinks", count: 1, items: [{ source: "uploads", target: "missing-note" }] });
    expect(broken).toEqual({ category: "brokenLinks", title: "Broken links", count: 1, columns: ["Note", "Links to the missing note"], rows: [{ note: "uploads", cells: ["uploads", "missing-note"] }] });
    const orphans = healthDetailOf({ category: "orphans", count: 250, items: [{ id: "lonely", title: "Lonely note" }] });
    expect(orphans.rows).toEqual([{ note: "lonely", cells: ["Lonely note", "lonely"] }]);
    expect(orphans.count).toBe(250);
    expect(healthDetailOf({ category: "dupes", count: 1, items: [{ title: "Style", ids: ["a", "b"] }] }).rows).toEqual([{ note: null, cells: ["Style", "a, b"] }]);
    expect(healthDetailOf({ category: "stale", count: 0, items: [] }).rows).toEqual([]);
  });
  it("reads the matches of a structural query", () => {
    const body = JSON.stringify({ count: 2, matches: [{ note: "n1", path: "notes/decisions/n1.html", tag: "h2", text: "Retry policy", html: "<h2>Retry policy</h2>" }, { path: "no note" }] }, null, 2);
    expect(queryMatches(body)).toEqual([{ note: "n1", path: "notes/decisions/n1.html", tag: "h2", text: "Retry policy" }]);
    expect(queryMatches('{"count":0,"matches":[]}')).toEqual([]);
  });
  it("says the indexing of a project in words", () => {
    expect(indexingWords({ status: "started" })).toBe("Indexing the project into the brain…");
    expect(indexingWords({ status: "done", notes: 7 })).toBe("Project indexed: the brain holds 7 notes");
    expect(indexingWords({ status: "failed" })).toBe("Indexing the project failed");
    expect(indexingWords(null)).toBeNull();
  });
  it("tells JSON objects and arrays from words", () => {
    const cases: [string, boolean][] = [
      ['{"a":1}', true],
      [" [1, 2] ", true],
      ["[draft] note", false],
      ["{not json}", false],
      ["42", false],
      ["Notes 3", false],
    ];
    for (const [text, json] of cases) expect(looksLikeJson(text)).toBe(json);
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
