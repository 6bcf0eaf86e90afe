/*
 * Adapts the journal's functions to the form the command table calls. Each wrapper takes the
 * shared state by value, which keeps it alive for the length of the call, passes it on by
 * reference and turns the outcome into an ipc::Answer. No logic beyond defaults and argument
 * packing lives here, and state must not be null because it is dereferenced unchecked.
 */
#include "commands/journal/commands.hpp"

#include "commands/journal/dashboards.hpp"
#include "commands/journal/intake.hpp"
#include "commands/journal/queries.hpp"
#include "commands/journal/retention.hpp"
#include "lib/ipc/record.hpp"

namespace vorn::commands::journal {
ipc::Answer journal_emit_command(std::shared_ptr<JournalState> state, JournalEventIn event) {
  return ipc::i64_or_error(journal_emit(*state, event));
}

ipc::Answer journal_emit_batch_command(std::shared_ptr<JournalState> state, std::vector<JournalEventIn> events) {
  return ipc::i64_or_error(journal_emit_batch(*state, events));
}

// Answers null whatever happens in the call, so the frontend gets no outcome to act on.
ipc::Answer journal_frontend_error_command(std::shared_ptr<JournalState> state, std::string level, std::string message,
                                           std::optional<std::string> stack, std::string source) {
  journal_frontend_error(*state, level, message, stack, source);
  return ipc::answer_null();
}

// Only since_ms is required; a missing project or limit is passed on as missing, and its meaning
// is settled in journal_since.
ipc::Answer journal_since_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id,
                                  std::int64_t since_ms, std::optional<std::int64_t> limit) {
  return ipc::record_or_error(journal_since(*state, project_id, since_ms, limit));
}

ipc::Answer journal_query_events_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id,
                                         std::optional<std::string> mission_id,
                                         std::optional<std::vector<std::string>> types,
                                         std::optional<std::int64_t> since_seq, std::optional<std::int64_t> since_ms,
                                         std::optional<std::int64_t> limit) {
  // The fields are filled by position. since_seq, since_ms and limit have the same type, so a
  // changed order in JournalQuery would still compile and swap their meaning.
  JournalQuery q{std::move(project_id), std::move(mission_id), std::move(types), since_seq, since_ms, limit};
  return ipc::record_or_error(journal_query_events(*state, q));
}

ipc::Answer journal_activity_feed_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id,
                                          std::optional<std::int64_t> limit) {
  return ipc::record_or_error(journal_activity_feed(*state, project_id, limit));
}

ipc::Answer journal_agent_stats_command(std::shared_ptr<JournalState> state, std::optional<std::string> agent_id) {
  return ipc::record_or_error(journal_agent_stats(*state, agent_id));
}

ipc::Answer journal_attention_inbox_command(std::shared_ptr<JournalState> state, std::optional<std::string> project_id) {
  return ipc::record_or_error(journal_attention_inbox(*state, project_id));
}

ipc::Answer journal_fleet_overview_command(std::shared_ptr<JournalState> state) {
  return ipc::record_or_error(journal_fleet_overview(*state));
}

ipc::Answer journal_missions_current_command(std::shared_ptr<JournalState> state,
                                             std::optional<std::string> project_id) {
  return ipc::record_or_error(journal_missions_current(*state, project_id));
}

// Defaults stand in only for arguments that are absent. A given 0 or an empty list of types is a
// value of its own and reaches journal_retention_run unchanged.
ipc::Answer journal_retention_run_command(std::shared_ptr<JournalState> state, std::optional<std::int64_t> retention_days,
                                          std::optional<std::vector<std::string>> types,
                                          std::optional<std::int64_t> batch_size) {
  return ipc::record_or_error(journal_retention_run(*state, retention_days.value_or(RETENTION_DEFAULT_DAYS),
                                              types.value_or(retention_default_types()),
                                              batch_size.value_or(RETENTION_DEFAULT_BATCH)));
}

}  // namespace vorn::commands::journal
