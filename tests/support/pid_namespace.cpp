/*
 * Restarts the test program as process 1 of a new pid namespace, then lets tests decide which pid
 * the next process gets. Entry works in two passes told apart by an environment variable and the
 * process's own pid. Reusing a pid builds on that: a child is killed and reaped, the kernel's
 * last-pid counter is set back, and a new sleeper is started.
 */
#include "support/pid_namespace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vorn::test {

namespace {

constexpr const char* INSIDE_ENV = "VORN_PID_NAMESPACE_INSIDE";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test pid namespace: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

bool inside_test_pid_namespace() {
  const char* v = std::getenv(INSIDE_ENV);
  // Child processes inherit the variable, so the pid is checked as well: only the namespace's
  // first process has pid 1.
  return v != nullptr && std::string(v) == "1" && ::getpid() == 1;
}

void enter_test_pid_namespace(int argc, char** argv) {
  if (inside_test_pid_namespace()) return;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--gtest_list_tests")) return;
  }
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  exe[len] = '\0';
  std::vector<std::string> args = {"unshare"};
  if (::geteuid() != 0) args.push_back("--map-root-user");
  // A new pid namespace applies to children of unshare, not to unshare itself, so --fork is needed
  // for the program to become pid 1. --mount-proc makes /proc show the new namespace.
  args.insert(args.end(), {"--pid", "--fork", "--mount-proc", exe});
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::setenv(INSIDE_ENV, "1", 1);  // still single-threaded: main has not started anything
  ::execvp("unshare", raw.data());
  fail(std::string("cannot run unshare: ") + std::strerror(errno));
}

bool next_pid_will_be(int pid) {
  if (pid <= 1) return false;
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel searches upward from the last pid it gave out, so 499 is written to get 500. If 500
  // is still in use, a later free one is taken.
  const std::string text = std::to_string(pid - 1);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

platform::Child start_sleeper() {
  auto child = platform::Child::spawn({.argv = {"sleep", "60"}, .stdout_mode = platform::OutputMode::Null,
                                       .stderr_mode = platform::OutputMode::Null});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return child ? std::move(*child) : platform::Child();
}

platform::Child reap_and_reuse_pid(platform::Child& old) {
  // The order matters: a killed process keeps its pid until wait() reaps it, and any process or
  // thread started between setting the counter and starting the sleeper would take the pid
  // instead.
  const int pid = old.pid();
  EXPECT_TRUE(old.signal(SIGKILL));
  EXPECT_EQ(old.wait().signal, SIGKILL);
  EXPECT_TRUE(next_pid_will_be(pid)) << "ns_last_pid cannot be set";
  platform::Child fresh = start_sleeper();
  EXPECT_EQ(fresh.pid(), pid) << "the pid was not handed on";
  return fresh;
}

}  // namespace vorn::test
