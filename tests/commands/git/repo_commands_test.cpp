// test-labels: integ
// The repository commands on real repositories: status, diff, commit, stage,
// unstage, can-push and push.
#include <cctype>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/git/repo_commands.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"
#include "support/patience.hpp"

namespace git = vorn::commands::git;
namespace fs = std::filesystem;
using vorn::test::commit_file;
using vorn::test::git_ok;
using vorn::test::git_run;
using vorn::test::TempFolder;
using vorn::test::write_file;

namespace {

class RepoCommands : public vorn::test::GitRepoTest {
 protected:
  // Lists the names whose index entry differs from HEAD. The tests use it to read the index
  // through plain git, independently of the command being checked.
  std::string staged_names() { return git_ok(repo, {"diff", "--cached", "--name-only"}); }
};

TEST_F(RepoCommands, StatusOfARealWorkingTree) {
  // Status needs no commit, so a fresh repository answers an empty list and no error.
  auto empty = git::git_status(r(), registry);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  commit_file(repo, "keep.txt", "k\n", "first");
  // The content must be unchanged when the file moves, since git finds renames by comparing
  // contents.
  commit_file(repo, "old.txt", "the same content for the rename\n", "second");
  commit_file(repo, "gone.txt", "g\n", "third");
  commit_file(repo, "edit.txt", "e\n", "fourth");
  git_ok(repo, {"mv", "old.txt", "new.txt"});
  // Removed and edited without staging, so the letters for these two files stand in the second
  // column.
  fs::remove(repo / "gone.txt");
  write_file(repo, "edit.txt", "changed\n");
  write_file(repo, "added.txt", "a\n");
  git_ok(repo, {"add", "added.txt"});
  // Edited again after staging, which gives "AM". The answer has to stay "added" and appear once.
  write_file(repo, "added.txt", "a2\n");
  write_file(repo, "dir/untracked one.txt", "u\n");

  auto st = git::git_status(r(), registry);
  ASSERT_TRUE(st.has_value()) << st.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : *st) got.emplace_back(e.path, e.status);
  // The order is git's own: changed tracked files sorted by path, then the untracked ones. A
  // rename is listed under its new name.
  std::vector<std::pair<std::string, std::string>> want = {
      {"added.txt", "added"},   {"edit.txt", "modified"},           {"gone.txt", "deleted"},
      {"new.txt", "renamed"},   {"\"dir/untracked one.txt\"", "untracked"},
  };
  // "-u" lists untracked files one by one; git quotes a name with a space.
  EXPECT_EQ(got, want);
}

TEST_F(RepoCommands, StatusErrorOutsideARepository) {
  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  auto st = git::git_status(plain.string(), registry);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("git status error: fatal: not a git repository")) << st.error();
  EXPECT_EQ(st.error().back(), '\n');  // the standard error is not trimmed
}

TEST_F(RepoCommands, DiffAgainstHeadAndTheEmptyTree) {
  // No commit yet: a named staged file shows as wholly added.
  write_file(repo, "a.txt", "one\ntwo\n");
  git_ok(repo, {"add", "a.txt"});
  // HEAD cannot be resolved yet, so the diff against it has nothing to offer; the text comes from
  // the second run, which compares the index with the empty tree. The failure of the first run
  // must not become an error.
  auto d = git::git_diff(r(), "a.txt", registry);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_NE(d->find("new file mode"), std::string::npos) << *d;
  EXPECT_NE(d->find("+one\n+two\n"), std::string::npos) << *d;
  // Without a file (empty or blank) only the first run: nothing here.
  EXPECT_EQ(git::git_diff(r(), "", registry).value_or("<failed>"), "");
  EXPECT_EQ(git::git_diff(r(), " \t ", registry).value_or("<failed>"), "");

  git_ok(repo, {"commit", "-q", "-m", "first"});
  write_file(repo, "a.txt", "one\nTWO\n");
  auto changed = git::git_diff(r(), "a.txt", registry);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->find("-two\n+TWO\n"), std::string::npos) << *changed;
  // Without a file name the diff covers the whole repository. Only a.txt has changed, so both
  // answers are the same text.
  auto all = git::git_diff(r(), "  ", registry);
  EXPECT_EQ(all.value_or("<failed>"), *changed);

  // No change against HEAD but in the index: the whole file as added.
  write_file(repo, "a.txt", "one\ntwo\n");
  // The content equals HEAD again, so the first run prints nothing and the second one answers. For
  // a named tracked file an unchanged state is therefore not an empty diff.
  auto unchanged = git::git_diff(r(), "a.txt", registry);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_NE(unchanged->find("+one\n+two\n"), std::string::npos) << *unchanged;

  // An untracked file: both runs print nothing.
  write_file(repo, "new.txt", "n\n");
  // The file is in neither HEAD nor the index, so an empty answer here does not mean that the file
  // is unchanged.
  EXPECT_EQ(git::git_diff(r(), "new.txt", registry).value_or("<failed>"), "");
  // A path that looks like an option stays a path.
  EXPECT_EQ(git::git_diff(r(), "--output=x", registry).value_or("<failed>"), "");
  // Taken as an option, "--output=x" would have made git write its diff into this file.
  EXPECT_FALSE(fs::exists(repo / "x"));
}

