/*
 * Stops a process and its descendants, then kills them, working from repeated snapshots of /proc.
 * In each round kill_process_tree walks the parent links of a fresh scan and stops every process
 * it does not hold yet, keeping a pidfd for it in `members`. A round that adds nothing, or the
 * round limit, ends the collecting. SIGKILL goes out only then, to the recorded groups first and
 * to the held processes next, and the same pidfds serve for the wait at the end.
 */
#include "bin/vorn-warden/tree_kill.hpp"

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
#include <vector>

namespace vorn::warden {

namespace {

// Scans before the freeze stops growing the set (a tree that forks faster
// than it can be stopped); whatever was found is killed anyway.
constexpr int MAX_ROUNDS = 64;
constexpr int DEATH_WAIT_MS = 2000;

// One process as its stat line showed it. A pid can be reused, so `pid` and `starttime` together
// identify the process.
struct ProcStat {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';
  std::uint64_t starttime = 0;
};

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
  // The read asked for one byte less than the buffer holds, which leaves room for the terminator
  // that strrchr and strtoull need.
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
  // the fields start after the last ")".
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] != ' ') return false;
  char* p = close_paren + 2;
  out.pid = pid;
  out.state = *p;
  char* end = p + 1;
  // The index counts the fields after the state letter, so 1 is ppid, 2 the group, 3 the session
  // and 19 the start time. A field of -1 is accepted by strtoull and wraps, so it does not end the
  // parse.
  unsigned long long values[20] = {};
  for (int i = 1; i <= 19; ++i) {  // ppid (1) to starttime (19)
    char* field_end = nullptr;
    values[i] = std::strtoull(end, &field_end, 10);
    if (field_end == end) return false;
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
    // A process that ended since the directory was read has no stat file any more and is simply
    // left out.
    if (read_proc_stat(static_cast<int>(pid), st)) out.push_back(st);
  }
  ::closedir(dir);
  return out;
}

// Sole owner of a descriptor: a move leaves -1 in the source, so each descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

void pidfd_signal(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// A pidfd of the process that holds `pid` now, only when it is the one seen
// with `starttime`.
Fd open_verified(int pid, std::uint64_t starttime) {
  // The pidfd is opened before the start time is read. In the other order the pid could pass to a
  // new process between the two steps, and the pidfd would then refer to that one.
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return Fd();
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  ProcStat st;
  if (!read_proc_stat(pid, st) || st.starttime != starttime) return Fd();
  return fd;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

void kill_process_tree(std::uint32_t pid_value) {
  if (pid_value > static_cast<std::uint32_t>(INT_MAX)) return;
  const int root = static_cast<int>(pid_value);
  const int self = static_cast<int>(::getpid());
  // Pid 0, pid 1 and this process are never taken as a root.
  if (root <= 1 || root == self) return;
  ProcStat root_stat;
  // With the root already gone its parent links lead nowhere, but processes it left behind may
  // still carry its pid as session or group id, so those sweeps run anyway.
  const bool root_alive = read_proc_stat(root, root_stat);
  // Never sweep our own session or group.
  const bool sweep_sid = root != static_cast<int>(::getsid(0));
  const bool sweep_pgid = root != static_cast<int>(::getpgrp());
  const int own_group = static_cast<int>(::getpgrp());

  std::map<int, Fd> members;
  // Groups of members, stopped as a whole: a member that forks faster than
  // /proc can be walked cannot outrun a group-wide signal.
  std::unordered_set<int> groups;
  // Stops one process and keeps its pidfd; false when the pid is gone or now belongs to another
  // process, so that it does not count as growth.
  auto freeze = [&](int pid, std::uint64_t starttime) {
    Fd fd = open_verified(pid, starttime);
    if (!fd) return false;
    pidfd_signal(fd.get(), SIGSTOP);
    members.emplace(pid, std::move(fd));
    // Read again once stopped: its group cannot change now.
    ProcStat st;
    if (!read_proc_stat(pid, st) || st.starttime != starttime) return true;
    // A group id of 1 would turn into kill(-1), which signals every process this user may signal,
    // and 0 into this process's own group.
    if (st.pgid <= 1 || st.pgid == own_group || st.pgid == self) return true;
    // Only groups of the tree: the root's own or one led by a member.
    const bool ours = (sweep_pgid && st.pgid == root) || members.count(st.pgid) != 0;
    if (ours && groups.insert(st.pgid).second) ::kill(-st.pgid, SIGSTOP);
    return true;
  };
  if (root_alive && !is_dead_state(root_stat.state)) freeze(root, root_stat.starttime);

  // A child forked after a scan shows up in the next one: if 101 forks 102 just before it is
  // stopped, the next round finds 102 under 101.
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    std::vector<ProcStat> procs = scan_proc();
    std::unordered_map<int, std::vector<const ProcStat*>> children;
    std::deque<const ProcStat*> queue;
    std::unordered_set<int> in_tree;
    for (const auto& p : procs) {
      children[p.ppid].push_back(&p);
      if (p.pid == root || p.pid == self) continue;
      if ((sweep_sid && p.sid == root) || (sweep_pgid && p.pgid == root)) {
        if (in_tree.insert(p.pid).second) queue.push_back(&p);
      }
    }
    if (root_alive) {
      for (const ProcStat* c : children[root]) {
        if (c->pid != self && in_tree.insert(c->pid).second) queue.push_back(c);
      }
    }
    bool grew = false;
    while (!queue.empty()) {
      const ProcStat* p = queue.front();
      queue.pop_front();
      for (const ProcStat* c : children[p->pid]) {
        if (c->pid != self && c->pid != root && in_tree.insert(c->pid).second) queue.push_back(c);
      }
      // The children were queued above, before this test, so a process held since an earlier round
      // still leads to children not seen then.
      if (members.count(p->pid) || is_dead_state(p->state)) continue;
      if (freeze(p->pid, p->starttime)) grew = true;
    }
    if (!grew) break;
  }

  // SIGKILL takes effect on stopped processes too, so nothing is continued first and nothing gets
  // to run again.
  for (int g : groups) ::kill(-g, SIGKILL);
  for (auto& [pid, fd] : members) pidfd_signal(fd.get(), SIGKILL);
  std::vector<pollfd> pending;
  // A pidfd polls readable once its process has ended.
  for (auto& [pid, fd] : members) pending.push_back({fd.get(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DEATH_WAIT_MS);
  while (!pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    int rc = ::poll(pending.data(), static_cast<nfds_t>(pending.size()), static_cast<int>(left));
    if (rc < 0 && errno != EINTR) break;
    // After an interrupted poll every `revents` is still 0, so nothing is dropped and the loop
    // waits again for the time that is left.
    std::erase_if(pending, [](const pollfd& p) { return p.revents != 0; });
  }
}

}  // namespace vorn::warden
