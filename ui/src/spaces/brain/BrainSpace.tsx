import { useEffect, useRef, useState } from "preact/hooks";
import { api, events, type BrainInfo, type BrainOpsStatus, type HistorySource, type SeedEstimate } from "../../api/client";
import { presentError } from "../../api/errors";
import {
  bodyOf,
  brainChoiceOf,
  brainStatsOf,
  captureSummary,
  counted,
  graphOf,
  HEALTH_CATEGORY_LABELS,
  healthDetailOf,
  healthFigures,
  idList,
  indexingWords,
  momentWords,
  projectShares,
  queryMatches,
  recallText,
  searchHits,
  seedEstimateWords,
  seedProgressOf,
  seedProgressWords,
  type BrainStats,
  type Graph,
  type HealthCategory,
  type HealthDetail,
  type HealthFigure,
  type QueryMatch,
  type SearchHit,
  type SeedProgress,
} from "../../brain/model";
import { Store, useStore } from "../../lib/store";
import { reportError, setStatus, shell, toast, track } from "../../shell/state";
import { GraphView } from "./GraphView";

type Tab = "search" | "graph" | "health" | "query" | "capture" | "import" | "config";
const TABS: { id: Tab; label: string }[] = [
  { id: "search", label: "Search" },
  { id: "graph", label: "Graph" },
  { id: "health", label: "Health" },
  { id: "query", label: "Query" },
  { id: "capture", label: "Capture" },
  { id: "import", label: "Import history" },
  { id: "config", label: "Configuration" },
];

// What the brain views share: the active brain, the note on show, and a
// counter bumped by "brain://updated" so every view reads again.
// `watchOps` is the moment until which the operation status is read often:
// a rebuild or a consolidation the user just started.
// `seedErrors` keeps what failed during the import on show: a later
// progress event replaces the one that told it.
export const brain = new Store<{ tab: Tab; note: string | null; tick: number; indexing: string | null; seed: SeedProgress | null; seedErrors: string[]; watchOps: number }>({
  tab: "search",
  note: null,
  tick: 0,
  indexing: null,
  seed: null,
  seedErrors: [],
  watchOps: 0,
});

// The operation status is read every 5 s; while a step runs, or for a while
// after the user started one, every 150 ms so each step shows.
const OPS_IDLE_MS = 5000;
const OPS_BUSY_MS = 150;
const OPS_WATCH_MS = 60000;

function watchOps(): void {
  brain.set({ watchOps: Date.now() + OPS_WATCH_MS });
}

let listening = false;
function listenOnce(): void {
  if (listening) return;
  listening = true;
  events.brainUpdated(() => brain.set((s) => ({ tick: s.tick + 1 })));
  events.brainIndexing((p) => brain.set({ indexing: indexingWords(p) }));
  events.brainRebuildFailed((p) => reportError("Brain rebuild", p));
  events.brainSeedProgress((p) => {
    const s = seedProgressOf(p);
    if (s) brain.set((b) => ({ seed: s, seedErrors: s.failed && s.message ? [...b.seedErrors, s.message] : b.seedErrors }));
  });
  events.projectChanged(() => brain.set((s) => ({ tick: s.tick + 1 })));
}

function openNote(id: string): void {
  brain.set({ note: id });
}

// ---- header: the active brain and the engine

