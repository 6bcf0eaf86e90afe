/*
 * Runs git in a guarded repository folder and turns its text output into branch lists and log
 * entries. Each command resolves the folder through guard_repo before starting git, then checks
 * the run and parses what it printed. The orphan search combines several runs: it lists the local
 * branches, keeps the agent ones, and asks git for each whether its commit is already reachable
 * from HEAD.
 */
#include "commands/git/branches.hpp"

#include <fmt/format.h>

#include "commands/git/guard.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/text.hpp"

namespace vorn::commands::git {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Trimmed, non-empty lines of `output`.
std::vector<std::string> non_empty_lines(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(output)) {
    std::string t = trim_ws(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

bool is_agent_branch(std::string_view raw) {
  std::string name = trim_ws(raw);
  if (name.size() <= 4) return false;
  if (name == "master") return false;
  if (name.starts_with("agent/")) return true;
  if (name.front() != 'M' || !name.ends_with("-wt")) return false;
  std::size_t i = 1;
  while (i < name.size() && is_ascii_digit(name[i])) ++i;
  // "Mx-wt" stops here because no digit follows the "M". For "M12-fix-wt" i ends at 3, on the
  // first "-".
  if (i == 1) return false;  // no digit
  // The "-" after the digits; it may be the first character of "-wt".
  return i < name.size() && name[i] == '-' && i + 3 <= name.size();
}

std::vector<GitLogEntry> parse_log(std::string_view output) {
  std::vector<GitLogEntry> entries;
  for (std::string_view line : split_lines(output)) {
    std::string_view field[4];
    std::string_view rest = line;
    int found = 0;
    // Only three separators are looked for, so the last field takes the whole remainder, even if
    // it holds a further NUL.
    for (; found < 3; ++found) {
      auto nul = rest.find('\0');
      if (nul == std::string_view::npos) break;
      field[found] = rest.substr(0, nul);
      rest = rest.substr(nul + 1);
    }
    if (found != 3) continue;
    field[3] = rest;
    entries.push_back(GitLogEntry{trim_ws(field[0]), trim_ws(field[1]), trim_ws(field[2]), trim_ws(field[3])});
  }
  return entries;
}

Result<std::vector<std::string>> git_branches(const std::string& repo_path, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  auto run = run_git(repo, {"branch", "--format=%(refname:short)"});
  // The two error texts tell apart a run that gave no result and a git that ran but reported
  // failure; the latter carries git's own error output.
  if (!run) return errf("git branches: {}", run.error());
  if (!run->success()) return errf("git branches error: {}", trim_ws(run->err));
  return non_empty_lines(run->out);
}

Result<std::vector<GitLogEntry>> git_log(const std::string& repo_path, std::optional<std::uint32_t> limit,
                                         ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // Arguments are passed to git as text, so the number is formatted; without a limit this gives
  // "50".
  std::string count = fmt::format("{}", limit.value_or(DEFAULT_LOG_LIMIT));
  auto run = run_git(repo, {"log", "--pretty=format:%H%x00%s%x00%an%x00%ai", "-n", count});
  if (!run) return errf("git log: {}", run.error());
  // A repository with no commit yet ends up here, since git log fails on it instead of printing
  // nothing.
  if (!run->success()) return errf("git log error: {}", trim_ws(run->err));
  return parse_log(run->out);
}

// If the listing or a later run cannot be carried out, the whole command fails and the entries
// gathered so far are dropped.
Result<OrphanWorktrees> git_orphan_worktrees(const std::string& repo_path, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  auto list = run_git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  if (!list) return errf("git orphan_worktrees: branch list failed: {}", list.error());
  if (!list->success()) return errf("git orphan_worktrees: branch list error: {}", trim_ws(list->err));

  OrphanWorktrees result;
  for (const std::string& name : non_empty_lines(list->out)) {
    if (!is_agent_branch(name)) continue;
    // An agent branch begins with "agent/" or "M", so git cannot take it
    // for an option.
    auto head_run = run_git(repo, {"rev-parse", name});
    if (!head_run) return errf("git orphan_worktrees: rev-parse {} failed: {}", name, head_run.error());
    std::string head = trim_ws(head_run->out);
    // Without a commit id there is nothing to compare or recover, so the branch goes to the empty
    // list with a blank head and false.
    if (head.empty()) {
      result.empty.push_back(OrphanWorktreeEntry{name, std::string(), false});
      continue;
    }
    // This succeeds when head is HEAD or one of its ancestors, which means that the branch adds no
    // commit. The answer depends on what is checked out in the guarded folder.
    auto ancestry = run_git(repo, {"merge-base", "--is-ancestor", "--end-of-options", head, "HEAD"});
    if (!ancestry) return errf("git orphan_worktrees: merge-base for {} failed: {}", name, ancestry.error());
    if (ancestry->success()) {
      result.empty.push_back(OrphanWorktreeEntry{name, std::move(head), true});
    } else {
      // Any unsuccessful exit lands here, so a branch that git could not judge is not reported as
      // empty.
      result.recoverable.push_back(OrphanWorktreeEntry{name, std::move(head), false});
    }
  }
  return result;
}

}  // namespace vorn::commands::git
