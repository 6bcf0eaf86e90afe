#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/process/tree_kill.hpp"

extern char** environ;

namespace vorn::platform {

namespace {

std::mutex g_overlay_mutex;
std::vector<std::pair<std::string, std::string>> g_overlay;
std::atomic<bool> g_spawns_refused{false};

const char* signal_abbrev(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Makes sure a descriptor of ours is not 0, 1 or 2 (possible when this
// process was started with a standard stream closed), so that the child's
// dup2 onto it really copies it.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(above_stdio(fds[0]));
  write_end.reset(above_stdio(fds[1]));
  return read_end.valid() && write_end.valid();
}

std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto apply = [&env](const std::string& key, const std::optional<std::string>& value) {
    std::string prefix = key + "=";
    auto it = env.begin();
    bool replaced = false;
    while (it != env.end()) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        if (value && !replaced) {
          *it = prefix + *value;
          replaced = true;
          ++it;
        } else {
          it = env.erase(it);
        }
      } else {
        ++it;
      }
    }
    if (value && !replaced) env.push_back(prefix + *value);
  };
  for (const auto& [key, value] : child_env_overlay()) apply(key, value);
  for (const auto& [key, value] : options.env) apply(key, value);
  return env;
}

// ---- the fork path ----------------------------------------------------------
//
// posix_spawn cannot run prctl in the child, so children that must end with
// us or adopt orphans are made with fork. Between fork and execve the child
// calls only async-signal-safe functions; a failure there is written to a
// close-on-exec pipe as its errno, which the parent reads (nothing read: the
// program runs).

struct ForkPlan {
  const char* exec_path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* terminal = nullptr;
  int stdin_fd = -1;   // dup2'd onto 0, -2: /dev/null, -1: inherited
  int stdout_fd = -1;  // onto 1, same convention
  int stderr_fd = -1;  // onto 2
  const char* cwd = nullptr;
  bool new_session = true;
  bool has_niceness = false;
  int niceness = 0;
  bool end_with_parent = false;
  bool keep_orphans = false;
  int pass_fd = -1;  // becomes fd 3
  pid_t parent = 0;
};

