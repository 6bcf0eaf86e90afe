#pragma once
// The repository commands of the repository panel: status, current branch,
// diff, commit, stage, unstage, can-push and push. Each first passes
// `repo_path` through the repository guard (guard.hpp) and returns its text
// unchanged when it refuses, with no git started; then it runs git in
// `repo_path` as given (runner.hpp). Errors are the texts the interface shows.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records/git.hpp"
#include "ipc/project_registry.hpp"
#include "base/result.hpp"

namespace vorn::commands::git {

using ipc::records::CanPushResult;
using ipc::records::GitStatusEntry;

// Git's id of the empty tree.
inline constexpr const char* EMPTY_TREE_ID = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// How long a push may take before its process tree is killed.
inline constexpr std::chrono::seconds PUSH_TIME_LIMIT{300};

// The entries of `git status --porcelain=v1` output, in git's order. Lines
// shorter than 3 bytes and codes that map to no word (a lone "C" or "T") are
// skipped; for a rename only the new name is kept; quoted paths stay quoted.
std::vector<GitStatusEntry> parse_porcelain_status(std::string_view output);
// The status word of a two-letter code, or empty when no rule applies.
std::string_view porcelain_status_word(char x, char y);

Result<std::vector<GitStatusEntry>> git_status(const std::string& repo_path, ProjectRegistry& registry);
Result<std::string> git_current_branch(const std::string& repo_path, ProjectRegistry& registry);
Result<std::string> git_diff(const std::string& repo_path, const std::string& file_path, ProjectRegistry& registry);
Result<void> git_commit(const std::string& repo_path, const std::string& message, ProjectRegistry& registry);
Result<void> git_stage(const std::string& repo_path, const std::vector<std::string>& paths,
                       ProjectRegistry& registry);
Result<void> git_unstage(const std::string& repo_path, const std::vector<std::string>& paths,
                         ProjectRegistry& registry);
Result<CanPushResult> git_can_push(const std::string& repo_path, ProjectRegistry& registry);
Result<void> git_push(const std::string& repo_path, ProjectRegistry& registry,
                      std::chrono::milliseconds time_limit = PUSH_TIME_LIMIT);

}  // namespace vorn::commands::git
