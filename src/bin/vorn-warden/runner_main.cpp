#include "bin/vorn-warden/runner_main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "bin/vorn-warden/server.hpp"
#include "bin/vorn-warden/state_file.hpp"

namespace vorn::warden {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> usable(const EnvReader& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty() || !utf8_valid(*v)) return std::nullopt;
  return v;
}

// The instance file's text: never read through a link, nor past its size
// limit (a link to an endless device would otherwise be read forever).
std::optional<std::string> read_instance_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return read_capped(fd.get(), MAX_STATE_FILE_BYTES);
}

// The process that holds the flock on the file open as `fd`, from the
// kernel's lock table: "1: FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> 0 EOF".
std::optional<long long> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, type, kind, mode, pid, where;
    in >> id >> type;
    if (type == "->") continue;  // a waiter, not the holder
    in >> kind >> mode >> pid >> where;
    if (type != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    try {
      return std::stoll(pid);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The pid shown when the start is refused: the lock's holder, or the one the
// instance file names (the holder writes it right after taking the lock).
std::string running_pid_text(const fs::path& instance_path, int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto holder = flock_holder(fd)) return std::to_string(*holder);
    if (auto text = read_instance_file(instance_path)) {
      if (auto pid = read_unsigned_member(*text, "pid")) return std::to_string(*pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "unknown";
}

void write_instance_file(const fs::path& path) {
  // {"pid":4242}, a new private file renamed over the old one (a link there
  // is replaced, not written through); a failure is ignored.
  (void)write_file_atomically(path, "{\"pid\":" + std::to_string(::getpid()) + "}", AtomicWriteOptions{.mode = 0600});
}

}  // namespace

fs::path runner_data_dir(const EnvReader& env) {
  if (auto v = env("VORN_RUNNER_DATA_DIR"); v && utf8_valid(*v)) return fs::path(*v);
  fs::path base;
  if (auto local = usable(env, "LOCALAPPDATA")) {
    base = *local;
  } else if (auto xdg = usable(env, "XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = usable(env, "HOME")) {
    base = fs::path(*home) / ".local" / "share";
  } else {
    base = ".";
  }
  return base / "vorn-studio";
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::variant<InstanceLock, InstanceRefusal> acquire_instance_lock(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / "runner.lock";
  const fs::path instance_path = data_dir / "state.json";
  for (;;) {
    // Not truncated here: a start that loses must leave the file alone. A
    // link is not followed (its target is never touched), a FIFO does not
    // hold the open, and only a plain file of this user is taken.
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceRefusal{"Failed to create lock file: " + os_error_text(errno)};
    if (!make_private(fd, S_IFREG)) {
      ::close(fd);
      return InstanceRefusal{"Failed to create lock file: " + lock_path.string() +
                             " is not a regular file of this user"};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EINTR) {
        ::close(fd);
        continue;
      }
      if (e == EWOULDBLOCK) {
        std::string pid = running_pid_text(instance_path, fd);
        ::close(fd);
        return InstanceRefusal{"vorn-warden already running (pid " + pid + ")"};
      }
      ::close(fd);
      return InstanceRefusal{"Failed to create lock file: " + os_error_text(e)};
    }
    // A daemon that ended in order deletes runner.lock before it closes it:
    // a lock taken on the file it deleted guards nothing, so take it again
    // on the file the path names now.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::stat(lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    if (::ftruncate(fd, 0) != 0) {
      // An empty marker is all it is; a failure changes nothing.
    }
    write_instance_file(instance_path);
    return InstanceLock(lock_path, fd);
  }
}

int runner_main() {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path data_dir = runner_data_dir(real_env);
  log_line("Data dir: " + data_dir.string());

  auto admitted = acquire_instance_lock(data_dir);
  if (auto* refusal = std::get_if<InstanceRefusal>(&admitted)) {
    log_line(refusal->text);
    return 0;
  }
  InstanceLock lock = std::move(std::get<InstanceLock>(admitted));

  RunnerState state = load_runner_state(data_dir);
  // No part of the token goes to the log: it says where the token is kept.
  log_line("Port: " + std::to_string(state.port) + ", Token: see " + runner_state_path(data_dir).string());

  auto registry = std::make_shared<MissionRegistry>();
  RunnerServer server(state.port, std::move(state.token), registry);
  if (!server.run()) return 1;
  lock.release();
  return 0;
}

}  // namespace vorn::warden