[[noreturn]] void child_fail(int report_fd, int e) {
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void forked_child(const ForkPlan& plan, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly on the reserved ones
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The parent may have ended before the call: then nobody will signal us.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.keep_orphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_fail(report_fd, errno);
  if (plan.new_session) {
    if (::setsid() < 0) child_fail(report_fd, errno);
  } else if (::setpgid(0, 0) != 0) {
    child_fail(report_fd, errno);
  }
  auto onto = [report_fd](int fd, int target, int null_flags) {
    if (fd == -1) return;
    if (fd == -2) {
      int n = ::open("/dev/null", null_flags | O_CLOEXEC);
      if (n < 0) child_fail(report_fd, errno);
      if (::dup2(n, target) < 0) child_fail(report_fd, errno);
      return;
    }
    if (::dup2(fd, target) < 0) child_fail(report_fd, errno);
  };
  if (plan.terminal) {
    // Opened without O_NOCTTY in the new session: the controlling terminal.
    int t = ::open(plan.terminal, O_RDWR | O_CLOEXEC);
    if (t < 0) child_fail(report_fd, errno);
    for (int target = 0; target <= 2; ++target)
      if (::dup2(t, target) < 0) child_fail(report_fd, errno);
  } else {
    onto(plan.stdin_fd, 0, O_RDONLY);
    onto(plan.stdout_fd, 1, O_WRONLY);
    onto(plan.stderr_fd, 2, O_WRONLY);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(report_fd, errno);
  if (plan.has_niceness) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && plan.niceness > current && ::setpriority(PRIO_PROCESS, 0, plan.niceness) != 0)
      child_fail(report_fd, errno);
  }
  int first_closed = 3;
  if (plan.pass_fd >= 0) {
    // The report pipe steps aside when it is where the passed descriptor goes.
    if (report_fd == 3) {
      const int moved = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 4);
      if (moved < 0) child_fail(report_fd, errno);
      report_fd = moved;
    }
    if (plan.pass_fd == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) child_fail(report_fd, errno);
    } else if (::dup2(plan.pass_fd, 3) < 0) {  // dup2 clears close-on-exec
      child_fail(report_fd, errno);
    }
    first_closed = 4;
  }
  // Nothing of ours beyond 0-2 (3 when passed) and the report pipe
  // (close-on-exec) goes on.
  if (report_fd > first_closed)
    ::syscall(SYS_close_range, static_cast<unsigned>(first_closed), static_cast<unsigned>(report_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  ::execve(plan.exec_path, plan.argv, plan.envp);
  child_fail(report_fd, errno);
}

// The one thread that creates the children that end with us: it lives as
// long as the process (the kernel's parent-death signal follows the creating
// thread). Its queue is never freed, so nothing is torn down under it at exit.
class ForkThread {
 public:
  static ForkThread& get() {
    static ForkThread* instance = new ForkThread();
    return *instance;
  }
  // Runs `job` on the thread and waits for it; false when the thread could
  // not be made.
  bool run(const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
      try {
        std::thread t([this] { loop(); });
        ::pthread_setname_np(t.native_handle(), "fork-exec");  // not its creator's name
        // Stays detached: children made here die with this thread, so it must live until the process ends.
        t.detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    const std::uint64_t ticket = ++submitted_;
    jobs_.push_back(&job);
    wake_.notify_all();
    done_cv_.wait(lock, [&] { return finished_ >= ticket; });
    return true;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
      ++finished_;
      done_cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, done_cv_;
  std::deque<const std::function<void()>*> jobs_;
  std::uint64_t submitted_ = 0, finished_ = 0;
  bool started_ = false;
};

// fork + execve as described above; 0 with the child's pid, or an errno.
int fork_exec(const ForkPlan& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_r(above_stdio(report[0]));
  UniqueFd report_w(above_stdio(report[1]));
  if (!report_r || !report_w) return EMFILE;
  int rc = 0;
  auto job = [&] {
    pid = ::fork();
    if (pid == 0) forked_child(plan, report_w.get());
    if (pid < 0) rc = errno;
  };
  if (plan.end_with_parent) {
    if (!ForkThread::get().run(job)) return EAGAIN;
  } else {
    job();
  }
  report_w.reset();
  if (rc != 0) return rc;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof child_errno)) return 0;  // closed by execve: the program runs
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return child_errno != 0 ? child_errno : ECHILD;
}

// Finds argv[0] the way the child would: on the PATH of its own environment.
Result<std::string> resolve_program(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.empty()) return err(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path_value;
  bool have_path = false;
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) {
      path_value = e.substr(5);
      have_path = true;
      break;
    }
  }
  if (!have_path) {
    char buf[256];
    size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    path_value = (n > 0 && n <= sizeof buf) ? std::string(buf) : "/usr/bin:/bin";
  }
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    // Only absolute entries: an empty or relative entry would run whatever
    // file of that name lies in the current folder.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return err(os_error_text(ENOENT));
}

}  // namespace

namespace detail {

struct ChildState {
  int pid = -1;
  UniqueFd pidfd;
  std::uint64_t starttime = 0;
  bool starttime_known = false;
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

  std::mutex mutex;  // guards `status`, the reaping and the pipes
  std::optional<ExitStatus> status;
  std::atomic<bool> exited{false};

  TreeRoot root() const {
    TreeRoot r;
    r.pid = pid;
    r.seen = starttime_known;
    r.starttime = starttime;
    r.pidfd = pidfd.get();  // held since the spawn
    return r;
  }

