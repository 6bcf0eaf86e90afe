// test-labels: unit
#include "platform/net/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

using vorn::platform::loopback_listener_belongs_to;
using namespace std::chrono_literals;

namespace {

// A TCP socket of this process: bound to `address` on `port` (0: any), and
// listening when asked.
struct Sock {
  int fd = -1;
  // Leaves fd at -1 when bind or listen fails, so a test checks fd before it relies on the socket.
  // The address must be numeric and of the given family.
  Sock(int family, const char* address, std::uint16_t port, bool listening) {
    // Close-on-exec keeps a child started meanwhile from inheriting the socket; it would then hold
    // the listener as well and blur whose it is.
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &a.sin6_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || (listening && ::listen(fd, 4) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  // Asks the kernel, because a socket bound to port 0 gets its number only at bind. The storage is
  // large enough for either family, and the result is in host byte order.
  std::uint16_t port() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }
};

// A live process that holds no listener, for the "no" answers. The caller ends it; the 30 seconds
// only need to outlast the test.
vorn::platform::Child sleeper() {
  vorn::platform::SpawnOptions o;
  o.argv = {"sleep", "30"};
  auto c = vorn::platform::Child::spawn(o);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

}  // namespace

TEST(ListenerOwner, AListenerBelongsToTheProcessThatHoldsItAndToNoOther) {
  auto other = sleeper();
  const int self = ::getpid();
  struct Case {
    const char* what;
    int family;
    const char* address;
  };
  for (const Case& c : {Case{"127.0.0.1", AF_INET, "127.0.0.1"}, Case{"0.0.0.0", AF_INET, "0.0.0.0"},
                        Case{"::", AF_INET6, "::"}, Case{"::ffff:127.0.0.1", AF_INET6, "::ffff:127.0.0.1"}}) {
    Sock s(c.family, c.address, 0, true);
    ASSERT_GE(s.fd, 0) << c.what;
    EXPECT_TRUE(loopback_listener_belongs_to(s.port(), self)) << c.what;
    EXPECT_FALSE(loopback_listener_belongs_to(s.port(), other.pid())) << c.what;
  }
  other.kill_tree_and_reap();
}

TEST(ListenerOwner, NoListenerBelongsToAnyone) {
  // Bound but not listening, on another loopback address, or ::1 only: none
  // takes a connection to 127.0.0.1 on the port.
  Sock bound(AF_INET, "127.0.0.1", 0, false);
  ASSERT_GE(bound.fd, 0);
  EXPECT_FALSE(loopback_listener_belongs_to(bound.port(), ::getpid()));
  Sock other_address(AF_INET, "127.0.0.2", 0, true);
  ASSERT_GE(other_address.fd, 0);
  EXPECT_FALSE(loopback_listener_belongs_to(other_address.port(), ::getpid()));
  Sock v6(AF_INET6, "::1", 0, true);
  // Where IPv6 is turned off the socket cannot be opened, and the case is passed over.
  if (v6.fd >= 0) EXPECT_FALSE(loopback_listener_belongs_to(v6.port(), ::getpid()));
  // Port 0 and process 0 name nothing real, and the answer is a plain no.
  EXPECT_FALSE(loopback_listener_belongs_to(0, ::getpid()));
  EXPECT_FALSE(loopback_listener_belongs_to(bound.port(), 0));
}

TEST(ListenerOwner, AListenerHeldByAChildBelongsToItAndToItsParentWithDescendants) {
  // The port is chosen here and handed over; the child listens itself.
  Sock probe(AF_INET, "127.0.0.1", 0, true);
  const std::uint16_t port = probe.port();
  ::close(probe.fd);
  // Otherwise the destructor would close this number again, by which time it may belong to another
  // descriptor, such as the child's output pipe.
  probe.fd = -1;
  vorn::platform::SpawnOptions o;
  o.argv = {"python3", "-c",
            "import socket,sys,time\n"
            "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(4); print('up', flush=True); time.sleep(30)\n",
            std::to_string(port)};
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto child = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  char buf[8] = {};
  vorn::UniqueFd out = child->take_stdout();
  // Blocks until the child prints "up", which it does after listen(), so the questions below
  // cannot come too early. If the child dies first, the read returns 0 and the test stops.
  ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);
  EXPECT_TRUE(loopback_listener_belongs_to(port, child->pid()));
  // The parent holds no such socket itself. It owns the port only when the third argument counts
  // its descendants too.
  EXPECT_TRUE(loopback_listener_belongs_to(port, ::getpid(), true));
  EXPECT_FALSE(loopback_listener_belongs_to(port, ::getpid(), false));
  child->kill_tree_and_reap();
  // The listener ended with its process, so even the former owner's id gets a no.
  EXPECT_FALSE(loopback_listener_belongs_to(port, child->pid()));
}
