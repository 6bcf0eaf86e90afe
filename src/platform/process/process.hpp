#pragma once
// Child processes. Every outside program the application runs is started
// here: from an argument vector (a shell only when the caller builds one with
// shell_argv), in a new session (no controlling terminal) or a new process
// group, with stdin from /dev/null unless the caller asks for a pipe, every
// pipe close-on-exec on our side, and every other descriptor of ours closed
// in the child. Processes are signalled through pidfds, so a pid that was
// reaped and reused is never hit.
//
// A Child that is destroyed before it was reaped is killed together with its
// whole tree and reaped (see tree_kill.hpp); call detach() to let a program
// outlive its owner on purpose.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/os_error.hpp"
#include "platform/process/pinned_process.hpp"

namespace vorn::platform {

enum class StdinMode { Null, Pipe, Inherit };
enum class OutputMode { Pipe, Null, Inherit };
enum class SessionMode {
  NewSession,       // setsid: own session and group, no controlling terminal
  NewProcessGroup,  // own group inside our session
};

struct SpawnOptions {
  // argv[0] is the program: a path when it holds a "/", else a name searched
  // on the PATH of the child's environment (executable regular files only).
  std::vector<std::string> argv{};
  std::optional<std::string> cwd{};
  // Overlay on the inherited environment (after the process-wide overlay):
  // a value sets the variable, nullopt removes it. Never setenv in this
  // threaded program: pass variables for a child here.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  bool clear_env = false;  // start from an empty environment instead of ours
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
  SessionMode session = SessionMode::NewSession;
  // The path of a pseudo-terminal's slave side (platform/pty/pty.hpp): the
  // child opens it as fd 0 in its new session, which makes it the session's
  // controlling terminal, and gets it as fd 1 and 2 as well. The stdin and
  // output modes are then ignored, the session mode must be NewSession, and
  // TERM is set to xterm-256color when the environment has none.
  std::optional<std::string> terminal{};
  // A niceness the child has at least from its first instruction (background
  // work that must never compete with the interface; a caller already nicer
  // passes its own on): the child is started from a short-lived thread that
  // lowered its own priority first, since Linux keeps the niceness per thread
  // and a new process inherits its creator's.
  std::optional<int> niceness{};
  // The child is killed (SIGKILL) when this process ends, however it ends,
  // a crash or a SIGKILL included (PR_SET_PDEATHSIG, set in the child before
  // the program runs; a child that finds this process already gone by then
  // ends at once). The kernel sends that signal when the thread that created
  // the child ends, so such children are created by one thread that lives as
  // long as the process.
  bool end_with_parent = false;
  // The child adopts the orphans of its tree (PR_SET_CHILD_SUBREAPER): a
  // descendant whose own parent ends is handed to the child instead of to
  // init, so that the whole tree stays reachable from the child for as long
  // as it runs (a job of a terminal's shell that calls setsid and is left by
  // its parent).
  bool keep_orphans = false;
  // A descriptor of ours that the child gets as its descriptor 3, the one
  // it has beyond 0-2 (a listening socket made here for a server to serve
  // on). Not with a program started from a descriptor.
  int pass_fd = -1;
};

// {"sh", "-c", command}: for the callers whose job is to run a shell command.
std::vector<std::string> shell_argv(std::string command);

struct ExitStatus {
  int code = -1;   // exit code when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // The exit code, or none when a signal ended the child.
  std::optional<int> exit_code() const {
    return signal == 0 ? std::optional<int>(code) : std::nullopt;
  }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
};

namespace detail {
struct ChildState;
}
struct DetachedSpawn;

// A shareable reference to a started child, for other threads that must be
// able to signal it or kill its tree (cancel commands, exit clean-up) while
// the owner waits on it. It never reaps; after the owner reaped the child its
// operations do nothing.
class ChildHandle {
 public:
  ChildHandle() = default;
  int pid() const;
  bool valid() const { return static_cast<bool>(s_); }
  // Sends `sig` through the pidfd; false when the child is already gone.
  bool signal(int sig) const;
  // True once the child has ended (reaped or not).
  bool has_exited() const;
  // Waits at most `timeout` for the child to end, without reaping it (its
  // pid stays taken until the owner reaps); true once it has ended.
  bool wait_exited_for(std::chrono::milliseconds timeout) const;
  // Forced kill of the child and every descendant (tree_kill.hpp).
  void kill_tree() const;
  // SIGTERM to the tree now, the forced kill 400 ms later on its own thread.
  void kill_tree_gracefully() const;
  // The child pinned by a duplicate of the pidfd held since its spawn, for a
  // registry that must reach it, and never another process, after its owner
  // reaped it; nothing pinned once it was reaped.
  PinnedProcess pin() const;

