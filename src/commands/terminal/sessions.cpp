/*
 * Runs shells on pseudo-terminals and keeps the sessions in a map by id. A spawn opens the
 * terminal, starts the shell on it and gives the session two threads: one sends the output as
 * events, the other polls for the shell's end and then removes the session. Write and resize find
 * the session under the map's lock but work on it after the lock is released. Kill and the
 * watchdog both take the entry out of the map before ending it, so only one of them gets the
 * session.
 */
#include "commands/terminal/sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/end_all.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/owned_thread.hpp"
#include "base/panic.hpp"
#include "base/text/ascii.hpp"
#include "base/text/case.hpp"
#include "base/text/utf8.hpp"
#include "base/uuid.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::terminal {

namespace {

constexpr const char* TARGET = "app_lib::commands::terminal";

using SessionPtr = std::shared_ptr<TerminalSession>;

// The file-name part of a path ("/usr/bin/bash" -> "bash").
std::string_view file_name(std::string_view path) {
  // The result points into `path`, which must outlive it. A path ending in a slash gives an empty
  // name.
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string current_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // ERANGE means the buffer is too small, so it doubles, from 4096 to 8192 and so on. Another
    // failure gives empty text, which the spawn turns into an error.
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

// Takes the session out of the map; none when it is not there. The map
// lock's error as the failure.
Result<SessionPtr> take_session(PtyState& state, const std::string& id) {
  auto map = state.sessions.lock();
  if (!map) return err(map.error());
  SessionPtr out;
  auto it = (*map)->find(id);
  if (it != (*map)->end()) {
    // Moved out rather than destroyed here: the destructor joins the session's threads, and the
    // watchdog may be waiting for this same map lock, so destroying the session under the lock
    // could hang.
    out = std::move(it->second);
    (*map)->erase(it);
  }
  return out;
}

Result<SessionPtr> find_session(PtyState& state, const std::string& id) {
  auto map = state.sessions.lock();
  if (!map) return errf("state lock failed: {}", map.error());
  auto it = (*map)->find(id);
  if (it == (*map)->end()) return errf("terminal session '{}' not found", id);
  // The copied pointer keeps the session alive if a kill removes it meanwhile, and lets the caller
  // use it without holding up the whole map.
  return it->second;
}

}  // namespace

ShellChoice choose_terminal_shell(const std::optional<std::string>& vorn_shell) {
  // An unset or invalid UTF-8 value falls back without a warning; only a readable name outside the
  // list produces one.
  if (!vorn_shell || !utf8_valid(*vorn_shell)) return {DEFAULT_SHELL, std::nullopt};
  const std::string& candidate = *vorn_shell;
  std::string lowered = unicode_lowercase(candidate);
  std::string_view name = file_name(lowered);
  // Happens when the value ends in a slash or is empty; the whole text is then compared.
  if (name.empty()) name = lowered;
  for (std::string_view allowed : ALLOWED_SHELLS) {
    // Only the lowercased file name is compared, while the value is returned as written: with
    // "bash" in the list, "/usr/bin/Bash" passes and stays "/usr/bin/Bash".
    if (name == allowed) return {candidate, std::nullopt};
  }
  return {DEFAULT_SHELL,
          fmt::format("terminal_spawn: VORN_SHELL '{}' not in allowlist; falling back to {}", candidate, DEFAULT_SHELL)};
}

std::string spawn_failure_text(std::string_view program, std::string_view error) {
  std::string message = fmt::format("spawn_command failed for '{}': {}", program, error);
  // The search runs on a lowercased copy, so "Cannot allocate memory" matches its marker; the
  // returned message keeps its own case.
  std::string lowered = ascii_lowercase(message);
  // The first three are the Windows forms; the last two how the same failure
  // reads here (ENOMEM).
  for (const char* marker : {"os error 8", "not enough memory", "enomem", "os error 12", "cannot allocate memory"}) {
    if (lowered.find(marker) != std::string::npos) return INSUFFICIENT_MEMORY_PREFIX + message;
  }
  return message;
}

// ---- TerminalSession ----

Result<void> TerminalSession::write(std::string_view data) {
  // Keeps the bytes of two writes from mixing. It is a separate lock from the master's, so a write
  // waiting for the shell to read does not hold up a resize or the closing of the terminal.
  std::lock_guard<std::mutex> lock(writer_mutex_);
  if (auto r = writer_.write_all(data); !r) return errf("write failed: {}", r.error());
  // A terminal has no buffer of ours to flush: the bytes are in the kernel.
  return {};
}

Result<void> TerminalSession::resize(platform::PtySize size) {
  std::lock_guard<std::mutex> lock(master_mutex_);
  if (auto r = master_.resize(size); !r) return errf("resize failed: {}", r.error());
  return {};
}

TerminalSession::~TerminalSession() {
  // The terminal closes first: the reader wakes and ends.
  {
    std::lock_guard<std::mutex> lock(master_mutex_);
    master_.close();
  }
  // The reader ignores its stop token and may be blocked in a read, so this join relies on the
  // close above. The watchdog does watch its token and wakes from its sleep.
  stop_and_join(reader_);
  stop_and_join(watchdog_);
}

// Called before the session enters the map, while no other thread can reach it, so no lock is
// taken.
void TerminalSession::own_threads(std::jthread reader, std::jthread watchdog) {
  reader_ = std::move(reader);
  watchdog_ = std::move(watchdog);
}

void TerminalSession::terminate() {
  // The process tree is ended before the terminal closes. The threads are not joined here because
  // the watchdog itself calls this through remove_terminal_session; joining is the destructor's
  // part.
  if (auto child = child_->lock()) (*child)->kill_tree_with_remains_and_reap();
  std::lock_guard<std::mutex> lock(master_mutex_);
  master_.close();
}

// ---- threads ----

void pump_terminal_output(const AppHandle& app, const std::string& event, platform::PtyReader reader) {
  char buf[OUTPUT_READ_BYTES];
  for (;;) {
    auto n = reader.read(std::span<char>(buf, sizeof buf));
    // End of output and a read error are treated alike: on Linux, reading the master fails with
    // EIO once the slave side has no holder left.
    if (!n || *n == 0) return;
    // Encoding the chunk as a JSON string escapes the control characters that terminal output is
    // full of, such as ESC.
    app.emit_json_text(event, ipc::to_json_text(utf8_lossy(std::string_view(buf, *n))));
  }
}

void watch_terminal_child(std::string id, std::shared_ptr<Guarded<platform::Child>> child,
                          std::shared_ptr<PtyState> state, std::chrono::milliseconds period,
                          std::stop_token stop) {
  for (;;) {
    // Stopped: the session is being ended by its owner.
    if (!sleep_unless_stopped(stop, period)) return;
    {
      // The child's lock must be released before remove_terminal_session, since terminate takes it
      // again; hence the inner block. It is also free during each sleep, so a kill need not wait
      // out the period.
      auto c = child->lock();
      if (!c) {
        VLOG_WARN(TARGET, "terminal watchdog ({}): child lock poisoned, cleaning up defensively: {}", id, c.error());
        break;
      }
      if (!(*c)->try_wait()) continue;
    }
    break;
  }
  remove_terminal_session(state, id);
}

void remove_terminal_session(const std::shared_ptr<PtyState>& state, const std::string& id) {
  auto taken = take_session(*state, id);
  if (!taken) {
    VLOG_WARN(TARGET, "terminal watchdog: state lock poisoned for '{}': {}", id, taken.error());
    return;
  }
  // An empty pointer means the session was already taken out, for example by terminal_kill, and
  // whoever took it ends it.
  if (*taken) (*taken)->terminate();
}

// ---- commands ----

Result<std::string> terminal_spawn(std::shared_ptr<PtyState> state, const AppHandle& app, std::uint16_t cols,
                                   std::uint16_t rows, const std::optional<std::string>& cwd) {
  return terminal_spawn_with(std::move(state), app, cols, rows, cwd, TerminalSpawnOptions{});
}

// Once the shell runs, each error return must end it first: through kill_shell until the session
// exists, through terminate afterwards. Otherwise the caller would get an error and no id to kill
// the shell by.
Result<std::string> terminal_spawn_with(std::shared_ptr<PtyState> state, const AppHandle& app, std::uint16_t cols,
                                        std::uint16_t rows, const std::optional<std::string>& cwd,
                                        const TerminalSpawnOptions& options) {
  // 1. The terminal.
  auto pty = platform::open_pty(platform::PtySize{rows, cols});
  if (!pty) return errf("openpty failed: {}", pty.error());

  // 2. The shell.
  ShellChoice shell = choose_terminal_shell(options.env ? options.env(SHELL_ENV) : std::nullopt);
  if (shell.warning) VLOG_WARN(TARGET, "{}", *shell.warning);

  // 3, 4. The command and its working folder.
  platform::SpawnOptions spawn;
  spawn.argv = {shell.program};
  if (cwd) {
    struct stat st{};
    // stat follows links, so a link to a folder is accepted as the working folder.
    if (::stat(cwd->c_str(), &st) != 0) return errf("Working directory does not exist: {}", *cwd);
    if (!S_ISDIR(st.st_mode)) return errf("Path is not a directory: {}", *cwd);
    spawn.cwd = *cwd;
  } else {
    std::string here = current_folder();
    if (here.empty()) return errf("Failed to get current directory: {}", os_error_text(errno));
    spawn.cwd = here;
  }

  // The shell adopts what its jobs leave behind (a job that calls setsid and
  // whose parent ends), so that terminal_kill's tree kill reaches it.
  spawn.keep_orphans = true;

  // 5. The shell on the slave side.
  auto started = platform::spawn_on_pty(pty->slave, spawn);
  if (!started) return err(spawn_failure_text(shell.program, started.error()));
  // Shared between the session and the watchdog, so the watchdog can poll the child without
  // holding the session itself, which would keep the session alive through its own thread.
  auto child = std::make_shared<Guarded<platform::Child>>(std::move(*started));
  auto kill_shell = [&child] {
    if (auto c = child->lock()) (*c)->kill_tree_with_remains_and_reap();
  };

  // 6. Its id and event.
  std::string id = uuid_v4();
  // The id is part of the event name, so a caller can derive from the returned id which event
  // carries this terminal's output.
  std::string event = fmt::format("terminal://output/{}", id);

  // 7. Reader and writer.
  auto reader = pty->master.clone_reader();
  // The output thread needs a handle of its own, because the master moves into the session, where
  // resize and close use it under a lock.
  if (!reader) {
    kill_shell();
    return errf("clone_reader failed: {}", reader.error());
  }
  auto writer = pty->master.take_writer();
  if (!writer) {
    kill_shell();
    return errf("take_writer failed: {}", writer.error());
  }

  // 8, 9. The reader and the watchdog, owned by the session.
  auto session = std::make_shared<TerminalSession>(std::move(pty->master), std::move(*writer), child);
  std::jthread reader_thread;
  try {
    reader_thread =
        spawn_owned_thread("terminal-reader", [app, event, r = std::move(*reader)](std::stop_token) mutable {
          pump_terminal_output(app, event, std::move(r));
        });
  } catch (const std::exception& e) {
    session->terminate();
    return errf("terminal reader thread failed to start: {}", e.what());
  }
  std::jthread watchdog_thread;
  try {
    watchdog_thread = spawn_owned_thread(
        "terminal-watchdog", [id, child, state, period = options.watchdog_period](std::stop_token stop) {
          watch_terminal_child(id, child, state, period, std::move(stop));
        });
  } catch (const std::exception& e) {
    session->terminate();
    // The reader is already running here. With its terminal closed by terminate, it is handed to
    // the session, whose destructor joins it.
    session->own_threads(std::move(reader_thread), std::jthread());
    return errf("terminal watchdog thread failed to start: {}", e.what());
  }
  session->own_threads(std::move(reader_thread), std::move(watchdog_thread));

  // 10. Registered.
  {
    auto map = state->sessions.lock();
    if (!map) {
      // Unregistered, nobody could ever end it: its threads see it end.
      session->terminate();
      return errf("state lock failed: {}", map.error());
    }
    (*map)->emplace(id, session);
  }

  // 11. The slave side is the shell's alone now.
  pty->slave.release();
  return id;
}

Result<void> terminal_write(PtyState& state, const std::string& id, const std::string& data) {
  auto session = find_session(state, id);
  if (!session) return err(session.error());
  return (*session)->write(data);
}

Result<void> terminal_resize(PtyState& state, const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto session = find_session(state, id);
  if (!session) return err(session.error());
  // The command takes columns first and PtySize takes rows first: cols 80 and rows 24 become {24,
  // 80}.
  return (*session)->resize(platform::PtySize{rows, cols});
}

Result<void> terminal_kill(PtyState& state, const std::string& id) {
  // Taking the entry out first means that a second kill of the same id gets "not found" and the
  // watchdog finds nothing left to end.
  auto taken = take_session(state, id);
  if (!taken) return errf("state lock failed: {}", taken.error());
  if (!*taken) return errf("terminal session '{}' not found", id);
  (*taken)->terminate();
  return {};
}

void kill_all_terminal_sessions(PtyState& state) {
  end_all_taken(state.sessions, TARGET, "kill_all_terminal_sessions", "terminal session(s)",
                [](const std::string&, SessionPtr& session) { session->terminate(); });
}

}  // namespace vorn::commands::terminal
