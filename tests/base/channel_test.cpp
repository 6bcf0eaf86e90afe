// test-labels: unit
#include "base/channel.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace vorn;

namespace {
// Weighs a string by its length for the byte bound of a channel. The tests run a sender on its own
// thread, check after a pause that it is still blocked, then release it by taking a value or by
// closing the receiver.
std::size_t size_of(const std::string& s) { return s.size(); }
}  // namespace

TEST(BoundedChannel, ASendWaitsWhileEitherBoundIsReached) {
  struct Case {
    const char* what;
    std::size_t max_values, max_bytes;
    std::vector<std::string> first;  // sent at once
    std::string blocked;             // waits until one value is taken
  };
  // A bound of 0 means no limit. In the second case 5 + 4 bytes are queued and 2 more would make
  // 11, over 10; taking "12345" leaves 4 + 2.
  const std::vector<Case> cases = {
      {"values", 2, 0, {"a", "b"}, "c"},
      {"bytes", 0, 10, {"12345", "1234"}, "12"},
      {"a value heavier than the bound alone goes into an empty queue", 0, 10, {std::string(50, 'x')}, "y"},
  };
  for (const auto& c : cases) {
    auto ch = make_bounded_channel<std::string>(c.max_values, c.max_bytes, &size_of);
    auto& tx = ch.first;
    auto& rx = ch.second;
    for (const auto& v : c.first) ASSERT_TRUE(tx.send(v)) << c.what;
    std::atomic<bool> sent{false};
    std::thread t([&, v = c.blocked] {
      EXPECT_TRUE(tx.send(v));
      sent = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sent.load()) << c.what;
    std::string got;
    ASSERT_EQ(rx.recv_for(got, 1s), RecvStatus::Value);
    EXPECT_EQ(got, c.first[0]);
    t.join();
    EXPECT_TRUE(sent.load());
    // One value was taken and the blocked one took its place, so the number is unchanged.
    EXPECT_EQ(rx.pending(), c.first.size());
  }
}

TEST(BoundedChannel, AReceiverThatGoesAwayReleasesAWaitingSender) {
  auto ch = make_bounded_channel<std::string>(1, 0);
  auto& tx = ch.first;
  auto& rx = ch.second;
  ASSERT_TRUE(tx.send("a"));
  // Stays -1 while send is blocked, which sets waiting apart from a refused send, 0.
  std::atomic<int> result{-1};
  std::thread t([&] { result = tx.send("b") ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  rx.close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.send("c"));
}
