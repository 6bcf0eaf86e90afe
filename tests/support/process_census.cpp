/*
 * Takes snapshots of the process table and follows parent links from this process down to find
 * what is still running beneath it. The waiting loop alternates between reaping its own zombies
 * and taking a new snapshot, and the fixture turns whatever remains into test failures and kills.
 * The other helpers read pids from a child's output and fields from a status file.
 */
#include "support/process_census.hpp"

#include <fstream>
#include <sstream>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <thread>
#include <unordered_map>

#include "platform/process/tree_kill.hpp"
#include "support/patience.hpp"

namespace vorn::test {

using vorn::platform::detail::ProcStat;
using vorn::platform::detail::read_proc_stat;
using vorn::platform::detail::scan_proc;

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<int> live_descendants() {
  const int self = static_cast<int>(::getpid());
  std::vector<ProcStat> procs = scan_proc();
  std::unordered_map<int, std::vector<const ProcStat*>> children;
  // The map holds pointers into `procs`, so that vector must stay unchanged while the map is in
  // use.
  for (const auto& p : procs) children[p.ppid].push_back(&p);
  std::vector<int> out;
  std::deque<int> queue{self};
  while (!queue.empty()) {
    int pid = queue.front();
    queue.pop_front();
    // A child is queued whatever its state, so the walk goes on below it; only the report leaves
    // out zombie ('Z') and dead ('X') entries.
    for (const ProcStat* c : children[pid]) {
      queue.push_back(c->pid);
      if (c->state != 'Z' && c->state != 'X') out.push_back(c->pid);
    }
  }
  return out;
}

void reap_stray_zombies() {
  const int self = static_cast<int>(::getpid());
  for (const auto& p : scan_proc()) {
    if (p.ppid == self && p.state == 'Z') ::waitpid(p.pid, nullptr, WNOHANG);
  }
}

bool process_alive(int pid) {
  ProcStat st;
  return read_proc_stat(pid, st) && st.state != 'Z' && st.state != 'X';
}

std::vector<int> wait_for_no_descendants(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reaping comes before the scan, and the deadline is checked after it, so even a zero timeout
    // gets one full pass.
    reap_stray_zombies();
    auto left = live_descendants();
    if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string fake_path(const std::string& name) {
  return std::string(VORN_SOURCE_DIR) + "/tests/fakes/" + name;
}

void NoLeftoverProcesses::SetUp() { become_subreaper(); }

void NoLeftoverProcesses::TearDown() {
  auto left = wait_for_no_descendants(kPatience);
  for (int pid : left) {
    ADD_FAILURE() << "process " << pid << " was left behind";
    ::kill(pid, SIGKILL);
  }
  // Reaps what was just killed; the answer is dropped because the failures are already recorded.
  if (!left.empty()) wait_for_no_descendants(kPatience);
}

std::map<std::string, int> read_named_pids(vorn::platform::Child& child) {
  vorn::UniqueFd out = child.take_stdout();
  std::string text;
  char buf[256];
  // Searches all text so far, since "ready" may be split between two reads. The patience applies
  // to each wait for output, not to the whole loop.
  while (text.find("ready\n") == std::string::npos) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatience.count())) <= 0) break;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::map<std::string, int> pids;
  std::istringstream lines(text);
  std::string kind;
  // The name is read before the pid, so "ready" ends the loop without needing a number. "a 41", "b
  // 42", "ready" gives {a: 41, b: 42}; a repeated name keeps its last pid.
  int pid;
  while (lines >> kind && kind != "ready" && lines >> pid) pids[kind] = pid;
  return pids;
}

std::string proc_status_field(const std::string& status_path, const std::string& key) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so "Sig" does not match a line starting "SigCgt:". For key
    // "PPid", the line "PPid:", tab, "12" gives "12".
    if (line.rfind(key + ":", 0) == 0) {
      auto v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return {};
}

}  // namespace vorn::test
