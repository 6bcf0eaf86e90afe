/*
 * Answers the dashboard questions with SQL over two tables, missions_current for the state of
 * missions and events for activity, tokens and cost. The public readers take the journal lock,
 * prepare a statement, bind the optional filter and decode the rows into typed records. The lock
 * is held until the records are complete, since the statements belong to the shared connection. An
 * error at any step ends the call with a message that starts with the reader's name, and no rows
 * are returned.
 */
#include "commands/journal/dashboards.hpp"

#include <algorithm>

#include "commands/journal/text.hpp"

namespace vorn::commands::journal {
namespace {

constexpr std::size_t PREVIEW_CHARS = 200;

// Runs a prepared, bound statement and decodes every row into a record
// made in place in the answer; no partial answer.
template <class T, class Decode>
Result<std::vector<T>> collect(Stmt& st, std::string_view name, Decode decode) {
  // A row is added before it is decoded, so a failed decode leaves a half-filled record behind;
  // returning the error drops the whole vector with it.
  std::vector<T> out;
  while (true) {
    auto more = st.step();
    if (!more) return errf("{}: row decode failed: {}", name, more.error());
    if (!*more) break;
    if (auto decoded = decode(st, out.emplace_back()); !decoded) {
      return errf("{}: row decode failed: {}", name, decoded.error());
    }
  }
  return out;
}

// Prepares `sql` and binds `filter`, when there is one, to ?1.
Result<Stmt> prepare_filtered(Db& db, std::string_view name, const std::string& sql,
                              const std::optional<std::string>& filter) {
  // The SQL must contain ?1 exactly when filter is set, which is why callers choose the text by
  // the same optional they pass here. Further parameters are left for the caller to bind.
  auto st = db.prepare(sql);
  if (!st) return errf("{}: prepare failed: {}", name, st.error());
  if (filter) {
    if (auto r = st->bind_text(1, *filter); !r) return errf("{}: query_map failed: {}", name, r.error());
  }
  return st;
}

}  // namespace

// The inbox query selects only the three statuses named here, so the last label is for other
// callers.
std::string attention_reason(std::string_view status) {
  if (status == "blocked") return "Blocked by gate";
  if (status == "review") return "Awaiting approval";
  if (status == "failed") return "Mission failed";
  return "Needs attention";
}

// Takes no lock itself, so code that already holds the journal lock can call it without locking
// twice.
Result<std::vector<MissionRow>> journal_missions_current_inner(Db& db, const std::optional<std::string>& project_id) {
  constexpr std::string_view name = "journal_missions_current";
  auto st = prepare_filtered(db, name,
                             project_id ? "SELECT mission_id, project_id, status, data, updated_ms FROM missions_current "
                                          "WHERE project_id = ?1 ORDER BY updated_ms DESC"
                                        : "SELECT mission_id, project_id, status, data, updated_ms FROM missions_current "
                                          "ORDER BY updated_ms DESC",
                             project_id);
  if (!st) return std::unexpected(st.error());
  return collect<MissionRow>(*st, name, [](const Stmt& s, MissionRow& row) -> Result<> {
    // The numbers are positions in the SELECT list, counted from 0; both SQL texts above must keep
    // the same column order.
    VORN_READ(s, 0, row.mission_id);
    VORN_READ(s, 1, row.project_id);
    VORN_READ(s, 2, row.status);
    VORN_READ(s, 3, row.data);
    VORN_READ(s, 4, row.updated_ms);
    return {};
  });
}

Result<std::vector<MissionRow>> journal_missions_current(JournalState& state,
                                                         const std::optional<std::string>& project_id) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_missions_current: state lock failed: {}", lock.error());
  return journal_missions_current_inner(**lock, project_id);
}

