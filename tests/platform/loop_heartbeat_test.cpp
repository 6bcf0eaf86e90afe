// test-labels: unit
// The loop heartbeat's figures from given beat times: the longest gap and its
// split into time on a processor and time waiting for one, the gap still open
// at a reading, and a reset. The thread's own figures are read from the kernel.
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

  // Scheduler figures of the loop thread at each beat: the held gap spent
  // 50 ms on a processor and 140 ms waiting for one.
  auto at = [](int cpu_ms, int runnable_ms) {
    return ThreadTimes{std::chrono::milliseconds(cpu_ms), std::chrono::milliseconds(runnable_ms)};
  };
  h.beat(t0, at(0, 0));
  h.beat(t0 + 16ms, at(1, 0));
  h.beat(t0 + 216ms, at(51, 140));  // held 200 ms
  h.beat(t0 + 232ms, at(52, 140));
  auto r = h.read(false, t0 + 240ms);
  EXPECT_EQ(r.beats, 4u);
  EXPECT_DOUBLE_EQ(r.longest_gap_ms, 200.0);
  EXPECT_DOUBLE_EQ(r.longest_gap_on_cpu_ms, 50.0);
  EXPECT_DOUBLE_EQ(r.longest_gap_runnable_ms, 140.0);

  // A loop held right now shows at the reading.
  EXPECT_DOUBLE_EQ(h.read(false, t0 + 732ms).longest_gap_ms, 500.0);

  // A reset starts from the reading: what came before no longer counts, and
  // the gap open then is measured from the reset.
  h.read(true, t0 + 732ms);
  h.beat(t0 + 748ms, std::nullopt);
  r = h.read(false, t0 + 750ms);
  EXPECT_EQ(r.beats, 5u);
  EXPECT_DOUBLE_EQ(r.longest_gap_ms, 16.0);
  EXPECT_DOUBLE_EQ(r.longest_gap_on_cpu_ms, 0.0);  // not known for that beat
}

TEST(LoopHeartbeat, ThreadTimesGrowWithWork) {
  auto before = read_thread_times();
  ASSERT_TRUE(before.has_value()) << "no /proc/thread-self/schedstat";
  volatile std::uint64_t x = 0;
  auto after = before;
  // Spin until the kernel has counted processor time for this thread.
  while (after && after->on_cpu == before->on_cpu) {
    for (int i = 0; i < 1000000; ++i) x = x + i;
    after = read_thread_times();
  }
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->on_cpu, before->on_cpu);
  EXPECT_GE(after->runnable, before->runnable);
}

}  // namespace
}  // namespace vorn::platform
