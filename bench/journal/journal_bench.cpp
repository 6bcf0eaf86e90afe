// Journal benchmarks: appends (one event per transaction, and batches of 100)
// and the dashboard queries, on journals of 10^5 and 10^6 events. Each figure
// is measured beside a floor taken in the same run: raw SQLite on a file with
// the same schema and pragmas, the same statements prepared once, rows read
// into the same records; the raw appends redact their payloads as the journal
// does. At the end the ratios (ours / raw) are printed.
//
//   ./bench/journal/bench_journal                      # 10^5 and 10^6 events
//   VORN_BENCH_SIZES=1000,20000 ./bench/journal/bench_journal   # a quick run
//
// Google Benchmark's own flags (--benchmark_filter=..., --benchmark_min_time=...)
// pass through.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "commands/journal/dashboards.hpp"
#include "commands/journal/intake.hpp"
#include "commands/journal/queries.hpp"
#include "commands/journal/redaction.hpp"
#include "commands/journal/store.hpp"

namespace fs = std::filesystem;
using namespace vorn::commands::journal;

namespace {

constexpr int PROJECTS = 20;
constexpr int AGENTS = 50;
// Events are 10 ms apart and 100 of them share a mission, so mission k starts at BASE_TS + k *
// 1000, which is also the updated_ms that populate gives it.
constexpr std::int64_t BASE_TS = 1'700'000'000'000;
constexpr int BATCH = 100;

// The order matters: make_event takes the first four for ordinary events and the last two for
// mission ends, and append_event takes only indexes 1 to 3.
const char* const TYPES[] = {"mission.step", "tool.called", "spend.tokens", "agent.message", "mission.completed",
                             "mission.failed"};
// Handed out by k % 8 while projects go by k % 20, so a project sees only two of them: proj-03 has
// missions 3, 23, 43 and so on, which are done, blocked, done.
const char* const STATUSES[] = {"running", "queued", "review", "done", "failed", "cancelled", "paused", "blocked"};

std::string project_name(int i) { return fmt::format("proj-{:02}", i % PROJECTS); }

const std::string PAYLOAD =
    R"({"tool":"read_file","path":"src/components/editor/Toolbar.tsx","bytes":4821,"durationMs":37,"ok":true})";

// ---- raw SQLite: the floor ---------------------------------------------------

void check(int rc, sqlite3* db, const char* what) {
  // One check serves every kind of call: open, exec and prepare succeed with OK, a step with ROW
  // or DONE.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

// IF NOT EXISTS lets Raw open both the empty file that populate fills and the finished copy. The
// index names count: the since query names idx_events_ts and cannot be prepared without it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, ts_ms INTEGER NOT NULL, project_id TEXT NOT NULL, mission_id TEXT,
  agent_id TEXT, run_id TEXT, actor TEXT NOT NULL, type TEXT NOT NULL, payload TEXT NOT NULL,
  tokens_in INTEGER DEFAULT 0, tokens_out INTEGER DEFAULT 0, cost_usd REAL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_events_project ON events(project_id, seq);
CREATE INDEX IF NOT EXISTS idx_events_mission ON events(mission_id);
CREATE INDEX IF NOT EXISTS idx_events_type_ts ON events(type, ts_ms);
CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts_ms);
CREATE TABLE IF NOT EXISTS missions_current (
  mission_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, status TEXT NOT NULL, data TEXT NOT NULL,
  updated_ms INTEGER NOT NULL);
)sql";

