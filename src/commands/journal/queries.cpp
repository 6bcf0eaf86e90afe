#include "commands/journal/queries.hpp"

#include <algorithm>
#include <variant>

#include "base/log.hpp"

namespace vorn::commands::journal {
namespace {

constexpr const char* HEAD =
    "SELECT seq, ts_ms, project_id, mission_id, agent_id, run_id, actor, type, payload, tokens_in, tokens_out, "
    "cost_usd FROM events WHERE 1=1";

using Param = std::variant<std::string, std::int64_t>;

// Fills `row` from the current row of `st`.
Result<> decode_row(const Stmt& st, JournalEventRow& row) {
  VORN_READ(st, 0, row.seq);
  VORN_READ(st, 1, row.ts_ms);
  VORN_READ(st, 2, row.project_id);
  VORN_READ(st, 3, row.mission_id);
  VORN_READ(st, 4, row.agent_id);
  VORN_READ(st, 5, row.run_id);
  VORN_READ(st, 6, row.actor);
  VORN_READ(st, 7, row.type);
  VORN_READ(st, 8, row.payload);
  VORN_READ(st, 9, row.tokens_in);
  VORN_READ(st, 10, row.tokens_out);
  VORN_READ(st, 11, row.cost_usd);
  return {};
}

struct ReadFailure {
  std::string text;           // the command's error text
  std::string cause;          // the database's own description
  bool unusable_hint = false; // the first step found the named index missing
};

std::expected<std::vector<JournalEventRow>, ReadFailure> read_rows(Stmt& st, const std::vector<Param>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    Result<> r = std::holds_alternative<std::string>(params[i]) ? st.bind_text(index, std::get<std::string>(params[i]))
                                                                 : st.bind_i64(index, std::get<std::int64_t>(params[i]));
    if (!r) return std::unexpected(ReadFailure{"journal_query_events: query_map failed: " + r.error(), r.error()});
  }
  std::vector<JournalEventRow> rows;
  while (true) {
    auto more = st.step();
    if (!more) {
      bool hint = rows.empty() && more.error().find("no such index") != std::string::npos;
      return std::unexpected(
          ReadFailure{"journal_query_events: row decode failed: " + more.error(), more.error(), hint});
    }
    if (!*more) break;
    auto decoded = decode_row(st, rows.emplace_back());
    if (!decoded) {
      return std::unexpected(
          ReadFailure{"journal_query_events: row decode failed: " + decoded.error(), decoded.error()});
    }
  }
  return rows;
}

}  // namespace

Result<std::vector<JournalEventRow>> journal_query_events_inner(Db& db, const JournalQuery& q) {
  std::int64_t limit = q.limit ? std::clamp<std::int64_t>(*q.limit, 1, 5000) : 500;
  std::string sql = HEAD;
  std::vector<Param> params;
  if (q.project_id) {
    sql += " AND project_id = ?";
    params.emplace_back(*q.project_id);
  }
  if (q.mission_id) {
    sql += " AND mission_id = ?";
    params.emplace_back(*q.mission_id);
  }
  bool has_types = q.types && !q.types->empty();
  if (has_types) {
    sql += " AND type IN (";
    for (std::size_t i = 0; i < q.types->size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      params.emplace_back((*q.types)[i]);
    }
    sql += ")";
  }
  if (q.since_seq) {
    sql += " AND seq > ?";
    params.emplace_back(*q.since_seq);
  }
  if (q.since_ms) {
    sql += " AND ts_ms >= ?";
    params.emplace_back(*q.since_ms);
  }
  sql += (q.since_seq || q.since_ms) ? " ORDER BY seq ASC" : " ORDER BY seq DESC";
  sql += " LIMIT ?";
  params.emplace_back(limit);

  bool hinted = q.since_ms && !q.project_id && !q.mission_id && !q.since_seq && !has_types;
  if (hinted) {
    std::string hinted_sql = sql;
    hinted_sql.replace(hinted_sql.find("FROM events"), 11, "FROM events INDEXED BY idx_events_ts");
    auto h = db.prepare(hinted_sql);
    std::string why;
    if (h) {
      auto rows = read_rows(*h, params);
      if (rows || !rows.error().unusable_hint) {
        if (!rows) return err(std::move(rows.error().text));
        return std::move(*rows);
      }
      // The index went away after the statement was kept: forget it and fall back.
      why = rows.error().cause;
      h = err("");
      db.forget(hinted_sql);
    } else {
      why = h.error();
    }
    VLOG_WARN(LOG_TARGET, "journal_query_events: INDEXED BY idx_events_ts unusable ({}), falling back to a plain scan",
              why);
  }
  // The plain statement: the query itself, or the fallback of a hinted one.
  auto plain = db.prepare(sql);
  if (!plain) return errf("journal_query_events: prepare failed{}: {}", hinted ? " (fallback)" : "", plain.error());
  auto rows = read_rows(*plain, params);
  if (!rows) return err(std::move(rows.error().text));
  return std::move(*rows);
}

Result<std::vector<JournalEventRow>> journal_since(JournalState& state, const std::optional<std::string>& project_id,
                                                   std::int64_t since_ms, const std::optional<std::int64_t>& limit) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_since: state lock failed: {}", lock.error());
  JournalQuery q;
  q.project_id = project_id;
  q.since_ms = since_ms;
  q.limit = limit.value_or(1000);
  return journal_query_events_inner(**lock, q);
}

Result<std::vector<JournalEventRow>> journal_query_events(JournalState& state, const JournalQuery& query) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_query_events: state lock failed: {}", lock.error());
  return journal_query_events_inner(**lock, query);
}

}  // namespace vorn::commands::journal
