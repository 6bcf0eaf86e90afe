#pragma once
// Tests of what happens once a pid has passed to another process. The test
// program runs as the first process of a pid namespace of its own (`unshare
// --pid --fork --mount-proc`, with `--map-root-user` when not run as root),
// where it may choose the pid the next process gets: a child can be reaped
// and its pid handed to a new process on purpose.
//
// A test file opts in by using VORN_PID_NAMESPACE_TEST_MAIN() in place of
// gtest's main: the program re-executes itself under unshare with the same
// arguments (listing the tests does not need the namespace).
#include <gtest/gtest.h>

#include "platform/process/process.hpp"

namespace vorn::test {

// Returns inside the namespace; re-executes the program there when it is
// not inside yet. Exits with status 1 when the namespace cannot be made.
void enter_test_pid_namespace(int argc, char** argv);

bool inside_test_pid_namespace();

// Makes the next process (or thread) created in the namespace get `pid`
// (through /proc/sys/kernel/ns_last_pid); false when that cannot be set.
bool next_pid_will_be(int pid);

// A `sleep 60` child (invalid, with a test failure, when it cannot start).
platform::Child start_sleeper();

// Kills and reaps `old`, then starts a sleeper that is handed its pid; each
// step that fails is a test failure.
platform::Child reap_and_reuse_pid(platform::Child& old);

}  // namespace vorn::test

#define VORN_PID_NAMESPACE_TEST_MAIN()                      \
  int main(int argc, char** argv) {                         \
    ::vorn::test::enter_test_pid_namespace(argc, argv);     \
    ::testing::InitGoogleTest(&argc, argv);                 \
    return RUN_ALL_TESTS();                                 \
  }
