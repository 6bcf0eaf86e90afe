/*
 * Builds the argument list and environment for one git run and hands back its exit status and
 * output.
 */
#include "commands/brain/config/project_registry_git.hpp"

#include "platform/process/process.hpp"

namespace vorn::commands::brain::config {

Result<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.emplace_back("git");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd.string();
  // Makes git fail instead of waiting for credentials at a terminal.
  options.env.emplace_back("GIT_TERMINAL_PROMPT", std::string("0"));
  auto out = platform::run_and_collect(std::move(options));
  if (!out) return err(out.error());
  GitRun run;
  // A non-zero status is still a successful call; callers must check it themselves.
  run.status = out->status.exit_code().value_or(-1);
  run.out = std::move(out->stdout_bytes);
  run.err = std::move(out->stderr_bytes);
  return run;
}

}  // namespace vorn::commands::brain::config