// One raw connection with the journal's flags and pragmas, statements kept.
class Raw {
 public:
  explicit Raw(const fs::path& file) {
    // NOMUTEX turns off SQLite's own locking of the connection, so a Raw must not be used by two
    // threads at once.
    check(sqlite3_open_v2(file.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
          db_, "open");
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec(SCHEMA);
  }
  ~Raw() {
    // Statements go first: with one still open, sqlite3_close_v2 would put off the real close
    // until it is finalized.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql); }
  // Prepares a text once and then hands out the same statement, which stays owned by this object.
  // Callers reset it after use, and one text must not be stepped in two nested loops; different
  // texts may be, as the fleet query does.
  sqlite3_stmt* stmt(const std::string& sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), db_, sql.c_str());
    stmts_[sql] = st;
    return st;
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

std::string text(sqlite3_stmt* st, int i) {
  // The text is fetched before its length, as the call may convert the value and change its size.
  // The bytes are copied because SQLite's pointer ends with the next step or reset. NULL comes out
  // as an empty string.
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : std::string();
}
std::optional<std::string> opt_text(sqlite3_stmt* st, int i) {
  // Asked before text() is called, which would make NULL and an empty string look the same.
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return text(st, i);
}

// Stores the payload argument and ignores e.payload, so that raw_append can hand in the redacted
// text. Bindings outlive a reset, but each of the eleven is set again here, so nothing is carried
// over from the row before.
void raw_insert(Raw& raw, const JournalEventIn& e, const std::string& payload) {
  sqlite3_stmt* st = raw.stmt(
      "INSERT INTO events (ts_ms, project_id, mission_id, agent_id, run_id, actor, type, payload, tokens_in, "
      "tokens_out, cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  sqlite3_bind_int64(st, 1, e.ts_ms);
  sqlite3_bind_text(st, 2, e.project_id.c_str(), -1, SQLITE_TRANSIENT);
  auto opt = [&](int i, const std::optional<std::string>& v) {
    v ? sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, i);
  };
  opt(3, e.mission_id);
  opt(4, e.agent_id);
  opt(5, e.run_id);
  sqlite3_bind_text(st, 6, e.actor.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 7, e.type.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 8, payload.c_str(), -1, SQLITE_TRANSIENT);
  // An absent number is bound as 0, because the column's default applies only to a column left out
  // of the INSERT; a bound NULL would be stored as NULL.
  sqlite3_bind_int64(st, 9, e.tokens_in.value_or(0));
  sqlite3_bind_int64(st, 10, e.tokens_out.value_or(0));
  sqlite3_bind_double(st, 11, e.cost_usd.value_or(0.0));
  // Checked before the reset, while the connection's error message still belongs to this step.
  check(sqlite3_step(st), raw.db(), "insert");
  sqlite3_reset(st);
}

void raw_insert(Raw& raw, const JournalEventIn& e) { raw_insert(raw, e, e.payload); }

// An append on the raw side: the payload goes through the same redaction as
// the journal's own appends before it is stored, so the two sides do the same
// work apart from the journal's own.
void raw_append(Raw& raw, const JournalEventIn& e) { raw_insert(raw, e, redact_journal_payload(e.payload)); }

// For statements without parameters, such as BEGIN and COMMIT, kept prepared; Raw::exec would
// compile them again on each append.
void raw_run(Raw& raw, const char* sql) {
  sqlite3_stmt* st = raw.stmt(sql);
  check(sqlite3_step(st), raw.db(), sql);
  sqlite3_reset(st);
}

// ---- data --------------------------------------------------------------------

JournalEventIn make_event(std::int64_t i) {
  // The event depends on i alone, so a run can be repeated. For i = 17: BASE_TS + 170, proj-17,
  // mission-0, agent-17, run-0, mission.failed.
  JournalEventIn e;
  e.ts_ms = BASE_TS + i * 10;
  e.project_id = project_name(static_cast<int>(i));
  e.mission_id = fmt::format("mission-{}", i / 100);
  e.agent_id = fmt::format("agent-{}", i % AGENTS);
  // Every third event has no run, so NULLs are stored and the agent statistics have to fall back
  // to the mission id.
  if (i % 3 != 0) e.run_id = fmt::format("run-{}", i / 20);
  e.actor = "agent";
  // Every sixth event ends a mission, by turns failed (i = 5, 17, 29) and completed (i = 11, 23,
  // 35). The others go round the first four types by i % 4.
  e.type = TYPES[i % 6 == 5 ? (i % 12 == 5 ? 5 : 4) : i % 4];
  e.payload = PAYLOAD;
  e.tokens_in = 100 + i % 50;
  e.tokens_out = 20 + i % 30;
  e.cost_usd = 0.001 * static_cast<double>(i % 7);
  return e;
}

// An appended event: the same shape, of a type that needs no mission upkeep,
// so that both sides do the same work.
JournalEventIn append_event(std::int64_t i) {
  JournalEventIn e = make_event(i);
  e.type = TYPES[1 + i % 3];
  return e;
}

// A journal file of `n` events and n/100 missions, written through raw SQLite.
fs::path populate(const fs::path& dir, std::int64_t n) {
  fs::path file = dir / fmt::format("journal-{}.db", n);
  Raw raw(file);
  // One transaction around the whole fill; otherwise each row would be a commit of its own, far
  // too slow for a million rows.
  raw.exec("BEGIN");
  for (std::int64_t i = 0; i < n; ++i) raw_insert(raw, make_event(i));
  sqlite3_stmt* m = raw.stmt(
      "INSERT OR REPLACE INTO missions_current (mission_id, project_id, status, data, updated_ms) VALUES (?1, ?2, ?3, ?4, ?5)");
  // 100,000 events give 1,000 missions. Below 100 events there is still one, so that the mission
  // queries find a row.
  for (std::int64_t k = 0; k < std::max<std::int64_t>(1, n / 100); ++k) {
    std::string id = fmt::format("mission-{}", k);
    std::string project = project_name(static_cast<int>(k));
    std::string data = fmt::format(R"({{"id":"{}","status":"{}","title":"Mission {}","worktree":"vorn/m-{}"}})", id,
                                   STATUSES[k % 8], k, k);
    sqlite3_bind_text(m, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 2, project.c_str(), -1, SQLITE_TRANSIENT);
    // STATIC, without a copy, is right only here: the status names live as long as the program,
    // while the other strings end with this pass of the loop.
    sqlite3_bind_text(m, 3, STATUSES[k % 8], -1, SQLITE_STATIC);
    sqlite3_bind_text(m, 4, data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m, 5, BASE_TS + k * 1000);
    check(sqlite3_step(m), raw.db(), "mission");
    sqlite3_reset(m);
  }
  raw.exec("COMMIT");
  // Moves what is still in the write-ahead log into the database file, as copies() takes that one
  // file alone.
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return file;
}

// Two copies of a populated file (ours and the floor's), each in its own folder.
struct Pair {
  // A folder for ours, since open_journal takes one, and a file for the floor.
  fs::path ours_dir;
  fs::path raw_file;
};

Pair copies(const fs::path& source, const fs::path& dir, const std::string& tag) {
  // The tag is the size: 100000 gives ours-100000/journal.db and raw-100000/journal.db. With
  // separate folders the two write-ahead logs cannot meet under one name.
  Pair p{dir / ("ours-" + tag), dir / ("raw-" + tag) / "journal.db"};
  fs::create_directories(p.ours_dir);
  fs::create_directories(p.raw_file.parent_path());
  fs::copy_file(source, p.ours_dir / "journal.db", fs::copy_options::overwrite_existing);
  fs::copy_file(source, p.raw_file, fs::copy_options::overwrite_existing);
  return p;
}

// ---- benchmarks -----------------------------------------------------------------

struct Setup {
  // The registered benchmarks keep a reference to this object, so it must stay at its address
  // until they have run.
  std::int64_t size;
  std::shared_ptr<JournalState> ours;
  std::shared_ptr<Raw> raw;
  // Shared by the four append benchmarks of a size and never set back, so the appended events
  // continue the populated ones: with 100,000 of those the first is event 100,000, at BASE_TS +
  // 1,000,000.
  std::int64_t next = 0;  // index of the next appended event
};

// Throws, so that a failed append is not timed as if it were a quick one.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Only registers; nothing is measured until main runs the benchmarks.
void register_size(Setup& s) {
  const std::string n = std::to_string(s.size);
  // Gives names such as fleet_overview/100000/ours. The side must come last, as the reporter finds
  // the partner by swapping that ending for /raw.
  auto name = [&](const char* side, const char* what) { return fmt::format("{}/{}/{}", what, n, side); };

  // Dashboards and queries: ours through the bodies, the floor with the same SQL.
  struct Query {
    // Both functions read their rows into records and return how many there were. The count is
    // shown as the rows counter, where the two sides can be compared.
    const char* what;
    std::function<std::size_t(JournalState&)> ours;
    std::function<std::size_t(Raw&)> raw;
  };
  // One project in 20: at 100,000 events it has 5,000 of them and 50 missions.
  const std::string project = project_name(3);
  // The time of the 1,000th event from the end: for 100,000 events that is BASE_TS + 990,000,
  // which matches events 99,000 to 99,999 and just fills the limit. For sizes below 1,000 it lies
  // before BASE_TS and matches everything.
  const std::int64_t recent = BASE_TS + (s.size - 1000) * 10;
  std::vector<Query> queries = {
      {"activity_feed_project",
       [project](JournalState& j) { return journal_activity_feed(j, project, 100).value().size(); },
       [project](Raw& r) {
         // The index on (project_id, seq) already holds this order, so SQLite can walk it
         // backwards and stop after 100 rows without sorting.
         sqlite3_stmt* st = r.stmt(
             "SELECT seq, ts_ms, project_id, mission_id, type, actor, payload FROM events WHERE project_id = ?1 "
             "ORDER BY seq DESC LIMIT ?2");
         sqlite3_bind_text(st, 1, project.c_str(), -1, SQLITE_TRANSIENT);
         sqlite3_bind_int64(st, 2, 100);
         std::vector<ActivityFeedItem> out;
         while (sqlite3_step(st) == SQLITE_ROW) {
           std::string payload = text(st, 6);
           // The feed shows at most 200 bytes of a payload; the one used here is shorter and
           // passes whole.
           out.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), text(st, 2), opt_text(st, 3),
                          text(st, 4), text(st, 5), payload.substr(0, 200)});
         }
         sqlite3_reset(st);
         return out.size();
       }},
      {"fleet_overview", [](JournalState& j) { return journal_fleet_overview(j).value().size(); },
       [](Raw& r) {
         sqlite3_stmt* st = r.stmt(
             "SELECT project_id, SUM(CASE WHEN status='running' THEN 1 ELSE 0 END) as running, "
             "SUM(CASE WHEN status='queued' THEN 1 ELSE 0 END) as queued, "
             "SUM(CASE WHEN status='review' THEN 1 ELSE 0 END) as review, "
             "SUM(CASE WHEN status='done' THEN 1 ELSE 0 END) as done, "
             "SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END) as failed, "
             "SUM(CASE WHEN status='cancelled' THEN 1 ELSE 0 END) as cancelled "
             "FROM missions_current GROUP BY project_id ORDER BY project_id");
         // Run once for each project inside the loop over the first statement, so with 20 projects
         // 21 queries make one overview, and together the sums cover every event. COALESCE turns
         // the sums of a project without events into 0.
         sqlite3_stmt* cost = r.stmt(
             "SELECT COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(tokens_in + tokens_out), 0) FROM events WHERE "
             "project_id = ?1");
         std::vector<FleetOverviewRow> out;
         while (sqlite3_step(st) == SQLITE_ROW) {
           FleetOverviewRow row{text(st, 0),
                                sqlite3_column_int64(st, 1),
                                sqlite3_column_int64(st, 2),
                                sqlite3_column_int64(st, 3),
                                sqlite3_column_int64(st, 4),
                                sqlite3_column_int64(st, 5),
                                sqlite3_column_int64(st, 6)};
           sqlite3_bind_text(cost, 1, row.project_id.c_str(), -1, SQLITE_TRANSIENT);
           // A sum without GROUP BY gives one row even when no event matches, so the columns can
           // be read right after a single step.
           sqlite3_step(cost);
           row.total_cost_usd = sqlite3_column_double(cost, 0);
           row.total_tokens = sqlite3_column_int64(cost, 1);
           // Needed before the next project is bound: SQLite refuses to bind to a statement that
           // has been stepped and not reset.
           sqlite3_reset(cost);
           out.push_back(std::move(row));
         }
         sqlite3_reset(st);
         return out.size();
       }},
      {"attention_inbox", [](JournalState& j) { return journal_attention_inbox(j, std::nullopt).value().size(); },
       [](Raw& r) {
         // Three of the eight statuses match: of 1,000 missions 375 do, and the limit keeps the
         // 200 changed last.
         sqlite3_stmt* st = r.stmt(
             "SELECT mission_id, project_id, status, updated_ms FROM missions_current WHERE status IN ('review', "
             "'failed', 'blocked') ORDER BY updated_ms DESC LIMIT 200");
         std::vector<AttentionItem> out;
         while (sqlite3_step(st) == SQLITE_ROW) {
           std::string status = text(st, 2);
           out.push_back({text(st, 0), text(st, 1), status, attention_reason(status), sqlite3_column_int64(st, 3)});
         }
         sqlite3_reset(st);
         return out.size();
       }},
      {"missions_current_project",
       [project](JournalState& j) { return journal_missions_current(j, project).value().size(); },
       [project](Raw& r) {
         // There is no limit and no index on project_id here, so the whole table is scanned and
         // the rows grow with the size: 50 at 100,000 events, 500 at a million.
         sqlite3_stmt* st = r.stmt(
             "SELECT mission_id, project_id, status, data, updated_ms FROM missions_current WHERE project_id = ?1 "
             "ORDER BY updated_ms DESC");
         sqlite3_bind_text(st, 1, project.c_str(), -1, SQLITE_TRANSIENT);
         std::vector<MissionRow> out;
         while (sqlite3_step(st) == SQLITE_ROW) {
           out.push_back({text(st, 0), text(st, 1), text(st, 2), text(st, 3), sqlite3_column_int64(st, 4)});
         }
         sqlite3_reset(st);
         return out.size();
       }},
      {"agent_stats", [](JournalState& j) { return journal_agent_stats(j, std::nullopt).value().size(); },
       [](Raw& r) {
         // Every populated event has an agent and no index covers agent_id, so this reads the
         // whole table to give 50 rows. A run is counted by its run id, or by the mission where
         // that is NULL.
         sqlite3_stmt* st = r.stmt(
             "SELECT agent_id, COUNT(DISTINCT COALESCE(run_id, mission_id)) AS runs, "
             "SUM(CASE WHEN type = 'mission.completed' THEN 1 ELSE 0 END) AS completed, "
             "SUM(CASE WHEN type = 'mission.failed' THEN 1 ELSE 0 END) AS failed, "
             "COALESCE(SUM(tokens_in + tokens_out), 0) AS total_tokens, COALESCE(SUM(cost_usd), 0.0) AS "
             "total_cost_usd, MAX(ts_ms) AS last_active_ms FROM events WHERE agent_id IS NOT NULL AND agent_id != '' "
             "GROUP BY agent_id ORDER BY last_active_ms DESC");
         std::vector<AgentStatsRow> out;
         while (sqlite3_step(st) == SQLITE_ROW) {
           out.push_back({text(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                          sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4), sqlite3_column_double(st, 5),
                          sqlite3_column_int64(st, 6)});
         }
         sqlite3_reset(st);
         return out.size();
       }},
      {"since_all_recent",
       [recent](JournalState& j) { return journal_since(j, std::nullopt, recent, 1000).value().size(); },
       [recent](Raw& r) {
         // INDEXED BY makes SQLite find the recent rows by time and then sort them by seq. Walking
         // in seq order instead would save the sort but pass over nearly the whole table first.
         sqlite3_stmt* st = r.stmt(
             "SELECT seq, ts_ms, project_id, mission_id, agent_id, run_id, actor, type, payload, tokens_in, "
             "tokens_out, cost_usd FROM events INDEXED BY idx_events_ts WHERE 1=1 AND ts_ms >= ? ORDER BY seq ASC "
             "LIMIT ?");
         sqlite3_bind_int64(st, 1, recent);
         sqlite3_bind_int64(st, 2, 1000);
         std::vector<JournalEventRow> out;
         while (sqlite3_step(st) == SQLITE_ROW) {
           out.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), text(st, 2), opt_text(st, 3),
                          opt_text(st, 4), opt_text(st, 5), text(st, 6), text(st, 7), text(st, 8),
                          sqlite3_column_int64(st, 9), sqlite3_column_int64(st, 10), sqlite3_column_double(st, 11)});
         }
         sqlite3_reset(st);
         return out.size();
       }},
  };
  for (const auto& q : queries) {
    // The function is copied into the lambda, because the list of queries ends with this call
    // while the benchmark runs later.
    benchmark::RegisterBenchmark(name("ours", q.what).c_str(), [&s, f = q.ours](benchmark::State& st) {
      std::size_t rows = 0;
      for (auto _ : st) benchmark::DoNotOptimize(rows = f(*s.ours));
      st.counters["rows"] = static_cast<double>(rows);
    });
    benchmark::RegisterBenchmark(name("raw", q.what).c_str(), [&s, f = q.raw](benchmark::State& st) {
      std::size_t rows = 0;
      for (auto _ : st) benchmark::DoNotOptimize(rows = f(*s.raw));
      st.counters["rows"] = static_cast<double>(rows);
    });
  }
}