  // Reaps without blocking; true once a status is known.
  bool reap_nohang() {
    std::lock_guard<std::mutex> lock(mutex);
    if (status) return true;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                    WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // ECHILD: the child was reaped behind our back (SIGCHLD ignored); its
      // status is lost.
      if (errno == ECHILD) {
        status = ExitStatus{};
        exited.store(true);
        return true;
      }
      return false;
    }
    if (info.si_pid == 0) return false;
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
      s.code = info.si_status;
    } else {
      s.signal = info.si_status;
      s.core_dumped = info.si_code == CLD_DUMPED;
    }
    status = s;
    exited.store(true);
    return true;
  }

  // Waits until the pidfd reports the end or `timeout_ms` passes (-1: no limit).
  bool poll_exit(int timeout_ms) {
    pollfd p{pidfd.get(), POLLIN, 0};
    for (;;) {
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return false;
    }
  }
};

}  // namespace detail

// ---- ExitStatus, texts ----

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exit status: {}", code);
  const char* name = signal_abbrev(signal);
  std::string text = name ? fmt::format("signal: {} ({})", signal, name)
                          : fmt::format("signal: {}", signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::vector<std::string> shell_argv(std::string command) {
  return {"sh", "-c", std::move(command)};
}

// ---- process-wide hooks ----

void set_child_env_var(std::string key, std::string value) {
  std::lock_guard<std::mutex> lock(g_overlay_mutex);
  for (auto& [k, v] : g_overlay) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  g_overlay.emplace_back(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> child_env_overlay() {
  std::lock_guard<std::mutex> lock(g_overlay_mutex);
  return g_overlay;
}

void set_spawns_refused(bool refused) { g_spawns_refused.store(refused); }
bool spawns_refused() { return g_spawns_refused.load(); }

std::string spawn_refused_text(std::string_view program) {
  return fmt::format("refusing to start '{}': the application is shutting down", program);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

// ---- ChildHandle ----

int ChildHandle::pid() const { return s_ ? s_->pid : -1; }

bool ChildHandle::signal(int sig) const {
  if (!s_ || s_->exited.load()) return false;
  return send_signal_through_pidfd(s_->pidfd.get(), sig) == 0;
}

bool ChildHandle::has_exited() const {
  if (!s_) return true;
  if (s_->exited.load()) return true;
  pollfd p{s_->pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool ChildHandle::wait_exited_for(std::chrono::milliseconds timeout) const {
  if (!s_ || s_->exited.load()) return true;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (s_->poll_exit(static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30)))) return true;
    if (clock::now() >= deadline) return has_exited();
  }
}

void ChildHandle::kill_tree() const {
  if (!s_ || s_->exited.load()) return;
  detail::kill_tree(s_->root(), detail::TreeKillMode::Forced);
}

void ChildHandle::kill_tree_gracefully() const {
  if (!s_ || s_->exited.load()) return;
  detail::kill_tree_gracefully(s_->root());
}

PinnedProcess ChildHandle::pin() const {
  if (!s_) return {};
  // Under the reaping lock: while no status is known the pid is still the
  // child's, so the start time read here is its own.
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (s_->status) return {};
  std::uint64_t starttime = s_->starttime;
  if (!s_->starttime_known) {
    detail::ProcStat st;
    if (!detail::read_proc_stat(s_->pid, st)) return {};
    starttime = st.starttime;
  }
  return PinnedProcess::hold(UniqueFd(::fcntl(s_->pidfd.get(), F_DUPFD_CLOEXEC, 0)), s_->pid, starttime);
}

// ---- Child ----

Result<Child> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return err("cannot start a process: empty argument list");
  if (spawns_refused()) return err(spawn_refused_text(options.argv[0]));
  if (options.terminal && options.session != SessionMode::NewSession) {
    return err("cannot start a process on a terminal outside a new session");
  }
  std::vector<std::string> env = build_environment(options);
  if (options.terminal) {
    bool has_term = std::any_of(env.begin(), env.end(),
                                [](const std::string& e) { return e.rfind("TERM=", 0) == 0 && e.size() > 5; });
    if (!has_term) {
      std::erase_if(env, [](const std::string& e) { return e.rfind("TERM=", 0) == 0; });
      env.push_back("TERM=xterm-256color");
    }
  }
  auto program = resolve_program(options.argv[0], env);
  if (!program) return err(program.error());
  return start(*program, options, env);
}

Result<Child> Child::start(const std::string& program, const SpawnOptions& options,
                           const std::vector<std::string>& env, int program_fd) {
  ignore_sigpipe();
  if (program_fd >= 0 && options.pass_fd >= 0) return err("a program started from a descriptor takes no other");
  // A passed descriptor that sits where the child's standard streams go is
  // copied out of their way first.
  UniqueFd pass_copy;
  int pass_fd = options.pass_fd;
  if (pass_fd >= 0 && pass_fd <= 2) {
    pass_copy.reset(::fcntl(pass_fd, F_DUPFD_CLOEXEC, 4));
    if (!pass_copy) return err(os_error_text(errno));
    pass_fd = pass_copy.get();
  }
  auto state = std::make_shared<detail::ChildState>();
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  const bool pipes = !options.terminal;
  if (pipes && options.stdin_mode == StdinMode::Pipe && !make_pipe(in_r, in_w)) return err(os_error_text(errno));
  if (pipes && options.stdout_mode == OutputMode::Pipe && !make_pipe(out_r, out_w)) return err(os_error_text(errno));
  if (pipes && options.stderr_mode == OutputMode::Pipe && !make_pipe(err_r, err_w)) return err(os_error_text(errno));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);

  if (options.terminal) {
    // setsid comes before the file actions: opening the slave without
    // O_NOCTTY in the new session makes it the controlling terminal.
    ::posix_spawn_file_actions_addopen(&fa, 0, options.terminal->c_str(), O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&fa, 0, 1);
    ::posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    switch (options.stdin_mode) {
      case StdinMode::Null: ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0); break;
      case StdinMode::Pipe: ::posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0); break;
      case StdinMode::Inherit: break;
    }
    auto output = [&fa](OutputMode mode, const UniqueFd& w, int target) {
      switch (mode) {
        case OutputMode::Null: ::posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0); break;
        case OutputMode::Pipe: ::posix_spawn_file_actions_adddup2(&fa, w.get(), target); break;
        case OutputMode::Inherit: break;
      }
    };
    output(options.stdout_mode, out_w, 1);
    output(options.stderr_mode, err_w, 2);
  }
  if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  // A program started from a descriptor gets it as fd 3, without
  // close-on-exec (dup2 clears it).
  const std::string exec_path = program_fd >= 0 ? std::string("/proc/self/fd/3") : program;
  if (program_fd >= 0) ::posix_spawn_file_actions_adddup2(&fa, program_fd, 3);
  if (pass_fd >= 0) ::posix_spawn_file_actions_adddup2(&fa, pass_fd, 3);
  // Descriptors that another thread opened without O_CLOEXEC never leak in.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, program_fd >= 0 || pass_fd >= 0 ? 4 : 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.session == SessionMode::NewSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.end_with_parent || options.keep_orphans) {
    if (program_fd >= 0) return err("cannot start a program from a descriptor that ends with its parent");
    ForkPlan plan;
    plan.exec_path = exec_path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.terminal = options.terminal ? options.terminal->c_str() : nullptr;
    auto mode_fd = [](bool null, bool pipe, const UniqueFd& fd) { return null ? -2 : pipe ? fd.get() : -1; };
    plan.stdin_fd = mode_fd(options.stdin_mode == StdinMode::Null, options.stdin_mode == StdinMode::Pipe, in_r);
    plan.stdout_fd = mode_fd(options.stdout_mode == OutputMode::Null, options.stdout_mode == OutputMode::Pipe, out_w);
    plan.stderr_fd = mode_fd(options.stderr_mode == OutputMode::Null, options.stderr_mode == OutputMode::Pipe, err_w);
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.new_session = options.session == SessionMode::NewSession;
    plan.has_niceness = options.niceness.has_value();
    plan.niceness = options.niceness.value_or(0);
    plan.end_with_parent = options.end_with_parent;
    plan.keep_orphans = options.keep_orphans;
    plan.pass_fd = pass_fd;
    plan.parent = ::getpid();
    rc = fork_exec(plan, pid);
  } else if (options.niceness) {
    try {
      std::thread spawner([&] {
        // At least the niceness asked for, never less than the caller's own:
        // a program started with `nice` keeps its children as low, and
        // lowering a niceness would need a privilege we do not have.
        const auto self = static_cast<id_t>(::gettid());
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, self);
        if (errno == 0 && *options.niceness > current &&
            ::setpriority(PRIO_PROCESS, self, *options.niceness) != 0) {
          rc = errno;
          return;
        }
        rc = ::posix_spawn(&pid, exec_path.c_str(), &fa, &attr, argv.data(), envp.data());
      });
      spawner.join();
    } catch (const std::system_error& e) {
      rc = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
  } else {
    rc = ::posix_spawn(&pid, exec_path.c_str(), &fa, &attr, argv.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (rc != 0) return err(os_error_text(rc));

  // The child is ours and not reaped, so its pid cannot be reused before the
  // pidfd is open.
  UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return err(os_error_text(e));
  }
  state->pid = pid;
  state->pidfd = std::move(pidfd);
  detail::ProcStat st;
  if (detail::read_proc_stat(pid, st)) {
    state->starttime = st.starttime;
    state->starttime_known = true;
  }
  state->stdin_fd = std::move(in_w);
  state->stdout_fd = std::move(out_r);
  state->stderr_fd = std::move(err_r);
  return Child(std::move(state));
}

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (s_ && !s_->exited.load()) kill_tree_and_reap();
    s_ = std::move(other.s_);
  }
  return *this;
}

