// test-labels: integ
// The start of a program that stands on its own (the restart, the relaunch,
// a staged installer): whatever state this process is in, the program starts
// clean, and nothing of it stays behind once it ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "platform/process/tree_kill.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::platform::spawn_detached;

namespace {

class SpawnDetachedTest : public vorn::test::NoLeftoverProcesses {};

std::string proc_file(int pid, const std::string& name) {
  return vorn::test::read_file_text("/proc/" + std::to_string(pid) + "/" + name);
}

bool has_bit(const std::string& hex_mask, int sig) {
  return (std::stoull(hex_mask, nullptr, 16) >> (sig - 1)) & 1u;
}

// True once no process holds `pid` any more, not even as a zombie: it was
// reaped.
bool wait_until_reaped(int pid) {
  vorn::platform::detail::ProcStat st;
  return vorn::test::eventually([&] { return !vorn::platform::detail::read_proc_stat(pid, st); });
}

// Ignores SIGTERM and SIGPIPE process-wide and blocks SIGUSR2 in this
// thread, as a program may have them when it restarts itself; all undone
// when it goes.
class DisturbedSignals {
 public:
  DisturbedSignals() {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGTERM, &ign, &old_term_);
    ::sigaction(SIGPIPE, &ign, &old_pipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~DisturbedSignals() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }

 private:
  struct sigaction old_term_{}, old_pipe_{};
  sigset_t old_mask_{};
};

}  // namespace

TEST_F(SpawnDetachedTest, StartsInANewSessionWithDefaultSignalsAndNoneOfOurDescriptors) {
  vorn::platform::set_child_env_var("VORN_TEST_CHILD_OVERLAY", "for tools only");
  // Descriptors another thread might hold open without close-on-exec.
  int stray = ::open("/dev/null", O_RDONLY);
  int stray_pipe[2];
  ASSERT_EQ(::pipe(stray_pipe), 0);
  ASSERT_GE(stray, 3);
  // Our stdin is a pipe while it starts, so that /dev/null in the program
  // cannot be an inherited one.
  int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(stray_pipe[0], 0), 0);

  int pid = -1;
  {
    DisturbedSignals disturbed;
    // The parent really is in that state (the mask is this thread's).
    const std::string self = "/proc/thread-self/status";
    EXPECT_TRUE(has_bit(vorn::test::proc_status_field(self, "SigIgn"), SIGTERM));
    EXPECT_TRUE(has_bit(vorn::test::proc_status_field(self, "SigIgn"), SIGPIPE));
    EXPECT_TRUE(has_bit(vorn::test::proc_status_field(self, "SigBlk"), SIGUSR2));
    auto started = spawn_detached("sleep", {"vorn-relaunched", "30"});
    EXPECT_TRUE(started) << started.error();
    if (started) pid = *started;
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(stray);
  ::close(stray_pipe[0]);
  ::close(stray_pipe[1]);
  ASSERT_GT(pid, 0);

  // The spawn returns while the kernel still sets up the new program's
  // argument pages: wait until they can be read.
  EXPECT_TRUE(vorn::test::eventually([&] { return !proc_file(pid, "cmdline").empty(); }));

  vorn::platform::detail::ProcStat st;
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(pid, st));
  EXPECT_EQ(st.sid, pid) << "not in a session of its own";
  EXPECT_EQ(st.pgid, pid);
  EXPECT_EQ(st.ppid, ::getpid());

  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  // Every disposition a program can set is back to the default. The C
  // library keeps the signals it reserves for itself (from __SIGRTMIN up to
  // SIGRTMIN) ignored through its posix_spawn, and no sigaction can change
  // them; a program of that library takes them over when it needs them.
  unsigned long long reserved = 0;
  for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
  EXPECT_EQ(std::stoull(vorn::test::proc_status_field(status, "SigIgn"), nullptr, 16) & ~reserved, 0u)
      << vorn::test::proc_status_field(status, "SigIgn");
  EXPECT_EQ(vorn::test::proc_status_field(status, "SigBlk"), "0000000000000000");

  // The program file is the one named; argv[0] is the caller's.
  EXPECT_EQ(proc_file(pid, "cmdline"), std::string("vorn-relaunched\0" "30\0", 19));

  // The program's own loader opens and closes its libraries at start; a
  // descriptor of ours would stay for good.
  auto open_fds = [pid] {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.insert(e.path().filename().string());
    }
    return fds;
  };
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  vorn::test::eventually([&] { return (fds = open_fds()) == standard; });
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  // Its stdout and stderr are ours.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), fs::read_symlink("/proc/self/fd/2"));

  // Our environment as it is, without the overlay meant for the tools we run.
  std::string environ_bytes = proc_file(pid, "environ");
  const char* path = ::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(environ_bytes.find(std::string("PATH=") + path + '\0'), std::string::npos);
  EXPECT_EQ(environ_bytes.find("VORN_TEST_CHILD_OVERLAY"), std::string::npos);

  // Nobody kills it for us: it still runs after a while. Once it ends, a
  // thread of ours reaps it, so not even a zombie is left.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(vorn::test::process_alive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until_reaped(pid));
}

