#pragma once
// The git runner: how every git command of the application is run.
//
//   auto run = run_git(repo_path, {"status", "--porcelain=v1", "-u"});
//   if (!run) return errf("git status failed: {}", run.error());   // not started
//   if (!run->success()) return errf("git status error: {}", run->err);
//   use(run->out);
//
// - The program is git_program() ("git"), found on the PATH of the child's
//   environment. It is started directly from the argument vector, never
//   through a shell: every value is one argument of its own, whatever
//   spaces, quotes or ";" it holds.
// - The working folder is `cwd` exactly as given.
// - Standard input is /dev/null; standard output and standard error are both
//   drained at the same time (a git that fills one pipe never stalls) and
//   captured whole, then decoded as UTF-8 with every invalid sequence
//   replaced by U+FFFD.
// - The environment is ours plus GIT_TERMINAL_PROMPT=0, so git fails instead
//   of waiting for a user name or password that nobody can type, plus the
//   caller's own overlay.
// - No time limit unless the caller gives one; at the limit the process tree
//   is killed and `timed_out` is set.
//
// Values that come from outside (paths, branch names) and that git could
// read as options go after "--" (paths) or "--end-of-options" (revisions),
// or are refused by the caller.
//
// Outcomes: the error of the Result is a start failure (the program could not
// be started or its output not collected), the system's error text such as
// "No such file or directory (os error 2)". Otherwise the exit status counts.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::git {

// The name of the git program: "git".
std::string git_program();

struct GitOptions {
  // Kill the process tree after this long; none waits for git to end.
  std::optional<std::chrono::milliseconds> timeout{};
  // Variables set (value) or removed (nullopt) for this run only, over ours.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
};

struct GitRun {
  platform::ExitStatus status{};
  std::string out;  // standard output, decoded (lossy UTF-8)
  std::string err;  // standard error, decoded (lossy UTF-8)
  bool timed_out = false;

  // Exit status zero (and not killed at the time limit).
  bool success() const { return !timed_out && status.success(); }
};

// Runs git with `args` (without the program name) in `cwd`.
Result<GitRun> run_git(const std::string& cwd, std::vector<std::string> args, const GitOptions& options = {});

}  // namespace vorn::commands::git
