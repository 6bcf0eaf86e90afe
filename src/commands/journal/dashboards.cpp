#include "commands/journal/dashboards.hpp"

#include <algorithm>

#include "commands/journal/text.hpp"

namespace vorn::commands::journal {
namespace {

constexpr std::size_t PREVIEW_CHARS = 200;

// Runs a prepared, bound statement and decodes every row; no partial answer.
template <class T, class Decode>
Result<std::vector<T>> collect(Stmt& st, std::string_view name, Decode decode) {
  std::vector<T> out;
  while (true) {
    auto more = st.step();
    if (!more) return errf("{}: row decode failed: {}", name, more.error());
    if (!*more) break;
    auto item = decode(st);
    if (!item) return errf("{}: row decode failed: {}", name, item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Prepares `sql` and binds `filter`, when there is one, to ?1.
Result<Stmt> prepare_filtered(Db& db, std::string_view name, const std::string& sql,
                              const std::optional<std::string>& filter) {
  auto st = db.prepare(sql);
  if (!st) return errf("{}: prepare failed: {}", name, st.error());
  if (filter) {
    if (auto r = st->bind_text(1, *filter); !r) return errf("{}: query_map failed: {}", name, r.error());
  }
  return st;
}

}  // namespace

std::string attention_reason(std::string_view status) {
  if (status == "blocked") return "Blocked by gate";
  if (status == "review") return "Awaiting approval";
  if (status == "failed") return "Mission failed";
  return "Needs attention";
}

Result<std::vector<MissionRow>> journal_missions_current_inner(Db& db, const std::optional<std::string>& project_id) {
  constexpr std::string_view name = "journal_missions_current";
  auto st = prepare_filtered(db, name,
                             project_id ? "SELECT mission_id, project_id, status, data, updated_ms FROM missions_current "
                                          "WHERE project_id = ?1 ORDER BY updated_ms DESC"
                                        : "SELECT mission_id, project_id, status, data, updated_ms FROM missions_current "
                                          "ORDER BY updated_ms DESC",
                             project_id);
  if (!st) return std::unexpected(st.error());
  return collect<MissionRow>(*st, name, [](const Stmt& s) -> Result<MissionRow> {
    MissionRow row;
    VORN_COL(row.mission_id, s.col_text(0));
    VORN_COL(row.project_id, s.col_text(1));
    VORN_COL(row.status, s.col_text(2));
    VORN_COL(row.data, s.col_text(3));
    VORN_COL(row.updated_ms, s.col_i64(4));
    return row;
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
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
  Db& db = **lock;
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
    auto decoded = [&]() -> Result<FleetOverviewRow> {
      FleetOverviewRow row;
      VORN_COL(row.project_id, st->col_text(0));
      VORN_COL(row.running, st->col_i64(1));
      VORN_COL(row.queued, st->col_i64(2));
      VORN_COL(row.review, st->col_i64(3));
      VORN_COL(row.done, st->col_i64(4));
      VORN_COL(row.failed, st->col_i64(5));
      VORN_COL(row.cancelled, st->col_i64(6));
      return row;
    }();
    if (!decoded) return errf("{}: row decode failed: {}", name, decoded.error());
    FleetOverviewRow row = std::move(*decoded);
    auto cost = db.prepare(
        "SELECT COALESCE(SUM(cost_usd), 0.0), COALESCE(SUM(tokens_in + tokens_out), 0) FROM events WHERE project_id = ?1");
    if (!cost) return errf("{}: cost prepare failed: {}", name, cost.error());
    auto totals = [&]() -> Result<> {
      if (auto r = cost->bind_text(1, row.project_id); !r) return r;
      auto has = cost->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) return err("the totals query answered no row");
      VORN_COL(row.total_cost_usd, cost->col_f64(0));
      VORN_COL(row.total_tokens, cost->col_i64(1));
      return {};
    }();
    if (!totals) return errf("{}: cost query failed: {}", name, totals.error());
    out.push_back(std::move(row));
  }
  return out;
}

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
  return collect<AttentionItem>(*st, name, [](const Stmt& s) -> Result<AttentionItem> {
    AttentionItem item;
    VORN_COL(item.mission_id, s.col_text(0));
    VORN_COL(item.project_id, s.col_text(1));
    VORN_COL(item.status, s.col_text(2));
    VORN_COL(item.updated_ms, s.col_i64(3));
    item.reason = attention_reason(item.status);
    return item;
  });
}

Result<std::vector<ActivityFeedItem>> journal_activity_feed(JournalState& state,
                                                            const std::optional<std::string>& project_id,
                                                            const std::optional<std::int64_t>& limit) {
  constexpr std::string_view name = "journal_activity_feed";
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
  std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
  auto st = prepare_filtered(**lock, name,
                             project_id ? "SELECT seq, ts_ms, project_id, mission_id, type, actor, payload "
                                          "FROM events WHERE project_id = ?1 ORDER BY seq DESC LIMIT ?2"
                                        : "SELECT seq, ts_ms, project_id, mission_id, type, actor, payload "
                                          "FROM events ORDER BY seq DESC LIMIT ?1",
                             project_id);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_i64(project_id ? 2 : 1, n); !r) return errf("{}: query_map failed: {}", name, r.error());
  return collect<ActivityFeedItem>(*st, name, [](const Stmt& s) -> Result<ActivityFeedItem> {
    ActivityFeedItem item;
    VORN_COL(item.seq, s.col_i64(0));
    VORN_COL(item.ts_ms, s.col_i64(1));
    VORN_COL(item.project_id, s.col_text(2));
    VORN_COL(item.mission_id, s.col_opt_text(3));
    VORN_COL(item.event_type, s.col_text(4));
    VORN_COL(item.actor, s.col_text(5));
    std::string_view payload;
    VORN_COL(payload, s.col_text_view(6));
    item.payload_preview = std::string(first_chars(payload, PREVIEW_CHARS));
    return item;
  });
}

Result<std::vector<AgentStatsRow>> journal_agent_stats(JournalState& state, const std::optional<std::string>& agent_id) {
  constexpr std::string_view name = "journal_agent_stats";
  auto lock = state.db.lock();
  if (!lock) return errf("{}: state lock failed: {}", name, lock.error());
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
  sql += agent_id ? " AND agent_id = ?1 GROUP BY agent_id" : " GROUP BY agent_id ORDER BY last_active_ms DESC";
  auto st = prepare_filtered(**lock, name, sql, agent_id);
  if (!st) return std::unexpected(st.error());
  return collect<AgentStatsRow>(*st, name, [](const Stmt& s) -> Result<AgentStatsRow> {
    AgentStatsRow row;
    VORN_COL(row.agent_id, s.col_text(0));
    VORN_COL(row.runs, s.col_i64(1));
    VORN_COL(row.completed, s.col_i64(2));
    VORN_COL(row.failed, s.col_i64(3));
    VORN_COL(row.total_tokens, s.col_i64(4));
    VORN_COL(row.total_cost_usd, s.col_f64(5));
    VORN_COL(row.last_active_ms, s.col_i64(6));
    return row;
  });
}

}  // namespace vorn::commands::journal
