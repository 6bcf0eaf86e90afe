// test-labels: integ
#include "platform/process/tree_kill.hpp"
#include "platform/process/proc_info.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_census.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using vorn::platform::Child;
using vorn::test::process_alive;
using vorn::test::read_named_pids;

namespace {

class TreeKillTest : public vorn::test::NoLeftoverProcesses {};

// The fixture script with its three grandchildren, read from its stdout.
struct Tree {
  Child child;
  std::map<std::string, int> grandchildren;  // "plain", "group", "session"
  std::vector<int> all() const {
    std::vector<int> out{child.pid()};
    for (const auto& [k, v] : grandchildren) out.push_back(v);
    return out;
  }
};

Tree start_tree(const std::string& mode = "") {
  std::vector<std::string> argv{"bash", vorn::test::fake_path("process_tree.sh")};
  if (!mode.empty()) argv.push_back(mode);
  auto child = Child::spawn({.argv = argv});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  Tree t{std::move(*child), {}};
  t.grandchildren = read_named_pids(t.child);
  EXPECT_EQ(t.grandchildren.size(), 3u);
  return t;
}

bool all_dead(const std::vector<int>& pids) {
  for (int p : pids)
    if (process_alive(p)) return false;
  return true;
}

bool wait_all_dead(const std::vector<int>& pids) {
  return vorn::test::eventually([&] { return all_dead(pids); });
}

}  // namespace

TEST(TaskkillArgs, ExactlyFourArguments) {
  EXPECT_EQ(vorn::platform::taskkill_tree_args(4242),
            (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
  EXPECT_EQ(vorn::platform::taskkill_tree_args(0), (std::vector<std::string>{"/PID", "0", "/T", "/F"}));
}

TEST_F(TreeKillTest, ForcedKillLeavesNoGrandchildAlive) {
  Tree t = start_tree();
  ASSERT_EQ(t.grandchildren.size(), 3u);
  // The fixture is what it claims: one grandchild leads its own group, one
  // its own session.
  vorn::platform::detail::ProcStat st;
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(t.grandchildren["group"], st));
  EXPECT_EQ(st.pgid, t.grandchildren["group"]);
  EXPECT_EQ(st.sid, t.child.pid());
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(t.grandchildren["session"], st));
  EXPECT_EQ(st.sid, t.grandchildren["session"]);
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(t.grandchildren["plain"], st));
  EXPECT_EQ(st.pgid, t.child.pid());

  // A bystander of ours in a session of its own is not touched.
  auto bystander = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(bystander);

  vorn::platform::kill_process_tree(static_cast<std::uint32_t>(t.child.pid()));
  // It returns once they are gone, checked through /proc.
  EXPECT_TRUE(all_dead(t.all()));
  EXPECT_EQ(t.child.wait().signal, SIGKILL);
  EXPECT_TRUE(process_alive(bystander->pid()));
  bystander->kill_tree_and_reap();
}

