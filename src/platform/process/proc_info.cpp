/*
 * Builds a picture of a process from several /proc files and offers the liveness check and kill
 * that go with it. Since a pid can be reused between two reads, the start time serves as the
 * identity: read_process_info compares it before and after its other reads, and the kill passes a
 * recorded one on to the tree kill.
 */
#include "platform/process/proc_info.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "base/whole_file.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::platform {

namespace {

// Boot time in Unix seconds ("btime" of /proc/stat); 0 when unreadable.
std::int64_t boot_time_secs() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      std::int64_t v = 0;
      in >> v;
      return v;
    }
    // Skips the rest of the line, so that only the first word of each line is compared with the
    // key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

std::optional<uid_t> real_uid_of(int pid) {
  auto status = read_whole_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line lists the real, effective, saved and filesystem ids in that order, so the first
      // number is the real one.
      std::istringstream fields(line.substr(4));
      long uid = -1;
      if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> read_process_info(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const int p = static_cast<int>(pid);
  detail::ProcStat st;
  if (!detail::read_proc_stat(p, st)) return std::nullopt;
  if (st.state == 'Z' || st.state == 'X' || st.state == 'x') return std::nullopt;
  ProcessInfo info;
  info.pid = p;
  info.starttime_ticks = st.starttime;
  auto uid = real_uid_of(p);
  if (!uid) return std::nullopt;
  info.uid = *uid;
  if (auto raw = read_whole_file("/proc/" + std::to_string(p) + "/cmdline")) {
    std::string current;
    for (char c : *raw) {
      if (c == '\0') {
        // Each NUL ends one argument, so empty arguments are kept: "a\0\0b\0" gives "a", "" and
        // "b".
        info.cmdline.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    // Keeps a last argument that has no closing NUL.
    if (!current.empty()) info.cmdline.push_back(std::move(current));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) {
    // Multiplying before dividing keeps the fraction of a second: 150 ticks at 100 per second give
    // 1500 ms after boot, not 1000.
    info.start_unix_ms = boot_time_secs() * 1000 +
                         static_cast<std::int64_t>(st.starttime * 1000 / static_cast<std::uint64_t>(ticks));
  }
  // The pid may have changed hands while the files were read.
  detail::ProcStat again;
  if (!detail::read_proc_stat(p, again) || again.starttime != st.starttime) return std::nullopt;
  return info;
}

bool is_pid_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  detail::ProcStat st;
  if (!detail::read_proc_stat(static_cast<int>(pid), st)) return false;
  return !(st.state == 'Z' || st.state == 'X' || st.state == 'x');
}

void kill_process_tree_if_unchanged(std::uint32_t pid, std::uint64_t starttime_ticks) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  detail::TreeRoot root;
  root.pid = static_cast<int>(pid);
  // Marks the start time as known, as ChildState::root does for a child whose start time was read.
  root.seen = true;
  root.starttime = starttime_ticks;
  detail::kill_tree(root, detail::TreeKillMode::Forced);
}

}  // namespace vorn::platform
