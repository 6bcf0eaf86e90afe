#pragma once
// Runs git for project creation: the program "git" started without a shell,
// arguments one by one, standard input empty, both outputs captured whole,
// no time limit, GIT_TERMINAL_PROMPT=0.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace vorn::commands::brain::config {

struct GitRun {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// The error is the system's text when git could not be started.
Result<GitRun> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

}  // namespace vorn::commands::brain::config