// Appends come after the queries, so that both sides are queried on the same data.
void register_appends(Setup& s) {
  const std::string n = std::to_string(s.size);
  auto name = [&](const char* side, const char* what) { return fmt::format("{}/{}/{}", what, n, side); };
  // Appends, one event per transaction.
  benchmark::RegisterBenchmark(name("ours", "append_single").c_str(), [&s](benchmark::State& st) {
    // Building the event is inside the timing, on both sides alike; the batches below build theirs
    // with the timer paused.
    for (auto _ : st) require(journal_emit(*s.ours, append_event(s.size + s.next++)).has_value(), "emit");
    st.SetItemsProcessed(st.iterations());
  });
  benchmark::RegisterBenchmark(name("raw", "append_single").c_str(), [&s](benchmark::State& st) {
    for (auto _ : st) {
      // DEFERRED takes no lock yet; the write lock comes with the insert.
      raw_run(*s.raw, "BEGIN DEFERRED");
      raw_append(*s.raw, append_event(s.size + s.next++));
      raw_run(*s.raw, "COMMIT");
    }
    st.SetItemsProcessed(st.iterations());
  });

  // Appends in batches of 100, one transaction each.
  benchmark::RegisterBenchmark(name("ours", "append_batch100").c_str(), [&s](benchmark::State& st) {
    std::vector<JournalEventIn> batch(BATCH);
    for (auto _ : st) {
      st.PauseTiming();
      for (auto& e : batch) e = append_event(s.size + s.next++);
      st.ResumeTiming();
      require(journal_emit_batch(*s.ours, batch).has_value(), "batch");
    }
    // Counted in events, to compare with append_single. The printed time is still for a whole
    // batch: 500,000 ns mean 5,000 ns an event.
    st.SetItemsProcessed(st.iterations() * BATCH);
  });
  benchmark::RegisterBenchmark(name("raw", "append_batch100").c_str(), [&s](benchmark::State& st) {
    std::vector<JournalEventIn> batch(BATCH);
    for (auto _ : st) {
      st.PauseTiming();
      for (auto& e : batch) e = append_event(s.size + s.next++);
      st.ResumeTiming();
      raw_run(*s.raw, "BEGIN DEFERRED");
      for (const auto& e : batch) raw_append(*s.raw, e);
      raw_run(*s.raw, "COMMIT");
    }
    st.SetItemsProcessed(st.iterations() * BATCH);
  });

}

