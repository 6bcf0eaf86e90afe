/*
 * Replaces the payload of old journal events with a marker, one bounded batch at a time, and then
 * lets SQLite shrink the file. The overload that takes a Db does the work in one transaction;
 * those that take a JournalState only add the lock, which stays held through the VACUUM. The task
 * loop hands each scheduled pass to the blocking pool and sleeps again only after its result is
 * logged, so the passes of one task do not overlap. A failed pass is logged and the next one
 * computes its cutoff afresh.
 */
#include "commands/journal/retention.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log.hpp"

namespace vorn::commands::journal {
namespace {

constexpr std::int64_t MS_PER_DAY = 86'400'000;

// Days as milliseconds: 90 days give 7,776,000,000. A count too large to multiply gives the 64-bit
// limit of its own sign, so the cutoff cannot wrap round.
std::int64_t saturating_span(std::int64_t days) {
  std::int64_t span;
  if (__builtin_mul_overflow(days, MS_PER_DAY, &span)) {
    return days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return span;
}

// a - b can overflow upward only when b is negative and downward only when b is positive, so the
// sign of b alone picks the limit.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// For 3 this gives "?, ?, ?". Both callers rule out 0 beforehand, which would give an empty list.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// Waits, then tells whether the task should go on.
bool wait_or_stop(const Clock& clock, std::int64_t ms, const std::stop_token& stop) {
  // The stop request is looked at after the sleep, so one made meanwhile takes effect when the
  // sleep returns.
  clock.sleep(std::chrono::milliseconds(ms));
  return !stop.stop_requested();
}

}  // namespace

std::vector<std::string> retention_default_types() {
  return {"mission.step", "tool.called", "spend.tokens", "agent.message"};
}

Result<RetentionResult> journal_retention_run(Db& db, std::int64_t retention_days,
                                              const std::vector<std::string>& types, std::int64_t batch_size,
                                              const Clock& clock) {
  // An empty list means no type at all, not every type.
  if (types.empty()) return RetentionResult{0, false};
  std::int64_t cutoff = saturating_sub(clock.now_ms(), saturating_span(retention_days));
  // 0 or less becomes 1 and anything above 10000 becomes 10000. This bounds the rows held in
  // `seqs` and the parameters bound in the UPDATE.
  std::int64_t batch = std::clamp<std::int64_t>(batch_size, 1, 10000);

  if (auto b = db.run("BEGIN DEFERRED"); !b) return errf("journal_retention_run: begin transaction failed: {}", b.error());
  // Errors after BEGIN must leave through this helper, or the connection would go back to its
  // holder with the transaction still open.
  auto fail = [&](std::string text) -> Result<RetentionResult> {
    db.rollback_if_open();
    return err(std::move(text));
  };

  std::vector<std::int64_t> seqs;
  {
    // Leaving out rows that already hold the marker lets each batch move on to newer rows instead
    // of picking the oldest ones again. With 4 types the cutoff is parameter 5, the marker 6 and
    // the limit 7.
    auto st = db.prepare("SELECT seq FROM events WHERE type IN (" + placeholders(types.size()) +
                         ") AND ts_ms < ? AND payload != ? ORDER BY seq ASC LIMIT ?");
    if (!st) return fail("journal_retention_run: select prepare failed: " + st.error());
    int index = 1;
    Result<> r;
    for (const auto& t : types) {
      if (r) r = st->bind_text(index++, t);
    }
    if (r) r = st->bind_i64(index++, cutoff);
    if (r) r = st->bind_text(index++, COMPACTION_MARKER);
    if (r) r = st->bind_i64(index++, batch);
    if (!r) return fail("journal_retention_run: select query_map failed: " + r.error());
    while (true) {
      auto more = st->step();
      if (!more) return fail("journal_retention_run: select row decode failed: " + more.error());
      if (!*more) break;
      auto seq = st->col_i64(0);
      if (!seq) return fail("journal_retention_run: select row decode failed: " + seq.error());
      seqs.push_back(*seq);
    }
  }

  // Stays 0 when no row matched; the COMMIT and the VACUUM still run then.
  std::int64_t compacted = 0;
  if (!seqs.empty()) {
    auto st = db.prepare("UPDATE events SET payload = ? WHERE seq IN (" + placeholders(seqs.size()) + ")");
    if (!st) return fail("journal_retention_run: update failed: " + st.error());
    Result<> r = st->bind_text(1, COMPACTION_MARKER);
    // Parameter 1 is the marker, so seqs[0] goes to parameter 2.
    for (std::size_t i = 0; r && i < seqs.size(); ++i) r = st->bind_i64(static_cast<int>(i) + 2, seqs[i]);
    if (r) {
      auto done = st->step();
      if (!done) r = err(done.error());
    }
    if (!r) return fail("journal_retention_run: update failed: " + r.error());
    compacted = db.changes();
  }

  if (auto c = db.run("COMMIT"); !c) return fail("journal_retention_run: commit failed: " + c.error());

  // SQLite refuses VACUUM inside a transaction, so it follows the COMMIT. The compaction is stored
  // by then, and a failure here only clears the flag.
  bool vacuumed = true;
  if (auto v = db.exec("VACUUM"); !v) {
    VLOG_WARN(LOG_TARGET, "journal_retention_run: VACUUM failed (non-fatal): {}", v.error());
    vacuumed = false;
  }
  return RetentionResult{compacted, vacuumed};
}

Result<RetentionResult> journal_retention_run(JournalState& state, std::int64_t retention_days,
                                              const std::vector<std::string>& types, std::int64_t batch_size,
                                              const Clock& clock) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_retention_run: state lock failed: {}", lock.error());
  return journal_retention_run(**lock, retention_days, types, batch_size, clock);
}

Result<RetentionResult> journal_retention_tick(JournalState& state, const Clock& clock) {
  auto lock = state.db.lock();
  if (!lock) return errf("journal_retention: state lock failed: {}", lock.error());
  // `**lock` is a Db, which selects the overload that takes no lock itself.
  return journal_retention_run(**lock, RETENTION_DEFAULT_DAYS, retention_default_types(), RETENTION_DEFAULT_BATCH,
                               clock);
}

void log_retention_outcome(const Result<RetentionResult>& outcome) {
  if (!outcome) {
    VLOG_WARN(LOG_TARGET, "journal_retention: run failed: {}", outcome.error());
    return;
  }
  VLOG_INFO(LOG_TARGET, "journal_retention: compacted {} event(s), vacuum {}", outcome->compacted,
            outcome->vacuumed ? "ok" : "skipped/failed");
}

void journal_retention_task(std::shared_ptr<JournalState> state, const Clock& clock, std::stop_token stop,
                            Runtime& rt) {
  if (!wait_or_stop(clock, RETENTION_START_DELAY_MS, stop)) return;
  while (true) {
    // The outer result tells whether the job ran, the inner one how the pass went. Capturing by
    // reference works because this call waits for the job.
    auto outcome = rt.run_blocking_value<Result<RetentionResult>>(
        [&]() -> Result<RetentionResult> { return journal_retention_tick(*state, clock); });
    if (!outcome) {
      VLOG_WARN(LOG_TARGET, "journal_retention: background task join error: {}", outcome.error());
    } else {
      log_retention_outcome(*outcome);
    }
    if (!wait_or_stop(clock, RETENTION_INTERVAL_MS, stop)) return;
  }
}

void spawn_journal_retention_task(std::shared_ptr<JournalState> state, const Clock& clock, Runtime& rt) {
  // The task only waits between passes; it waits on a thread of the blocking
  // pool so that no runtime worker is held for days.
  rt.spawn_blocking([state = std::move(state), clock, &rt]() mutable {
    // A default stop_token can never report a stop, so this loop has no end of its own; `rt`, held
    // by reference, must outlive it.
    journal_retention_task(std::move(state), clock, std::stop_token{}, rt);
  });
}

}  // namespace vorn::commands::journal