function Header() {
  const tick = useStore(brain, (s) => s.tick);
  const indexing = useStore(brain, (s) => s.indexing);
  const [info, setInfo] = useState<BrainInfo | null>(null);
  const [conn, setConn] = useState<string | null>(null);
  const [ops, setOps] = useState<BrainOpsStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const shownPath = useRef<string | null>(null);
  const load = async () => {
    try {
      const i = await api.brainInfo();
      // Another brain became active: the note on show was of the old one.
      if (shownPath.current !== null && shownPath.current !== i.path) brain.set({ note: null });
      shownPath.current = i.path;
      setInfo(i);
      setError(null);
    } catch (e) {
      setError(presentError(e));
    }
    try {
      const c = await api.brainConnection();
      setConn(c && typeof c === "object" && (c as { port?: unknown }).port ? `engine on port ${(c as { port: number }).port}` : "engine not running");
    } catch (e) {
      setConn(`engine: ${presentError(e)}`);
    }
    try {
      setOps(await api.brainOpsStatus());
    } catch {
      setOps(null);
    }
  };
  useEffect(() => {
    void load();
  }, [tick]);
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      let phase = "idle";
      try {
        const o = await api.brainOpsStatus();
        if (stopped) return;
        setOps(o);
        phase = o?.phase ?? "idle";
      } catch {
        // the next read tells
      }
      if (stopped) return;
      const busy = phase === "running" || Date.now() < brain.get().watchOps;
      timer = setTimeout(() => void poll(), busy ? OPS_BUSY_MS : OPS_IDLE_MS);
    };
    const unsubscribe = brain.subscribe(() => {
      // A step just started by the user: read now, then often.
      if (Date.now() < brain.get().watchOps && timer !== undefined) {
        clearTimeout(timer);
        timer = undefined;
        void poll();
      }
    });
    timer = setTimeout(() => void poll(), OPS_IDLE_MS);
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
      unsubscribe();
    };
  }, []);
  const retry = () => track("Starting the brain engine again", async () => (await api.brainRetrySidecar(), await load()));
  return (
    <div class="brain-header">
      {error && <div class="error-box">{error}</div>}
      {info && (
        <div class="row-line" data-testid="brain-info" data-notes={String(info.noteCount)} data-source={info.source}>
          <strong>{info.path}</strong>
          <span class="muted small">({info.source.replace(/_/g, " ")})</span>
          <span data-testid="brain-note-count">{info.isEmpty ? "empty" : info.noteCount === 1 ? "1 note" : `${info.noteCount} notes`}</span>
        </div>
      )}
      <div class="row-line small">
        <span class="muted" data-testid="brain-connection">{conn}</span>
        <button class="btn btn-tiny" data-action="brain-retry" onClick={() => void retry()}>
          Retry engine
        </button>
        <button class="btn btn-tiny" data-action="brain-rebuild" onClick={() => void track("Rebuilding the brain's index", async () => (watchOps(), await api.brainRebuildGraph(), toast("info", "Rebuild started")))}>
          Rebuild
        </button>
        <button class="btn btn-tiny" data-action="brain-consolidate" onClick={() => void track("Consolidating the brain", async () => (watchOps(), setStatus(String(await api.brainConsolidateNow())), brain.set((s) => ({ tick: s.tick + 1 }))))}>
          Consolidate
        </button>
        {ops && (
          <span class="muted" data-testid="brain-ops" data-phase={ops.phase} data-step={ops.step ?? ""} title={ops.updatedAt}>
            {ops.phase.replace(/_/g, " ")}
            {ops.step ? ` · ${ops.step}` : ""}
            {ops.detail ? ` · ${ops.detail}` : ""}
          </span>
        )}
        {indexing && <span class="muted" data-testid="brain-indexing">{indexing}</span>}
      </div>
    </div>
  );
}

// ---- note view

