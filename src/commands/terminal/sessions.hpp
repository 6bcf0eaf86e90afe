#pragma once
// Terminal sessions: one interactive shell per terminal pane, on a
// pseudo-terminal of its own (platform/pty/pty.hpp), in a new session whose
// controlling terminal it is.
//
// Each session owns two threads: the reader, which sends every read of up
// to 4096 bytes as the event "terminal://output/{id}" (a JSON string; each
// read decoded as UTF-8 on its own, invalid or cut-off sequences replaced by
// U+FFFD), and the watchdog, which checks every 300 ms whether the shell has
// ended and then forgets the session. There is no event for the end of a
// session. When the session ends (killed, or its shell gone) both threads
// are stopped and joined before its last reference lets go of it.
//
// Locks: the session map (PtyState), then per session its writer lock and
// its child lock, never the other way round. The map lock is held only to
// look a session up, add or take it out: a write that waits on one full
// terminal holds only that terminal's writer lock, and a kill runs after the
// session left the map, so neither holds up the other terminals.
//
// Ending a session kills the shell's whole tree, its session and its
// process groups included (an interactive shell puts each job in a group of
// its own, and its background jobs outlive it), then closes the terminal.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"
#include "platform/process/process.hpp"
#include "platform/pty/pty.hpp"

namespace vorn::commands::terminal {

inline constexpr std::size_t OUTPUT_READ_BYTES = 4096;
inline constexpr std::chrono::milliseconds WATCHDOG_PERIOD{300};
inline constexpr const char* SHELL_ENV = "VORN_SHELL";
inline constexpr const char* DEFAULT_SHELL = "bash";
// File names (compared lower-cased) a VORN_SHELL value may name.
inline constexpr std::array<std::string_view, 5> ALLOWED_SHELLS = {"bash", "sh", "dash", "zsh", "pwsh"};
inline constexpr const char* INSUFFICIENT_MEMORY_PREFIX = "INSUFFICIENT_MEMORY: ";

// The shell to start and, when VORN_SHELL named a program outside the
// allowlist, the warning to log:
// "terminal_spawn: VORN_SHELL '{}' not in allowlist; falling back to bash".
// Unset (or not valid UTF-8): the default shell, no warning. An allowed
// value is started as set, folder and letter case unchanged.
struct ShellChoice {
  std::string program;
  std::optional<std::string> warning;
};
ShellChoice choose_terminal_shell(const std::optional<std::string>& vorn_shell);

// "spawn_command failed for '{program}': {error}", behind
// "INSUFFICIENT_MEMORY: " when its lower-cased form holds "os error 8",
// "not enough memory", "enomem", "os error 12" or "cannot allocate memory".
std::string spawn_failure_text(std::string_view program, std::string_view error);

// One live session.
class TerminalSession {
 public:
  TerminalSession(platform::PtyMaster master, platform::PtyWriter writer,
                  std::shared_ptr<Guarded<platform::Child>> child)
      : master_(std::move(master)), writer_(std::move(writer)), child_(std::move(child)) {}

  // Writes every byte under this session's own writer lock.
  Result<void> write(std::string_view data);
  Result<void> resize(platform::PtySize size);
  ~TerminalSession();

  // Kills the shell's tree (skipped when the child lock is poisoned) and
  // closes the terminal, which ends a write still waiting and the reader.
  void terminate();

  // Hands the session its reader and watchdog; they are stopped and joined
  // when it is destroyed.
  void own_threads(std::jthread reader, std::jthread watchdog);

 private:
  std::mutex master_mutex_;  // guards master_ (resize against close)
  platform::PtyMaster master_;
  std::mutex writer_mutex_;
  platform::PtyWriter writer_;
  std::shared_ptr<Guarded<platform::Child>> child_;
  std::jthread reader_;
  std::jthread watchdog_;
};

// What tests may change; the defaults are the product's.
struct TerminalSpawnOptions {
  EnvReader env = real_env;
  std::chrono::milliseconds watchdog_period = WATCHDOG_PERIOD;
};

// The commands. Errors, word for word: "openpty failed: {}", "Working
// directory does not exist: {cwd}", "Path is not a directory: {cwd}",
// "Failed to get current directory: {}", the spawn failure above,
// "clone_reader failed: {}", "take_writer failed: {}", "state lock failed: {}",
// "terminal session '{id}' not found", "write failed: {}", "resize failed: {}".
Result<std::string> terminal_spawn(std::shared_ptr<PtyState> state, const AppHandle& app, std::uint16_t cols,
                                   std::uint16_t rows, const std::optional<std::string>& cwd);
Result<std::string> terminal_spawn_with(std::shared_ptr<PtyState> state, const AppHandle& app, std::uint16_t cols,
                                        std::uint16_t rows, const std::optional<std::string>& cwd,
                                        const TerminalSpawnOptions& options);
Result<void> terminal_write(PtyState& state, const std::string& id, const std::string& data);
Result<void> terminal_resize(PtyState& state, const std::string& id, std::uint16_t cols, std::uint16_t rows);
Result<void> terminal_kill(PtyState& state, const std::string& id);

// The watchdog's end of a session: forgets it and kills its shell; nothing
// when it is gone already. A poisoned map lock is logged and leaves it.
void remove_terminal_session(const std::shared_ptr<PtyState>& state, const std::string& id);

// The exit clean-up's step: ends every session and logs
// "app exit: stopped {n} terminal session(s)" when there was one.
void kill_all_terminal_sessions(PtyState& state);

// The reader thread's body: one event per read until the output ends.
void pump_terminal_output(const AppHandle& app, const std::string& event, platform::PtyReader reader);

// The watchdog thread's body; a stop request ends it without a look.
void watch_terminal_child(std::string id, std::shared_ptr<Guarded<platform::Child>> child,
                          std::shared_ptr<PtyState> state, std::chrono::milliseconds period,
                          std::stop_token stop = {});

}  // namespace vorn::commands::terminal
