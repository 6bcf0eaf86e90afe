// test-labels: integ
// Mission worktrees on real repositories: creation, diff, merge, discard and
// the revert of a merge.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/git/worktree.hpp"
#include "commands/git/worktree_merge.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace vorn::commands::git {
namespace {
namespace fs = std::filesystem;
using test::git_ok;
using test::git_run;

// Runs the worktree commands on real git repositories and checks their answers against what git
// and the disk show afterwards. A test usually makes a mission worktree through the fixture's
// `create`, writes files into it and then merges, diffs, discards or reverts. Error texts matter
// as much as effects here, and after a refusal the tests also look for branches, folders or
// half-finished merges left behind. The clock built here adds each requested delay to the caller's
// vector instead of waiting, so that vector must outlive the clock, and an empty vector shows that
// nothing asked to wait.
Clock no_sleep_clock(std::vector<std::chrono::milliseconds>* sleeps) {
  Clock c;
  c.now_ms = [] { return std::int64_t{0}; };
  c.sleep = [sleeps](std::chrono::milliseconds d) { sleeps->push_back(d); };
  return c;
}

// The repository, the registry that admits it and the temporary folder come from the base fixture.
// GoogleTest builds a new fixture object for each test, so `sleeps` starts empty every time.
class WorktreeTest : public test::MissionRepoTest {
 protected:
  std::string repo_s() const { return repo.string(); }
  // Asks for the full ref name, so a tag or remote branch with the same short name cannot count as
  // a match. It uses git_run and reads the exit code because a missing branch is an ordinary
  // answer here.
  bool branch_exists(const std::string& b) {
    return git_run(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b}).code == 0;
  }
  // Creates a worktree and returns its folder. A failure is recorded but does not stop the test,
  // and the caller then goes on with an empty path.
  std::string create(const std::string& branch, std::optional<std::string> base = std::nullopt,
                     std::optional<std::vector<std::string>> merges = std::nullopt) {
    auto r = agent_create_worktree(registry, repo_s(), branch, base, merges, no_sleep_clock(&sleeps));
    // The error is streamed only when the expectation fails, so `error()` is not read from a
    // result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
  }