function NoteView({ id }: { id: string }) {
  const tick = useStore(brain, (s) => s.tick);
  const [meta, setMeta] = useState<Record<string, unknown> | null>(null);
  const [backlinks, setBacklinks] = useState<string[]>([]);
  const [neighbours, setNeighbours] = useState<{ outgoing: { id: string; title: string }[]; incoming: { id: string; title: string }[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setMeta(null);
    setError(null);
    api.brainNoteMeta(id).then(
      (m) => {
        try {
          setMeta(bodyOf(m) as Record<string, unknown>);
        } catch (e) {
          setError(presentError(e));
        }
      },
      (e) => setError(presentError(e)),
    );
    api.brainBacklinks(id).then((b) => setBacklinks(idList(b)), () => setBacklinks([]));
    api.brainNeighbours(id).then(
      (n) => {
        try {
          const v = bodyOf(n) as { outgoing?: { id: string; title: string }[]; incoming?: { id: string; title: string }[] };
          setNeighbours({ outgoing: v.outgoing ?? [], incoming: v.incoming ?? [] });
        } catch {
          setNeighbours(null);
        }
      },
      () => setNeighbours(null),
    );
  }, [id, tick]);
  const link = (nid: string, title?: string) => (
    <a href="#" class="note-link" data-note={nid} onClick={(e) => (e.preventDefault(), openNote(nid))}>
      {title || nid}
    </a>
  );
  return (
    <div class="note-view" data-testid="note-view" data-note={id}>
      <div class="panel-header">
        <span>{(meta?.title as string) ?? id}</span>
        <button class="btn btn-tiny" onClick={() => brain.set({ note: null })}>
          ×
        </button>
      </div>
      {error && <div class="error-box">{error}</div>}
      {meta && (
        <div class="kv small">
          {["kind", "type", "group", "topic", "source", "created", "updated", "path"].map((k) =>
            meta[k] ? (
              <>
                <span>{k}</span>
                <span>{k === "created" || k === "updated" ? momentWords(String(meta[k])) : String(meta[k])}</span>
              </>
            ) : null,
          )}
          {Array.isArray(meta.tags) && meta.tags.length > 0 && (
            <>
              <span>tags</span>
              <span>{(meta.tags as string[]).join(", ")}</span>
            </>
          )}
        </div>
      )}
      {meta && typeof meta.text === "string" && meta.text.trim() !== "" && (
        <div class="note-text" data-testid="note-text">
          {meta.text}
        </div>
      )}
      <h3>Backlinks</h3>
      {backlinks.length === 0 ? <div class="muted small">None.</div> : <ul class="small">{backlinks.map((b) => <li>{link(b)}</li>)}</ul>}
      <h3>Neighbours</h3>
      {neighbours && neighbours.outgoing.length + neighbours.incoming.length > 0 ? (
        <ul class="small">
          {neighbours.outgoing.map((n) => (
            <li>→ {link(n.id, n.title)}</li>
          ))}
          {neighbours.incoming.map((n) => (
            <li>← {link(n.id, n.title)}</li>
          ))}
        </ul>
      ) : (
        <div class="muted small">None.</div>
      )}
    </div>
  );
}

// ---- search and recall

function SearchTab() {
  const [q, setQ] = useState("");
  const [mode, setMode] = useState<"search" | "recall">("search");
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [recall, setRecall] = useState<string | null>(null);
  const [scope, setScope] = useState<"active" | "all">("active");
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    const query = q.trim();
    if (!query) return;
    setError(null);
    await track(mode === "search" ? "Searching the brain" : "Recalling", async () => {
      try {
        // "current": the active brain; "all": every listed project's brain.
        const scopeArg = scope === "all" ? "all" : "current";
        if (mode === "search") {
          setRecall(null);
          setHits(scope === "active" ? searchHits(await api.brainSearch(query, 20)) : searchHits(await api.brainSearchScoped(query, scopeArg, 20)));
        } else {
          setHits(null);
          const r = recallText(await api.brainRecallScoped(query, scopeArg));
          setRecall((r.text || "Nothing recalled.") + (r.sources.length ? `\n\n— from ${r.sources.join(", ")}` : ""));
        }
      } catch (e) {
        setError(presentError(e));
        throw e;
      }
    });
  };
  return (
    <div class="brain-search">
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void run())}>
        <input name="brain-query" class="grow" placeholder="Search the brain…" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as "search" | "recall")}>
          <option value="search">Search</option>
          <option value="recall">Recall</option>
        </select>
        <select value={scope} onChange={(e) => setScope((e.target as HTMLSelectElement).value as "active" | "all")}>
          <option value="active">This brain</option>
          <option value="all">All listed projects</option>
        </select>
        <button class="btn btn-small" type="submit" data-action="brain-search">
          Go
        </button>
      </form>
      {error && <div class="error-box">{error}</div>}
      {hits && hits.length === 0 && <div class="muted">No note matches.</div>}
      {hits?.map((h) => (
        <div class="search-hit" data-note={h.id} onClick={() => openNote(h.id)}>
          <div class="hit-title">{h.title}</div>
          <div class="muted small">
            {h.type}
            {h.tags.length ? ` · ${h.tags.join(", ")}` : ""}
          </div>
          <div class="small">{h.snippet}</div>
        </div>
      ))}
      {recall !== null && <pre class="recall-text">{recall}</pre>}
    </div>
  );
}

