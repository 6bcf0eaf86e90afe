#include "platform/process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vorn::platform {

UniqueFd open_pidfd(int pid) {
  if (pid <= 0) return {};
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

int send_signal_through_pidfd(int pidfd, int sig) {
  if (pidfd < 0) return EBADF;
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
  return errno;
}

bool pidfd_process_ended(int pidfd) {
  if (pidfd < 0) return true;
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;  // readable once the process has ended
}

namespace {

// Rounds of scanning before the freeze gives up growing the set (a tree that
// forks faster than we can stop it); whatever was found is killed anyway.
constexpr int MAX_ROUNDS = 64;
// How long a forced kill waits for the killed processes to be gone.
constexpr int DEATH_WAIT_MS = 2000;

void pidfd_signal(int pidfd, int sig) { (void)send_signal_through_pidfd(pidfd, sig); }

// A pidfd of the process that holds `pid` now, only when it is the one that
// was seen with `starttime`.
UniqueFd open_verified(int pid, std::uint64_t starttime) {
  UniqueFd fd = open_pidfd(pid);
  if (!fd) return {};
  detail::ProcStat st;
  if (!detail::read_proc_stat(pid, st) || st.starttime != starttime) return {};
  return fd;
}

// Every member is stopped as soon as it is found, so that none can fork or
// exit (orphaning its children) while the rest of the tree is collected.
void freeze(int pidfd) { pidfd_signal(pidfd, SIGSTOP); }

}  // namespace

namespace detail {

bool read_proc_stat(int pid, ProcStat& out) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[2048];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ..." where comm may hold anything,
  // ")" included: the fields start after the last ")".
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ') return false;
  char* p = close_paren + 2;
  out.pid = pid;
  out.state = *p;
  char* end = p + 1;
  // Fields after the state, counted from 1 (ppid) to 19 (starttime).
  unsigned long long values[20] = {};
  for (int i = 1; i <= 19; ++i) {
    char* field_end = nullptr;
    values[i] = std::strtoull(end, &field_end, 10);
    if (field_end == end) {
      // A signed field (nice, priority) begins with "-": strtoull handles it;
      // anything else means a short line.
      return false;
    }
    end = field_end;
  }
  out.ppid = static_cast<int>(values[1]);
  out.pgid = static_cast<int>(values[2]);
  out.sid = static_cast<int>(values[3]);
  out.starttime = values[19];
  return true;
}

std::vector<ProcStat> scan_proc() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT_MAX) continue;
    ProcStat st;
    if (read_proc_stat(static_cast<int>(pid), st)) out.push_back(st);
  }
  ::closedir(dir);
  return out;
}

TreeRoot observe_root(int pid) {
  TreeRoot root;
  root.pid = pid;
  ProcStat st;
  if (read_proc_stat(pid, st)) {
    root.seen = true;
    root.starttime = st.starttime;
  }
  return root;
}

