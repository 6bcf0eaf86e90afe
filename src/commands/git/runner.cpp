/*
 * Turns an argument list into a git child process without prompts or input, waits for it and
 * returns its decoded output. A non-zero exit or a timeout still yields a GitRun, so callers must
 * check success() as well as the Result.
 */
#include "commands/git/runner.hpp"

#include "base/text/utf8.hpp"

namespace vorn::commands::git {

std::string git_program() { return "git"; }

Result<GitRun> run_git(const std::string& cwd, std::vector<std::string> args, const GitOptions& options) {
  platform::SpawnOptions spawn;
  spawn.argv.reserve(args.size() + 1);
  spawn.argv.push_back(git_program());
  for (auto& a : args) spawn.argv.push_back(std::move(a));
  spawn.cwd = cwd;
  spawn.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  for (const auto& e : options.env) spawn.env.push_back(e);
  spawn.stdin_mode = platform::StdinMode::Null;

  platform::RunOptions run;
  run.timeout = options.timeout;
  auto done = platform::run_and_collect(std::move(spawn), run);
  if (!done) return err(done.error());

  GitRun out;
  out.status = done->status;
  out.timed_out = done->timed_out;
  out.out = utf8_lossy(done->stdout_bytes);
  out.err = utf8_lossy(done->stderr_bytes);
  return out;
}

}  // namespace vorn::commands::git