TEST_F(RepoCommands, CommitRefusesAnEmptyMessageAndReportsGitsOutput) {
  commit_file(repo, "a.txt", "a", "first");
  // The last value is an ideographic space, so the check has to know Unicode white space and not
  // just the ASCII kind.
  for (std::string blank : {"", "   ", "\n\t", "\xE3\x80\x80"}) {
    auto c = git::git_commit(r(), blank, registry);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "git commit: commit message must not be empty");
  }
  // Nothing staged: git's refusal, standard error then standard output.
  auto raw = git_run(repo, {"commit", "-m", "nothing"});
  // The refusal changes nothing in the repository, so the same commit can be tried twice and its
  // output compared with the plain run above.
  auto c = git::git_commit(r(), "nothing", registry);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().starts_with("git commit error: ")) << c.error();
  EXPECT_NE(c.error().find("nothing to commit"), std::string::npos) << c.error();
  // Rebuilds the expected text: each stream is trimmed on its own and the two are joined without a
  // separator.
  auto trimmed = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    return s;
  };
  EXPECT_EQ(c.error(), "git commit error: " + trimmed(raw.err) + trimmed(raw.out));

  // A message with leading spaces is committed with them.
  write_file(repo, "b.txt", "b");
  git_ok(repo, {"add", "b.txt"});
  // Trimming serves only to detect a blank message. The text handed to git is the original one.
  auto ok = git::git_commit(r(), "  indented subject", registry);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s"}), "  indented subject");
  // An empty status shows that the staged file went into the commit.
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
}

TEST_F(RepoCommands, StageAndUnstage) {
  commit_file(repo, "base.txt", "b", "first");
  // This name begins like an option, so it works only if git is told where the options end.
  write_file(repo, "-n.txt", "dash");
  write_file(repo, "with space.txt", "s");
  write_file(repo, "other.txt", "o");
  // An empty list succeeds and leaves the three new files unstaged.
  ASSERT_TRUE(git::git_stage(r(), {}, registry).has_value());
  EXPECT_EQ(staged_names(), "");

  auto s = git::git_stage(r(), {"-n.txt", "with space.txt"}, registry);
  ASSERT_TRUE(s.has_value()) << s.error();
  // other.txt is missing because only the named files may be staged.
  EXPECT_EQ(staged_names(), "-n.txt\nwith space.txt");

  auto bad = git::git_stage(r(), {"missing.txt"}, registry);
  ASSERT_FALSE(bad.has_value());
  // The whole text is compared, which also shows that the trailing newline has been removed.
  EXPECT_EQ(bad.error(), "git stage error: fatal: pathspec 'missing.txt' did not match any files");

  // A reset without paths would clear the whole index. With an empty list both staged files have
  // to remain.
  ASSERT_TRUE(git::git_unstage(r(), {}, registry).has_value());
  EXPECT_EQ(staged_names(), "-n.txt\nwith space.txt");
  auto u = git::git_unstage(r(), {"-n.txt"}, registry);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(staged_names(), "with space.txt");
}

