/*
 * Builds the command rows of the journal, each tying a command name to the function that runs it
 * and to descriptors of its arguments. The descriptors follow the order of the function's
 * parameters, the state first, so a changed handler signature needs a matching change in its row.
 * Where a handler's shape does not fit the arguments, a lambda stands between them: it gathers
 * them into a struct, fills in defaults or drops a result.
 */
#include "commands/journal/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/journal/dashboards.hpp"
#include "commands/journal/intake.hpp"
#include "commands/journal/queries.hpp"
#include "commands/journal/retention.hpp"
#include "ipc/records/journal.hpp"

namespace vorn::commands::journal {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using OptStr = std::optional<std::string>;
  using OptI64 = std::optional<std::int64_t>;
  // The journal state is declared first, as `state`.
  using J = St<JournalState>;
  return {
      sync("journal_emit", journal_emit, J{"state"}, Req<Rec<JournalEventIn>>{"event", {"struct JournalEventIn"}}),
      sync("journal_emit_batch", journal_emit_batch, J{"state"},
           Req<RecList<JournalEventIn>>{"events", {"list of struct JournalEventIn"}}),
      sync(
          "journal_frontend_error",
          [](JournalState& state, const std::string& level, const std::string& message, const OptStr& stack,
             const std::string& source) { journal_frontend_error(state, level, message, stack, source); },
          J{"state"}, Req<Str>{"level"}, Req<Str>{"message"}, Opt<Str>{"stack"}, Req<Str>{"source"}),
      sync("journal_since", journal_since, J{"state"}, Opt<Str>{"projectId"}, Req<I64>{"sinceMs"}, Opt<I64>{"limit"}),
      async_blocking(
          "journal_query_events",
          [](JournalState& state, OptStr project_id, OptStr mission_id, std::optional<std::vector<std::string>> types,
             OptI64 since_seq, OptI64 since_ms, OptI64 limit) {
            // The braces fill JournalQuery by position. The last three values share one type, so
            // swapping two of them would still compile and quietly change the query.
            return journal_query_events(state, JournalQuery{std::move(project_id), std::move(mission_id),
                                                            std::move(types), since_seq, since_ms, limit});
          },
          J{"state"}, Opt<Str>{"projectId"}, Opt<Str>{"missionId"}, Opt<StrList>{"types"}, Opt<I64>{"sinceSeq"},
          Opt<I64>{"sinceMs"}, Opt<I64>{"limit"}),
      sync("journal_activity_feed", journal_activity_feed, J{"state"}, Opt<Str>{"projectId"}, Opt<I64>{"limit"}),
      sync("journal_agent_stats", journal_agent_stats, J{"state"}, Opt<Str>{"agentId"}),
      sync("journal_attention_inbox", journal_attention_inbox, J{"state"}, Opt<Str>{"projectId"}),
      sync("journal_fleet_overview", journal_fleet_overview, J{"state"}),
      sync("journal_missions_current", journal_missions_current, J{"state"}, Opt<Str>{"projectId"}),
      // Absent arguments: 90 days, the four default types, batches of 500.
      async_blocking(
          "journal_retention_run",
          [](JournalState& state, OptI64 days, std::optional<std::vector<std::string>> types, OptI64 batch) {
            // Only an absent list becomes the default types. A list given as empty stays empty,
            // and the pass then returns at once with nothing compacted and no vacuum. Passing the
            // JournalState picks the overload that takes the lock itself.
            return journal_retention_run(state, days.value_or(RETENTION_DEFAULT_DAYS),
                                         types.value_or(retention_default_types()),
                                         batch.value_or(RETENTION_DEFAULT_BATCH));
          },
          J{"state"}, Opt<I64>{"retentionDays"}, Opt<StrList>{"types"}, Opt<I64>{"batchSize"}),
  };
}

}  // namespace vorn::commands::journal
