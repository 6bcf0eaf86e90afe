/*
 * Declares one function per journal command, all returning ipc::Answer and all owning their
 * arguments, so that nothing refers to the caller's data during a call. Optional parameters stand
 * for arguments a request may leave out.
 */
#pragma once
// The eleven journal commands as the command table calls them: arguments in
// declaration order, the journal state first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "lib/ipc/command.hpp"

namespace vorn::commands::journal {

ipc::Answer journal_emit_command(std::shared_ptr<JournalState> state, JournalEventIn event);
ipc::Answer journal_emit_batch_command(std::shared_ptr<JournalState> state, std::vector<JournalEventIn> events);
// The stack is the only argument that may be missing; level, message and source have to be given.
ipc::Answer journal_frontend_error_command(std::shared_ptr<JournalState> state, std::string level, std::string message,
                                           std::optional<std::string> stack, std::string source);
ipc::Answer journal_since_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id,
                                  std::int64_t since_ms, std::optional<std::int64_t> limit);
// The last three parameters share one type, so the compiler will not notice when two of them are
// swapped; keep their order in step with the definition.
ipc::Answer journal_query_events_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id,
                                         std::optional<std::string> mission_id,
                                         std::optional<std::vector<std::string>> types,
                                         std::optional<std::int64_t> since_seq, std::optional<std::int64_t> since_ms,
                                         std::optional<std::int64_t> limit);
ipc::Answer journal_activity_feed_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id,
                                          std::optional<std::int64_t> limit);
ipc::Answer journal_agent_stats_command(std::shared_ptr<JournalState> state, std::optional<std::string> agent_id);
ipc::Answer journal_attention_inbox_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id);
// Takes no filter: the answer covers the projects that have current missions.
ipc::Answer journal_fleet_overview_command(std::shared_ptr<JournalState> state);
ipc::Answer journal_missions_current_command(std::shared_ptr<JournalState> state,
                                             std::optional<std::string> project_id);
// Each missing argument gets its own default in the definition, independently of the other two.
ipc::Answer journal_retention_run_command(std::shared_ptr<JournalState> state, std::optional<std::int64_t> retention_days,
                                          std::optional<std::vector<std::string>> types,
                                          std::optional<std::int64_t> batch_size);

}  // namespace vorn::commands::journal
