#pragma once
// Reading events back: the shared filtered query and its two commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "base/result.hpp"

namespace vorn::commands::journal {

struct JournalQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> mission_id;
  std::optional<std::vector<std::string>> types;
  std::optional<std::int64_t> since_seq;
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> limit;
};

// The caller holds the journal lock. Every value is bound as a parameter.
Result<std::vector<JournalEventRow>> journal_query_events_inner(Db& db, const JournalQuery& query);

Result<std::vector<JournalEventRow>> journal_since(JournalState& state, const std::optional<std::string>& project_id,
                                                   std::int64_t since_ms, const std::optional<std::int64_t>& limit);

Result<std::vector<JournalEventRow>> journal_query_events(JournalState& state, const JournalQuery& query);

}  // namespace vorn::commands::journal
