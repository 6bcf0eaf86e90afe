/*
 * Shows, merges, discards and reverts the work of a mission by running git and reading its exit
 * codes and output. Each operation that takes a registry first passes its folder through
 * guard_repo and goes on with the path the guard returns. A merge commits what is left in the
 * worktree, merges the branch into the target, compares the target's HEAD before and after, and
 * only then cleans up. The merge commit it forces is what git_revert_merge later needs.
 */
#include "commands/git/worktree_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/git/guard.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/text.hpp"
#include "commands/git/worktree.hpp"
#include "commands/git/worktree_cleanup.hpp"
#include "base/text/debug_quoted.hpp"
#include "base/text/utf8.hpp"

namespace vorn::commands::git {
namespace {

// The bare names cover a file or link called exactly that, the prefixes whatever lies below. The
// slash matters: ".vornish/a" is still shown.
bool excluded_untracked(std::string_view path) {
  return path == ".vorn" || path == ".vornbrain" || path.starts_with(".vorn/") || path.starts_with(".vornbrain/");
}

// The whole content of a regular file, read without following a link at its
// last component; none for anything else, or a file over the limit.
std::optional<std::string> read_regular_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a named pipe without a writer
  // from blocking it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // The check is made on the open descriptor, so it concerns the very file that is read. The limit
  // is inclusive: 1048576 bytes pass, 1048577 do not.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= UNTRACKED_DIFF_MAX_BYTES) {
    std::string data;
    char buf[65536];
    bool ok = true;
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > UNTRACKED_DIFF_MAX_BYTES) {
        ok = false;  // grew while being read
        break;
      }
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

std::string join_path(const std::string& base, std::string_view rel) {
  if (base.empty() || base.back() == '/') return base + std::string(rel);
  return base + "/" + std::string(rel);
}

}  // namespace

Result<std::string> git_head_sha(const std::string& folder) {
  auto run = run_git(folder, {"rev-parse", "HEAD"});
  // An error from run_git means there was no run to judge; a run that exits with failure has its
  // reason on standard error.
  if (!run) return errf("git rev-parse HEAD failed: {}", run.error());
  if (!run->success()) return errf("git rev-parse HEAD error: {}", trim_ws(run->err));
  return trim_ws(run->out);
}

Result<std::string> agent_worktree_diff(ProjectRegistry& registry, const std::string& worktree_path_given,
                                        const std::optional<std::string>& base_branch) {
  auto guarded = guard_repo(worktree_path_given, registry);
  if (!guarded) return err(guarded.error());
  const std::string& worktree_path = *guarded;
  // Against the base, the diff starts where the branch left it: what the
  // branch committed (the merge commits the agent's work before it merges)
  // shows as well as what is still uncommitted.
  std::string from = "HEAD";
  if (base_branch && !base_branch->empty()) {
    // "^{commit}" follows a tag to its commit and fails for anything else; the doubled braces are
    // fmt's escape, so "main" becomes "main^{commit}". "--end-of-options" keeps a base that begins
    // with "-" from being read as an option.
    auto base = run_git(worktree_path, {"rev-parse", "--verify", "--quiet", "--end-of-options",
                                        fmt::format("{}^{{commit}}", *base_branch)});
    if (!base) return errf("agent_worktree_diff: git rev-parse failed: {}", base.error());
    if (!base->success()) return errf("agent_worktree_diff: base '{}' names no commit", excerpt(*base_branch));
    // If the branch left the base at commit B and the base has since moved to C, the diff starts
    // at B, so C's changes do not show up as if the branch had undone them.
    auto fork = run_git(worktree_path, {"merge-base", trim_ws(base->out), "HEAD"});
    if (!fork) return errf("agent_worktree_diff: git merge-base failed: {}", fork.error());
    if (!fork->success())
      return errf("agent_worktree_diff: the branch has no common history with '{}'", excerpt(*base_branch));
    from = trim_ws(fork->out);
  }
  // With a single commit git compares it with the working tree, so staged and unstaged changes
  // both show. Untracked files are not part of that and are added below.
  auto diff = run_git(worktree_path, {"diff", from});
  if (!diff) return errf("agent_worktree_diff: git diff failed: {}", diff.error());
  std::string out = diff->out;

  auto listed = run_git(worktree_path, {"ls-files", "--others", "--exclude-standard"});
  if (!listed) return errf("agent_worktree_diff: git ls-files failed: {}", listed.error());
  for (auto line : split_lines(listed->out)) {
    if (excluded_untracked(line)) continue;
    auto content = read_regular_file(join_path(worktree_path, line));
    if (!content || !utf8_valid(*content)) continue;
    auto lines = split_lines(*content);
    // The old side is empty, so a new file of three lines gets the header "@@ -0,0 +1,3 @@".
    out += fmt::format("\n--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", line, lines.size());
    for (auto l : lines) {
      out += '+';
      out += l;
      out += '\n';
    }
  }
  return out;
}