TEST_F(SpawnDetachedTest, StartsEvenOnceSpawnsAreRefused) {
  // The relaunch and the restart happen after the exit clean-up.
  vorn::platform::set_spawns_refused(true);
  auto refused = vorn::platform::Child::spawn({.argv = {"true"}});
  auto started = spawn_detached("/bin/sh", {"sh", "-c", "exit 3"});
  vorn::platform::set_spawns_refused(false);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(wait_until_reaped(*started));
}

TEST_F(SpawnDetachedTest, AProgramThatCannotStartIsAnOsErrorText) {
  vorn::test::TempDir dir;
  fs::path not_executable = dir.path / "installer";
  vorn::test::write_file_text(not_executable, "#!/bin/sh\n");
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string program;
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir.path / "missing").string(), {"missing"}, "No such file or directory (os error 2)"},
      {"vorn-no-such-program-anywhere", {"x"}, "No such file or directory (os error 2)"},
      {not_executable.string(), {"installer", "/S"}, "Permission denied (os error 13)"},
      {"/bin/true", {}, "cannot start a process: empty argument list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = spawn_detached(c.program, c.argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(SpawnDetachedTest, ProgramStartedFromAnOpenFileRunsThatFileWithItAsFdThree) {
  vorn::test::TempDir dir;
  // The program is opened, then its path is taken by another file: what runs
  // is what was opened.
  const fs::path path = dir.path / "program";
  fs::copy_file("/bin/sleep", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  fs::remove(path);
  vorn::test::write_file_text(path, "#!/bin/sh\nexit 7\n");
  int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec: must not leak in

  auto started = vorn::platform::spawn_detached_file(fd, {"vorn-installer", "30"});
  ::close(stray);
  ::close(fd);
  ASSERT_TRUE(started) << started.error();
  const int pid = *started;
  EXPECT_TRUE(vorn::test::eventually([&] { return !proc_file(pid, "cmdline").empty(); }));
  EXPECT_EQ(proc_file(pid, "cmdline"), std::string("vorn-installer\0" "30\0", 18));
  vorn::platform::detail::ProcStat st;
  ASSERT_TRUE(vorn::platform::detail::read_proc_stat(pid, st));
  EXPECT_EQ(st.sid, pid);
  // The loader opens and closes its libraries at start; ours would stay.
  auto open_fds = [pid] {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.insert(e.path().filename().string());
    }
    return fds;
  };
  const std::set<std::string> expected{"0", "1", "2", "3"};
  std::set<std::string> fds;
  vorn::test::eventually([&] { return (fds = open_fds()) == expected; });
  EXPECT_EQ(fds, expected);
  // It still runs (the replacement would have exited at once) as the removed file.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(vorn::test::process_alive(pid));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), path.string() + " (deleted)");
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until_reaped(pid));

  // A file without execute permission, and no file at all.
  const fs::path plain = dir.path / "plain";
  vorn::test::write_file_text(plain, "#!/bin/sh\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  int pfd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
  auto refused = vorn::platform::spawn_detached_file(pfd, {"installer"});
  ::close(pfd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  EXPECT_EQ(vorn::platform::spawn_detached_file(-1, {"installer"}).error(), "Bad file descriptor (os error 9)");
}

TEST_F(SpawnDetachedTest, SetsTheVariablesItIsGivenAndCanSendItsOutputAway) {
  vorn::platform::DetachedSpawn extra;
  // HOME is in our environment: the program gets the new value only.
  extra.env = {{"VORN_TEST_DAEMON_DIR", "/data dir"}, {"HOME", "/elsewhere"}};
  extra.discard_output = true;
  auto started = spawn_detached("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exec sleep 30"}, extra);
  ASSERT_TRUE(started) << started.error();
  const int pid = *started;
  // The shell has become sleep once its environment holds what it was given.
  vorn::test::eventually([&] { return proc_file(pid, "comm") == "sleep\n"; });
  std::string environ = proc_file(pid, "environ");
  std::vector<std::string> vars;
  for (std::size_t at = 0; at < environ.size();) {
    std::size_t end = environ.find('\0', at);
    vars.push_back(environ.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(std::count(vars.begin(), vars.end(), "VORN_TEST_DAEMON_DIR=/data dir"), 1);
  EXPECT_EQ(std::count_if(vars.begin(), vars.end(), [](const std::string& v) { return v.starts_with("HOME="); }),
            1);
  EXPECT_EQ(std::count(vars.begin(), vars.end(), "HOME=/elsewhere"), 1);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_until_reaped(pid));
}