Result<std::vector<FleetOverviewRow>> journal_fleet_overview(JournalState& state) {
  constexpr std::string_view name = "journal_fleet_overview";
  // Declared before the statements and therefore released after them: a statement's destructor
  // resets it and marks its cache entry free, which must happen under the lock.
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
  Db& db = **lock;
  // Each SUM counts the missions in one status, giving 0 where a project has none. For a project
  // with two running missions and one blocked, running is 2 and the other columns are 0; blocked
  // has no column, so the counts need not add up to the number of missions. Projects without a row
  // in missions_current do not appear.
  auto st = db.prepare(
      "SELECT project_id, "
      "SUM(CASE WHEN status='running' THEN 1 ELSE 0 END) as running, "
      "SUM(CASE WHEN status='queued' THEN 1 ELSE 0 END) as queued, "
      "SUM(CASE WHEN status='review' THEN 1 ELSE 0 END) as review, "
      "SUM(CASE WHEN status='done' THEN 1 ELSE 0 END) as done, "
      "SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END) as failed, "
      "SUM(CASE WHEN status='cancelled' THEN 1 ELSE 0 END) as cancelled "
      "FROM missions_current GROUP BY project_id ORDER BY project_id");
  if (!st) return errf("{}: prepare failed: {}", name, st.error());
  std::vector<FleetOverviewRow> out;
  while (true) {
    auto more = st->step();
    if (!more) return errf("{}: row decode failed: {}", name, more.error());
    if (!*more) break;
    // This reference holds until the next emplace_back, long enough for the totals query below to
    // fill in the same row.
    FleetOverviewRow& row = out.emplace_back();
    auto decoded = [&]() -> Result<> {
      VORN_READ(*st, 0, row.project_id);
      VORN_READ(*st, 1, row.running);
      VORN_READ(*st, 2, row.queued);
      VORN_READ(*st, 3, row.review);
      VORN_READ(*st, 4, row.done);
      VORN_READ(*st, 5, row.failed);
      VORN_READ(*st, 6, row.cancelled);
      return {};
    }();
    if (!decoded) return errf("{}: row decode failed: {}", name, decoded.error());
    // Preparing inside the loop is cheap: the statement goes back to the cache at the end of each
    // pass and the next one finds it by its text. The COALESCE calls matter because SUM over no
    // events is NULL, which the numeric reads refuse.
    auto cost = db.prepare(
        "SELECT COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(tokens_in + tokens_out), 0) FROM events WHERE project_id = ?1");
    if (!cost) return errf("{}: cost prepare failed: {}", name, cost.error());
    auto totals = [&]() -> Result<> {
      if (auto r = cost->bind_text(1, row.project_id); !r) return r;
      auto has = cost->step();
      if (!has) return std::unexpected(has.error());
      // An aggregate without GROUP BY yields one row even for a project without events, so this
      // branch only guards against the unexpected.
      if (!*has) return err("the totals query answered no row");
      VORN_READ(*cost, 0, row.total_cost_usd);
      VORN_READ(*cost, 1, row.total_tokens);
      return {};
    }();
    if (!totals) return errf("{}: cost query failed: {}", name, totals.error());
  }
  return out;
}

// Shows at most the 200 most recently updated missions; older ones are left out without a sign in
// the answer.
Result<std::vector<AttentionItem>> journal_attention_inbox(JournalState& state,
                                                           const std::optional<std::string>& project_id) {
  constexpr std::string_view name = "journal_attention_inbox";
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
  auto st = prepare_filtered(
      **lock, name,
      project_id ? "SELECT mission_id, project_id, status, updated_ms FROM missions_current "
                   "WHERE project_id = ?1 AND status IN ('review', 'failed', 'blocked') "
                   "ORDER BY updated_ms DESC LIMIT 200"
                 : "SELECT mission_id, project_id, status, updated_ms FROM missions_current "
                   "WHERE status IN ('review', 'failed', 'blocked') ORDER BY updated_ms DESC LIMIT 200",
      project_id);
  if (!st) return std::unexpected(st.error());
  return collect<AttentionItem>(*st, name, [](const Stmt& s, AttentionItem& item) -> Result<> {
    VORN_READ(s, 0, item.mission_id);
    VORN_READ(s, 1, item.project_id);
    VORN_READ(s, 2, item.status);
    VORN_READ(s, 3, item.updated_ms);
    // Derived from the status just read, so it has to stay after that read.
    item.reason = attention_reason(item.status);
    return {};
  });
}

