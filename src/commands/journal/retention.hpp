#pragma once
// Retention: old events of a few bulky types keep their row but lose their
// payload to a compaction marker, one bounded batch per pass, then VACUUM.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/journal/store.hpp"
#include "commands/journal/types.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace vorn::commands::journal {

inline constexpr const char* COMPACTION_MARKER = "{\"compacted\":true}";
inline constexpr std::int64_t RETENTION_DEFAULT_DAYS = 90;
inline constexpr std::int64_t RETENTION_DEFAULT_BATCH = 500;
inline constexpr std::int64_t RETENTION_START_DELAY_MS = 300'000;
inline constexpr std::int64_t RETENTION_INTERVAL_MS = 86'400'000;

std::vector<std::string> retention_default_types();

// One pass on an open connection whose lock the caller holds.
Result<RetentionResult> journal_retention_run(Db& db, std::int64_t retention_days,
                                              const std::vector<std::string>& types, std::int64_t batch_size,
                                              const Clock& clock = Clock::real());

// The pass behind the IPC command: takes the lock for this one batch only.
Result<RetentionResult> journal_retention_run(JournalState& state, std::int64_t retention_days,
                                              const std::vector<std::string>& types, std::int64_t batch_size,
                                              const Clock& clock = Clock::real());

// The scheduled pass: 90 days, the default types, batches of 500.
Result<RetentionResult> journal_retention_tick(JournalState& state, const Clock& clock = Clock::real());

// Logs the outcome of one scheduled pass as the daily task does.
void log_retention_outcome(const Result<RetentionResult>& outcome);

// The daily task: waits 300 s, then runs the scheduled pass on the runtime's
// blocking pool and waits for it, logs the outcome, waits a day counted from
// the end of the pass, and goes on. `clock.sleep` does the waiting. It ends
// only when `stop` is requested (the application never asks; tests do).
void journal_retention_task(std::shared_ptr<JournalState> state, const Clock& clock, std::stop_token stop,
                            Runtime& rt);

// Starts the daily task detached on the runtime; nobody waits for it.
void spawn_journal_retention_task(std::shared_ptr<JournalState> state, const Clock& clock = Clock::real(),
                                  Runtime& rt = runtime());

}  // namespace vorn::commands::journal
