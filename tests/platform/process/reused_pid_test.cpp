// test-labels: integ
// A process kept by its pidfd after it was reaped and its pid went to a new
// process: every kill through the pidfd reaches nothing, while the same pid
// used raw reaches the new process (the control that shows the pid was
// really handed on). Runs in a pid namespace of its own, where the next pid
// can be chosen.
#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/process/pinned_process.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/process/tree_kill.hpp"
#include "support/pid_namespace.hpp"

using vorn::platform::Child;
using vorn::test::reap_and_reuse_pid;
using vorn::test::start_sleeper;

TEST(ReusedPid, KillsThroughAPidfdNeverReachTheNextHolderOfThePid) {
  ASSERT_TRUE(vorn::test::inside_test_pid_namespace());
  Child old = start_sleeper();
  ASSERT_TRUE(old.valid());
  const int pid = old.pid();
  const auto pinned = vorn::platform::PinnedProcess::pin(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(pinned.valid());
  vorn::UniqueFd pidfd = vorn::platform::open_pidfd(pid);
  ASSERT_TRUE(pidfd);
  EXPECT_EQ(vorn::platform::send_signal_through_pidfd(pidfd.get(), 0), 0);  // while it runs
  auto root = vorn::platform::detail::observe_root(pid);
  ASSERT_TRUE(root.seen);
  root.pidfd = pidfd.get();

  Child fresh = reap_and_reuse_pid(old);
  ASSERT_EQ(fresh.pid(), pid);
  ASSERT_EQ(::kill(pid, 0), 0);  // the raw pid names the new process

  // The reaped process is gone for good: ESRCH, whoever holds its pid.
  EXPECT_TRUE(vorn::platform::pidfd_process_ended(pidfd.get()));
  EXPECT_EQ(vorn::platform::send_signal_through_pidfd(pidfd.get(), SIGKILL), ESRCH);
  EXPECT_EQ(pinned.signal(SIGKILL), ESRCH);
  pinned.kill_tree();
  pinned.kill_tree_with_remains();
  pinned.kill_tree_gracefully();
  vorn::platform::detail::kill_tree(root, vorn::platform::detail::TreeKillMode::Forced);
  // Each kill above returns once what it signalled has ended.
  EXPECT_FALSE(fresh.try_wait()) << "the new holder of the pid was killed";

  // The control: a kill by the bare pid reaches the new process.
  vorn::platform::kill_process_tree(static_cast<std::uint32_t>(pid));
  auto ended = fresh.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
}

VORN_PID_NAMESPACE_TEST_MAIN()