// ---- graph, and the merged graph of several projects

function GraphTab() {
  const tick = useStore(brain, (s) => s.tick);
  const [merged, setMerged] = useState(false);
  const [graph, setGraph] = useState<Graph | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [projects, setProjects] = useState<string[]>([]);
  const [newPath, setNewPath] = useState("");
  useEffect(() => {
    setGraph(null);
    setError(null);
    // The legend counts the merged notes by the listed projects.
    if (merged) api.brainProjects().then(setProjects, (e) => reportError("Brain projects", e));
    (merged ? api.brainGraphMerged() : api.brainGraph()).then(
      (g) => {
        try {
          setGraph(graphOf(g));
        } catch (e) {
          setError(presentError(e));
        }
      },
      (e) => setError(presentError(e)),
    );
  }, [merged, tick]);
  const saveProjects = (list: string[]) =>
    track("Saving the brain projects", async () => {
      await api.setBrainProjects(list);
      // The graph on show is of the old list until the merge answers again.
      setGraph(null);
      setProjects(list);
      brain.set((s) => ({ tick: s.tick + 1 }));
    });
  return (
    <div class="brain-graph">
      <div class="segmented">
        <button class={!merged ? "active" : ""} data-action="graph-active" onClick={() => setMerged(false)}>
          This brain
        </button>
        <button class={merged ? "active" : ""} data-action="graph-merged" onClick={() => setMerged(true)}>
          Several projects
        </button>
      </div>
      {merged && (
        <div class="merged-projects small">
          {(graph ? projectShares(graph, projects) : projects.map((project) => ({ project, notes: null as number | null }))).map(({ project, notes }) => (
            <span key={project} class="chip" data-project={project} data-notes={notes === null ? "" : String(notes)}>
              {project}
              {notes !== null && <span class="muted"> · {notes === 1 ? "1 note" : `${notes} notes`}</span>}{" "}
              {projects.includes(project) && (
                <button class="btn btn-tiny" data-action="merged-remove" title="Remove from the list" onClick={() => void saveProjects(projects.filter((x) => x !== project))}>
                  ×
                </button>
              )}
            </span>
          ))}
          <form class="inline-form" onSubmit={(e) => (e.preventDefault(), newPath.trim() && void saveProjects([...projects, newPath.trim()]).then(() => setNewPath("")))}>
            <input name="merged-project" placeholder="project folder" value={newPath} onInput={(e) => setNewPath((e.target as HTMLInputElement).value)} />
            <button class="btn btn-tiny" type="submit" data-action="merged-add">
              Add
            </button>
          </form>
          {projects.length === 0 && <div class="muted">List the folders of projects to see their brains in one graph.</div>}
        </div>
      )}
      {error && <div class="error-box">{error}</div>}
      {!graph && !error && <div class="muted">Reading the graph…</div>}
      {graph && (graph.nodes.length === 0 ? <div class="muted">The brain has no notes yet.</div> : <GraphView graph={graph} onOpen={openNote} />)}
    </div>
  );
}

// ---- health

const HEALTH_CATEGORIES: HealthCategory[] = ["orphans", "brokenLinks", "stale", "dupes"];

