// The missions_current upkeep: one row per mission, derived from its events.
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/journal/intake.hpp"
#include "base/text/white_space.hpp"

namespace vorn::commands::journal {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> STATUS_BY_TYPE{{
    {"mission.created", "queued"},
    {"mission.queued", "queued"},
    {"mission.started", "running"},
    {"mission.resumed", "running"},
    {"mission.step", "running"},
    {"mission.intervened", "running"},
    {"mission.paused", "paused"},
    {"mission.proof_attached", "review"},
    {"mission.review_requested", "review"},
    {"mission.approved", "done"},
    {"mission.completed", "done"},
    {"mission.failed", "failed"},
    {"mission.cancelled", "cancelled"},
    {"mission.reverted", "reverted"},
}};

Result<> run_bound(Stmt& st) {
  auto row = st.step();
  if (!row) return err(row.error());
  return {};
}

}  // namespace

std::optional<std::string_view> derive_mission_status(std::string_view type) {
  for (const auto& [t, status] : STATUS_BY_TYPE) {
    if (t == type) return status;
  }
  return std::nullopt;
}

Result<> upsert_mission_current(Db& db, const JournalEventIn& event, std::string_view redacted_payload) {
  if (!event.mission_id || is_blank(*event.mission_id)) return {};
  const std::string& mission_id = *event.mission_id;
  std::optional<std::string_view> derived = derive_mission_status(event.type);

  // The snapshot is the member "mission" of a payload that is a JSON object.
  std::optional<nlohmann::json> snapshot;
  {
    nlohmann::json parsed = nlohmann::json::parse(redacted_payload, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      auto it = parsed.find("mission");
      if (it != parsed.end()) snapshot = std::move(*it);
    }
  }

  {
    auto st = db.prepare(
        "INSERT OR IGNORE INTO missions_current (mission_id, project_id, status, data, updated_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return errf("journal: missions_current insert-or-ignore failed: {}", st.error());
    nlohmann::json stub = {{"missionId", mission_id}};
    std::string stub_text = stub.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Result<> r = st->bind_text(1, mission_id);
    if (r) r = st->bind_text(2, event.project_id);
    if (r) r = st->bind_text(3, derived ? *derived : std::string_view("queued"));
    if (r) r = st->bind_text(4, stub_text);
    if (r) r = st->bind_i64(5, event.ts_ms);
    if (r) r = run_bound(*st);
    if (!r) return errf("journal: missions_current insert-or-ignore failed: {}", r.error());
  }

  if (!snapshot) {
    if (!derived) return {};
    auto st = db.prepare("UPDATE missions_current SET status = ?1, updated_ms = ?2 WHERE mission_id = ?3");
    if (!st) return errf("journal: missions_current status update failed: {}", st.error());
    Result<> r = st->bind_text(1, *derived);
    if (r) r = st->bind_i64(2, event.ts_ms);
    if (r) r = st->bind_text(3, mission_id);
    if (r) r = run_bound(*st);
    if (!r) return errf("journal: missions_current status update failed: {}", r.error());
    return {};
  }

  std::optional<std::string> status;
  if (snapshot->is_object()) {
    auto it = snapshot->find("status");
    if (it != snapshot->end() && it->is_string()) status = it->get<std::string>();
  }
  if (!status && derived) status = std::string(*derived);

  std::string data;
  try {
    // nlohmann's objects keep their keys in ascending byte order at every level.
    data = snapshot->dump();
  } catch (const nlohmann::json::exception& e) {
    return errf("journal: serialize mission snapshot failed: {}", e.what());
  }

  Result<> r;
  if (status) {
    auto st = db.prepare(
        "UPDATE missions_current SET status = ?1, data = ?2, updated_ms = ?3, project_id = ?4 WHERE mission_id = ?5");
    if (!st) return errf("journal: missions_current snapshot update failed: {}", st.error());
    r = st->bind_text(1, *status);
    if (r) r = st->bind_text(2, data);
    if (r) r = st->bind_i64(3, event.ts_ms);
    if (r) r = st->bind_text(4, event.project_id);
    if (r) r = st->bind_text(5, mission_id);
    if (r) r = run_bound(*st);
  } else {
    auto st = db.prepare("UPDATE missions_current SET data = ?1, updated_ms = ?2, project_id = ?3 WHERE mission_id = ?4");
    if (!st) return errf("journal: missions_current snapshot update failed: {}", st.error());
    r = st->bind_text(1, data);
    if (r) r = st->bind_i64(2, event.ts_ms);
    if (r) r = st->bind_text(3, event.project_id);
    if (r) r = st->bind_text(4, mission_id);
    if (r) r = run_bound(*st);
  }
  if (!r) return errf("journal: missions_current snapshot update failed: {}", r.error());
  return {};
}

}  // namespace vorn::commands::journal
