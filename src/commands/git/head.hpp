#pragma once
// A small reader of a repository's HEAD, without running git.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace vorn::commands::git {

// Opens `repo` itself as a repository (parent folders are not searched): a
// folder holding ".git" (a folder, or a file "gitdir: <path>" as in linked
// worktrees and submodules), or a git folder itself (HEAD, objects and refs,
// the last two in the folder that "commondir" names when there is one). Then
// reads HEAD:
//   - a symbolic HEAD gives the branch's short name (the reference name
//     without "refs/heads/"), whether or not the branch has a commit yet;
//   - a detached HEAD gives "detached@" and the first 7 hex digits of the
//     commit id, in lower case.
// Names that are not valid UTF-8 get U+FFFD in place of each invalid
// sequence. Fails (with a short description) when there is no repository at
// that folder or HEAD cannot be read or understood.
Result<std::string> read_head_branch(const std::filesystem::path& repo);

}  // namespace vorn::commands::git
