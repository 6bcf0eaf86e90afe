/*
 * Deletes a mission worktree from disk and, when the names match, its branch. A path is first
 * judged as text, then with links resolved, and only the resolved form reaches git or the file
 * system. Git keeps its own record of each worktree, so the endings of a removal that passed these
 * checks prune that record. The branch comes last, since git refuses to delete a branch that a
 * recorded worktree still has checked out.
 */
#include "commands/git/worktree_cleanup.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/canonical_path.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/text.hpp"
#include "commands/git/worktree.hpp"
#include "base/log.hpp"
#include "base/path_status.hpp"
#include "base/paths/path_keys.hpp"
#include "base/text/debug_quoted.hpp"
#include "platform/process/process.hpp"

namespace vorn::commands::worktree_cleanup {
namespace {

constexpr std::string_view LOG_TARGET = "app_lib::commands::worktree_cleanup";

using git::run_git;
using git::trim_ws;

std::optional<std::string> resolved(const std::string& path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

std::string refusal(const std::string& folder) {
  return fmt::format("refusing to remove '{}': not inside <repo>/.vorn/worktrees/", excerpt(folder));
}

// The folder with every link resolved, when it and the repository resolve
// and it still lies inside <repo>/.vorn/worktrees.
std::optional<std::string> resolved_inside(const std::string& repo, const std::string& folder) {
  auto real_folder = resolved(folder);
  auto real_repo = resolved(repo);
  // Both sides are resolved, so a repository that is itself reached through a link still matches:
  // with /home/r linked to /data/r, the folder becomes /data/r/.vorn/worktrees/x and is compared
  // with /data/r.
  if (!real_folder || !real_repo || !paths::is_in_mission_worktrees(*real_repo, *real_folder)) return std::nullopt;
  return real_folder;
}

// Trailing slashes go first, so "/r/.vorn/worktrees/agent-x/" gives "agent-x" and not an empty
// name. A path of "/" alone gives an empty string.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void prune_worktrees(const std::string& repo) { (void)run_git(repo, {"worktree", "prune"}); }

// Runs the same tests in the same order as remove_worktree_with_retry, without changing anything;
// a change to one has to be made in the other.
std::optional<std::string> removal_refusal(const std::string& repo, const std::string& worktree) {
  if (!paths::is_in_mission_worktrees(repo, worktree)) return refusal(worktree);
  if (!path_exists(worktree)) return std::nullopt;
  if (!resolved_inside(repo, worktree)) return refusal(worktree);
  return std::nullopt;
}

Result<void> remove_worktree_with_retry(const std::string& repo, const std::string& worktree, const Clock& clock) {
  const std::string& folder = worktree;
  if (!paths::is_in_mission_worktrees(repo, folder)) return err(refusal(folder));

  if (!path_exists(folder)) {
    VLOG_DEBUG(LOG_TARGET, "remove_worktree_with_retry: '{}' already absent — no-op", folder);
    // The folder may have been deleted by hand while git still records it; without the prune the
    // branch would still count as checked out.
    prune_worktrees(repo);
    return {};
  }

  // Judge the folder again with every link resolved: a link under the
  // worktrees folder (or a linked ".vorn") must not lead the removal out.
  auto real_folder = resolved_inside(repo, folder);
  if (!real_folder) return err(refusal(folder));
  const std::string target = *real_folder;

  std::string last_error;
  // The pause falls between attempts only, so 8 failed attempts sleep 7 times, 2100 ms in all.
  for (int attempt = 1; attempt <= REMOVE_ATTEMPTS; ++attempt) {
    if (!path_exists(target)) {
      prune_worktrees(repo);
      return {};
    }
    auto removed = run_git(repo, {"worktree", "remove", "--force", target});
    if (!removed) {
      // A git that cannot be started does not end the attempt: the direct deletion below still
      // gets its turn.
      last_error = fmt::format("failed to spawn git: {}", removed.error());
    } else if (removed->success()) {
      prune_worktrees(repo);
      return {};
    } else {
      last_error = trim_ws(removed->err);
    }
    if (path_exists(target)) {
      std::error_code ec;
      // This overload reports through `ec` instead of throwing, and it deletes links inside the
      // folder without following them.
      std::filesystem::remove_all(target, ec);
      if (!ec) {
        prune_worktrees(repo);
        return {};
      }
      // Git's reason is kept in front of the file system's, so the final message shows both.
      last_error = fmt::format("{} (fs fallback: {})", last_error, os_error_text(ec.value()));
    }
    if (attempt < REMOVE_ATTEMPTS) {
      VLOG_WARN(LOG_TARGET, "remove_worktree_with_retry: attempt {}/{} failed for '{}': {} — retrying in {}",
                attempt, REMOVE_ATTEMPTS, target, last_error, "300ms");
      clock.sleep(REMOVE_PAUSE);
    }
  }
  prune_worktrees(repo);
  // The last attempt can report an error although the folder is gone by now; an absent folder
  // counts as success.
  if (!path_exists(target)) return {};
  auto text = fmt::format("worktree removal failed after {} attempts for '{}': {}", REMOVE_ATTEMPTS, excerpt(folder),
                          last_error);
  VLOG_ERROR(LOG_TARGET, "remove_worktree_with_retry: {}", text);
  return err(text);
}

void delete_branch_force(const std::string& repo, const std::string& branch) {
  if (!git::is_plain_branch_name(branch)) {
    VLOG_WARN(LOG_TARGET, "delete_branch_force: '{}' is not a valid branch name — not deleting it", branch);
    return;
  }
  // The "--" ends the options, but "git branch" would still expand a form like "@{-1}" after it,
  // which is why the name is checked first.
  auto run = run_git(repo, {"branch", "-D", "--", branch});
  if (!run) {
    VLOG_WARN(LOG_TARGET, "delete_branch_force: failed to spawn git for branch '{}': {}", branch, run.error());
    return;
  }
  if (run->success()) {
    VLOG_DEBUG(LOG_TARGET, "delete_branch_force: deleted branch '{}'", branch);
    return;
  }
  auto text = trim_ws(run->err);
  // A branch that is already gone is the wanted state, so it passes silently. The test reads git's
  // message, and other wording would merely log a warning.
  if (text.find("not found") != std::string::npos) return;
  VLOG_WARN(LOG_TARGET, "delete_branch_force: 'git branch -D {}' warning: {}", branch, text);
}

void cleanup_worktree_and_branch(const std::string& repo, const std::string& worktree, const std::string& branch,
                                 const Clock& clock) {
  if (auto removed = remove_worktree_with_retry(repo, worktree, clock); !removed) {
    VLOG_ERROR(LOG_TARGET, "cleanup_worktree_and_branch: worktree removal did not complete for '{}': {}", worktree,
               removed.error());
  }
  // Folder and branch arrive as separate arguments, so they are matched here: branch "agent/M12"
  // goes with a folder named "agent-M12", and with "agent-M13" the branch is kept.
  if (!paths::is_in_mission_worktrees(repo, worktree) || last_component(worktree) != git::worktree_dir_name(branch)) {
    VLOG_WARN(LOG_TARGET, "cleanup_worktree_and_branch: branch '{}' does not belong to '{}' — not deleting it",
              branch, worktree);
    return;
  }
  delete_branch_force(repo, branch);
}

}  // namespace vorn::commands::worktree_cleanup
