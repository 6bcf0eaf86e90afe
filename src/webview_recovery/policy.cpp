/*
 * Turns a reported process failure into a remedy. The caller records the failure first and gets
 * back a copy of the recent list, then passes that copy and the same time on to have the tier
 * chosen. Only the list itself is locked; counting and choosing work on the copy.
 */
#include "webview_recovery/policy.hpp"

#include "base/log.hpp"

namespace vorn::webview_recovery {

FailureLog RECENT_FAILURES;

std::string_view tier_name(RecoveryTier tier) {
  switch (tier) {
    case RecoveryTier::LogOnly: return "LogOnly";
    case RecoveryTier::ReloadWebview: return "ReloadWebview";
    case RecoveryTier::RecreateInPlace: return "RecreateInPlace";
    case RecoveryTier::FullRestart: return "FullRestart";
  }
  return "?";
}

std::vector<FailureEntry> FailureLog::record(FailureEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a single entry the storm count is at most 1, below the limit, so the failure's kind alone
  // picks the tier.
  if (poisoned_) {
    VLOG_WARN(LOG_TARGET, "RECENT_FAILURES lock poisoned ({}) \u2014 storm detection degraded to this single event",
              "poisoned lock: another task failed inside");
    return {entry};
  }
  entries_.push_back(entry);
  if (entries_.size() > MAX_RECENT_FAILURES)
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - MAX_RECENT_FAILURES));
  return entries_;
}

std::vector<FailureEntry> FailureLog::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void FailureLog::poison_for_test() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

std::vector<FailureEntry> record_process_failure(std::int32_t kind, Instant now) {
  return RECENT_FAILURES.record(FailureEntry{now, kind});
}

std::size_t failures_in_storm_window(const std::vector<FailureEntry>& failures, Instant now) {
  std::size_t n = 0;
  // Entries are not assumed to be sorted; one dated after `now` gives a negative age and counts
  // too.
  for (const auto& f : failures)
    if (now - f.at <= STORM_WINDOW) ++n;
  return n;
}

RecoveryTier choose_recovery_tier(std::int32_t kind, const std::vector<FailureEntry>& failures, Instant now) {
  // Tested before the kind: failures at 0, 200 and 500 s count 3 > 2, so even a kind that is
  // otherwise just logged leads to a restart.
  if (failures_in_storm_window(failures, now) > STORM_THRESHOLD) return RecoveryTier::FullRestart;
  switch (kind) {
    case KIND_BROWSER_PROCESS_EXITED: return RecoveryTier::RecreateInPlace;
    case KIND_RENDER_PROCESS_EXITED: return RecoveryTier::ReloadWebview;
    case KIND_RENDER_PROCESS_UNRESPONSIVE: return RecoveryTier::RecreateInPlace;
    default: return RecoveryTier::LogOnly;
  }
}

}  // namespace vorn::webview_recovery