Result<std::vector<ActivityFeedItem>> journal_activity_feed(JournalState& state,
                                                            const std::optional<std::string>& project_id,
                                                            const std::optional<std::int64_t>& limit) {
  constexpr std::string_view name = "journal_activity_feed";
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
  // A missing limit means 100; given values are forced into 1 to 500, so 0 and -5 become 1 and
  // 9999 becomes 500. The lower bound also matters because SQLite takes a negative LIMIT as no
  // limit.
  std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
  auto st = prepare_filtered(**lock, name,
                             project_id ? "SELECT seq, ts_ms, project_id, mission_id, type, actor, payload "
                                          "FROM events WHERE project_id = ?1 ORDER BY seq DESC LIMIT ?2"
                                        : "SELECT seq, ts_ms, project_id, mission_id, type, actor, payload "
                                          "FROM events ORDER BY seq DESC LIMIT ?1",
                             project_id);
  if (!st) return std::unexpected(st.error());
  // The limit is ?2 when the project filter occupies ?1, and ?1 otherwise; this choice must match
  // the SQL text picked above.
  if (auto r = st->bind_i64(project_id ? 2 : 1, n); !r) return errf("{}: query_map failed: {}", name, r.error());
  return collect<ActivityFeedItem>(*st, name, [](const Stmt& s, ActivityFeedItem& item) -> Result<> {
    VORN_READ(s, 0, item.seq);
    VORN_READ(s, 1, item.ts_ms);
    VORN_READ(s, 2, item.project_id);
    VORN_READ(s, 3, item.mission_id);
    VORN_READ(s, 4, item.event_type);
    VORN_READ(s, 5, item.actor);
    // The view points into SQLite's current row, so a long payload is not copied whole just to
    // keep its beginning; the preview must be made before the next step. A NULL payload is an
    // error here and fails the whole feed.
    auto payload = s.col_text_view(6);
    if (!payload) return err(std::move(payload.error()));
    item.payload_preview = first_chars(*payload, PREVIEW_CHARS);
    return {};
  });
}

Result<std::vector<AgentStatsRow>> journal_agent_stats(JournalState& state, const std::optional<std::string>& agent_id) {
  constexpr std::string_view name = "journal_agent_stats";
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
  // A run is identified by run_id, or by mission_id where that is NULL: two events of run r1 and
  // one event with only mission m1 count as 2 runs. Events with neither add nothing to runs but
  // still count in the other columns.
  std::string sql =
      "SELECT agent_id, "
      "COUNT(DISTINCT COALESCE(run_id, mission_id)) AS runs, "
      "SUM(CASE WHEN type = 'mission.completed' THEN 1 ELSE 0 END) AS completed, "
      "SUM(CASE WHEN type = 'mission.failed' THEN 1 ELSE 0 END) AS failed, "
      "COALESCE(SUM(tokens_in + tokens_out), 0) AS total_tokens, "
      "COALESCE(SUM(cost_usd), 0.0) AS total_cost_usd, "
      "MAX(ts_ms) AS last_active_ms "
      "FROM events "
      "WHERE agent_id IS NOT NULL AND agent_id != ''";
  // The text so far ends inside the WHERE clause, so the filter can follow with AND. One agent
  // gives at most one group and needs no order; an agent without events gives an empty list, not a
  // row of zeros.
  sql += agent_id ? " AND agent_id = ?1 GROUP BY agent_id" : " GROUP BY agent_id ORDER BY last_active_ms DESC";
  auto st = prepare_filtered(**lock, name, sql, agent_id);
  if (!st) return std::unexpected(st.error());
  return collect<AgentStatsRow>(*st, name, [](const Stmt& s, AgentStatsRow& row) -> Result<> {
    VORN_READ(s, 0, row.agent_id);
    VORN_READ(s, 1, row.runs);
    VORN_READ(s, 2, row.completed);
    VORN_READ(s, 3, row.failed);
    VORN_READ(s, 4, row.total_tokens);
    VORN_READ(s, 5, row.total_cost_usd);
    VORN_READ(s, 6, row.last_active_ms);
    return {};
  });
}

}  // namespace vorn::commands::journal
