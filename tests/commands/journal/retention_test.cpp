// test-labels: integ
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "commands/journal/intake.hpp"
#include "commands/journal/journal_fixture.hpp"
#include "commands/journal/queries.hpp"
#include "commands/journal/retention.hpp"
#include "base/panic.hpp"
#include "base/runtime.hpp"

using namespace journal_test;

namespace {

// Tests the pass that swaps the payloads of old journal events of given types for a short marker,
// and the daily task that repeats it. Most tests emit events at chosen timestamps, run one pass
// through the fixture and read the table back with SQL. The task tests steer a loop that has no
// other handle: its clock is passed in, so the sleep callback counts the waits and there poisons
// the lock, requests the stop or throws.
constexpr std::int64_t NOW = 1'800'000'000'000;
constexpr std::int64_t DAY = 86'400'000;

// Time stands still at the given value and sleeping returns at once, so cutoffs are exact to the
// millisecond.
vorn::Clock fixed_clock(std::int64_t now) {
  return vorn::Clock{[now] { return now; }, [](std::chrono::milliseconds) {}};
}

class Retention : public JournalFileTest {
 protected:
  vorn::Clock clock = fixed_clock(NOW);

  // Uses the overload that takes the state lock itself; the VACUUM test, which already holds that
  // lock, calls the overload for a bare connection instead.
  Result<RetentionResult> run(std::int64_t days, std::vector<std::string> types, std::int64_t batch) {
    return journal_retention_run(*state, days, types, batch, clock);
  }
  // Tests address rows by seq, counting on a fresh table that numbers events from 1 in the order
  // they were emitted.
  std::string payload(std::int64_t seq) {
    return scalar(*state, "SELECT payload FROM events WHERE seq = " + std::to_string(seq));
  }
  // Compares the exact text, so a marker written with a blank after the colon is not counted.
  std::string compacted_count() {
    return scalar(*state, "SELECT COUNT(*) FROM events WHERE payload = '{\"compacted\":true}'");
  }
};

}  // namespace

TEST_F(Retention, BacklogShrinksOneBatchPerCallOldestFirst) {
  std::vector<JournalEventIn> batch;
  // Timestamps rise by 1 ms per row, so the order by age equals the order by seq; all rows lie
  // about ten days beyond the 90-day cutoff.
  for (int i = 0; i < 1200; ++i) batch.push_back(event("mission.step", "p", NOW - 100 * DAY + i, R"({"i":1})"));
  ASSERT_TRUE(journal_emit_batch(*state, batch));
  // 1200 rows in batches of 500 give 500, 500 and 200; the closing 0 shows that rows already
  // marked are not picked again.
  const std::vector<std::int64_t> expected = {500, 500, 200, 0};
  for (std::size_t call = 0; call < expected.size(); ++call) {
    auto r = run(90, retention_default_types(), 500);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->compacted, expected[call]) << call;
    // Holds for the fourth call too: a pass that finds nothing to compact still vacuums.
    EXPECT_TRUE(r->vacuumed);
    // The first batch must end exactly between seq 500 and 501, which proves that the oldest rows
    // go first.
    if (call == 0) {
      EXPECT_EQ(payload(500), "{\"compacted\":true}");
      EXPECT_EQ(payload(501), R"({"i":1})");
    }
  }
  EXPECT_EQ(compacted_count(), "1200");
}

