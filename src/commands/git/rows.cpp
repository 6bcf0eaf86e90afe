/*
 * Builds the table that ties command names to the git and worktree functions. A row joins a name,
 * a callable and the parameter descriptors that supply the callable's arguments. Rows made with
 * async_blocking receive the application handle and look up the registry while they run; the
 * others take the registry as a parameter. Lambdas stand in where a function's own parameter order
 * or default arguments do not fit the row.
 */
#include "commands/git/rows.hpp"

#include "commands/git/branches.hpp"
#include "commands/git/repo_commands.hpp"
#include "commands/git/worktree.hpp"
#include "commands/git/worktree_merge.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::git {
namespace {

// The worktree commands run on the blocking pool and take the registry from
// the application there; with none managed there is no project root, and the
// guard refuses.
std::shared_ptr<ProjectRegistry> registry_of(const AppHandle& app) {
  // The shared pointer keeps the registry alive during its use: in the rows below the temporary
  // lasts until the called command has returned, so the reference taken from it stays valid.
  if (auto r = app.try_state<ProjectRegistry>()) return r;
  return std::make_shared<ProjectRegistry>();
}

}  // namespace

std::vector<ipc::Command> rows() {
  using namespace ipc;
  using PR = St<ProjectRegistry>;
  using OptStr = std::optional<std::string>;
  // Descriptors are matched to the callable's parameters by position. Swapping two of the same
  // kind, such as "repoPath" and "branch", would still compile but hand over the values the wrong
  // way round.
  return {
      async_blocking(
          "agent_create_worktree",
          [](const std::string& repo, const std::string& branch, const OptStr& base,
             const std::optional<std::vector<std::string>>& merge, const AppHandle& app) {
            // The function takes the registry first, while the row supplies the handle last. The
            // clock is not passed, so its default applies.
            return agent_create_worktree(*registry_of(app), repo, branch, base, merge);
          },
          Req<Str>{"repoPath"}, Req<Str>{"branch"}, Opt<Str>{"baseBranch"}, Opt<StrList>{"mergeBranches"}, AppParam{}),
      async_blocking(
          "agent_discard_worktree",
          [](const std::string& repo, const std::string& worktree, const std::string& branch, const AppHandle& app) {
            return agent_discard_worktree(*registry_of(app), repo, worktree, branch);
          },
          Req<Str>{"repoPath"}, Req<Str>{"worktreePath"}, Req<Str>{"branch"}, AppParam{}),
      async_blocking(
          "agent_merge_worktree",
          [](const std::string& repo, const std::string& branch, const OptStr& into, const AppHandle& app) {
            // Without "mergeIntoDir" the optional is empty, and agent_merge_worktree decides what
            // that means.
            return agent_merge_worktree(*registry_of(app), repo, branch, into);
          },
          Req<Str>{"repoPath"}, Req<Str>{"branch"}, Opt<Str>{"mergeIntoDir"}, AppParam{}),
      sync(
          "agent_worktree_diff",
          [](const std::string& worktree, const OptStr& base, ProjectRegistry& registry) {
            // Only reorders the arguments; the registry arrives as a row parameter, so registry_of
            // is not needed.
            return agent_worktree_diff(registry, worktree, base);
          },
          Req<Str>{"worktreePath"}, Opt<Str>{"baseBranch"}, PR{"projectRegistry"}),

      sync("git_branches", git_branches, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_can_push", git_can_push, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_commit", git_commit, Req<Str>{"repoPath"}, Req<Str>{"message"}, PR{"projectRegistry"}),
      sync("git_current_branch", git_current_branch, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_diff", git_diff, Req<Str>{"repoPath"}, Req<Str>{"filePath"}, PR{"projectRegistry"}),
      sync("git_log", git_log, Req<Str>{"repoPath"}, Opt<U32>{"limit"}, PR{"projectRegistry"}),
      arm("git_orphan_worktrees", git_orphan_worktrees, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync(
          "git_push", [](const std::string& repo, ProjectRegistry& registry) { return git_push(repo, registry); },
          Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      async_blocking(
          "git_revert_merge",
          [](const std::string& repo, const std::string& sha, const AppHandle& app) {
            return git_revert_merge(*registry_of(app), repo, sha);
          },
          Req<Str>{"repoPath"}, Req<Str>{"mergeSha"}, AppParam{}),
      sync("git_stage", git_stage, Req<Str>{"repoPath"}, Req<StrList>{"paths"}, PR{"projectRegistry"}),
      sync("git_status", git_status, Req<Str>{"repoPath"}, PR{"projectRegistry"}),
      sync("git_unstage", git_unstage, Req<Str>{"repoPath"}, Req<StrList>{"paths"}, PR{"projectRegistry"}),
  };
}

}  // namespace vorn::commands::git