TEST_F(TreeKillTest, APidThatNoLongerExistsIsSilent) {
  auto bystander = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(bystander);
  auto gone = Child::spawn({.argv = {"true"}});
  ASSERT_TRUE(gone);
  std::uint32_t gone_pid = static_cast<std::uint32_t>(gone->pid());
  gone->wait();

  auto t0 = std::chrono::steady_clock::now();
  vorn::platform::kill_process_tree(gone_pid);
  vorn::platform::kill_process_tree(4000000000u);  // beyond any pid
  vorn::platform::kill_process_tree(0);
  vorn::platform::kill_process_tree(1);
  vorn::platform::kill_process_tree(static_cast<std::uint32_t>(::getpid()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vorn::test::kPatience);
  EXPECT_TRUE(process_alive(bystander->pid()));
  EXPECT_TRUE(process_alive(static_cast<int>(::getppid())));
  bystander->kill_tree_and_reap();
}

TEST_F(TreeKillTest, SessionOfAnEndedRootIsStillSwept) {
  Tree t = start_tree("exit");
  ASSERT_EQ(t.grandchildren.size(), 3u);
  int root = t.child.pid();
  EXPECT_EQ(t.child.wait().exit_code(), 0);  // reaped: its pid is free now
  ASSERT_TRUE(process_alive(t.grandchildren["plain"]));

  vorn::platform::kill_process_tree(static_cast<std::uint32_t>(root));
  // The members of its session (its group and the job group) are found
  // without the root; the one that left the session with a parent already
  // gone is out of reach of a tree walk.
  EXPECT_TRUE(all_dead({t.grandchildren["plain"], t.grandchildren["group"]}));
  ASSERT_TRUE(process_alive(t.grandchildren["session"]));
  ::kill(t.grandchildren["session"], SIGKILL);
}

TEST_F(TreeKillTest, GracefulKillReturnsAtOnceAndForcesAfter400ms) {
  Tree t = start_tree("ignore-term");
  ASSERT_EQ(t.grandchildren.size(), 3u);
  auto t0 = std::chrono::steady_clock::now();
  vorn::platform::kill_process_tree_gracefully(static_cast<std::uint32_t>(t.child.pid()));
  // It returns before the forced step: SIGTERM is ignored by the whole tree,
  // so nothing has ended yet. (How long the call takes is not measured: the
  // walk of /proc it makes can take longer than 400ms on a busy machine,
  // and the forced step is counted from the end of that walk.)
  for (int pid : t.all()) EXPECT_TRUE(process_alive(pid)) << pid;
  ASSERT_TRUE(wait_all_dead(t.all()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_EQ(t.child.wait().signal, SIGKILL);
}

TEST_F(TreeKillTest, GracefulKillAsksTheTreeToCloseFirst) {
  Tree t = start_tree();
  ASSERT_EQ(t.grandchildren.size(), 3u);
  vorn::platform::kill_process_tree_gracefully(static_cast<std::uint32_t>(t.child.pid()));
  ASSERT_TRUE(wait_all_dead(t.all()));
  // Ended by the close request, not by the forced step.
  EXPECT_EQ(t.child.wait().signal, SIGTERM);
  // Let the deferred forced kill run while the test still watches: it finds
  // the pid free (or taken by someone else) and does nothing.
  auto bystander = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(bystander);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(process_alive(bystander->pid()));
  bystander->kill_tree_and_reap();
}

TEST_F(TreeKillTest, KillGuardAndHandleEndTheWholeTree) {
  std::vector<int> pids;
  {
    Tree t = start_tree();
    ASSERT_EQ(t.grandchildren.size(), 3u);
    pids = t.all();
    vorn::platform::ChildKillGuard guard(std::move(t.child));
  }
  EXPECT_TRUE(all_dead(pids));
  vorn::platform::detail::ProcStat st;
  EXPECT_FALSE(vorn::platform::detail::read_proc_stat(pids[0], st)) << "the child was not reaped";

  Tree t = start_tree();
  ASSERT_EQ(t.grandchildren.size(), 3u);
  t.child.handle().kill_tree();
  EXPECT_TRUE(all_dead(t.all()));
  EXPECT_EQ(t.child.wait().signal, SIGKILL);
}

TEST_F(TreeKillTest, ATreeThatKeepsForkingIsFrozenAndKilled) {
  // Each process starts another before it sleeps: a chain that grows while
  // the kill runs.
  auto child = Child::spawn(
      {.argv = vorn::platform::shell_argv(
           "f() { sleep 0.01; f & sleep 30; }; f & f & sleep 30")});
  ASSERT_TRUE(child);
  // The chain is growing: a few links exist beside the two first shells.
  ASSERT_TRUE(vorn::test::eventually([] { return vorn::test::live_descendants().size() >= 6; }));
  vorn::platform::kill_process_tree(static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(child->wait().signal, SIGKILL);
  // The teardown checks that nothing of the chain is left.
}

TEST_F(TreeKillTest, ASessionLeaderBelowAnIntermediateShellDies) {
  // root sh -> sh -> setsid sleep: the sleep is in neither the root's session
  // nor its group, and not a child of the root; only the walk down the
  // parent links reaches it.
  auto child = Child::spawn({.argv = vorn::platform::shell_argv(
                                 "sh -c 'setsid sleep 600 & s=$!; "
                                 "until [ \"$(cut -d \" \" -f6 /proc/$s/stat)\" = \"$s\" ]; do sleep 0.01; done; "
                                 "echo \"deep $s\"; echo ready; wait' & wait")});
  ASSERT_TRUE(child) << child.error();
  auto pids = read_named_pids(*child);
  ASSERT_EQ(pids.count("deep"), 1u);
  const int deep = pids["deep"];
  vorn::platform::detail::ProcStat st;
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(deep, st));
  EXPECT_EQ(st.sid, deep);
  EXPECT_EQ(st.pgid, deep);
  ASSERT_NE(st.ppid, child->pid()) << "the sleep must sit below an intermediate shell";
  vorn::platform::detail::ProcStat parent;
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(st.ppid, parent));
  EXPECT_EQ(parent.sid, child->pid());

  vorn::platform::kill_process_tree(static_cast<std::uint32_t>(child->pid()));
  EXPECT_TRUE(all_dead({child->pid(), st.ppid, deep}));
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST_F(TreeKillTest, ARootWhoseStartTimeNoLongerMatchesIsLeftAlone) {
  // What a kill holds when the pid it was given passed to another process
  // after the recorded one ended: every process now behind that pid, and
  // every process of the tree, stays alive.
  Tree t = start_tree();
  ASSERT_EQ(t.grandchildren.size(), 3u);
  const int root = t.child.pid();
  const auto real = vorn::platform::detail::observe_root(root);
  ASSERT_TRUE(real.seen);
  using vorn::platform::detail::TreeKillMode;
  using vorn::platform::detail::TreeRoot;
  struct Case {
    const char* name;
    TreeRoot recorded;
  };
  const std::vector<Case> cases = {
      {"started later", {.pid = root, .seen = true, .starttime = real.starttime + 1}},
      {"started earlier", {.pid = root, .seen = true, .starttime = real.starttime - 1}},
      {"no process held the pid", {.pid = root, .seen = false, .starttime = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::platform::detail::kill_tree(c.recorded, TreeKillMode::Forced);
    vorn::platform::detail::kill_tree(c.recorded, TreeKillMode::Graceful);
    vorn::platform::detail::kill_tree_gracefully(c.recorded);
  }
  // Past the deferred forced step of the graceful kills.
  std::this_thread::sleep_for(vorn::platform::GRACEFUL_KILL_DELAY + 300ms);
  for (int pid : t.all()) {
    EXPECT_TRUE(process_alive(pid)) << pid;
    vorn::platform::detail::ProcStat st;
    ASSERT_TRUE(vorn::platform::detail::read_proc_stat(pid, st));
    EXPECT_NE(st.state, 'T') << pid << " was left stopped";
  }

  // The start time it really has does reach the tree.
  vorn::platform::detail::kill_tree(real, TreeKillMode::Forced);
  EXPECT_TRUE(all_dead(t.all()));
  EXPECT_EQ(t.child.wait().signal, SIGKILL);
}

TEST_F(TreeKillTest, APinnedProcessIsKilledWithItsTreeAndNothingOnceItEnded) {
  using vorn::platform::PinnedProcess;
  EXPECT_FALSE(PinnedProcess::pin(0).valid());
  EXPECT_FALSE(PinnedProcess::pin(0x3ffffff0).valid());  // no process holds it

  Tree t = start_tree();
  const PinnedProcess pinned = PinnedProcess::pin(static_cast<std::uint32_t>(t.child.pid()));
  ASSERT_TRUE(pinned.valid());
  EXPECT_EQ(pinned.pid(), t.child.pid());
  pinned.kill_tree_gracefully();
  EXPECT_TRUE(wait_all_dead(t.all()));
  EXPECT_NE(t.child.wait().signal, 0);
  // Reaped: its pid may belong to anyone now, and a kill through the pin
  // reaches nobody.
  pinned.kill_tree();
  pinned.kill_tree_gracefully();

  // A zombie is not pinned.
  auto zombie = Child::spawn({.argv = {"true"}});
  ASSERT_TRUE(zombie) << zombie.error();
  ASSERT_TRUE(vorn::test::eventually([&] {
    vorn::platform::detail::ProcStat st;
    return vorn::platform::detail::read_proc_stat(zombie->pid(), st) && st.state == 'Z';
  }));
  EXPECT_FALSE(PinnedProcess::pin(static_cast<std::uint32_t>(zombie->pid())).valid());
  zombie->wait();
}