TEST_F(Retention, CutoffIsStrictAndOtherColumnsStay) {
  // An event exactly on the cutoff stays and one a single millisecond older is compacted. The
  // third event is a full day older but keeps its payload, because its type is not among the
  // defaults.
  const std::int64_t cutoff = NOW - 90 * DAY;
  JournalEventIn at = mission_event("tool.called", "m1", cutoff, R"({"a":1})");
  JournalEventIn older = mission_event("tool.called", "m1", cutoff - 1, R"({"b":2})");
  // In SQL, || yields NULL as soon as one operand is NULL, so these columns need values for the
  // before and after comparison to say anything.
  older.agent_id = "ag";
  older.run_id = "r";
  older.tokens_in = 4;
  older.tokens_out = 6;
  older.cost_usd = 0.75;
  JournalEventIn other_type = event("project.opened", "p", cutoff - DAY, R"({"c":3})");
  ASSERT_TRUE(journal_emit_batch(*state, {at, older, other_type}));
  // Payload is left out of the concatenation because it is the one column meant to change.
  std::string before = scalar(*state, "SELECT seq||ts_ms||project_id||mission_id||agent_id||run_id||actor||type||"
                                      "tokens_in||tokens_out||cost_usd FROM events WHERE seq = 2");
  auto r = run(90, retention_default_types(), 500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compacted, 1);
  EXPECT_EQ(payload(1), R"({"a":1})");
  EXPECT_EQ(payload(2), "{\"compacted\":true}");
  EXPECT_EQ(payload(3), R"({"c":3})");
  EXPECT_EQ(scalar(*state, "SELECT seq||ts_ms||project_id||mission_id||agent_id||run_id||actor||type||"
                           "tokens_in||tokens_out||cost_usd FROM events WHERE seq = 2"),
            before);
  // Readers hand the marker on as the payload.
  auto rows = journal_query_events(*state, {});
  ASSERT_TRUE(rows);
  // With three rows, index 1 is seq 2 whether the query lists oldest or newest first.
  EXPECT_EQ((*rows)[1].payload, "{\"compacted\":true}");
}

TEST_F(Retention, EmptyTypesDoNothingAtAll) {
  // Timestamp 1 is far past any 90-day cutoff, so only the empty type list can spare this event.
  ASSERT_TRUE(journal_emit(*state, event("mission.step", "p", 1)));
  // An open transaction on the connection would make any BEGIN fail: none is run.
  exec(*state, "BEGIN");
  auto r = run(90, {}, 500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compacted, 0);
  // With types given, even a pass that compacts nothing reports true here.
  EXPECT_FALSE(r->vacuumed);
  exec(*state, "ROLLBACK");
  EXPECT_EQ(payload(1), "{}");
}

TEST_F(Retention, BatchClampsMarkerIsNotCountedTwiceAndDaysMoveTheCutoff) {
  std::vector<JournalEventIn> batch;
  for (int i = 0; i < 30; ++i) batch.push_back(event("agent.message", "p", NOW - 200 * DAY));
  // Already the exact marker, so no pass may count it; the next row differs by one blank and
  // counts as an ordinary payload.
  batch.push_back(event("agent.message", "p", NOW - 200 * DAY, "{\"compacted\":true}"));
  batch.push_back(event("agent.message", "p", NOW - 200 * DAY, "{\"compacted\": true}"));
  ASSERT_TRUE(journal_emit_batch(*state, batch));
  // Batch sizes of 0 and below act as 1: of the 31 rows that qualify, these two calls take one
  // each and leave 29.
  EXPECT_EQ(run(90, {"agent.message"}, 0)->compacted, 1);
  EXPECT_EQ(run(90, {"agent.message"}, -3)->compacted, 1);
  EXPECT_EQ(run(90, {"agent.message"}, 20000)->compacted, 29);  // 28 left plus the marker with a blank
  EXPECT_EQ(run(90, {"agent.message"}, 20000)->compacted, 0);

  ASSERT_TRUE(journal_emit(*state, event("spend.tokens", "p", NOW - 1)));
  ASSERT_TRUE(journal_emit(*state, event("spend.tokens", "p", NOW + DAY)));
  // Zero days put the cutoff at NOW, so the event at NOW - 1 is compacted and the one a day ahead
  // stays.
  EXPECT_EQ(run(0, {"spend.tokens"}, 500)->compacted, 1);
  // Negative days move the cutoff into the future: -2 gives NOW + 2 * DAY, which is later than the
  // event at NOW + DAY.
  EXPECT_EQ(run(-2, {"spend.tokens"}, 500)->compacted, 1);
  // Saturating spans do not overflow.
  EXPECT_TRUE(run(std::numeric_limits<std::int64_t>::max(), {"spend.tokens"}, 500));
  EXPECT_TRUE(run(std::numeric_limits<std::int64_t>::min(), {"spend.tokens"}, 500));
}

TEST_F(Retention, FailingUpdateLeavesEveryPayload) {
  ASSERT_TRUE(journal_emit(*state, event("tool.called", "p", 1, "{\"keep\":1}")));
  // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the pass has to
  // roll back itself. Otherwise the BEGIN of the emit at the end would fail.
  exec(*state, "CREATE TRIGGER no_compaction BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'frozen'); END");
  auto r = run(90, retention_default_types(), 500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "journal_retention_run: update failed: frozen");
  EXPECT_EQ(payload(1), "{\"keep\":1}");
  // The transaction was rolled back: the connection takes new events.
  EXPECT_TRUE(journal_emit(*state, event("x.y")));
}

