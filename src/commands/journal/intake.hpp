#pragma once
// Event intake: validation, payload redaction, single and batch appends (one
// transaction each), the mission status upkeep, system events and the web
// interface's error reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"

namespace vorn::commands::journal {

// First failing check, or success.
Result<> validate_journal_event(const JournalEventIn& event);

// Inserts the row; answers the new seq.
Result<std::int64_t> insert_journal_event(Db& db, const JournalEventIn& event, std::string_view redacted_payload);

// Brings the mission's row of missions_current up to date; runs inside the
// caller's transaction and opens none of its own.
Result<> upsert_mission_current(Db& db, const JournalEventIn& event, std::string_view redacted_payload);

// Validates, redacts, and in one transaction inserts the event and keeps the
// mission row. The caller holds the journal lock.
Result<std::int64_t> append_journal_event(Db& db, const JournalEventIn& event);

Result<std::int64_t> journal_emit(JournalState& state, const JournalEventIn& event);
Result<std::int64_t> journal_emit_batch(JournalState& state, const std::vector<JournalEventIn>& events);

// Journals an event of the native side (actor "system", the current time).
// Failures are logged, never returned.
void emit_system_event(JournalState& state, std::string_view project_id, std::string_view type,
                       const nlohmann::json& payload, const Clock& clock = Clock::real());

// Records a script error of the web interface as "frontend.error"; never fails.
void journal_frontend_error(JournalState& state, std::string_view level, std::string_view message,
                            const std::optional<std::string>& stack, std::string_view source,
                            const Clock& clock = Clock::real());

// The status word that an event type implies, if any.
std::optional<std::string_view> derive_mission_status(std::string_view type);

}  // namespace vorn::commands::journal