// Keeps each run's time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        // Aggregates and failed runs were left out above. With repetitions each run has the same
        // name, so the last one stays.
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
  }
  void print_ratios() const {
    std::printf("\n%-36s %14s %14s %11s %10s\n", "benchmark (real time per iteration)", "ours", "raw sqlite",
                "ratio real", "ratio cpu");
    for (const auto& [name, ours] : times_) {
      const std::string suffix = "/ours";
      // Starts from our side only, so each pair gives one row: append_single/100000/ours looks up
      // append_single/100000/raw. A pair that a filter has split is passed over.
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      std::string base = name.substr(0, name.size() - suffix.size());
      auto raw = times_.find(base + "/raw");
      if (raw == times_.end() || raw->second.real <= 0 || raw->second.cpu <= 0) continue;
      // 12,000 ns against 8,000 prints 1.50. The two ratios can differ where an append waits for
      // the disk, which counts as real time but not as CPU time.
      std::printf("%-36s %14.0f %14.0f %11.2f %10.2f\n", base.c_str(), ours.real, raw->second.real,
                  ours.real / raw->second.real, ours.cpu / raw->second.cpu);
    }
    std::printf("(times in the unit reported above; ratio = ours / raw, below 1 is faster than the floor)\n");
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  std::map<std::string, Times> times_;
};