TEST_F(Retention, FailedVacuumIsAWarningAndKeepsTheCompaction) {
  ASSERT_TRUE(journal_emit(*state, event("tool.called", "p", 1)));
  // Two matching events and a batch of one: the second stays untouched, hence the count of 1 at
  // the end.
  ASSERT_TRUE(journal_emit(*state, event("tool.called", "p", 2)));
  // A reader that is still stepping keeps VACUUM from running.
  LogCapture logs;
  // Declared outside the block so that the result outlives the lock, which must be released before
  // compacted_count queries the state again.
  Result<RetentionResult> r = err("not run");
  {
    auto lock = state->db.lock();
    // One step without reaching the end leaves the SELECT active. SQLite refuses VACUUM while
    // another statement on the connection is in progress, yet still allows the UPDATE and its
    // commit.
    auto reader = (**lock).prepare("SELECT seq FROM events WHERE type = 'x.other' OR 1=1");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(*reader->step());
    r = journal_retention_run(**lock, 90, {"tool.called"}, 1, clock);
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->compacted, 1);
  EXPECT_FALSE(r->vacuumed);
  auto warnings = logs.messages_containing("journal_retention_run: VACUUM failed (non-fatal): ");
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(compacted_count(), "1");
}

TEST_F(Retention, PoisonedLockFailsTheCommand) {
  poison(*state);
  auto r = run(90, retention_default_types(), 500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("journal_retention_run: state lock failed: ") + POISONED);
  // The tick reports the failed lock under its own prefix, journal_retention, which tells its
  // error apart from that of a direct run.
  auto tick = journal_retention_tick(*state, clock);
  ASSERT_FALSE(tick);
  EXPECT_EQ(tick.error(), std::string("journal_retention: state lock failed: ") + POISONED);
}