  // Shared by the clocks a test makes, so delays add up over all the calls in that test.
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(WorktreeTest, CreatesTheWorktreeUnderTheMissionFolder) {
  auto wt = create("agent/m1");
  // The slash in the branch name becomes a dash in the folder name: `agent/m1` lives in
  // `agent-m1`, directly below the worktrees folder.
  EXPECT_EQ(wt, (repo / ".vorn/worktrees/agent-m1").string());
  EXPECT_TRUE(fs::exists(fs::path(wt) / ".git"));
  EXPECT_TRUE(fs::exists(fs::path(wt) / "README.md"));
  EXPECT_EQ(git_ok(fs::path(wt), {"rev-parse", "--abbrev-ref", "HEAD"}), "agent/m1");
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(WorktreeTest, StartsFromTheBaseBranch) {
  // `dev` gets one commit more than `main`, and `main` is checked out again. Starting from HEAD
  // would therefore give a different commit than starting from `dev`, which is what lets the final
  // comparison tell the two apart.
  git_ok(repo, {"checkout", "-q", "-b", "dev"});
  test::commit_file(repo, "dev.txt", "dev\n", "on dev");
  git_ok(repo, {"checkout", "-q", "main"});
  auto wt = create("agent/m2", "dev");
  EXPECT_EQ(git_ok(fs::path(wt), {"rev-parse", "HEAD"}), git_ok(repo, {"rev-parse", "dev"}));
}

TEST_F(WorktreeTest, RefusesWhatItCannotUse) {
  // Returns the error text, or an empty string if the call unexpectedly succeeded, so the
  // comparison at the call site fails as well.
  auto refuse = [&](const std::string& branch, std::optional<std::string> base,
                    std::optional<std::vector<std::string>> merges) {
    auto r = agent_create_worktree(registry, repo_s(), branch, base, merges, no_sleep_clock(&sleeps));
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(refuse("agent/m1", "nope", std::nullopt),
            "agent_create_worktree: base branch 'nope' does not exist in '" + repo_s() +
                "' — refusing to silently fall back to HEAD");
  // An empty base counts as a base that was given and is refused. Only `nullopt` means that no
  // base was asked for.
  EXPECT_EQ(refuse("agent/m1", "", std::nullopt),
            "agent_create_worktree: base branch '' does not exist in '" + repo_s() +
                "' — refusing to silently fall back to HEAD");
  // A base that git would read as an option is a base that does not exist.
  EXPECT_EQ(refuse("agent/m1", "--output=/tmp/x", std::nullopt),
            "agent_create_worktree: base branch '--output=/tmp/x' does not exist in '" + repo_s() +
                "' — refusing to silently fall back to HEAD");
  // Only `dep1` exists, so the refusal has to name the second entry: finding the first one is not
  // enough to accept the list.
  git_ok(repo, {"branch", "dep1"});
  EXPECT_EQ(refuse("agent/m1", std::nullopt, std::vector<std::string>{"dep1", "dep2"}),
            "agent_create_worktree: merge branch 'dep2' does not exist in '" + repo_s() +
                "' — refusing to silently drop it from the fan-in merge");
  EXPECT_EQ(refuse("-x", std::nullopt, std::nullopt), "agent_create_worktree: '-x' is not a valid branch name");
  EXPECT_EQ(refuse("agent/M12-fix login", std::nullopt, std::nullopt),
            "agent_create_worktree: 'agent/M12-fix login' is not a valid branch name");
  // Checked after all the refusals above: none of them may leave a mission folder or a branch
  // behind, not even those where only the base or a dependency was wrong.
  EXPECT_FALSE(fs::exists(repo / ".vorn"));
  EXPECT_FALSE(branch_exists("agent/m1"));

  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  // The folder is registered, so the access check lets it through and the refusal has to come from
  // the test for a git repository.
  test::register_root(registry, plain);
  auto r = agent_create_worktree(registry, plain.string(), "agent/m1", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent_create_worktree: '" + plain.string() + "' is not a git repository");

  // The reverse case: a real repository with no registered root. The denial carries no command
  // name, unlike the other errors in this test.
  ProjectRegistry empty;
  r = agent_create_worktree(empty, repo_s(), "agent/m1", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no project roots registered — git operation denied");
}

// The branch-name check agrees with "git check-ref-format --branch" taking the
// name literally (exit 0 and the name printed back unchanged), in a repository
// where "@{-1}" means the previous branch.
TEST_F(WorktreeTest, PlainBranchNamesAreThoseGitTakesLiterally) {
  // Leaving `previous` for `main` gives git a previous branch to find. Without these two checkouts
  // `@{-1}` would have nothing to resolve to.
  git_ok(repo, {"checkout", "-q", "-b", "previous"});
  git_ok(repo, {"checkout", "-q", "main"});
  const char* names[] = {
      "agent/m1", "agent/M12-fix", "feature/été", "日本語/ブランチ", "a", "a-", "a/-b", "a@b", "a@", "@", "a/@",
      "@/a", "a.lockx", "a.b", "HEAD/x", "a/HEAD", "refs/heads/x", "x_y+z", "a{b}", "a@{", "@{-1}", "a@{u}",
      "main@{upstream}", "main@{push}", "-", "-a", "--force", "HEAD", "", ".a", "a/.b", "a..b", "a.", "a/",
      "/a", "a//b", "a.lock", "a.lock/b", "a/b.lock", "x y", "a\\b", "a~b", "a^b", "a:b", "a?b", "a*b", "a[b",
      "a\tb", "a\x01b", "a\x7f", "a\x1fb", "\xc3\xa9t\xc3\xa9"};
  for (const std::string name : names) {
    auto git = git_run(repo, {"check-ref-format", "--branch", name});
    // Git ends the printed name with a newline. No name in the table ends with one, so stripping
    // it cannot hide a difference.
    std::string printed = git.out;
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    // Exit code 0 alone is not enough. For `@{-1}` git exits with 0 but prints `previous`, so the
    // texts differ and the name does not count as literal.
    const bool literal = git.code == 0 && printed == name;
    EXPECT_EQ(is_plain_branch_name(name), literal) << "[" << name << "] git exit " << git.code << " printed [" << printed << "]";
  }
  // The check-ref-format run above took "@{-1}" for the previous branch; the check never does.
  EXPECT_FALSE(is_plain_branch_name("@{-1}"));
  EXPECT_TRUE(is_plain_branch_name("agent/m1"));
}

TEST_F(WorktreeTest, NeverHandsOneFolderToTwoMissions) {
  // `a/b` and `a.b` are different branches, but both turn into the folder name `a-b`. The second
  // request must be refused, or two missions would write into one folder.
  create("a/b");
  auto r = agent_create_worktree(registry, repo_s(), "a.b", std::nullopt, std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent_create_worktree: '" + (repo / ".vorn/worktrees/a-b").string() +
                           "' already holds a worktree — refusing to hand it to a second mission");
  // The refused request must not leave its branch behind either.
  EXPECT_FALSE(branch_exists("a.b"));
}

TEST_F(WorktreeTest, MergesDependencyBranchesAndRemovesTheWorktreeOnConflict) {
  // Three branches leave the same commit of `main`. `dep1` adds a file of its own, while `dep2`
  // and `dep3` rewrite README.md differently, so each merges alone but those two clash with each
  // other.
  git_ok(repo, {"checkout", "-q", "-b", "dep1"});
  test::commit_file(repo, "one.txt", "one\n", "dep1");
  git_ok(repo, {"checkout", "-q", "main"});
  git_ok(repo, {"checkout", "-q", "-b", "dep2"});
  test::commit_file(repo, "README.md", "dep2 says\n", "dep2");
  git_ok(repo, {"checkout", "-q", "main"});
  git_ok(repo, {"checkout", "-q", "-b", "dep3"});
  test::commit_file(repo, "README.md", "dep3 says otherwise\n", "dep3");
  git_ok(repo, {"checkout", "-q", "main"});

  auto ok = create("agent/fan", std::nullopt, std::vector<std::string>{"dep1", "dep2"});
  EXPECT_TRUE(fs::exists(fs::path(ok) / "one.txt"));
  // `merge-base --is-ancestor` answers through its exit code, and 0 means that `dep2` is contained
  // in the new branch.
  EXPECT_EQ(git_run(repo, {"merge-base", "--is-ancestor", "dep2", "agent/fan"}).code, 0);

  // The order matters: `dep2` merges cleanly first, and the conflict comes with `dep3`, which is
  // the branch the error has to name.
  auto r = agent_create_worktree(registry, repo_s(), "agent/clash", std::nullopt,
                                 std::vector<std::string>{"dep2", "dep3"}, no_sleep_clock(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("agent_create_worktree: merging dependency branch 'dep3' produced a conflict — "
                                    "refusing to start the mission on a broken merge: "))
      << r.error();
  // Cleaning up removes the folder but keeps the branch, which still contains the `dep2` merge
  // made before the clash.
  EXPECT_FALSE(fs::exists(repo / ".vorn/worktrees/agent-clash"));
  EXPECT_TRUE(branch_exists("agent/clash"));
  EXPECT_EQ(git_run(repo, {"merge-base", "--is-ancestor", "dep2", "agent/clash"}).code, 0);
}

TEST_F(WorktreeTest, MergeCommitsTheMissionThenMergesWithTwoParents) {
  auto wt = fs::path(create("agent/m1"));
  // Both files stay uncommitted. The merge command has to commit the new file and the changed one
  // before it has anything to merge.
  test::write_file(wt, "new.txt", "agent work\n");
  test::write_file(wt, "README.md", "changed\n");
  auto before = git_ok(repo, {"rev-parse", "HEAD"});

  // With `nullopt` for the folder, the command finds the worktree from the branch name.
  auto head = agent_merge_worktree(registry, repo_s(), "agent/m1", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, git_ok(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(head->size(), 40u);
  EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s"}), "merge(agent): agent/m1");
  EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s", "HEAD^2"}), "feat(agent): mission on agent/m1");
  // `main` has not moved since the branch began, so git would fast-forward by default. The old
  // HEAD as first parent and the mission's commit as second show that a real merge commit was
  // made, which git_revert_merge later depends on.
  EXPECT_EQ(git_ok(repo, {"rev-parse", "HEAD^1"}), before);
  EXPECT_EQ(git_ok(repo, {"show", "HEAD:new.txt"}), "agent work");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(branch_exists("agent/m1"));
  // Deleting the folder is not enough: git keeps its own list of worktrees, and the entry must be
  // gone from there too.
  EXPECT_EQ(git_ok(repo, {"worktree", "list", "--porcelain"}).find("agent-m1"), std::string::npos);
}

// A branch with nothing new is no merge: git says "Already up to date" and
// leaves HEAD on the previous mission's merge, which must not be answered as
// this mission's.
TEST_F(WorktreeTest, MergeOfABranchWithNothingNewFailsAndKeepsTheWorktree) {
  // Both worktrees start before the first merge. Once `agent/first` is merged, `agent/idle` lies
  // behind HEAD with no commit of its own, which is the case where git reports success without
  // merging.
  auto first = fs::path(create("agent/first"));
  auto idle = fs::path(create("agent/idle"));
  test::write_file(first, "first.txt", "first mission\n");
  auto merged = agent_merge_worktree(registry, repo_s(), "agent/first", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_TRUE(merged) << merged.error();

  // The second round repeats the call unchanged. It gives the same answer only if the first
  // failure left HEAD, folder and branch as they were.
  for (const char* round : {"unchanged", "again"}) {
    auto r = agent_merge_worktree(registry, repo_s(), "agent/idle", std::nullopt, no_sleep_clock(&sleeps));
    ASSERT_FALSE(r) << round << ": answered " << *r;
    EXPECT_EQ(r.error(), "agent_merge_worktree: nothing to merge: the branch 'agent/idle' has no changes") << round;
    EXPECT_EQ(git_ok(repo, {"rev-parse", "HEAD"}), *merged) << round;
    EXPECT_TRUE(fs::exists(idle)) << round;
    EXPECT_TRUE(branch_exists("agent/idle")) << round;
  }
  // A branch whose work is already in the target is no merge either.
  auto again = fs::path(create("agent/again"));
  // `--ff-only` cannot create a commit, so the branch ends exactly at the existing merge and has
  // nothing that the target lacks.
  git_ok(again, {"merge", "-q", "--ff-only", *merged});
  auto r = agent_merge_worktree(registry, repo_s(), "agent/again", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent_merge_worktree: nothing to merge: the branch 'agent/again' has no changes");
  EXPECT_EQ(git_ok(repo, {"rev-parse", "HEAD"}), *merged);
  EXPECT_TRUE(branch_exists("agent/again"));
}

TEST_F(WorktreeTest, MergeConflictIsAbortedAndKeepsTheWorktree) {
  auto wt = fs::path(create("agent/m1"));
  // Both sides change README.md after the branch point: the worktree's edit is still uncommitted,
  // while the project's edit is committed on `main`.
  test::write_file(wt, "README.md", "agent version\n");
  test::commit_file(repo, "README.md", "user version\n", "user edit");
  auto r = agent_merge_worktree(registry, repo_s(), "agent/m1", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("MERGE_CONFLICT: ")) << r.error();
  EXPECT_NE(r.error().find("CONFLICT"), std::string::npos);
  // MERGE_HEAD exists only while a merge is in progress, so failing to resolve it shows that the
  // conflicting merge was aborted.
  EXPECT_NE(git_run(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code, 0);
  // The empty status covers conflict leftovers and also `.vorn`, which still holds the worktree
  // and must not show up as untracked.
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  EXPECT_TRUE(fs::exists(wt));
  EXPECT_TRUE(branch_exists("agent/m1"));
  // The mission's work was committed on its branch before the merge was tried, so aborting the
  // merge does not lose it.
  EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s", "agent/m1"}), "feat(agent): mission on agent/m1");
}

TEST_F(WorktreeTest, MergeFailuresOtherThanConflicts) {
  // No worktree was ever made for this branch, so the command already fails at its first git step,
  // staging the changes.
  auto r = agent_merge_worktree(registry, repo_s(), "agent/gone", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("agent_merge_worktree: git add failed: ")) << r.error();

  auto outside = tmp.path() / "elsewhere";
  fs::create_directories(outside);
  // The folder exists but lies outside the registered roots. No worktree was made for `agent/m1`
  // either, yet the error is the access denial, so the folder is checked before git works in it.
  r = agent_merge_worktree(registry, repo_s(), "agent/m1", outside.string(), no_sleep_clock(&sleeps));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("access denied: '" + outside.string() + "' is outside every registered"))
      << r.error();
}

TEST_F(WorktreeTest, DiffShowsChangesAndUntrackedTextFiles) {
  auto wt = fs::path(create("agent/m1"));
  test::write_file(wt, "README.md", "hello\nmore\n");
  test::write_file(wt, "empty.txt", "");
  // The last line has no newline but still counts: the hunk header says 3 lines, and `+c` is
  // closed with a newline. The CRLF file below loses its carriage returns in the same way, giving
  // `+x` and `+y`.
  test::write_file(wt, "three.txt", "a\nb\nc");
  test::write_file(wt, "crlf.txt", "x\r\ny\r\n");
  // The length is passed explicitly because the bytes include a NUL, where the string would
  // otherwise end.
  test::write_file(wt, "bad.bin", std::string("\xff\xfe\x00\x01", 4));
  // This file is left out while `.vornx` below is shown, so the exclusion must match the name and
  // not just the `.vorn` prefix.
  test::write_file(wt, ".vornbrain", "skip\n");
  test::write_file(wt, ".vornx", "kept\n");
  // One byte above the limit, the smallest size that must be left out.
  test::write_file(wt, "big.txt", std::string(UNTRACKED_DIFF_MAX_BYTES + 1, 'a'));
  // An untracked link is left out altogether, so the diff never shows the content of a file
  // outside the worktree that a link points to.
  fs::create_symlink("/etc/hostname", wt / "link.txt");

  auto d = agent_worktree_diff(registry, wt.string());
  ASSERT_TRUE(d) << d.error();
  EXPECT_NE(d->find("diff --git a/README.md b/README.md"), std::string::npos);
  EXPECT_NE(d->find("+more\n"), std::string::npos);
  EXPECT_NE(d->find("\n--- /dev/null\n+++ b/empty.txt\n@@ -0,0 +1,0 @@\n"), std::string::npos);
  EXPECT_NE(d->find("\n--- /dev/null\n+++ b/three.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n"), std::string::npos);
  EXPECT_NE(d->find("\n--- /dev/null\n+++ b/crlf.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"), std::string::npos);
  EXPECT_NE(d->find("+++ b/.vornx\n"), std::string::npos);
  for (const char* absent : {"bad.bin", "+++ b/.vornbrain", "big.txt", "link.txt"}) {
    EXPECT_EQ(d->find(absent), std::string::npos) << absent;
  }

  auto outside = agent_worktree_diff(registry, tmp.path().string());
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with("access denied: ")) << outside.error();
}

// A merge that fails after committing the worktree's changes on the branch
// (local edits in the project block it) leaves nothing uncommitted: against
// its base the diff still shows the branch's work, and what is added later.
TEST_F(WorktreeTest, DiffAgainstTheBaseShowsCommittedAndUncommittedWork) {
  auto wt = fs::path(create("agent/m1", "main"));
  test::write_file(wt, "README.md", "agent version\n");
  test::write_file(wt, "src/new.py", "print('new')\n");
  // The base moves on meanwhile: that is not the mission's work.
  test::commit_file(repo, "later.txt", "on main\n", "main moves on");
  // This edit is not committed, and the branch changes the same file. Git refuses to overwrite it,
  // so the merge fails without a conflict, after the mission's work has been committed.
  test::write_file(repo, "README.md", "local edit\n");

  auto merged = agent_merge_worktree(registry, repo_s(), "agent/m1", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().starts_with("agent_merge_worktree: git merge error: ")) << merged.error();
  EXPECT_NE(merged.error().find("Your local changes to the following files would be overwritten by merge"),
            std::string::npos)
      << merged.error();
  EXPECT_EQ(git_ok(wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_ok(wt, {"log", "-1", "--format=%s"}), "feat(agent): mission on agent/m1");

  // Uncommitted changes only: nothing is left to show.
  auto plain = agent_worktree_diff(registry, wt.string());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "");

  // The worktree now holds work in three states: README.md committed, `src/new.py` committed and
  // then edited again, and `notes.txt` untracked. The diff against the base must show them all.
  test::write_file(wt, "notes.txt", "untracked\n");
  test::write_file(wt, "src/new.py", "print('newer')\n");
  auto d = agent_worktree_diff(registry, wt.string(), "main");
  ASSERT_TRUE(d) << d.error();
  EXPECT_NE(d->find("diff --git a/README.md b/README.md"), std::string::npos) << *d;
  EXPECT_NE(d->find("+agent version\n"), std::string::npos) << *d;
  EXPECT_NE(d->find("diff --git a/src/new.py b/src/new.py\nnew file mode"), std::string::npos) << *d;
  // The newer text exists only in the working tree, so the comparison runs from the base to the
  // files on disk and not to the branch's last commit.
  EXPECT_NE(d->find("+print('newer')\n"), std::string::npos) << *d;
  EXPECT_NE(d->find("\n--- /dev/null\n+++ b/notes.txt\n@@ -0,0 +1,1 @@\n+untracked\n"), std::string::npos) << *d;
  // `main` gained this file after the branch began. Compared with the tip of `main` it would
  // appear as deleted, so the diff has to start from the point where the branch left its base.
  EXPECT_EQ(d->find("later.txt"), std::string::npos) << *d;
  // An empty base is no base.
  auto empty_base = agent_worktree_diff(registry, wt.string(), "");
  ASSERT_TRUE(empty_base) << empty_base.error();
  EXPECT_EQ(empty_base->find("README.md"), std::string::npos);

  for (const std::string& bad : {std::string("no-such-branch"), std::string("--output=/tmp/x")}) {
    auto r = agent_worktree_diff(registry, wt.string(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "agent_worktree_diff: base '" + bad + "' names no commit");
  }
}

TEST_F(WorktreeTest, DiscardRemovesTheWorktreeAndOnlyItsOwnBranch) {
  auto wt = create("agent/m1");
  ASSERT_TRUE(agent_discard_worktree(registry, repo_s(), wt, "agent/m1", no_sleep_clock(&sleeps)));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(branch_exists("agent/m1"));

  // A branch that does not belong to the folder survives the discard.
  auto wt2 = create("agent/m2");
  git_ok(repo, {"branch", "keepme"});
  // The folder `agent-m2` does not belong to `keepme`. The call still succeeds and removes the
  // folder, but the branch passed with it is left alone.
  ASSERT_TRUE(agent_discard_worktree(registry, repo_s(), wt2, "keepme", no_sleep_clock(&sleeps)));
  EXPECT_FALSE(fs::exists(wt2));
  EXPECT_TRUE(branch_exists("keepme"));

  // The folder is gone already: still null, and the folder's own branch goes.
  EXPECT_TRUE(agent_discard_worktree(registry, repo_s(), wt2, "agent/m2", no_sleep_clock(&sleeps)));
  EXPECT_FALSE(branch_exists("agent/m2"));

  // A folder outside the mission folder is refused.
  auto outside = agent_discard_worktree(registry, repo_s(), repo_s(), "main", no_sleep_clock(&sleeps));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "agent_discard_worktree: refusing to remove '" + repo_s() +
                                 "': not inside <repo>/.vorn/worktrees/ — nothing was removed");
  EXPECT_TRUE(fs::exists(repo / "README.md"));
  EXPECT_TRUE(branch_exists("main"));
}

TEST_F(WorktreeTest, DiscardRefusesAFolderOutsideTheMissionFolderAndRemovesNothing) {
  const fs::path outside = tmp.path() / "outside";
  test::write_file(outside, "keep.txt", "keep\n");
  // The branch exists and matches the folder name `agent-m1`, so a discard that accepted one of
  // the folders below would have a branch to delete.
  git_ok(repo, {"branch", "agent/m1"});
  const fs::path worktrees = repo / ".vorn/worktrees";
  fs::create_directories(worktrees);
  fs::create_directory_symlink(outside, worktrees / "agent-m1");  // named like the branch's folder

  // Five ways to miss the mission folder: a plain outside path, the repository, a link with a
  // fitting name, a path that starts inside and climbs out, and the worktrees folder itself. In
  // the fourth, the three `..` go up through `worktrees`, `.vorn` and the repository, so a check
  // on the path's beginning alone would accept it.
  for (const std::string folder : {outside.string(), repo_s(), (worktrees / "agent-m1").string(),
                                   (worktrees / "../../../outside").string(), worktrees.string()}) {
    SCOPED_TRACE(folder);
    auto r = agent_discard_worktree(registry, repo_s(), folder, "agent/m1", no_sleep_clock(&sleeps));
    // The error repeats the folder as the caller wrote it, with its `..` parts or link name, not
    // the resolved path.
    EXPECT_EQ(r ? "<null>" : r.error(), "agent_discard_worktree: refusing to remove '" + folder +
                                            "': not inside <repo>/.vorn/worktrees/ — nothing was removed");
    EXPECT_EQ(test::read_file_text(outside / "keep.txt"), "keep\n");
    EXPECT_TRUE(fs::is_symlink(worktrees / "agent-m1"));
    EXPECT_TRUE(fs::exists(repo / "README.md"));
    EXPECT_TRUE(branch_exists("agent/m1"));
    EXPECT_TRUE(branch_exists("main"));
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(WorktreeTest, RevertOfAMergeCommit) {
  auto wt = fs::path(create("agent/m1"));
  test::write_file(wt, "feature.txt", "feature\n");
  auto merge = agent_merge_worktree(registry, repo_s(), "agent/m1", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_TRUE(merge) << merge.error();

  // The merge's first parent is the commit `main` had before the mission. It has no second parent,
  // so it cannot be reverted as a merge.
  auto plain = git_ok(repo, {"rev-parse", "HEAD^1"});
  auto r = git_revert_merge(registry, repo_s(), plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git_revert_merge: '" + plain +
                           "' is not a merge commit (no second parent) — nothing to revert as a merge");
  r = git_revert_merge(registry, repo_s(), "--all");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "git_revert_merge: '--all' is not a merge commit (no second parent) — nothing to revert as a merge");

  // An abbreviated id of ten digits is enough to name the merge, but the answer is the full id of
  // the new HEAD made by the revert.
  auto head = git_revert_merge(registry, repo_s(), merge->substr(0, 10));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, git_ok(repo, {"rev-parse", "HEAD"}));
  EXPECT_FALSE(fs::exists(repo / "feature.txt"));
}

TEST_F(WorktreeTest, ConflictingRevertIsAborted) {
  auto wt = fs::path(create("agent/m1"));
  test::write_file(wt, "feature.txt", "feature\n");
  auto merge = agent_merge_worktree(registry, repo_s(), "agent/m1", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_TRUE(merge) << merge.error();
  // Reverting the merge would delete this file, but a later commit has changed it. Git cannot
  // settle a deletion against an edit, so the revert stops with a conflict.
  test::commit_file(repo, "feature.txt", "feature, edited later\n", "later edit");
  auto before = git_ok(repo, {"rev-parse", "HEAD"});

  auto r = git_revert_merge(registry, repo_s(), *merge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git_revert_merge: git revert error: ")) << r.error();
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_ok(repo, {"rev-parse", "HEAD"}), before);
  // REVERT_HEAD exists only during an unfinished revert. Together with the clean status and the
  // unchanged HEAD, its absence shows that the revert was fully undone.
  EXPECT_NE(git_run(repo, {"rev-parse", "-q", "--verify", "REVERT_HEAD"}).code, 0);
}

}  // namespace
TEST_F(WorktreeTest, MergeStaysInTheResolvedRepositoryWhenItsLinkIsSwappedMidway) {
  // "<repo>/current" is a link inside the project that names the repository.
  const fs::path current = repo / "current";
  fs::create_directory_symlink(repo, current);
  auto wt = create("agent/m1");
  test::write_file(fs::path(wt), "mission.txt", "done\n");

  // An outside repository with a branch of the same name, ready to be merged.
  test::TempFolder elsewhere;
  const fs::path outside = elsewhere.path() / "repo";
  test::init_repo(outside);
  test::commit_file(outside, "o.txt", "o\n", "outside");
  // The outside branch is one commit ahead of its `main`, so a merge that ended up there would
  // succeed and move HEAD. That makes the comparison with `outside_head` meaningful.
  git_ok(outside, {"checkout", "-q", "-b", "agent/m1"});
  test::commit_file(outside, "p.txt", "p\n", "outside mission");
  git_ok(outside, {"checkout", "-q", "main"});
  const std::string outside_head = git_ok(outside, {"rev-parse", "HEAD"});

  // The mission's commit runs the repository's pre-commit hook, which swaps
  // the link for one that leads out, between the guard and the merge.
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  test::write_file(hook.parent_path(), "pre-commit",
                   "#!/bin/sh\nrm -f '" + current.string() + "'\nln -s '" + outside.string() + "' '" +
                       current.string() + "'\n");
  // Git skips a hook that is not executable. Linked worktrees use the hooks of the main
  // repository, so this one runs when the mission is committed in its own folder.
  fs::permissions(hook, fs::perms::owner_all);

  // The link is passed instead of the repository path. It has to be resolved once, before the
  // commit, because following it again afterwards would lead to the outside repository.
  auto head = agent_merge_worktree(registry, current.string(), "agent/m1", std::nullopt, no_sleep_clock(&sleeps));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(fs::read_symlink(current), outside);  // the swap did happen
  EXPECT_EQ(git_ok(outside, {"rev-parse", "HEAD"}), outside_head);
  EXPECT_EQ(*head, git_ok(repo, {"rev-parse", "HEAD"}));
  // `rev-list --parents` prints the commit and its parents on one line. Three ids of 40 digits and
  // two spaces make 122 characters, so HEAD has exactly two parents.
  EXPECT_EQ(git_ok(repo, {"rev-list", "--parents", "-n", "1", "HEAD"}).size(), 3 * 40 + 2);
  EXPECT_EQ(git_ok(repo, {"show", "HEAD:mission.txt"}), "done");
}

}  // namespace vorn::commands::git