// The labelled figures of the brain's statistics, and how its notes are
// spread over groups and types.
function StatsView({ stats }: { stats: BrainStats }) {
  const spread = (title: string, key: string, rows: { name: string; notes: number }[]) =>
    rows.length > 0 && (
      <table class="brain-table small" data-testid={`brain-stats-${key}`}>
        <thead>
          <tr>
            <th>{title}</th>
            <th class="num">Notes</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr data-name={r.name}>
              <td>{r.name}</td>
              <td class="num">{r.notes.toLocaleString("en-US")}</td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  return (
    <div class="brain-stats" data-testid="brain-stats">
      <h3>Statistics</h3>
      <div class="kv small">
        {stats.figures.map((f) => (
          <>
            <span>{f.label}</span>
            <span data-stat={f.key}>{f.value}</span>
          </>
        ))}
      </div>
      <div class="brain-spread">
        {spread("Group", "groups", stats.groups)}
        {spread("Type", "types", stats.types)}
      </div>
    </div>
  );
}

// One health list: a table of its notes, each opened on a click.
function HealthDetailView({ detail }: { detail: HealthDetail }) {
  return (
    <div class="brain-health-detail" data-testid="health-detail" data-category={detail.category}>
      <h3>
        {detail.title}: {detail.count === 0 ? "none" : detail.count > detail.rows.length ? `${detail.count} (the first ${detail.rows.length} shown)` : String(detail.count)}
      </h3>
      {detail.rows.length > 0 && (
        <table class="brain-table small">
          <thead>
            <tr>
              {detail.columns.map((c) => (
                <th>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {detail.rows.map((r) => (
              <tr>
                {r.cells.map((c, i) =>
                  i === 0 && r.note ? (
                    <td>
                      <a href="#" class="note-link" data-note={r.note} onClick={(e) => (e.preventDefault(), openNote(r.note!))}>
                        {c}
                      </a>
                    </td>
                  ) : (
                    <td>{c}</td>
                  ),
                )}
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function HealthTab() {
  const tick = useStore(brain, (s) => s.tick);
  const [health, setHealth] = useState<HealthFigure[] | null>(null);
  const [stats, setStats] = useState<BrainStats | null>(null);
  const [statsError, setStatsError] = useState<string | null>(null);
  const [detail, setDetail] = useState<HealthDetail | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.brainHealth().then(
      (h) => {
        try {
          setHealth(healthFigures(h));
          setError(null);
        } catch (e) {
          setError(presentError(e));
        }
      },
      (e) => setError(presentError(e)),
    );
    api.brainStats().then(
      (s) => {
        try {
          setStats(brainStatsOf(s));
          setStatsError(null);
        } catch (e) {
          setStats(null);
          setStatsError(presentError(e));
        }
      },
      (e) => (setStats(null), setStatsError(presentError(e))),
    );
  }, [tick]);
  const readDetail = (c: HealthCategory) =>
    track(`Reading the ${HEALTH_CATEGORY_LABELS[c].toLowerCase()}`, async () => {
      setDetailError(null);
      try {
        setDetail(healthDetailOf(await api.brainHealthDetail(c)));
      } catch (e) {
        setDetail(null);
        setDetailError(presentError(e));
        throw e;
      }
    });
  return (
    <div class="brain-health">
      {error && <div class="error-box">{error}</div>}
      {health && <h3>Health</h3>}
      {health && (
        <div class="kv" data-testid="brain-health">
          {health.map((f) => (
            <>
              <span>{f.label}</span>
              <span data-figure={f.key}>{f.key === "score" ? String(Math.round(f.value * 10) / 10) : String(f.value)}</span>
            </>
          ))}
        </div>
      )}
      {statsError && <div class="error-box" data-testid="brain-stats-error">Statistics: {statsError}</div>}
      {stats && <StatsView stats={stats} />}
      <div class="button-row">
        {HEALTH_CATEGORIES.map((c) => (
          <button class="btn btn-tiny" data-category={c} onClick={() => void readDetail(c)}>
            {HEALTH_CATEGORY_LABELS[c]}
          </button>
        ))}
      </div>
      {detailError && <div class="error-box">{detailError}</div>}
      {detail && <HealthDetailView detail={detail} />}
    </div>
  );
}

// ---- structural queries

// The matches of a CSS selector over the notes: a table of the note (its
// title where the graph names it), its file and the matched text.
function QueryTab() {
  const [selector, setSelector] = useState("article h1");
  const [matches, setMatches] = useState<QueryMatch[] | null>(null);
  const [asked, setAsked] = useState("");
  const [titles, setTitles] = useState<Map<string, string>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const run = () =>
    track("Querying the brain", async () => {
      setError(null);
      try {
        const found = queryMatches(await api.brainQueryCss(selector, 50));
        setAsked(selector.trim());
        setMatches(found);
        // The answer names notes by id; the graph knows their titles.
        if (found.length)
          api.brainGraph().then(
            (g) => {
              try {
                setTitles(new Map(graphOf(g).nodes.map((n) => [n.id, n.title])));
              } catch {
                // the ids stand in
              }
            },
            () => {},
          );
      } catch (e) {
        setMatches(null);
        setError(presentError(e));
        throw e;
      }
    });
  return (
    <div class="brain-query">
      <form class="inline-form" onSubmit={(e) => (e.preventDefault(), void run())}>
        <input name="css-selector" class="grow mono" value={selector} onInput={(e) => setSelector((e.target as HTMLInputElement).value)} />
        <button class="btn btn-small" type="submit" data-action="brain-query">
          Query
        </button>
      </form>
      {error && <div class="error-box" data-testid="query-error">{error}</div>}
      {matches && (
        <div data-testid="query-result" data-count={String(matches.length)}>
          <div class="muted small">
            {matches.length === 0 ? (
              <>No element of a note matches <code>{asked}</code>.</>
            ) : (
              <>
                {counted(matches.length, "match", "matches")} for <code>{asked}</code>
                {matches.length >= 50 ? " (at most 50 are shown)" : ""}
              </>
            )}
          </div>
          {matches.length > 0 && (
            <table class="brain-table small">
              <thead>
                <tr>
                  <th>Note</th>
                  <th>File</th>
                  <th>Matched text</th>
                </tr>
              </thead>
              <tbody>
                {matches.map((m) => (
                  <tr class="query-match" data-note={m.note}>
                    <td>
                      <a href="#" class="note-link" data-note={m.note} onClick={(e) => (e.preventDefault(), openNote(m.note))}>
                        {titles.get(m.note) ?? m.note}
                      </a>
                    </td>
                    <td class="mono">{m.path}</td>
                    <td>
                      {m.text ? m.text : <span class="muted">(no text)</span>} <span class="muted">&lt;{m.tag}&gt;</span>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </div>
  );
}

// ---- capture

function CaptureTab() {
  const root = useStore(shell, (s) => s.active?.root ?? null);
  const [title, setTitle] = useState("");
  const [text, setText] = useState("");
  const [tags, setTags] = useState("");
  const [kind, setKind] = useState("note");
  const save = () => {
    if (!title.trim() || !text.trim()) return reportError("Capture", "give the note a title and a text");
    return track("Capturing the note", async () => {
      const captured = title.trim();
      const r = await api.brainCapture({
        kind,
        // The chosen kind is kept on the note as it was chosen, beside the
        // type the brain derives from it.
        itemKind: kind,
        title: captured,
        text,
        tags: tags.split(",").map((t) => t.trim()).filter(Boolean),
        source: "vorn-ui",
        cwd: root,
      });
      toast("info", captureSummary(captured, r));
      setTitle("");
      setText("");
      setTags("");
      brain.set((s) => ({ tick: s.tick + 1 }));
    });
  };
  return (
    <div class="brain-capture form-grid">
      <label class="field">
        <span>Title</span>
        <input name="capture-title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      </label>
      <label class="field">
        <span>Kind</span>
        <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          {["note", "decision", "insight", "todo"].map((k) => (
            <option value={k}>{k}</option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>Tags (comma separated)</span>
        <input name="capture-tags" value={tags} onInput={(e) => setTags((e.target as HTMLInputElement).value)} />
      </label>
      <textarea name="capture-text" rows={8} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      <button class="btn btn-primary btn-small" data-action="brain-capture" onClick={() => void save()}>
        Capture
      </button>
    </div>
  );
}

// ---- history import

function ImportTab() {
  const root = useStore(shell, (s) => s.active?.root ?? null);
  const seed = useStore(brain, (s) => s.seed);
  const seedErrors = useStore(brain, (s) => s.seedErrors);
  const [sources, setSources] = useState<HistorySource[] | null>(null);
  const [chosen, setChosen] = useState<string[]>([]);
  const [estimate, setEstimate] = useState<SeedEstimate | null>(null);
  const [useLlm, setUseLlm] = useState(false);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.detectHistorySources().then(
      (l) => {
        setSources(l);
        setChosen(l.filter((s) => s.available).map((s) => s.source));
      },
      (e) => setError(presentError(e)),
    );
  }, []);
  useEffect(() => {
    setEstimate(null);
    if (!chosen.length) return;
    api.brainSeedEstimate(chosen).then(setEstimate, (e) => setError(presentError(e)));
  }, [chosen.join(",")]);
  const labels = Object.fromEntries((sources ?? []).map((s) => [s.source, s.label]));
  const run = async () => {
    setRunning(true);
    setError(null);
    setResult(null);
    brain.set({ seed: { percent: 0, phase: "starting", message: "Starting the import", done: false, failed: false }, seedErrors: [] });
    try {
      await track("Importing history", async () => {
        try {
          const r = await api.brainSeed(chosen, useLlm, null, root);
          setResult(`Imported ${counted(r.imported, "note")}${r.skipped ? ` (${r.skipped} skipped)` : ""} — the brain now holds ${counted(r.notesTotal, "note")}.`);
          brain.set((s) => ({ tick: s.tick + 1 }));
        } catch (e) {
          setError(presentError(e));
          throw e;
        }
      });
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="brain-import">
      {error && <div class="error-box">{error}</div>}
      {sources?.map((s) => (
        <label class="check-row" data-source={s.source}>
          <input
            type="checkbox"
            disabled={!s.available || running}
            checked={chosen.includes(s.source)}
            onChange={(e) => setChosen((c) => ((e.target as HTMLInputElement).checked ? [...c, s.source] : c.filter((x) => x !== s.source)))}
          />
          {s.label} {s.available ? <span class="muted small">({counted(s.itemCount, s.source === "claude-code" ? "conversation" : "file")}{s.path ? ` in ${s.path}` : ""})</span> : <span class="muted small">(not found)</span>}
        </label>
      ))}
      {estimate && (
        <div class="muted small" data-testid="seed-estimate">
          {seedEstimateWords(estimate, useLlm)}
        </div>
      )}
      <label class="check-row">
        <input type="checkbox" checked={useLlm} disabled={!estimate?.llmAvailable || running} onChange={(e) => setUseLlm((e.target as HTMLInputElement).checked)} />
        Summarise with a model
      </label>
      <button class="btn btn-primary btn-small" data-action="brain-import" disabled={!chosen.length || running} onClick={() => void run()}>
        Import
      </button>
      {seed && (
        <div class="progress-line" data-testid="seed-progress" data-percent={String(seed.percent)} data-phase={seed.phase}>
          <progress max={100} value={seed.percent} />
          <span class="small" data-testid="seed-progress-words">
            {seedProgressWords(seed, labels)}
          </span>
        </div>
      )}
      {seedErrors.length > 0 && (
        <div class="error-box" data-testid="seed-errors">
          {seedErrors.map((e) => (
            <div>{presentError(e)}</div>
          ))}
        </div>
      )}
      {result && <div class="info-box" data-testid="seed-result">{result}</div>}
    </div>
  );
}

// ---- configuration

function ConfigTab() {
  const [mode, setMode] = useState("project");
  const [path, setPath] = useState("");
  // The stored choice, read back when the tab opens; a choice the user
  // already began to make in the meantime is kept.
  const touched = useRef(false);
  useEffect(() => {
    api.brainConfig().then(
      (c) => {
        if (touched.current) return;
        const choice = brainChoiceOf(c);
        setMode(choice.mode);
        setPath(choice.path);
      },
      (e) => reportError("Brain configuration", e),
    );
  }, []);
  const [ghUrl, setGhUrl] = useState("");
  const [ghDest, setGhDest] = useState("");
  const [remote, setRemote] = useState("");
  const [publish, setPublish] = useState<{ ok: boolean; url: string | null; message: string } | null>(null);
  const [imported, setImported] = useState<BrainInfo | null>(null);
  // Another brain is active: the last publishing result was of the old one.
  const bump = () => (setPublish(null), brain.set((s) => ({ tick: s.tick + 1 })));
  return (
    <div class="brain-config">
      <section class="settings-section">
        <h2>Which brain</h2>
        <div class="inline-form">
          <select name="brain-mode" value={mode} onChange={(e) => ((touched.current = true), setMode((e.target as HTMLSelectElement).value))}>
            <option value="project">The project's brain</option>
            <option value="global">The global brain</option>
            <option value="custom">A folder of my choice</option>
          </select>
          {mode !== "project" && (
            <input name="brain-path" class="grow" placeholder={mode === "global" ? "/folder/holding/.vornbrain" : "/path/to/brain"} value={path} onInput={(e) => ((touched.current = true), setPath((e.target as HTMLInputElement).value))} />
          )}
          <button class="btn btn-small" data-action="brain-config" onClick={() => void track("Choosing the brain", async () => (await api.setBrainConfig(mode, mode === "project" ? null : path.trim()), bump()))}>
            Use it
          </button>
        </div>
      </section>
      <section class="settings-section">
        <h2>Import a brain from GitHub</h2>
        <div class="inline-form">
          <input name="github-url" class="grow" placeholder="https://github.com/org/brain" value={ghUrl} onInput={(e) => setGhUrl((e.target as HTMLInputElement).value)} />
          <input name="github-dest" class="grow" placeholder="into folder" value={ghDest} onInput={(e) => setGhDest((e.target as HTMLInputElement).value)} />
          <button
            class="btn btn-small"
            data-action="brain-import-github"
            onClick={() =>
              void track("Importing the brain", async () => {
                setImported(null);
                setImported(await api.importBrainFromGithub(ghUrl.trim(), ghDest.trim()));
                bump();
              })
            }
          >
            Import
          </button>
        </div>
        {imported && (
          <div class="info-box" data-testid="import-github-result">
            Now using {imported.path} ({imported.isEmpty ? "empty" : imported.noteCount === 1 ? "1 note" : `${imported.noteCount} notes`})
          </div>
        )}
      </section>
      <section class="settings-section">
        <h2>Publish to GitHub</h2>
        <div class="inline-form">
          <input class="grow" placeholder="remote URL (empty: the one set up)" value={remote} onInput={(e) => setRemote((e.target as HTMLInputElement).value)} />
          <button class="btn btn-small" data-action="brain-publish" onClick={() => void track("Publishing the brain", async () => setPublish(await api.brainPublishGithub(remote.trim() || null)))}>
            Publish
          </button>
        </div>
        {publish && (
          <div class={publish.ok ? "info-box" : "error-box"} data-testid="publish-result">
            {publish.message}
            {publish.url && (
              <>
                {" "}
                <a href={publish.url} target="_blank" rel="noreferrer">
                  {publish.url}
                </a>
              </>
            )}
          </div>
        )}
      </section>
    </div>
  );
}

export default function BrainSpace() {
  listenOnce();
  const tab = useStore(brain, (s) => s.tab);
  const note = useStore(brain, (s) => s.note);
  const tick = useStore(brain, (s) => s.tick);
  return (
    <div class="brain-space" data-updates={String(tick)}>
      <Header />
      <div class="segmented brain-tabs">
        {TABS.map((t) => (
          <button class={tab === t.id ? "active" : ""} data-brain-tab={t.id} onClick={() => brain.set({ tab: t.id })}>
            {t.label}
          </button>
        ))}
      </div>
      <div class={note ? "brain-body with-note" : "brain-body"}>
        <div class="brain-main" data-tab={tab}>
          {tab === "search" && <SearchTab />}
          {tab === "graph" && <GraphTab />}
          {tab === "health" && <HealthTab />}
          {tab === "query" && <QueryTab />}
          {tab === "capture" && <CaptureTab />}
          {tab === "import" && <ImportTab />}
          {tab === "config" && <ConfigTab />}
        </div>
        {note && <NoteView id={note} />}
      </div>
    </div>
  );
}