TEST_F(Retention, DailyTaskWaitsThenRunsAndLogsEveryPass) {
  vorn::Runtime rt;
  std::vector<std::int64_t> sleeps;
  std::stop_source stop;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(journal_emit(*state, event("tool.called", "p", NOW - 100 * DAY)));
  // Trace: wait five minutes, compact three events, wait a day, fail on the poisoned lock, wait a
  // day and stop. The stop arrives during the third wait, so no third pass runs and only two lines
  // are logged.
  vorn::Clock task_clock{[] { return NOW; },
                         [&](std::chrono::milliseconds d) {
                           sleeps.push_back(d.count());
                           if (sleeps.size() == 2) poison(*state);  // the second pass meets a failed lock
                           if (sleeps.size() == 3) stop.request_stop();
                         }};
  LogCapture logs;
  journal_retention_task(state, task_clock, stop.get_token(), rt);
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{300'000, 86'400'000, 86'400'000}));
  auto lines = logs.lines();
  std::vector<std::string> journal_lines;
  for (const auto& l : lines) {
    // Other targets may log meanwhile; only the journal's own lines are counted.
    if (l.target == "app_lib::commands::journal") journal_lines.push_back(l.message);
  }
  ASSERT_EQ(journal_lines.size(), 2u);
  EXPECT_EQ(journal_lines[0], "journal_retention: compacted 3 event(s), vacuum ok");
  EXPECT_EQ(journal_lines[1], std::string("journal_retention: run failed: journal_retention: state lock failed: ") +
                                  POISONED);
}

TEST_F(Retention, DailyTaskLogsAnEmptyPassToo) {
  vorn::Runtime rt;
  std::stop_source stop;
  int calls = 0;
  // Stopping in the second wait leaves room for exactly one pass, which has no events to work on.
  vorn::Clock task_clock{[] { return NOW; }, [&](std::chrono::milliseconds) {
                           if (++calls == 2) stop.request_stop();
                         }};
  LogCapture logs;
  journal_retention_task(state, task_clock, stop.get_token(), rt);
  EXPECT_EQ(logs.messages_containing("journal_retention: compacted 0 event(s), vacuum ok").size(), 1u);
}

TEST_F(Retention, CommandsKeepAnsweringBetweenBatches) {
  // A long backlog is worked off in separate passes; each one takes and releases
  // the lock, so other journal users get their turn in between.
  std::vector<JournalEventIn> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back(event("mission.step", "p", NOW - 100 * DAY, std::string(200, 'x')));
  ASSERT_TRUE(journal_emit_batch(*state, batch));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  // Queries without pause until told to stop and counts only the calls that succeed.
  std::thread reader([&] {
    while (!done.load()) {
      if (journal_since(*state, std::nullopt, 0, 10)) ++answered;
    }
  });
  int passes = 0;
  while (true) {
    auto r = run(90, retention_default_types(), 500);
    ASSERT_TRUE(r);
    ++passes;
    if (r->compacted == 0) break;
    // Offers the reader a turn while the lock is free between two passes.
    std::this_thread::yield();
  }
  // Must come before the join, or the reader would loop forever.
  done = true;
  reader.join();
  // 3000 / 500 makes six full passes, plus the empty one that ends the loop.
  EXPECT_EQ(passes, 7);
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(compacted_count(), "3000");
}

TEST_F(Retention, PassThatEndsAbnormallyIsAJoinErrorAndTheTaskGoesOn) {
  vorn::Runtime rt;
  // Keeps the expected panic quiet; the hook is taken out again once the task has returned.
  vorn::set_panic_hook([](const vorn::PanicInfo&) {});
  std::stop_source stop;
  int sleeps = 0;
  int now_calls = 0;
  vorn::Clock task_clock{[&]() -> std::int64_t {
                           // Only the first reading of the time throws, which breaks the first
                           // pass; later readings work, so the second pass gets as far as the
                           // failed lock.
                           if (++now_calls == 1) throw std::runtime_error("clock broke");
                           return NOW;
                         },
                         [&](std::chrono::milliseconds) {
                           if (++sleeps == 3) stop.request_stop();
                         }};
  LogCapture logs;
  journal_retention_task(state, task_clock, stop.get_token(), rt);
  vorn::set_panic_hook({});
  auto joins = logs.messages_containing("journal_retention: background task join error: ");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_NE(joins[0].find("clock broke"), std::string::npos) << joins[0];
  // The failed pass held the lock: the next day's pass reports it and the task still goes on.
  EXPECT_EQ(logs.messages_containing(std::string("journal_retention: run failed: journal_retention: state lock failed: ") +
                                     POISONED)
                .size(),
            1u);
  EXPECT_EQ(sleeps, 3);
}

TEST_F(Retention, SpawnedTaskRunsOnTheRuntimeAfterItsDelays) {
  vorn::Runtime rt;
  // Not reset at the end, since the parked task throws only after its release, possibly when the
  // test body has already returned.
  vorn::set_panic_hook([](const vorn::PanicInfo&) {});
  ASSERT_TRUE(journal_emit(*state, event("tool.called", "p", NOW - 100 * DAY)));
  // Shared with the detached task, which may outlive this test's locals.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int64_t> sleeps;
    bool release = false;
  };
  auto shared = std::make_shared<Shared>();
  vorn::Clock task_clock{[] { return NOW; }, [shared](std::chrono::milliseconds d) {
                           std::unique_lock<std::mutex> l(shared->m);
                           shared->sleeps.push_back(d.count());
                           shared->cv.notify_all();
                           // Park the task at its day-long wait until the test ends, then end
                           // it the only way a never-ending task ends: abnormally.
                           if (shared->sleeps.size() == 2) {
                             // Waiting gives up the mutex, so the test can inspect sleeps
                             // meanwhile; the predicate also covers a release set before the wait
                             // begins.
                             shared->cv.wait(l, [&] { return shared->release; });
                             throw std::runtime_error("test over");
                           }
                         }};
  spawn_journal_retention_task(state, task_clock, rt);
  {
    std::unique_lock<std::mutex> l(shared->m);
    // The second sleep starts only after the first pass is over, so once it is recorded the
    // compacted row can be checked without a race.
    ASSERT_TRUE(shared->cv.wait_for(l, std::chrono::seconds(10), [&] { return shared->sleeps.size() == 2; }));
    EXPECT_EQ(shared->sleeps, (std::vector<std::int64_t>{300'000, 86'400'000}));
  }
  EXPECT_EQ(compacted_count(), "1");
  {
    std::lock_guard<std::mutex> l(shared->m);
    // Set under the mutex so that the waiting task cannot miss the change between testing the
    // predicate and going to sleep.
    shared->release = true;
  }
  shared->cv.notify_all();
}
