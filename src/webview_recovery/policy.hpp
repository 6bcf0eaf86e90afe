#pragma once
// Which remedy a failure of the view's web process gets: the storm breaker
// over the most recent failures, then the failure's kind.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace vorn::webview_recovery {

inline constexpr std::string_view LOG_TARGET = "app_lib::webview_recovery";

// Failure kinds as the view reports them: 0 the browser process exited, 1 the
// web (render) process exited (crashed, killed, or over its memory limit), 2
// the web process stopped answering; 3 and above other helper processes; -1
// when the kind could not be read.
inline constexpr std::int32_t KIND_BROWSER_PROCESS_EXITED = 0;
inline constexpr std::int32_t KIND_RENDER_PROCESS_EXITED = 1;
inline constexpr std::int32_t KIND_RENDER_PROCESS_UNRESPONSIVE = 2;
inline constexpr std::int32_t KIND_UNKNOWN = -1;

enum class RecoveryTier { LogOnly, ReloadWebview, RecreateInPlace, FullRestart };
std::string_view tier_name(RecoveryTier tier);

using Instant = std::chrono::steady_clock::time_point;

struct FailureEntry {
  Instant at;
  std::int32_t kind = 0;
};

inline constexpr std::size_t MAX_RECENT_FAILURES = 32;
inline constexpr std::chrono::seconds STORM_WINDOW{600};
// More than this many failures within the storm window (the current one
// included) is a storm.
inline constexpr std::size_t STORM_THRESHOLD = 2;

// The most recent failures in arrival order, at most 32 (the oldest goes).
class FailureLog {
 public:
  // Appends and returns a copy of the list. When the lock is poisoned (a
  // holder failed inside), logs the degradation and returns only `entry`.
  std::vector<FailureEntry> record(FailureEntry entry);
  std::vector<FailureEntry> snapshot() const;
  // Marks the lock as failed, as a holder that ended inside would (tests).
  void poison_for_test();

 private:
  mutable std::mutex mutex_;
  std::vector<FailureEntry> entries_;
  bool poisoned_ = false;
};

// The process-wide list.
extern FailureLog RECENT_FAILURES;

// Records a failure in RECENT_FAILURES.
std::vector<FailureEntry> record_process_failure(std::int32_t kind, Instant now);

// The number of `failures` at most 600 s old at `now` (600 s exactly included).
std::size_t failures_in_storm_window(const std::vector<FailureEntry>& failures, Instant now);

// The tier for a failure of `kind`, given the list that includes it.
RecoveryTier choose_recovery_tier(std::int32_t kind, const std::vector<FailureEntry>& failures, Instant now);

}  // namespace vorn::webview_recovery
