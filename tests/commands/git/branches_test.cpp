// test-labels: integ
// Branches, log and the left-over agent branches on real repositories.
#include <gtest/gtest.h>

#include "commands/git/branches.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"

namespace git = vorn::commands::git;
namespace fs = std::filesystem;
using vorn::test::commit_file;
using vorn::test::git_ok;
using vorn::test::TempFolder;

namespace {

// The tests below build a small repository with plain git calls, ask the command under test, and
// compare its answer with what git itself says, so no commit id is written down by hand.
class Branches : public vorn::test::GitRepoTest {
 protected:
  using Entry = std::tuple<std::string, std::string, bool>;
  // Turns each entry into a tuple, which compares by value, so one EXPECT_EQ checks names, ids,
  // flags and the order of the whole list.
  static std::vector<Entry> flat(const std::vector<git::OrphanWorktreeEntry>& list) {
    std::vector<Entry> out;
    for (const auto& e : list) out.emplace_back(e.name, e.head_sha, e.contained_in_target);
    return out;
  }
};

TEST_F(Branches, LocalBranchNamesInGitsOrder) {
  commit_file(repo, "a.txt", "a", "first");
  // The branch is created without being checked out, so main stays current. The expected list
  // therefore shows name order, not the current branch first.
  git_ok(repo, {"branch", "agent/M3-x"});
  auto b = git::git_branches(r(), registry);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*b, (std::vector<std::string>{"agent/M3-x", "main"}));

  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  auto e = git::git_branches(plain.string(), registry);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().starts_with("git branches error: fatal: not a git repository")) << e.error();
  // The trailing newline of git's standard error is cut here, while git_status keeps it.
  EXPECT_NE(e.error().back(), '\n');
}

TEST_F(Branches, LogLimitsAndFields) {
  // A branch without commits is an error carrying git's own text, not an empty list.
  auto none = git::git_log(r(), std::nullopt, registry);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("git log error: fatal: your current branch 'main' does not have any commits yet"))
      << none.error();

  // Empty commits are enough, since only the log matters. With the padded one below the history
  // holds 53 commits, three more than the default limit of 50.
  for (int i = 1; i <= 52; ++i) git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)});
  // Git drops the trailing blanks of a message but keeps leading ones, so the leading spaces reach
  // the log parser, which trims them. The inner tab has to survive, and the body must not show up
  // in the subject.
  git_ok(repo, {"commit", "-q", "--allow-empty", "-m", "  padded\tsubject  \n\nbody line"});

  auto all = git::git_log(r(), std::nullopt, registry);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->size(), 50u);
  const auto& top = all->front();
  EXPECT_EQ(top.hash, git_ok(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(top.subject, "padded\tsubject");
  EXPECT_EQ(top.author, "Vorn Test");
  // The date is the author date as git prints it, zone offset included. An exact match is possible
  // only because the test commits carry a fixed identity and time.
  EXPECT_EQ(top.date, "2024-05-01 14:03:27 +0200");
  EXPECT_EQ((*all)[1].subject, "commit 52");
  // Newest first, "commit n" sits at index 53 - n: index 1 is commit 52, and the last of 50
  // entries, index 49, is commit 4.
  EXPECT_EQ(all->back().subject, "commit 4");

  auto five = git::git_log(r(), 5u, registry);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->size(), 5u);
  // A limit of zero means no entries. It must not be read as "no limit" or fall back to the
  // default of 50.
  auto zero = git::git_log(r(), 0u, registry);
  ASSERT_TRUE(zero.has_value()) << zero.error();
  EXPECT_TRUE(zero->empty());
  // The largest 32-bit unsigned value must neither wrap to a negative count nor fail; the answer
  // simply ends with the 53 commits there are.
  auto many = git::git_log(r(), 4294967295u, registry);
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->size(), 53u);
}