Child::~Child() {
  if (s_ && !s_->exited.load()) kill_tree_and_reap();
}

int Child::pid() const { return s_ ? s_->pid : -1; }

UniqueFd Child::take_stdin() {
  if (!s_) return {};
  std::lock_guard<std::mutex> lock(s_->mutex);
  return std::move(s_->stdin_fd);
}
UniqueFd Child::take_stdout() {
  if (!s_) return {};
  std::lock_guard<std::mutex> lock(s_->mutex);
  return std::move(s_->stdout_fd);
}
UniqueFd Child::take_stderr() {
  if (!s_) return {};
  std::lock_guard<std::mutex> lock(s_->mutex);
  return std::move(s_->stderr_fd);
}

std::optional<ExitStatus> Child::try_wait() {
  if (!s_) return std::nullopt;
  if (!s_->reap_nohang()) return std::nullopt;
  std::lock_guard<std::mutex> lock(s_->mutex);
  return s_->status;
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto s = try_wait()) return *s;
    if (!s_) return ExitStatus{};
    s_->poll_exit(-1);
  }
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (!s_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Round up so that the last poll does not end a hair before the deadline.
    s_->poll_exit(static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
  }
}

ExitStatus Child::kill_tree_and_reap() {
  if (!s_) return ExitStatus{};
  if (auto s = try_wait()) return *s;
  detail::kill_tree(s_->root(), detail::TreeKillMode::Forced);
  (void)send_signal_through_pidfd(s_->pidfd.get(), SIGKILL);
  return wait();
}