// Reads "1000,20000" as two sizes. Empty parts are skipped, so a comma at the end does no harm; a
// part that does not start with a number makes stoll throw, which main catches and reports.
std::vector<std::int64_t> sizes_from_env() {
  const char* env = std::getenv("VORN_BENCH_SIZES");
  if (!env || !*env) return {100'000, 1'000'000};
  std::vector<std::int64_t> out;
  std::string text(env);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) out.push_back(std::stoll(part));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The process id keeps two runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / fmt::format("vorn-journal-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::vector<std::unique_ptr<Setup>> setups;
  try {
    for (std::int64_t n : sizes_from_env()) {
      std::fprintf(stderr, "preparing a journal of %lld events...\n", static_cast<long long>(n));
      fs::path source = populate(dir, n);
      Pair p = copies(source, dir, std::to_string(n));
      // Both sides have their copy by now, so the source is deleted before the next size needs the
      // space.
      fs::remove(source);
      auto s = std::make_unique<Setup>();
      s->size = n;
      s->ours = open_journal(p.ours_dir);
      // A journal in memory would lack the populated events and be compared with a floor that
      // works on a file.
      if (!s->ours->persistent) throw std::runtime_error("the journal fell back to memory");
      s->raw = std::make_shared<Raw>(p.raw_file);
      // The benchmarks registered here refer to *s. Moving the unique_ptr into the vector, or the
      // vector growing, leaves the object itself where it is.
      register_size(*s);
      setups.push_back(std::move(s));
    }
    // A second loop, because benchmarks run in the order they were registered: the queries of
    // every size come before the first append.
    for (auto& s : setups) register_appends(*s);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_journal: %s\n", e.what());
    // Closes the databases before their folder is deleted, here and at the normal end.
    setups.clear();
    fs::remove_all(dir);
    return 1;
  }
  setups.clear();
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
