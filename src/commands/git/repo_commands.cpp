/*
 * Runs the repository panel's git operations and turns what git prints into values or error texts.
 * Each command works on the path the guard hands back and starts git through run_git, unless an
 * early answer makes that needless. A falsy Result from run_git means git could not be run,
 * whereas a finished run is judged by its exit status or its output. Nothing is kept between
 * calls, so each call asks about the repository afresh.
 */
#include "commands/git/repo_commands.hpp"

#include <fmt/format.h>

#include "commands/git/guard.hpp"
#include "commands/git/head.hpp"
#include "commands/git/runner.hpp"
#include "commands/git/text.hpp"

namespace vorn::commands::git {

// The first matching rule wins, so their order settles mixed codes: "RD" is deleted, "AM" is added
// and "RM" is renamed. Conflict codes pass through the same rules, which makes "UU" modified but
// "DU" deleted.
std::string_view porcelain_status_word(char x, char y) {
  auto either = [&](char c) { return x == c || y == c; };
  if (x == '?' && y == '?') return "untracked";
  if (either('D')) return "deleted";
  if (either('R')) return "renamed";
  if (either('A')) return "added";
  if (either('M') || either('U')) return "modified";
  return {};
}

std::vector<GitStatusEntry> parse_porcelain_status(std::string_view output) {
  std::vector<GitStatusEntry> entries;
  for (std::string_view line : split_lines(output)) {
    if (line.size() < 3) continue;
    // The code fills columns 0 and 1 and a space column 2, so the path starts at 3. For "R
    // old.txt -> new.txt" this gives "old.txt -> new.txt", and the arrow step then leaves
    // "new.txt".
    std::string path = trim_ws(line.substr(3));
    constexpr std::string_view arrow = " -> ";
    if (auto at = path.find(arrow); at != std::string::npos) path = path.substr(at + arrow.size());
    std::string_view word = porcelain_status_word(line[0], line[1]);
    if (word.empty()) continue;
    entries.push_back(GitStatusEntry{std::move(path), std::string(word)});
  }
  return entries;
}

Result<std::vector<GitStatusEntry>> git_status(const std::string& repo_path, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // The v1 format stays the same whatever the user's settings, which the fixed columns of the
  // parser depend on. With -u, files inside untracked folders are listed one by one instead of as
  // the folder alone.
  auto run = run_git(repo, {"status", "--porcelain=v1", "-u"});
  if (!run) return errf("git status failed: {}", run.error());
  if (!run->success()) return errf("git status error: {}", run->err);
  return parse_porcelain_status(run->out);
}

Result<std::string> git_current_branch(const std::string& repo_path, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // A branch found by reading HEAD directly saves starting git. Otherwise rev-parse answers, and
  // for a detached HEAD the returned text is the word "HEAD" itself.
  if (auto head = read_head_branch(repo)) return *head;
  auto run = run_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!run) return errf("git rev-parse failed: {}", run.error());
  if (!run->success()) return err(trim_ws(run->err));
  return trim_ws(run->out);
}

Result<std::string> git_diff(const std::string& repo_path, const std::string& file_path, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // A blank file_path asks for the diff of the whole repository. Trimming serves this test only;
  // git gets the name exactly as given.
  const bool named = !trim_ws(file_path).empty();
  // Comparing with HEAD covers staged and unstaged changes together; a plain "git diff" would
  // leave the staged ones out.
  std::vector<std::string> args{"diff", "HEAD"};
  if (named) {
    args.push_back("--");
    args.push_back(file_path);
  }
  auto run = run_git(repo, std::move(args));
  if (!run) return errf("git diff failed: {}", run.error());
  if (!run->out.empty()) return std::move(run->out);
  if (!named) return std::string();
  // No commit to compare with (or no change against it): the staged content
  // against the empty tree, which shows the file as wholly added.
  auto staged = run_git(repo, {"diff", "--cached", EMPTY_TREE_ID, "--", file_path});
  if (!staged) return errf("git diff (staged) failed: {}", staged.error());
  return std::move(staged->out);
}

Result<void> git_commit(const std::string& repo_path, const std::string& message, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // A message of white space alone is refused before git starts. Any other goes to git untrimmed,
  // and as the value of -m it is not read as an option even when it begins with a dash.
  if (trim_ws(message).empty()) return err("git commit: commit message must not be empty");
  auto run = run_git(repo, {"commit", "-m", message});
  if (!run) return errf("git commit: {}", run.error());
  // Some refusals (nothing staged) go to standard output.
  if (!run->success()) return errf("git commit error: {}{}", trim_ws(run->err), trim_ws(run->out));
  return {};
}

Result<void> git_stage(const std::string& repo_path, const std::vector<std::string>& paths,
                       ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // An empty list succeeds without starting git, but only once the guard has accepted the
  // repository.
  if (paths.empty()) return {};
  std::vector<std::string> args{"add", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto run = run_git(repo, std::move(args));
  if (!run) return errf("git stage: {}", run.error());
  if (!run->success()) return errf("git stage error: {}", trim_ws(run->err));
  return {};
}

Result<void> git_unstage(const std::string& repo_path, const std::vector<std::string>& paths,
                         ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  // This must return before the reset is built: with no paths after "--", git would reset the
  // whole index and unstage everything.
  if (paths.empty()) return {};
  std::vector<std::string> args{"reset", "HEAD", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  auto run = run_git(repo, std::move(args));
  if (!run) return errf("git unstage: {}", run.error());
  if (!run->success()) {
    // A repository without commits has no HEAD to reset to: nothing to unstage.
    if (run->err.find("ambiguous argument 'HEAD'") != std::string::npos) return {};
    return errf("git unstage error: {}", trim_ws(run->err));
  }
  return {};
}

Result<CanPushResult> git_can_push(const std::string& repo_path, ProjectRegistry& registry) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  CanPushResult result;
  auto remotes = run_git(repo, {"remote"});
  if (!remotes) return errf("git can_push: remote probe failed: {}", remotes.error());
  if (!remotes->success() && !remotes->out.empty()) {
    return errf("git can_push: remote probe error: {}", trim_ws(remotes->err));
  }
  result.has_remote = has_word(remotes->out);
  // git exits with an error when the current branch has no upstream, so an unsuccessful run is the
  // answer "no" here and not a failure of the command.
  auto upstream = run_git(repo, {"rev-parse", "--abbrev-ref", "@{upstream}"});
  if (!upstream) return errf("git can_push: upstream probe failed: {}", upstream.error());
  result.has_upstream = upstream->success();
  return result;
}

Result<void> git_push(const std::string& repo_path, ProjectRegistry& registry, std::chrono::milliseconds time_limit) {
  auto guarded = guard_repo(repo_path, registry);
  if (!guarded) return err(guarded.error());
  const std::string& repo = *guarded;
  GitOptions options;
  options.timeout = time_limit;
  auto run = run_git(repo, {"push"}, options);
  if (!run) return errf("git push: {}", run.error());
  // Tested before success(), which is also false for a run that timed out and would lead to an
  // error text that does not mention the limit.
  if (run->timed_out) {
    // Counting in double keeps fractions of a second: a limit of 1500 ms is reported as 1.5, where
    // whole seconds would give 1.
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(time_limit).count();
    return errf("git push: timed out after {}s", secs);
  }
  if (!run->success()) return errf("git push error: {}", trim_ws(run->err));
  return {};
}

}  // namespace vorn::commands::git