void kill_tree(const TreeRoot& root, TreeKillMode mode) {
  const int self = static_cast<int>(::getpid());
  if (root.pid <= 1 || root.pid == self) return;

  ProcStat now;
  const bool present = read_proc_stat(root.pid, now);
  // A root held by its pidfd that was reaped: whatever holds its pid now is
  // another process, even one started within the same clock tick.
  const bool reaped = root.pidfd >= 0 && send_signal_through_pidfd(root.pidfd, 0) == ESRCH;
  if (present && (!root.seen || now.starttime != root.starttime || reaped)) {
    // The pid belongs to another process now. A pid is only handed out
    // again once no session or group of that id is left, so nothing of the
    // old tree can be reached through it any more.
    return;
  }
  const bool root_alive = present;
  // Never sweep our own session or group (a pid of an ancestor of ours).
  const bool sweep_sid = root.pid != static_cast<int>(::getsid(0));
  const bool sweep_pgid = root.pid != static_cast<int>(::getpgrp());

  std::map<int, UniqueFd> members;
  // Process groups of members, stopped as a whole: a member that forks
  // faster than /proc can be walked cannot outrun a group-wide signal (the
  // kernel delivers it to a child that is being forked as well).
  std::unordered_set<int> groups;
  const int own_group = static_cast<int>(::getpgrp());
  auto freeze_group_of = [&](int pid, std::uint64_t starttime) {
    // Read again once the member is stopped: its group cannot change now,
    // and a group id stays taken while the group has a member.
    ProcStat st;
    if (!read_proc_stat(pid, st) || st.starttime != starttime) return;
    if (st.pgid <= 1 || st.pgid == own_group || st.pgid == self) return;
    // Only groups that belong to the tree: the root's own, or one led by a
    // member (never a group the root merely joined, such as a pipeline's).
    const bool ours = (sweep_pgid && st.pgid == root.pid) || members.count(st.pgid) != 0;
    if (ours && groups.insert(st.pgid).second) ::kill(-st.pgid, SIGSTOP);
  };
  if (root_alive) {
    // A pidfd held since the root was started reaches that process only;
    // without one, a pidfd is opened and checked against the start time.
    UniqueFd fd = root.pidfd >= 0 ? UniqueFd(::fcntl(root.pidfd, F_DUPFD_CLOEXEC, 0))
                                  : open_verified(root.pid, root.starttime);
    if (fd) {
      freeze(fd.get());
      members.emplace(root.pid, std::move(fd));
      freeze_group_of(root.pid, root.starttime);
    }
  }

  for (int round = 0; round < MAX_ROUNDS; ++round) {
    std::vector<ProcStat> procs = scan_proc();
    std::unordered_map<int, std::vector<const ProcStat*>> children;
    std::deque<const ProcStat*> queue;
    std::unordered_set<int> in_tree;
    for (const auto& p : procs) {
      children[p.ppid].push_back(&p);
      if (p.pid == root.pid || p.pid == self) continue;
      if ((sweep_sid && p.sid == root.pid) || (sweep_pgid && p.pgid == root.pid)) {
        if (in_tree.insert(p.pid).second) queue.push_back(&p);
      }
    }
    if (root_alive) {
      for (const ProcStat* c : children[root.pid]) {
        if (c->pid != self && in_tree.insert(c->pid).second) queue.push_back(c);
      }
    }
    bool grew = false;
    while (!queue.empty()) {
      const ProcStat* p = queue.front();
      queue.pop_front();
      for (const ProcStat* c : children[p->pid]) {
        if (c->pid != self && c->pid != root.pid && in_tree.insert(c->pid).second) queue.push_back(c);
      }
      if (members.count(p->pid) || is_dead_state(p->state)) continue;
      UniqueFd fd = open_verified(p->pid, p->starttime);
      if (!fd) continue;
      freeze(fd.get());
      members.emplace(p->pid, std::move(fd));
      freeze_group_of(p->pid, p->starttime);
      grew = true;
    }
    if (!grew) break;
  }

  if (mode == TreeKillMode::Graceful) {
    // The close request reaches the whole frozen tree at once; SIGCONT lets
    // each process act on it.
    // Groups first: while every member is still there, no group id can
    // have passed to another process.
    for (int g : groups) ::kill(-g, SIGTERM);
    for (auto& [pid, fd] : members) pidfd_signal(fd.get(), SIGTERM);
    for (int g : groups) ::kill(-g, SIGCONT);
    for (auto& [pid, fd] : members) pidfd_signal(fd.get(), SIGCONT);
    return;
  }

  for (int g : groups) ::kill(-g, SIGKILL);
  for (auto& [pid, fd] : members) pidfd_signal(fd.get(), SIGKILL);
  // Wait until every one of them has ended.
  std::vector<pollfd> pending;
  for (auto& [pid, fd] : members) pending.push_back({fd.get(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEATH_WAIT_MS);
  while (!pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    int rc = ::poll(pending.data(), static_cast<nfds_t>(pending.size()), static_cast<int>(left));
    if (rc < 0 && errno != EINTR) break;
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
}

}  // namespace detail

void kill_process_tree(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT_MAX)) return;
  detail::kill_tree(detail::observe_root(static_cast<int>(pid)), detail::TreeKillMode::Forced);
}

}  // namespace vorn::platform