ExitStatus Child::kill_tree_with_remains_and_reap() {
  if (!s_) return ExitStatus{};
  // The root's pid cannot have passed to another process while a member of
  // its session or group lives on; when it has, kill_tree sees a different
  // start time and leaves it alone.
  detail::kill_tree(s_->root(), detail::TreeKillMode::Forced);
  if (!s_->exited.load()) (void)send_signal_through_pidfd(s_->pidfd.get(), SIGKILL);
  return wait();
}

void Child::detach() {
  if (!s_) return;
  auto state = std::move(s_);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->stdin_fd.reset();
    state->stdout_fd.reset();
    state->stderr_fd.reset();
  }
  std::thread t([state] {
    Child reaper(state);
    reaper.wait();
  });
  ::pthread_setname_np(t.native_handle(), "child-reaper");  // not its creator's name
  // Stays detached: a released child may outlive the program, and joining its reaper would hang the exit.
  t.detach();
}

// ---- spawn_detached ----

Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& argv) {
  return spawn_detached(program, argv, DetachedSpawn{});
}

Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                           const DetachedSpawn& extra) {
  if (argv.empty()) return err("cannot start a process: empty argument list");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const bool replaced = std::any_of(extra.env.begin(), extra.env.end(), [&](const auto& kv) {
      return entry.size() > kv.first.size() && entry.starts_with(kv.first) && entry[kv.first.size()] == '=';
    });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra.env) env.push_back(key + "=" + value);
  auto path = resolve_program(program, env);
  if (!path) return err(path.error());
  SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = StdinMode::Null;
  options.stdout_mode = extra.discard_output ? OutputMode::Null : OutputMode::Inherit;
  options.stderr_mode = extra.discard_output ? OutputMode::Null : OutputMode::Inherit;
  options.session = SessionMode::NewSession;
  auto child = Child::start(*path, options, env);
  if (!child) return err(child.error());
  int pid = child->pid();
  child->detach();
  return pid;
}

