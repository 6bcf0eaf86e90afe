#include "commands/journal/intake.hpp"

#include <nlohmann/json.hpp>

#include "commands/journal/redaction.hpp"
#include "commands/journal/text.hpp"
#include "base/text/white_space.hpp"
#include "base/log.hpp"

namespace vorn::commands::journal {
namespace {

constexpr std::size_t FRONTEND_MESSAGE_MAX_BYTES = 2000;
constexpr std::size_t FRONTEND_STACK_MAX_BYTES = 8000;

bool is_mission_type(std::string_view type) { return type.starts_with("mission."); }

// Insert and mission upkeep of one validated event, inside an open transaction.
Result<std::int64_t> store_one(Db& db, const JournalEventIn& event) {
  std::string redacted = redact_journal_payload(event.payload);
  auto seq = insert_journal_event(db, event, redacted);
  if (!seq) return seq;
  if (is_mission_type(event.type)) {
    if (auto r = upsert_mission_current(db, event, redacted); !r) return std::unexpected(r.error());
  }
  return seq;
}

}  // namespace

Result<> validate_journal_event(const JournalEventIn& event) {
  if (is_blank(event.project_id)) return err("journal event: project_id must not be empty");
  if (is_blank(event.actor)) return err("journal event: actor must not be empty");
  if (is_blank(event.type)) return err("journal event: type must not be empty");
  return {};
}

Result<std::int64_t> insert_journal_event(Db& db, const JournalEventIn& event, std::string_view redacted_payload) {
  auto st = db.prepare(
      "INSERT INTO events (ts_ms, project_id, mission_id, agent_id, run_id, actor, type, payload, tokens_in, "
      "tokens_out, cost_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return errf("journal: insert into events failed: {}", st.error());
  Result<> r = st->bind_i64(1, event.ts_ms);
  if (r) r = st->bind_text(2, event.project_id);
  if (r) r = st->bind_opt_text(3, event.mission_id);
  if (r) r = st->bind_opt_text(4, event.agent_id);
  if (r) r = st->bind_opt_text(5, event.run_id);
  if (r) r = st->bind_text(6, event.actor);
  if (r) r = st->bind_text(7, event.type);
  if (r) r = st->bind_text(8, redacted_payload);
  if (r) r = st->bind_i64(9, event.tokens_in.value_or(0));
  if (r) r = st->bind_i64(10, event.tokens_out.value_or(0));
  if (r) r = st->bind_f64(11, event.cost_usd.value_or(0.0));
  if (r) {
    auto row = st->step();
    if (!row) r = err(row.error());
  }
  if (!r) return errf("journal: insert into events failed: {}", r.error());
  return db.last_insert_rowid();
}

Result<std::int64_t> append_journal_event(Db& db, const JournalEventIn& event) {
  if (auto v = validate_journal_event(event); !v) return std::unexpected(v.error());
  if (auto b = db.run("BEGIN DEFERRED"); !b) return errf("journal_emit: begin transaction failed: {}", b.error());
  auto seq = store_one(db, event);
  if (!seq) {
    db.rollback_if_open();
    return seq;
  }
  if (auto c = db.run("COMMIT"); !c) {
    db.rollback_if_open();
    return errf("journal_emit: commit failed: {}", c.error());
  }
  return seq;
}

Result<std::int64_t> journal_emit(JournalState& state, const JournalEventIn& event) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_emit: state lock failed: {}", lock.error());
  return append_journal_event(**lock, event);
}

Result<std::int64_t> journal_emit_batch(JournalState& state, const std::vector<JournalEventIn>& events) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_emit_batch: state lock failed: {}", lock.error());
  if (events.empty()) return err("journal_emit_batch: events must not be empty");
  Db& db = **lock;
  if (auto b = db.run("BEGIN DEFERRED"); !b) {
    return errf("journal_emit_batch: begin transaction failed: {}", b.error());
  }
  std::int64_t last = 0;
  for (const JournalEventIn& event : events) {
    auto v = validate_journal_event(event);
    if (!v) {
      db.rollback_if_open();
      return std::unexpected(v.error());
    }
    auto seq = store_one(db, event);
    if (!seq) {
      db.rollback_if_open();
      return seq;
    }
    last = *seq;
  }
  if (auto c = db.run("COMMIT"); !c) {
    db.rollback_if_open();
    return errf("journal_emit_batch: commit failed: {}", c.error());
  }
  return last;
}

void emit_system_event(JournalState& state, std::string_view project_id, std::string_view type,
                       const nlohmann::json& payload, const Clock& clock) {
  JournalEventIn event;
  event.ts_ms = clock.now_ms();
  event.project_id = std::string(project_id);
  event.actor = "system";
  event.type = std::string(type);
  event.payload = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto lock = state.db.lock();
  if (!lock) {
    VLOG_WARN(LOG_TARGET, "emit_system_event: journal state lock failed: {}", lock.error());
    return;
  }
  if (auto seq = append_journal_event(**lock, event); !seq) {
    VLOG_WARN(LOG_TARGET, "emit_system_event: failed to emit '{}' for project '{}': {}", type, project_id,
              seq.error());
  }
}

void journal_frontend_error(JournalState& state, std::string_view level, std::string_view message,
                            const std::optional<std::string>& stack, std::string_view source, const Clock& clock) {
  nlohmann::json payload = nlohmann::json::object();
  payload["level"] = std::string(level);
  payload["message"] = std::string(truncate_utf8(message, FRONTEND_MESSAGE_MAX_BYTES));
  payload["source"] = std::string(source);
  payload["stack"] = stack ? nlohmann::json(std::string(truncate_utf8(*stack, FRONTEND_STACK_MAX_BYTES)))
                           : nlohmann::json(nullptr);
  emit_system_event(state, "unknown", "frontend.error", payload, clock);
}

}  // namespace vorn::commands::journal
