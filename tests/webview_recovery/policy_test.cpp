// test-labels: unit
#include "webview_recovery/policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"

using namespace vorn::webview_recovery;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Makes an instant out of a plain duration, so the tests choose their own times and never wait for
// a real clock.
Instant at(std::chrono::nanoseconds t) { return Instant(t); }

// A single failure is far from a storm, so the kind alone decides the tier. Kinds without a tier
// of their own, negative ones included, end in LogOnly.
TEST(RecoveryPolicy, KindsChooseTheirTierOutsideAStorm) {
  struct Case {
    std::int32_t kind;
    RecoveryTier tier;
  } cases[] = {{0, RecoveryTier::RecreateInPlace}, {1, RecoveryTier::ReloadWebview},
               {2, RecoveryTier::RecreateInPlace}, {3, RecoveryTier::LogOnly},
               {6, RecoveryTier::LogOnly},         {-1, RecoveryTier::LogOnly}};
  for (const auto& c : cases) {
    std::vector<FailureEntry> one{{at(seconds(5)), c.kind}};
    EXPECT_EQ(choose_recovery_tier(c.kind, one, at(seconds(5))), c.tier) << c.kind;
  }
  EXPECT_EQ(tier_name(RecoveryTier::FullRestart), "FullRestart");
  EXPECT_EQ(tier_name(RecoveryTier::ReloadWebview), "ReloadWebview");
}

TEST(RecoveryPolicy, ThirdFailureWithinSixHundredSecondsIsTheRestartTier) {
  FailureLog log;
  auto t0 = at(seconds(1000));
  // record returns the list with the new entry already in it, and that list is what the tier is
  // chosen from. The current failure therefore counts towards the storm.
  auto l1 = log.record({t0, 1});
  EXPECT_EQ(choose_recovery_tier(1, l1, t0), RecoveryTier::ReloadWebview);
  auto l2 = log.record({t0 + seconds(300), 1});
  EXPECT_EQ(choose_recovery_tier(1, l2, t0 + seconds(300)), RecoveryTier::ReloadWebview);
  auto l3 = log.record({t0 + seconds(600), 6});
  // Exactly 600 s old still counts, even for an ignorable kind.
  EXPECT_EQ(failures_in_storm_window(l3, t0 + seconds(600)), 3u);
  // Kind 6 alone would give LogOnly; the storm check outranks the kind.
  EXPECT_EQ(choose_recovery_tier(6, l3, t0 + seconds(600)), RecoveryTier::FullRestart);
}

TEST(RecoveryPolicy, AFailureJustOutsideTheWindowNoLongerCounts) {
  FailureLog log;
  auto t0 = at(seconds(1000));
  log.record({t0, 1});
  log.record({t0 + seconds(301), 1});
  // At this moment the three failures are 601, 300 and 0 seconds old, so two count and the kind
  // decides again.
  auto now = t0 + seconds(601);
  auto l3 = log.record({now, 1});
  EXPECT_EQ(failures_in_storm_window(l3, now), 2u);
  EXPECT_EQ(choose_recovery_tier(1, l3, now), RecoveryTier::ReloadWebview);
  // One nanosecond past 600 s is outside too.
  FailureLog log2;
  log2.record({t0, 1});
  log2.record({t0 + seconds(1), 1});
  auto edge = t0 + seconds(600) + std::chrono::nanoseconds(1);
  auto l = log2.record({edge, 1});
  EXPECT_EQ(choose_recovery_tier(1, l, edge), RecoveryTier::ReloadWebview);
}

TEST(RecoveryPolicy, FortyFailuresKeepTheNewestThirtyTwo) {
  FailureLog log;
  std::vector<FailureEntry> last;
  // The loop index doubles as the kind, which shows who was dropped: of 0 to 39 the oldest eight
  // go, leaving 8 to 39.
  for (int i = 0; i < 40; ++i) last = log.record({at(seconds(i * 1000)), i});
  ASSERT_EQ(last.size(), 32u);
  EXPECT_EQ(last.front().kind, 8);
  EXPECT_EQ(last.back().kind, 39);
  EXPECT_EQ(log.snapshot().size(), 32u);
}

// Had the stored entries been used, this third failure within three seconds would give
// FullRestart. With the lock poisoned, record returns just the entry it was given, so the kind
// decides.
TEST(RecoveryPolicy, PoisonedListDegradesToTheSingleEvent) {
  std::vector<std::string> warnings;
  vorn::log::install([&](const vorn::log::Record& r) { warnings.emplace_back(r.message); });
  FailureLog log;
  log.record({at(seconds(1)), 1});
  log.record({at(seconds(2)), 1});
  log.poison_for_test();
  auto l = log.record({at(seconds(3)), 1});
  // The sink holds a reference to the local warnings list, so it is taken out before the first
  // ASSERT, which could leave the test early.
  vorn::log::install({});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(choose_recovery_tier(1, l, at(seconds(3))), RecoveryTier::ReloadWebview);
  // Still two: the third failure was judged but not stored.
  EXPECT_EQ(log.snapshot().size(), 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "RECENT_FAILURES lock poisoned (poisoned lock: another task failed inside) \u2014 storm detection degraded "
            "to this single event");
}

}  // namespace