Result<std::string> agent_merge_worktree(ProjectRegistry& registry, const std::string& repo_path,
                                         const std::string& branch, const std::optional<std::string>& merge_into_dir,
                                         const Clock& clock) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // Both folders pass the guard before any git command writes, so a refused target leaves the
  // worktree uncommitted.
  std::optional<std::string> merge_into;
  if (merge_into_dir) {
    auto dir = guard_repo(*merge_into_dir, registry);
    if (!dir) return err(dir.error());
    merge_into = std::move(*dir);
  }
  // The branch is merged by name: only a plain branch name is taken.
  if (!is_plain_branch_name(branch)) return errf("agent_merge_worktree: '{}' is not a valid branch name", excerpt(branch));

  const std::string worktree = mission_worktree_folder(repo, branch);
  const std::string target = merge_into.value_or(repo);

  // Staging everything brings in the agent's new and deleted files too; ignored files stay out and
  // are lost with the worktree.
  auto added = run_git(worktree, {"add", "-A", "--", "."});
  if (!added) return errf("agent_merge_worktree: git add failed: {}", added.error());
  if (!added->success()) return errf("agent_merge_worktree: git add error: {}", trim_ws(added->err));

  // The exit code is the answer: 0 means nothing is staged, 1 means there are changes, anything
  // else is a failure. On 0 the commit is skipped, because git fails an empty one, and commits the
  // agent made itself are still merged.
  auto staged = run_git(worktree, {"diff", "--cached", "--quiet"});
  if (!staged) return errf("agent_merge_worktree: git diff --cached failed: {}", staged.error());
  auto code = staged->status.exit_code();
  if (code == 1) {
    auto committed = run_git(worktree, {"commit", "-m", fmt::format("feat(agent): mission on {}", branch)});
    if (!committed) return errf("agent_merge_worktree: git commit failed: {}", committed.error());
    if (!committed->success()) return errf("agent_merge_worktree: git commit error: {}", trim_ws(committed->err));
  } else if (code != 0) {
    return errf("agent_merge_worktree: git diff --cached error: {}", trim_ws(staged->err));
  }

  // A branch with nothing new is "Already up to date" for git, which exits
  // with 0 and leaves HEAD where it was: that is no merge of this branch.
  auto before = git_head_sha(target);
  // "--no-ff" makes a merge commit even where git could just move the target forward, so the
  // mission can be reverted as one unit.
  auto merged = run_git(target, {"merge", "--no-ff", "--no-edit", "-m", fmt::format("merge(agent): {}", branch),
                                 "--end-of-options", branch});
  if (!merged) return errf("agent_merge_worktree: git merge failed: {}", merged.error());
  if (!merged->success()) {
    // Git reports conflicts on standard output and other errors on standard error, so both are
    // joined; the outer trim drops the newline when one is empty.
    auto detail = trim_ws(fmt::format("{}\n{}", trim_ws(merged->out), trim_ws(merged->err)));
    // A merge that git refuses to start, for instance over local changes it would overwrite,
    // leaves no MERGE_HEAD and gets the plain error below.
    auto in_progress = run_git(target, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
    if (in_progress && in_progress->success()) {
      (void)run_git(target, {"merge", "--abort"});
      return errf("MERGE_CONFLICT: {}", detail);
    }
    return errf("agent_merge_worktree: git merge error: {}", detail);
  }

  auto head = git_head_sha(target);
  if (!head) return err(head.error());
  if (before && *before == *head)
    return errf("agent_merge_worktree: nothing to merge: the branch '{}' has no changes", branch);
  // The branch's commits are part of the target by now, so the forced deletion drops none of them.
  // Cleanup problems do not undo the merge or change the answer.
  worktree_cleanup::cleanup_worktree_and_branch(repo, worktree, branch, clock);
  return *head;
}

Result<void> agent_discard_worktree(ProjectRegistry& registry, const std::string& repo_path,
                                    const std::string& worktree_path, const std::string& branch, const Clock& clock) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  // The folder is judged against the resolved repository (the form that
  // agent_create_worktree answers); the removal resolves it again itself.
  // A folder the removal would refuse is an error, and then the branch stays too.
  if (auto refused = worktree_cleanup::removal_refusal(*guarded, worktree_path)) {
    return errf("agent_discard_worktree: {} — nothing was removed", *refused);
  }
  // An absent folder passes the check above, so a branch left behind without its worktree can
  // still be deleted here.
  worktree_cleanup::cleanup_worktree_and_branch(*guarded, worktree_path, branch, clock);
  return {};
}

Result<std::string> git_revert_merge(ProjectRegistry& registry, const std::string& repo_path,
                                     const std::string& merge_sha) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  auto not_merge = [&] {
    return errf("git_revert_merge: '{}' is not a merge commit (no second parent) — nothing to revert as a merge",
                excerpt(merge_sha));
  };
  // "^2" names the second parent, which an ordinary commit lacks. An id that names nothing fails
  // the same way and gets the same message.
  auto parent = run_git(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("{}^2", merge_sha)});
  if (!parent) return errf("git_revert_merge: git rev-parse failed: {}", parent.error());
  if (!parent->success()) return not_merge();
  // The revert is given the commit's full id, so the value from outside is
  // never read by git as an option.
  auto commit = run_git(repo,
                        {"rev-parse", "--verify", "--quiet", "--end-of-options", fmt::format("{}^{{commit}}", merge_sha)});
  if (!commit) return errf("git_revert_merge: git rev-parse failed: {}", commit.error());
  if (!commit->success()) return not_merge();
  // "-m 1" takes the first parent, the side that was merged into, as the state to return to, so
  // what the merged branch brought is undone.
  auto reverted = run_git(repo, {"revert", "-m", "1", "--no-edit", trim_ws(commit->out)});
  if (!reverted) return errf("git_revert_merge: git revert failed: {}", reverted.error());
  if (!reverted->success()) {
    auto text = trim_ws(reverted->err);
    (void)run_git(repo, {"revert", "--abort"});
    return errf("git_revert_merge: git revert error: {}", text);
  }
  return git_head_sha(repo);
}

}  // namespace vorn::commands::git
