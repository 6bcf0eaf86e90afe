// test-labels: unit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/limits/local_port.hpp"
#include "base/limits/slot_limiter.hpp"

#include "support/loopback_port.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using vorn::limits::SlotGuard;
using vorn::limits::SlotLimiter;

namespace {

// A listener on 127.0.0.1:port (0: any); -1 when the bind fails.
int listen_on(std::uint16_t port, std::uint16_t* got = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got) *got = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The mission, web request and capture store limiters of an application are
// tested with their subjects.
TEST(SlotLimiter, WaitingLimitersHoldTheThirdCallerUntilASlotIsFreed) {
  SlotLimiter slots(2);
  std::optional<SlotGuard> a = slots.acquire();
  std::optional<SlotGuard> b = slots.acquire();
  std::atomic<bool> third_in{false};
  std::thread third([&] {
    SlotGuard g = slots.acquire();
    third_in = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(third_in.load());
  b.reset();  // either one finishing lets the third in
  EXPECT_TRUE(vorn::test::eventually([&] { return third_in.load(); }));
  third.join();
  a.reset();
  EXPECT_EQ(slots.in_use(), 0u);
}

TEST(SlotLimiter, ReleaseNeverGoesBelowZeroAndGuardsReleaseOnce) {
  SlotLimiter slots(1);
  slots.release();
  EXPECT_EQ(slots.in_use(), 0u);
  auto g = slots.try_acquire();
  ASSERT_TRUE(g);
  EXPECT_FALSE(slots.try_acquire());

  SlotGuard moved = std::move(*g);
  g.reset();  // the moved-from guard gives nothing back
  EXPECT_EQ(slots.in_use(), 1u);
  {
    SlotLimiter other(1);
    SlotGuard o = other.acquire();
    moved = std::move(o);  // the slot it held goes back
    EXPECT_EQ(slots.in_use(), 0u);
    EXPECT_EQ(other.in_use(), 1u);
    SlotGuard drop = std::move(moved);
  }
}

// The listener handed to a companion server: the preferred port while it is
// free, another one when something holds it, and in both cases a socket that
// already listens (a connection is queued before anyone accepts it), so no
// other process can take the port between its choice and the server's start.
TEST(ListenLocal, HoldsThePreferredPortElseAnotherOneAndListensAtOnce) {
  auto connects = [](std::uint16_t port) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(c);
    return ok;
  };

  vorn::test::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  auto preferred = vorn::limits::listen_local(reserved.port());
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->port, reserved.port());
  EXPECT_TRUE(connects(preferred->port));
  EXPECT_LT(listen_on(preferred->port), 0) << "the port is held while the listener lives";

  auto other = vorn::limits::listen_local(preferred->port);
  ASSERT_TRUE(other);
  EXPECT_NE(other->port, preferred->port);
  EXPECT_NE(other->port, 0);
  EXPECT_TRUE(connects(other->port));

  auto any = vorn::limits::listen_local(0);
  ASSERT_TRUE(any);
  EXPECT_NE(any->port, 0);

  const std::uint16_t port = preferred->port;
  preferred.reset();
  EXPECT_FALSE(connects(port)) << "closing the listener frees the port";
}