TEST_F(Branches, OrphanedAgentBranchesSorted) {
  commit_file(repo, "a.txt", "a", "first");
  // agent/M4-docs: merged into HEAD.
  git_ok(repo, {"checkout", "-q", "-b", "agent/M4-docs"});
  commit_file(repo, "docs.txt", "d", "docs");
  git_ok(repo, {"checkout", "-q", "main"});
  // Main has not moved since the branch was cut, so git could fast-forward. "--no-ff" forces a
  // merge commit, which makes the branch tip a second parent of HEAD and thus an ancestor of it.
  git_ok(repo, {"merge", "-q", "--no-ff", "-m", "merge docs", "agent/M4-docs"});
  // agent/M5-api and M7-fix-wt: commits HEAD lacks.
  git_ok(repo, {"checkout", "-q", "-b", "agent/M5-api"});
  commit_file(repo, "api.txt", "api", "api");
  // Starting from main keeps the api commit out of this branch, so each of the two lacks exactly
  // its own commit in HEAD.
  git_ok(repo, {"checkout", "-q", "-b", "M7-fix-wt", "main"});
  commit_file(repo, "fix.txt", "fix", "fix");
  git_ok(repo, {"checkout", "-q", "main"});
  // Not agent branches.
  git_ok(repo, {"branch", "feature/x"});
  // Near misses: the "agent/" prefix and the "-wt" ending are both case-sensitive, so a capital A
  // or "WT" takes a branch out of the answer.
  git_ok(repo, {"branch", "Agent/M1"});
  git_ok(repo, {"branch", "M7-fix-WT"});
  git_ok(repo, {"branch", "master"});

  auto o = git::git_orphan_worktrees(r(), registry);
  ASSERT_TRUE(o.has_value()) << o.error();
  // The order is by byte value, so a capital "M" (0x4D) comes before a small "a" (0x61).
  EXPECT_EQ(flat(o->recoverable), (std::vector<Entry>{
                                      {"M7-fix-wt", git_ok(repo, {"rev-parse", "M7-fix-wt"}), false},
                                      {"agent/M5-api", git_ok(repo, {"rev-parse", "agent/M5-api"}), false},
                                  }));
  EXPECT_EQ(flat(o->empty), (std::vector<Entry>{
                                {"agent/M4-docs", git_ok(repo, {"rev-parse", "agent/M4-docs"}), true},
                            }));

  // With the current branch itself an agent branch, it holds nothing new.
  git_ok(repo, {"checkout", "-q", "agent/M5-api"});
  // The target is whatever HEAD names, not main. agent/M5-api was cut from main after the docs
  // merge, so it contains agent/M4-docs as well as itself, while M7-fix-wt still has a commit of
  // its own.
  auto on_agent = git::git_orphan_worktrees(r(), registry);
  ASSERT_TRUE(on_agent.has_value());
  ASSERT_EQ(on_agent->recoverable.size(), 1u);
  EXPECT_EQ(on_agent->recoverable[0].name, "M7-fix-wt");
  ASSERT_EQ(on_agent->empty.size(), 2u);
  EXPECT_EQ(on_agent->empty[0].name, "agent/M4-docs");
  EXPECT_EQ(on_agent->empty[1].name, "agent/M5-api");
  EXPECT_TRUE(on_agent->empty[1].contained_in_target);
}

TEST_F(Branches, OrphansWithOnlyMainAndMaster) {
  commit_file(repo, "a.txt", "a", "first");
  // Both names point at HEAD's commit, yet neither may be listed as empty, because the naming rule
  // is applied before containment is looked at.
  git_ok(repo, {"branch", "master"});
  auto o = git::git_orphan_worktrees(r(), registry);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->recoverable.empty());
  EXPECT_TRUE(o->empty.empty());
}

TEST_F(Branches, OrphansWhenHeadHasNoCommitYet) {
  commit_file(repo, "a.txt", "a", "first");
  git_ok(repo, {"branch", "agent/M2-x"});
  // "--orphan" points HEAD at a branch with no commit, so no ancestor test against HEAD can
  // succeed. The branch must then count as recoverable, since calling it empty would suggest that
  // nothing is lost with it.
  git_ok(repo, {"checkout", "-q", "--orphan", "fresh"});
  auto o = git::git_orphan_worktrees(r(), registry);
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(flat(o->recoverable),
            (std::vector<Entry>{{"agent/M2-x", git_ok(repo, {"rev-parse", "agent/M2-x"}), false}}));
  EXPECT_TRUE(o->empty.empty());
}

TEST_F(Branches, OrphanBranchListError) {
  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  // The prefix tells the failed branch listing apart from git_branches, which reports the same git
  // failure under "git branches error".
  auto o = git::git_orphan_worktrees(plain.string(), registry);
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(o.error().starts_with("git orphan_worktrees: branch list error: fatal: not a git repository"))
      << o.error();
}

}  // namespace
