#pragma once
// Network tests in a network namespace of their own. The outbound address
// guard refuses loopback, so tests of the web commands cannot use a loopback
// server; instead the test program runs inside a new network and mount
// namespace (`unshare --net --mount`, with `--map-root-user` when not run as
// root) in which
//   - the loopback device is up and also carries the public-looking test
//     addresses NETNS_PUBLIC_V4 (240.0.0.10) and NETNS_PUBLIC_V6
//     (2001:db8::10), which the guard lets through;
//   - /etc/hosts names them: pub.test (IPv4), pub6.test (IPv6), other.test
//     (IPv4, a second host name for the same server) and mixed.test (the
//     public IPv4 address and the private NETNS_PRIVATE_V4);
//   - /etc/nsswitch.conf resolves host names from that file only.
// There is no other device, so nothing can leave the machine. A server of
// the test binds "::" (both families) and is reached under those names.
//
// A test file opts in by using VORN_NETNS_TEST_MAIN() in place of gtest's
// main: the program re-executes itself under unshare with the same
// arguments (listing the tests does not need the namespace).
#include <gtest/gtest.h>

namespace vorn::test {

inline constexpr const char* NETNS_PUBLIC_V4 = "240.0.0.10";
inline constexpr const char* NETNS_PUBLIC_V6 = "2001:db8::10";
inline constexpr const char* NETNS_PRIVATE_V4 = "10.0.0.7";

// Returns inside the namespace, set up; re-executes the program there when
// it is not inside yet. Exits with status 1 when the namespace cannot be
// made or set up.
void enter_test_network_namespace(int argc, char** argv);

bool inside_test_network_namespace();

}  // namespace vorn::test

#define VORN_NETNS_TEST_MAIN()                                \
  int main(int argc, char** argv) {                           \
    ::vorn::test::enter_test_network_namespace(argc, argv);   \
    ::testing::InitGoogleTest(&argc, argv);                   \
    return RUN_ALL_TESTS();                                   \
  }
