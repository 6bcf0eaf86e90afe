// test-labels: unit
#include "base/timed_gate.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/patience.hpp"

using namespace std::chrono_literals;
using vorn::TimedGate;
using vorn::TimedGateHold;

TEST(TimedGate, IsTakenOnceAndFreeAgainAfterItsRelease) {
  TimedGate gate;
  ASSERT_TRUE(gate.try_acquire_for(0ms));
  // Held: neither a zero wait nor a deadline already past takes it.
  EXPECT_FALSE(gate.try_acquire_for(0ms));
  EXPECT_FALSE(gate.try_acquire_until(TimedGate::Clock::now() - 1s));
  gate.release();
  // Free: a deadline already past still takes it.
  ASSERT_TRUE(gate.try_acquire_until(TimedGate::Clock::now() - 1s));
  gate.release();
  // A limit beyond the clock's range is a wait without end, not an overflow
  // into the past.
  ASSERT_TRUE(gate.try_acquire_for(TimedGate::Clock::duration::max()));
  gate.release();
}

TEST(TimedGate, AWaiterGivesUpAtItsDeadlineWhileTheGateStaysHeld) {
  TimedGate gate;
  ASSERT_TRUE(gate.try_acquire_for(0ms));
  std::atomic<bool> got{true};
  TimedGate::Clock::duration waited{};
  std::thread waiter([&] {
    const auto start = TimedGate::Clock::now();
    got = gate.try_acquire_for(100ms);
    waited = TimedGate::Clock::now() - start;
  });
  waiter.join();
  EXPECT_FALSE(got.load());
  // It waited its time out (never less; more on a busy machine).
  EXPECT_GE(waited, 100ms);
  gate.release();
}

TEST(TimedGate, AWaiterTakesTheGateWhenItIsReleased) {
  TimedGate gate;
  ASSERT_TRUE(gate.try_acquire_for(0ms));
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  bool got = false;
  std::thread waiter([&] {
    started = true;
    got = gate.try_acquire_for(vorn::test::kPatience);
    done = true;
  });
  ASSERT_TRUE(vorn::test::eventually([&] { return started.load(); }));
  // While the gate is held the waiter stays waiting, however long that is.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  gate.release();
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter holds it now.
  EXPECT_FALSE(gate.try_acquire_for(0ms));
  gate.release();
}

TEST(TimedGate, OnlyOneHolderAtATimeUnderContention) {
  TimedGate gate;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> refused{0};
  long counter = 0;  // not atomic: the gate alone orders its updates
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        TimedGateHold hold(gate, TimedGate::Clock::now() + vorn::test::kPatience);
        if (!hold) {
          ++refused;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(TimedGate, AHoldReleasesOnlyWhatItTook) {
  TimedGate gate;
  {
    TimedGateHold first(gate, TimedGate::Clock::now());
    ASSERT_TRUE(first.held());
    {
      TimedGateHold second(gate, TimedGate::Clock::now() + 10ms);
      EXPECT_FALSE(second.held());
    }
    // The refused hold went without releasing the first one's gate.
    EXPECT_FALSE(gate.try_acquire_for(0ms));
  }
  // The first hold gave it back.
  ASSERT_TRUE(gate.try_acquire_for(0ms));
  gate.release();
}