TEST_F(RepoCommands, UnstageWithoutAnyCommitChangesNothing) {
  write_file(repo, "a.txt", "a");
  git_ok(repo, {"add", "a.txt"});
  // Git 2.39 resets an unborn branch's index itself; older ones refuse with
  // "ambiguous argument 'HEAD'", which also answers null.
  auto u = git::git_unstage(r(), {"a.txt"}, registry);
  ASSERT_TRUE(u.has_value()) << u.error();
  // The file is back to untracked, which shows that an unborn branch does not stop the file from
  // leaving the index.
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "?? a.txt");
}

TEST_F(RepoCommands, UnstageErrorOtherThanTheMissingHead) {
  commit_file(repo, "a.txt", "a", "first");
  // An existing lock file keeps git from writing the index. Since there is a commit, HEAD
  // resolves, and this failure must not be swallowed like the missing HEAD of an unborn branch.
  std::ofstream(repo / ".git" / "index.lock") << "";
  write_file(repo, "b.txt", "b");
  auto u = git::git_unstage(r(), {"a.txt"}, registry);
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().starts_with("git unstage error: fatal: Unable to create")) << u.error();
}

TEST_F(RepoCommands, CanPushAndPushToALocalBareRemote) {
  commit_file(repo, "a.txt", "a", "first");
  // Having no remote is an answer, not an error: the call succeeds with both flags false.
  auto none = git::git_can_push(r(), registry);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_remote);
  EXPECT_FALSE(none->has_upstream);

  auto remote = tmp.path() / "remote.git";
  // A bare repository in the temporary folder serves as the remote, so the push needs no network
  // or login.
  git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  git_ok(repo, {"remote", "add", "origin", remote.string()});
  // A remote alone does not set the second flag; that takes an upstream for the current branch.
  auto no_upstream = git::git_can_push(r(), registry);
  ASSERT_TRUE(no_upstream.has_value());
  EXPECT_TRUE(no_upstream->has_remote);
  EXPECT_FALSE(no_upstream->has_upstream);

  // No upstream yet: git refuses, and says why.
  auto refused = git::git_push(r(), registry);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("git push error: fatal: The current branch main has no upstream"))
      << refused.error();

  // "-u" records the upstream, which both the flag below and a push without arguments depend on.
  git_ok(repo, {"push", "-q", "-u", "origin", "main"});
  auto both = git::git_can_push(r(), registry);
  ASSERT_TRUE(both.has_value());
  EXPECT_TRUE(both->has_remote);
  EXPECT_TRUE(both->has_upstream);

  commit_file(repo, "b.txt", "b", "second");
  auto pushed = git::git_push(r(), registry);
  ASSERT_TRUE(pushed.has_value()) << pushed.error();
  // The ids are read from both repositories, so this proves that the new commit arrived and not
  // merely that git reported success.
  EXPECT_EQ(git_ok(remote, {"rev-parse", "main"}), git_ok(repo, {"rev-parse", "HEAD"}));
}

TEST_F(RepoCommands, PushIsKilledAtItsTimeLimit) {
  commit_file(repo, "a.txt", "a", "first");
  auto remote = tmp.path() / "remote.git";
  git_ok(tmp.path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  git_ok(repo, {"remote", "add", "origin", remote.string()});
  // The upstream has to be set while the remote still answers. Without it the later push would be
  // refused at once and never reach its time limit.
  git_ok(repo, {"push", "-q", "-u", "origin", "main"});
  // Gives the push something to send.
  commit_file(repo, "b.txt", "b", "second");
  // A remote that never answers: its receive-pack sleeps.
  git_ok(repo, {"config", "remote.origin.receivepack", "sleep 300; git-receive-pack"});
  auto start = std::chrono::steady_clock::now();
  auto pushed = git::git_push(r(), registry, std::chrono::milliseconds(500));
  // The remote sleeps for 300 seconds, so returning within the test's patience shows that the push
  // was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);
  ASSERT_FALSE(pushed.has_value());
  // The limit is reported in seconds with its fraction: 500 ms reads "0.5s".
  EXPECT_EQ(pushed.error(), "git push: timed out after 0.5s");
}

}  // namespace
