#pragma once
// The journal's read models: mission list, fleet overview, attention inbox,
// activity feed and agent statistics.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "base/result.hpp"

namespace vorn::commands::journal {

// The mission list's reader, shared with the worktree sweep; the caller holds
// the journal lock.
Result<std::vector<MissionRow>> journal_missions_current_inner(Db& db, const std::optional<std::string>& project_id);

Result<std::vector<MissionRow>> journal_missions_current(JournalState& state,
                                                         const std::optional<std::string>& project_id);
Result<std::vector<FleetOverviewRow>> journal_fleet_overview(JournalState& state);
Result<std::vector<AttentionItem>> journal_attention_inbox(JournalState& state,
                                                           const std::optional<std::string>& project_id);
Result<std::vector<ActivityFeedItem>> journal_activity_feed(JournalState& state,
                                                            const std::optional<std::string>& project_id,
                                                            const std::optional<std::int64_t>& limit);
Result<std::vector<AgentStatsRow>> journal_agent_stats(JournalState& state, const std::optional<std::string>& agent_id);

// The label the inbox shows for a status.
std::string attention_reason(std::string_view status);

}  // namespace vorn::commands::journal