Result<int> spawn_detached_file(int program_fd, const std::vector<std::string>& argv) {
  if (argv.empty()) return err("cannot start a process: empty argument list");
  if (program_fd < 0) return err(os_error_text(EBADF));
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = StdinMode::Null;
  options.stdout_mode = OutputMode::Inherit;
  options.stderr_mode = OutputMode::Inherit;
  options.session = SessionMode::NewSession;
  auto child = Child::start(std::string(), options, env, program_fd);
  if (!child) return err(child.error());
  int pid = child->pid();
  child->detach();
  return pid;
}

// ---- run_and_collect ----

Result<RunOutput> run_and_collect(SpawnOptions options, const RunOptions& run) {
  options.stdin_mode = run.stdin_bytes ? StdinMode::Pipe : StdinMode::Null;
  options.stdout_mode = OutputMode::Pipe;
  options.stderr_mode = OutputMode::Pipe;
  auto spawned = Child::spawn(options);
  if (!spawned) return err(spawned.error());
  Child child = std::move(*spawned);

  RunOutput out;
  UniqueFd in = child.take_stdin();
  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string* sinks[2] = {&out.stdout_bytes, &out.stderr_bytes};
  std::string_view pending = run.stdin_bytes ? std::string_view(*run.stdin_bytes) : std::string_view();
  if (in) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in.reset();
  }

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (run.timeout) deadline = clock::now() + *run.timeout;
  // After a kill, the pipes get a short grace to deliver what is left; a
  // process that escaped the kill and still holds them cannot hold us up.
  std::optional<clock::time_point> grace_end;
  char buf[65536];

  while (fds[0] || fds[1] || in) {
    pollfd p[3];
    int idx[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i]) {
        p[n] = {fds[i].get(), POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (in) {
      p[n] = {in.get(), POLLOUT, 0};
      idx[n++] = 2;
    }
    int timeout_ms = -1;
    auto now = clock::now();
    auto limit = grace_end ? grace_end : deadline;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now).count();
      timeout_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) {
      if (grace_end) break;
      out.timed_out = true;
      in.reset();
      child.handle().kill_tree();
      grace_end = clock::now() + std::chrono::milliseconds(500);
      continue;
    }
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = idx[k];
      if (i == 2) {
        ssize_t w = ::write(in.get(), pending.data(), pending.size());
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          if (pending.empty()) in.reset();
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          // try again on the next round
        } else {
          in.reset();  // the child closed its stdin: the rest is dropped
        }
        continue;
      }
      ssize_t r = ::read(fds[i].get(), buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].reset();
      }
    }
  }
  fds[0].reset();
  fds[1].reset();
  if (out.timed_out) {
    out.status = child.kill_tree_and_reap();
  } else if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
    auto s = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (s) {
      out.status = *s;
    } else {
      out.timed_out = true;
      out.status = child.kill_tree_and_reap();
    }
  } else {
    out.status = child.wait();
  }
  return out;
}

}  // namespace vorn::platform