 private:
  friend class Child;
  explicit ChildHandle(std::shared_ptr<detail::ChildState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChildState> s_;
};

class Child {
 public:
  // Fails with os_error_text of the failure (for example "No such file or
  // directory (os error 2)" for a program that is not found), or with the
  // refusal text once spawns are refused (set_spawns_refused).
  static Result<Child> spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool valid() const { return static_cast<bool>(s_); }
  int pid() const;
  ChildHandle handle() const { return ChildHandle(s_); }

  // Our ends of the pipes asked for; each can be taken once.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Reaps the child if it has ended; none while it still runs. Safe to call
  // from several threads; every caller sees the same status.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child ends.
  ExitStatus wait();
  // Blocks at most `timeout`; none when the child still runs then.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  bool signal(int sig) const { return handle().signal(sig); }
  PinnedProcess pin() const { return handle().pin(); }
  // Forced tree kill, then kill and reap the child itself.
  ExitStatus kill_tree_and_reap();
  // The same, also when the child itself has ended already: what is left of
  // its session and its group (an interactive shell's background jobs, which
  // outlive the shell) is killed too.
  ExitStatus kill_tree_with_remains_and_reap();
  // Lets the child run on after this object is gone; a thread of its own
  // reaps it when it ends. Pipes not taken are closed.
  void detach();

 private:
  friend Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                                    const DetachedSpawn& extra);
  friend Result<int> spawn_detached_file(int program_fd, const std::vector<std::string>& argv);
  explicit Child(std::shared_ptr<detail::ChildState> s) : s_(std::move(s)) {}
  // Starts the file `program` (already resolved) with `options.argv` as its
  // argument vector and `env` as its whole environment. With `program_fd`,
  // the file open there is started instead: it becomes the child's fd 3 and
  // is executed as /proc/self/fd/3 (how fexecve executes a descriptor), which
  // an interpreter named by a "#!" line can open again.
  static Result<Child> start(const std::string& program, const SpawnOptions& options,
                             const std::vector<std::string>& env, int program_fd = -1);
  std::shared_ptr<detail::ChildState> s_;
};

// Starts a program that stands on its own and outlives us: this program
// again (the restart, the relaunch after a web process failure) or a staged
// installer. It starts as every child does (a new session, every signal
// disposition back to the default but for the two signals the C library
// reserves for itself, an empty signal mask, stdin from /dev/null, no
// descriptor of ours beyond 0-2), with our stdout and stderr
// and our environment as it is (the child overlay is for the tools we run,
// not for a program of its own). `program` is the file started (a path with
// a "/", else a name searched on the PATH); `argv` is its whole argument
// vector, argv[0] included, which need not name `program`.
//
// It is not refused once spawns are refused: the relaunch and the restart
// run after the exit clean-up. It is never killed by us; a thread of ours
// reaps it if it ends while we still run. Answers its pid, or
// os_error_text of the failure.
Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& argv);

// What a detached program gets besides that: variables set in its
// environment (over ours), and its stdout and stderr sent to /dev/null
// instead of ours (a daemon whose output nobody reads).
struct DetachedSpawn {
  std::vector<std::pair<std::string, std::string>> env{};
  bool discard_output = false;
};
Result<int> spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                           const DetachedSpawn& extra);

// The same as spawn_detached for a program already open at `program_fd` (a
// file that was checked through this very descriptor, so nothing can swap it
// before it runs). The started program holds the file as its fd 3.
Result<int> spawn_detached_file(int program_fd, const std::vector<std::string>& argv);

// Runs a child to its end and collects both outputs (read concurrently, so a
// child that fills one pipe never stalls). With `stdin_bytes` the bytes are
// fed to its stdin, which is then closed; otherwise stdin is /dev/null. When
// `timeout` passes first, the child's tree is killed and `timed_out` is set.
struct RunOptions {
  std::optional<std::string> stdin_bytes{};
  std::optional<std::chrono::milliseconds> timeout{};
};
struct RunOutput {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
};
Result<RunOutput> run_and_collect(SpawnOptions options, const RunOptions& run = {});

// ---- process-wide hooks ----

// A variable added to the environment of every child started from now on
// (under a spawn's own overlay). Set during set-up, before children start.
void set_child_env_var(std::string key, std::string value);
std::vector<std::pair<std::string, std::string>> child_env_overlay();

// Once set, every spawn fails with spawn_refused_text: the application is
// shutting down and must not start what nobody would end.
void set_spawns_refused(bool refused);
bool spawns_refused();
std::string spawn_refused_text(std::string_view program);

// SIGPIPE ignored process-wide (a write to a child that went away fails with
// EPIPE instead of ending the application). Spawning does it too; start-up
// calls it early. Children get the default disposition back.
void ignore_sigpipe();

}  // namespace vorn::platform
