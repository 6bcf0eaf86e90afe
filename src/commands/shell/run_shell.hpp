#pragma once
// One-shot shell commands: `run_shell` runs a command line with `sh -c` in a
// folder of an open project and answers what it printed and its exit code
// once it has ended. Output is not streamed.
//
// `execute_shell_command` (also the runner of worktree scripts) checks, in
// this order: an empty command, a working folder that is no directory, and
// the safety denylist; then starts the command in a session of its own,
// reads stdout and stderr as they come (the first 2 MiB of each kept, the
// rest read and dropped, "\n[truncated]" appended), and looks at it at least
// every 50 ms until it ends or its time limit passes. Either way nothing of
// it is left running afterwards: at its end whatever it left in its session
// or group is killed (a background job would otherwise live on, untracked,
// and hold the output open), and at the time limit its whole tree is. When
// the command ends, the call answers what the pipes hold by then: a process
// that left the session (setsid) and still holds them open does not hold
// the answer back. Every message begins "run_shell: ".
//
// The denylist is an accident guard, not a sandbox: it refuses a few
// spellings of destructive commands (see shell_denylist_refusal) and
// nothing else; the README's "What it does not do" says what it lets pass.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/records/system.hpp"

namespace vorn::commands::shell {

inline constexpr std::size_t SHELL_OUTPUT_CAP = 2097152;
inline constexpr std::size_t SHELL_PIPE_READ = 65536;
inline constexpr const char* TRUNCATED_SUFFIX = "\n[truncated]";
inline constexpr std::chrono::milliseconds SHELL_POLL_INTERVAL{50};

// The denylist's refusal of a command, or none. Compared with the
// lower-cased command:
//   - the substrings "reg delete hklm", "bcdedit", "cipher /w", "mkfs";
//   - a word after a single "|" that names an interpreter (sh, iex, cmd,
//     bash, pwsh, powershell, with any ".exe" removed);
//   - in each segment between "||", "&&", ";", line feeds and carriage
//     returns: a first word "shutdown" or "format"; "rm -rf ", "rm -fr ",
//     "rm -r -f " or "rm -f -r " before "/" or "~" (bare or quoted); "del /s
//     /q ", "rd /s /q ", "rmdir /s /q " or "erase /s /q " before a drive root
//     ("c:\") or "%userprofile%" or "%homedrive%%homepath%".
// The refusal reads "run_shell: command blocked by safety denylist ({why}):
// {trimmed command}".
std::optional<std::string> shell_denylist_refusal(std::string_view command);

// Reads the pipe to its end in 65,536-byte reads, keeping the first `cap`
// bytes; decoded as UTF-8 with U+FFFD for invalid or cut sequences, and
// "\n[truncated]" appended when bytes were dropped. Closes the pipe.
std::string read_capped_pipe(UniqueFd pipe, std::size_t cap);

// What runs: a shell command line (`sh -c command`), or an argument vector
// given by the caller (no shell).
struct ShellRun {
  std::string command;                            // as passed; the checks read it
  std::string cwd;                                // as passed
  std::uint64_t timeout_ms = 0;
  std::optional<std::vector<std::string>> argv{};  // none: `sh -c command`
  std::optional<std::string> run_in{};            // the folder to run in when not `cwd` (a resolved form)
};

Result<ipc::records::ShellResult> execute_shell_run(const ShellRun& run);
Result<ipc::records::ShellResult> execute_shell_command(const std::string& command, const std::string& cwd,
                                                        std::uint64_t timeout_ms);

// The command: `cwd` must lie inside an open project (the path guard's
// refusal unchanged); the command runs in the folder the guard resolved.
Result<ipc::records::ShellResult> run_shell(const std::string& command, const std::string& cwd,
                                            std::uint64_t timeout_ms, ProjectRegistry& registry);

}  // namespace vorn::commands::shell
