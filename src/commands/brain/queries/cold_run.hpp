#pragma once
// Cold queries: one run of the engine script as a command-line tool when the
// running engine cannot answer, or for a brain it does not serve. Every run
// has a hard limit of 30 s (the whole tree is killed at it). Cold recalls
// are serialised process-wide and rate-limited: after a cold recall was
// started, every other one within 120 s answers nothing without starting a
// process (a run that failed or timed out opens the window as well).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "commands/brain/config/bin_resolve.hpp"

namespace vorn::commands::brain::queries {

inline constexpr const char* SEARCH_LOG_TARGET = "app_lib::commands::brain::search";
inline constexpr std::uint64_t COLD_RUN_LIMIT_SECS = 30;
inline constexpr std::uint64_t COLD_FALLBACK_COOLDOWN_SECS = 120;

// The monotonic clock of the cool-down and the retry budgets; tests replace it.
struct MonoClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static const MonoClock& real();
};

// Every later cool-down reading goes through `clock` (an empty `now`
// restores the real clock); the last cold start is forgotten.
void set_cold_clock_for_test(MonoClock clock);

// The engine every run of the brain queries starts: resolve_brain_bins, or
// what a test put in its place (a pair, or the resolver's failure; none
// restores the resolver).
Result<config::BrainBins> query_brain_bins();
void set_brain_bins_for_test(std::optional<Result<config::BrainBins>> bins);

// True while a cold recall was started less than 120 whole seconds ago.
bool cold_fallback_on_cooldown();

// Cold recall: "inject-context --mode turn --query Q --max-tokens 1500
// --nudge tool --cwd CWD [--session-id S]". Absent: no answer (empty output,
// or on cool-down). Errors: the runner's, "cold fallback lock poisoned: {}",
// "brain recall exited {}: {}".
Result<std::optional<std::string>> run_recall_for_brain(const config::BrainBins& bins, const std::string& brain,
                                                        const std::string& query, const std::string& cwd,
                                                        const std::optional<std::string>& session_id);

// Cold search: "search --strip --top N QUERY" (the query last), telemetry
// off; neither serialised nor rate-limited. Errors: the runner's,
// "brain search exited {}: {}".
Result<std::optional<std::string>> run_search_for_brain(const config::BrainBins& bins, const std::string& brain,
                                                        const std::string& query, std::uint32_t limit);

// The highlights of the brain of `cwd` (the home brain for an empty one);
// an empty text on any failure.
std::string brain_fetch_startup_context(const std::string& cwd);

}  // namespace vorn::commands::brain::queries
