// test-labels: unit
// The loop heartbeat's figures from given beat times: the longest gap, the
// gap still open at a reading, and a reset.
#include <gtest/gtest.h>

#include "platform/loop_heartbeat.hpp"

namespace vorn::platform {
namespace {

using namespace std::chrono_literals;
using Clock = LoopHeartbeat::Clock;

TEST(LoopHeartbeat, LongestGapOpenGapAndReset) {
  const Clock::time_point t0{};
  LoopHeartbeat h;
  EXPECT_EQ(h.read(false, t0).beats, 0u);
  EXPECT_EQ(h.read(false, t0).longest_gap_ms, 0.0);

  h.beat(t0);
  h.beat(t0 + 16ms);
  h.beat(t0 + 216ms);  // held 200 ms
  h.beat(t0 + 232ms);
  auto r = h.read(false, t0 + 240ms);
  EXPECT_EQ(r.beats, 4u);
  EXPECT_DOUBLE_EQ(r.longest_gap_ms, 200.0);

  // A loop held right now shows at the reading.
  EXPECT_DOUBLE_EQ(h.read(false, t0 + 732ms).longest_gap_ms, 500.0);

  // A reset starts from the reading: what came before no longer counts, and
  // the gap open then is measured from the reset.
  h.read(true, t0 + 732ms);
  h.beat(t0 + 748ms);
  r = h.read(false, t0 + 750ms);
  EXPECT_EQ(r.beats, 5u);
  EXPECT_DOUBLE_EQ(r.longest_gap_ms, 16.0);
}

}  // namespace
}  // namespace vorn::platform
