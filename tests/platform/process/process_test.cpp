// test-labels: integ
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/pipes.hpp"
#include "platform/process/tree_kill.hpp"
#include "support/process_census.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::platform::Child;
using vorn::platform::OutputMode;
using vorn::platform::run_and_collect;
using vorn::platform::RunOptions;
using vorn::platform::SessionMode;
using vorn::platform::SpawnOptions;
using vorn::platform::StdinMode;

namespace {

class ProcessTest : public vorn::test::NoLeftoverProcesses {};

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-proc-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? fs::path(d) : fs::path();
}

}  // namespace

TEST_F(ProcessTest, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  auto out = run_and_collect({.argv = {"printf", "%s\\n", "a b", "; echo hacked", "$HOME", "*"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "a b\n; echo hacked\n$HOME\n*\n");
  EXPECT_TRUE(out->status.success());
  EXPECT_FALSE(out->timed_out);
}

TEST_F(ProcessTest, ANicenessHoldsFromTheChildsFirstInstructionAndLeavesOursAlone) {
  const int ours = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  for (int i = 0; i < 20; ++i) {  // the program reads its niceness at once
    auto out = run_and_collect({.argv = {"nice"}, .niceness = 10});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_bytes, std::to_string(std::max(ours, 10)) + "\n");
  }
  auto plain = run_and_collect({.argv = {"nice"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->stdout_bytes, std::to_string(ours) + "\n");
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ours);
}

// A caller that is already nicer than asked (a program started with `nice`)
// passes its own niceness on: the child is not made more urgent, and the
// spawn does not fail for want of the privilege to lower a niceness.
TEST_F(ProcessTest, ACallerNicerThanAskedPassesItsOwnNicenessOn) {
  std::optional<vorn::Result<vorn::platform::RunOutput>> out;
  int caller = 0;
  std::thread([&] {
    const auto self = static_cast<id_t>(::gettid());
    ASSERT_EQ(::setpriority(PRIO_PROCESS, self, 15), 0);
    caller = ::getpriority(PRIO_PROCESS, self);
    out = run_and_collect({.argv = {"nice"}, .niceness = 10});
  }).join();
  ASSERT_EQ(caller, 15);
  ASSERT_TRUE(out && *out) << (out ? out->error() : "not run");
  EXPECT_EQ((*out)->stdout_bytes, "15\n");
}

TEST_F(ProcessTest, WorkingFolderAndEnvironmentOverlays) {
  fs::path dir = make_temp_dir();
  ::setenv("VORN_TEST_INHERITED", "from-parent", 1);  // before any thread of ours runs
  ::setenv("VORN_TEST_REMOVED", "gone?", 1);
  vorn::platform::set_child_env_var("VORN_APP_CONFIG_DIR", "/cfg/global");
  vorn::platform::set_child_env_var("VORN_TEST_OVERRIDDEN", "global");

  SpawnOptions o;
  o.argv = vorn::platform::shell_argv(
      "pwd; echo \"$VORN_TEST_INHERITED|${VORN_TEST_REMOVED-unset}|$VORN_APP_CONFIG_DIR|"
      "$VORN_TEST_OVERRIDDEN|$VORN_TEST_NEW\"");
  o.cwd = dir.string();
  o.env = {{"VORN_TEST_REMOVED", std::nullopt},
           {"VORN_TEST_OVERRIDDEN", "local"},
           {"VORN_TEST_NEW", "new value; with spaces"}};
  auto out = run_and_collect(o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, dir.string() + "\nfrom-parent|unset|/cfg/global|local|new value; with spaces\n");

  // A child started later sees the process-wide overlay too, and our own
  // environment was never touched.
  auto again = run_and_collect({.argv = vorn::platform::shell_argv("echo \"$VORN_TEST_OVERRIDDEN\"")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stdout_bytes, "global\n");
  EXPECT_EQ(std::getenv("VORN_APP_CONFIG_DIR"), nullptr);

  SpawnOptions clean;
  clean.argv = {"/usr/bin/env"};
  clean.clear_env = true;
  clean.env = {{"ONLY", "this"}};
  auto bare = run_and_collect(clean);
  ASSERT_TRUE(bare);
  // The process-wide overlay still applies to a cleared environment.
  EXPECT_EQ(bare->stdout_bytes, "VORN_APP_CONFIG_DIR=/cfg/global\nVORN_TEST_OVERRIDDEN=global\nONLY=this\n");
  fs::remove_all(dir);
}

TEST_F(ProcessTest, ProgramIsLookedUpOnTheChildsPath) {
  fs::path dir = make_temp_dir();
  fs::path tool = dir / "vorn-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho fake tool ran\n";
  fs::permissions(tool, fs::perms::owner_all);
  fs::create_directory(dir / "vorn-folder-tool");

  auto out = run_and_collect({.argv = {"vorn-fake-tool"}, .env = {{"PATH", dir.string() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "fake tool ran\n");

  // Not on the child's PATH: not found, and a folder never counts.
  auto missing = Child::spawn({.argv = {"vorn-fake-tool"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = Child::spawn({.argv = {"vorn-folder-tool"}, .env = {{"PATH", dir.string()}}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "No such file or directory (os error 2)");
  auto folder_path = Child::spawn({.argv = {(dir / "vorn-folder-tool").string()}});
  ASSERT_FALSE(folder_path);
  EXPECT_EQ(folder_path.error(), "Permission denied (os error 13)");
  auto bad_cwd = Child::spawn({.argv = {"true"}, .cwd = (dir / "no-such-folder").string()});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory (os error 2)");
  auto empty = Child::spawn({});
  ASSERT_FALSE(empty);
  fs::remove_all(dir);
}

TEST_F(ProcessTest, StdinIsEmptyUnlessAPipeIsAskedFor) {
  // `cat` on /dev/null ends at once instead of waiting on our terminal.
  auto out = run_and_collect({.argv = {"cat"}}, {.timeout = 5s});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_bytes, "");

  // Large input and large output on both pipes at once do not deadlock.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto echoed = run_and_collect(
      {.argv = vorn::platform::shell_argv("head -c 300000 /dev/zero >&2; cat")},
      {.stdin_bytes = big, .timeout = 20s});
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(echoed->timed_out);
  EXPECT_EQ(echoed->stdout_bytes, big);
  EXPECT_EQ(echoed->stderr_bytes.size(), 300000u);
}

TEST_F(ProcessTest, SessionAndGroupModes) {
  auto session = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(session);
  vorn::platform::detail::ProcStat st;
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(session->pid(), st));
  EXPECT_EQ(st.sid, session->pid());
  EXPECT_EQ(st.pgid, session->pid());
  {
    // No controlling terminal: field 7 of stat (tty_nr) is 0.
    std::ifstream in("/proc/" + std::to_string(session->pid()) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    for (int i = 0; i < 5; ++i) fields >> f;  // state ppid pgrp session tty_nr
    EXPECT_EQ(f, "0");
  }
  auto group = Child::spawn({.argv = {"sleep", "30"}, .session = SessionMode::NewProcessGroup});
  ASSERT_TRUE(group);
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(group->pid(), st));
  EXPECT_EQ(st.pgid, group->pid());
  EXPECT_EQ(st.sid, static_cast<int>(::getsid(0)));
  EXPECT_EQ(session->kill_tree_and_reap().signal, SIGKILL);
  EXPECT_EQ(group->kill_tree_and_reap().signal, SIGKILL);
}

TEST_F(ProcessTest, NoDescriptorOfOursLeaksIntoAChild) {
  // A descriptor opened without O_CLOEXEC (as a library might) stays out.
  fs::path dir = make_temp_dir();
  std::string probe = (dir / "leak-probe").string();
  int leaky = ::open(probe.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaky, 3);
  auto a = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(a);
  auto b = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(b);
  // What b holds: /dev/null as stdin, its own two pipes, and nothing of ours
  // (the program itself may briefly open files of its own, such as locales).
  std::string fd_dir = "/proc/" + std::to_string(b->pid()) + "/fd";
  std::vector<std::string> pipes;
  for (const auto& e : fs::directory_iterator(fd_dir)) {
    std::error_code ec;
    std::string target = fs::read_symlink(e.path(), ec).string();
    EXPECT_NE(target, probe);
    if (target.rfind("pipe:", 0) == 0) pipes.push_back(e.path().filename().string());
  }
  std::sort(pipes.begin(), pipes.end());
  EXPECT_EQ(pipes, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(fs::read_symlink(fd_dir + "/0").string(), "/dev/null");
  ::close(leaky);

  // a's stdout reaches its end when a dies, although b still runs: b holds
  // no copy of a's pipe.
  vorn::UniqueFd a_out = a->take_stdout();
  a->kill_tree_and_reap();
  char c;
  EXPECT_EQ(::read(a_out.get(), &c, 1), 0);
  b->kill_tree_and_reap();
  fs::remove_all(dir);
}

// A descriptor handed over on purpose arrives as 3 in either way of starting
// a child, whatever number it has here (3 itself included, which the report
// pipe of a forked start may also hold), and it is the child's only one
// beyond its standard streams.
TEST_F(ProcessTest, APassedDescriptorArrivesAsThreeAndAloneBesideTheStandardStreams) {
  for (bool ends_with_us : {false, true}) {
    for (bool at_three : {false, true}) {
      SCOPED_TRACE(testing::Message() << "end_with_parent=" << ends_with_us << " at_three=" << at_three);
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      // Both ends out of the way of 3 first, then the write end onto 3 or
      // well above it.
      vorn::UniqueFd r(::fcntl(fds[0], F_DUPFD_CLOEXEC, 10)), w(::fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
      ::close(fds[0]);
      ::close(fds[1]);
      ASSERT_TRUE(r && w);
      if (at_three) {
        if (::fcntl(3, F_GETFD) != -1) continue;  // held by the test runner itself
        w.reset(::fcntl(w.get(), F_DUPFD_CLOEXEC, 3));
        ASSERT_EQ(w.get(), 3);
      }
      auto c = Child::spawn({.argv = {"sh", "-c", "echo passed >&3; ls /proc/self/fd"},
                             .end_with_parent = ends_with_us,
                             .pass_fd = w.get()});
      ASSERT_TRUE(c) << c.error();
      w.reset();
      std::string via3;
      char buf[256];
      for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) via3.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(via3, "passed\n");
      vorn::UniqueFd out = c->take_stdout();
      std::string listed;
      for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) listed.append(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(c->wait().code, 0);
      // ls lists its own directory handle too: 0-3 and that one.
      std::vector<std::string> names;
      std::istringstream lines(listed);
      for (std::string l; std::getline(lines, l);) names.push_back(l);
      ASSERT_EQ(names.size(), 5u) << listed;
      EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
                (std::vector<std::string>{"0", "1", "2", "3"}));
    }
  }
}

TEST_F(ProcessTest, ExitStatusesAndDescriptions) {
  auto three = run_and_collect({.argv = vorn::platform::shell_argv("exit 3")});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->status.exit_code(), 3);
  EXPECT_FALSE(three->status.success());
  EXPECT_EQ(three->status.describe(), "exit status: 3");

  auto killed = run_and_collect({.argv = vorn::platform::shell_argv("kill -TERM $$")});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.exit_code(), std::nullopt);
  EXPECT_EQ(killed->status.signal, SIGTERM);
  EXPECT_EQ(killed->status.describe(), "signal: 15 (SIGTERM)");
}

TEST_F(ProcessTest, WaitWithDeadlineAndTryWait) {
  auto child = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait(), std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(child->wait_for(150ms), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, vorn::test::kPatience);
  EXPECT_TRUE(child->signal(SIGKILL));
  auto s = child->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGKILL);
  // Every later look gives the same status; signals go nowhere now.
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_FALSE(child->signal(SIGKILL));
  EXPECT_FALSE(child->handle().signal(SIGKILL));
  EXPECT_TRUE(child->handle().has_exited());

  auto quick = Child::spawn({.argv = {"true"}});
  ASSERT_TRUE(quick);
  auto q = quick->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->success());
}

TEST_F(ProcessTest, AHandleOnAnotherThreadEndsAChildThatTheOwnerWaitsFor) {
  auto child = Child::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  auto handle = child->handle();
  std::thread killer([handle] {
    std::this_thread::sleep_for(100ms);
    handle.kill_tree();
  });
  auto s = child->wait_for(vorn::test::kPatience);
  killer.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGKILL);
}

TEST_F(ProcessTest, TimeoutKillsTheTreeAndKeepsWhatWasWritten) {
  auto t0 = std::chrono::steady_clock::now();
  auto out = run_and_collect({.argv = vorn::platform::shell_argv("echo partial; sleep 300 & sleep 300")},
                             {.timeout = 200ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->stdout_bytes, "partial\n");
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vorn::test::kPatience);  // the sleeps take 300 s
}

TEST_F(ProcessTest, SpawnsAreRefusedOnceShutdownBegins) {
  vorn::platform::set_spawns_refused(true);
  auto refused = Child::spawn({.argv = {"true"}});
  auto refused_run = run_and_collect({.argv = {"git", "status"}});
  vorn::platform::set_spawns_refused(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to start 'true': the application is shutting down");
  ASSERT_FALSE(refused_run);
  EXPECT_EQ(refused_run.error(), "refusing to start 'git': the application is shutting down");
  EXPECT_TRUE(run_and_collect({.argv = {"true"}}));
}

TEST_F(ProcessTest, SigpipeIsIgnoredHereAndDefaultInChildren) {
  auto child = Child::spawn({.argv = {"sleep", "30"}, .stdin_mode = StdinMode::Pipe});
  ASSERT_TRUE(child);
  struct sigaction sa{};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  unsigned long long ignored = std::stoull(vorn::test::proc_status_field("/proc/" + std::to_string(child->pid()) + "/status", "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

  // Writing to a child that went away fails with EPIPE instead of ending us.
  vorn::UniqueFd in = child->take_stdin();
  child->kill_tree_and_reap();
  EXPECT_EQ(::write(in.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(ProcessTest, DroppedChildIsKilledAndADetachedOneReaped) {
  int pid;
  {
    auto child = Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(vorn::test::process_alive(pid));
  vorn::platform::detail::ProcStat st;
  EXPECT_FALSE(vorn::platform::detail::read_proc_stat(pid, st)) << "left as a zombie";

  auto detached = Child::spawn({.argv = {"sleep", "0.2"}});
  ASSERT_TRUE(detached);
  int dpid = detached->pid();
  detached->detach();
  EXPECT_TRUE(vorn::test::process_alive(dpid));
  // The teardown checks that it ended; here: that it was reaped, not left a zombie.
  EXPECT_TRUE(vorn::test::eventually([&] { return !vorn::platform::detail::read_proc_stat(dpid, st); }));
}

TEST_F(ProcessTest, FeederAndTailReadersAroundARealChild) {
  // The shape the agent runs use: a prompt fed on a thread of its own, both
  // outputs drained on threads of their own, bounded joins.
  auto child = Child::spawn({.argv = vorn::platform::shell_argv("cat; echo done >&2"),
                             .stdin_mode = StdinMode::Pipe});
  ASSERT_TRUE(child);
  std::string prompt(300000, 'p');
  prompt += "END";
  std::thread feeder([prompt, fd = child->take_stdin()]() mutable {
    vorn::platform::write_stdin_and_close(prompt, std::move(fd));
  });
  auto out = vorn::platform::start_drain_thread(child->take_stdout(), 3);
  auto err = vorn::platform::start_drain_thread(child->take_stderr(), 100);
  auto status = child->wait_for(vorn::test::kPatience);
  feeder.join();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(vorn::platform::join_drain_thread_with_deadline(std::move(out), 5s),
            std::string("\xE2\x80\xA6(truncated)\nEND"));
  EXPECT_EQ(vorn::platform::join_drain_thread_with_deadline(std::move(err), 5s), std::string("done\n"));

  // Input for a child that never reads it is dropped without harm.
  auto ignored = run_and_collect({.argv = {"true"}}, {.stdin_bytes = std::string(1 << 20, 'x')});
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->status.success());
}

TEST_F(ProcessTest, WhatAnEndedSessionLeaderLeftBehindIsKilledWithIt) {
  // The leader leaves two jobs in its session: one in its own group, one in
  // a group of its own (as an interactive shell starts jobs), then ends.
  auto child = Child::spawn({.argv = {"bash", "-c", "sleep 300 & echo $!; set -m; sleep 301 & echo $!; exit 0"}});
  ASSERT_TRUE(child) << child.error();
  vorn::UniqueFd out = child->take_stdout();
  std::string text;
  char buf[64];
  ssize_t n;
  while (std::count(text.begin(), text.end(), '\n') < 2 && (n = ::read(out.get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream in(text);
  int a = 0, b = 0;
  in >> a >> b;
  ASSERT_TRUE(child->wait_for(vorn::test::kPatience));  // ended and reaped
  ASSERT_TRUE(vorn::test::process_alive(a) && vorn::test::process_alive(b)) << text;

  child->kill_tree_and_reap();  // the leader is gone: nothing reached through it
  EXPECT_TRUE(vorn::test::process_alive(a));
  EXPECT_TRUE(vorn::test::process_alive(b));
  child->kill_tree_with_remains_and_reap();
  // Killed, and reaped by this test process (their subreaper).
  EXPECT_TRUE(vorn::test::eventually([&] {
    vorn::test::reap_stray_zombies();
    return !vorn::test::process_alive(a) && !vorn::test::process_alive(b);
  }));
}

TEST_F(ProcessTest, ChildrenThatEndWithUsOrKeepOrphansStartLikeAnyOther) {
  struct Flags {
    bool end_with_parent, keep_orphans;
  };
  fs::path dir = make_temp_dir();
  for (Flags f : {Flags{true, false}, Flags{false, true}, Flags{true, true}}) {
    SCOPED_TRACE(testing::Message() << "end_with_parent=" << f.end_with_parent << " keep_orphans=" << f.keep_orphans);
    // Started from a thread that ends at once, as start-up threads do.
    std::optional<vorn::Result<Child>> started;
    std::thread([&] {
      started = Child::spawn({.argv = {"sh", "-c", "pwd; echo \"$VORN_T\"; cat; exit 7"},
                              .cwd = dir.string(),
                              .env = {{"VORN_T", "t"}},
                              .stdin_mode = StdinMode::Pipe,
                              .end_with_parent = f.end_with_parent,
                              .keep_orphans = f.keep_orphans});
    }).join();
    ASSERT_TRUE(started && *started) << (started && !*started ? started->error() : "");
    Child c = std::move(**started);
    vorn::platform::detail::ProcStat st;
    ASSERT_TRUE(vorn::platform::detail::read_proc_stat(c.pid(), st));
    EXPECT_EQ(st.sid, c.pid());
    EXPECT_EQ(st.ppid, static_cast<int>(::getpid()));
    vorn::platform::write_stdin_and_close("in\n", c.take_stdin());
    vorn::UniqueFd out = c.take_stdout();
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(text, dir.string() + "\nt\nin\n");
    EXPECT_EQ(c.wait().code, 7);

    // Failures are reported as for any spawn.
    auto missing = Child::spawn({.argv = {(dir / "nothing").string()}, .end_with_parent = f.end_with_parent,
                                 .keep_orphans = f.keep_orphans});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto bad_cwd = Child::spawn({.argv = {"true"}, .cwd = (dir / "nowhere").string(),
                                 .end_with_parent = f.end_with_parent, .keep_orphans = f.keep_orphans});
    ASSERT_FALSE(bad_cwd);
    EXPECT_EQ(bad_cwd.error(), "No such file or directory (os error 2)");
  }
  fs::remove_all(dir);
}

TEST_F(ProcessTest, AChildThatKeepsOrphansAdoptsAJobWhoseParentEnded) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    auto c = Child::spawn({.argv = {"sh", "-c", "(setsid sleep 30 & echo $!); echo end; sleep 30"}, .keep_orphans = keep});
    ASSERT_TRUE(c) << c.error();
    vorn::UniqueFd out = c->take_stdout();
    std::string text;
    char buf[64];
    while (text.find("end\n") == std::string::npos) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      text.append(buf, static_cast<std::size_t>(n));
    }
    const int job = std::stoi(text);
    vorn::platform::detail::ProcStat st;
    // The subshell has ended once `end` is printed; the job's new parent:
    ASSERT_TRUE(vorn::test::eventually([&] {
      return vorn::platform::detail::read_proc_stat(job, st) &&
             (st.ppid == c->pid() || st.ppid == static_cast<int>(::getpid()) || st.ppid == 1);
    })) << "the job was never taken over";
    // With it, the job stays in the child's tree, where a tree kill finds it.
    EXPECT_EQ(st.ppid == c->pid(), keep);
    c->kill_tree_and_reap();
    if (!keep) ::kill(job, SIGKILL);
    EXPECT_TRUE(vorn::test::wait_for_no_descendants(5s).empty());
  }
}
