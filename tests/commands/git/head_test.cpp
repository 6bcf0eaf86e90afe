// test-labels: integ
// The HEAD reader on real repositories, and git_current_branch with its
// command-line fall-back.
#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "commands/git/head.hpp"
#include "commands/git/repo_commands.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"

namespace git = vorn::commands::git;
namespace fs = std::filesystem;
using vorn::test::commit_file;
using vorn::test::git_ok;
using vorn::test::TempFolder;

namespace {

using HeadReader = vorn::test::GitRepoTest;

// HEAD names its branch before a commit exists, so the reader has to go by the text of HEAD and
// must not require the reference to exist.
TEST_F(HeadReader, UnbornBranch) {
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), "main");
  // Without a commit this only rewrites HEAD; no reference is created for the new name.
  git_ok(repo, {"checkout", "-q", "-b", "feature/login"});
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), "feature/login");
  EXPECT_EQ(git::git_current_branch(repo.string(), registry).value_or("<failed>"), "feature/login");
}

TEST_F(HeadReader, BranchWithCommitsAndGitFolderItself) {
  commit_file(repo, "a.txt", "a", "first");
  git_ok(repo, {"checkout", "-q", "-b", "feature/login"});
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), "feature/login");
  // The git folder itself is accepted too, with HEAD looked up directly inside it.
  EXPECT_EQ(git::read_head_branch(repo / ".git").value_or("<failed>"), "feature/login");
  // Packing removes the loose file under refs/heads, so a reader that looked for that file would
  // fail here.
  git_ok(repo, {"pack-refs", "--all"});  // a branch known only from packed-refs
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), "feature/login");

  // A bare repository has no ".git" entry; HEAD lies at its top. The clone takes over the current
  // branch of its source, hence the same name.
  auto bare = tmp.path() / "bare.git";
  git_ok(tmp.path(), {"clone", "-q", "--bare", repo.string(), bare.string()});
  EXPECT_EQ(git::read_head_branch(bare).value_or("<failed>"), "feature/login");
  EXPECT_EQ(git::git_current_branch(bare.string(), registry).value_or("<failed>"), "feature/login");
}

TEST_F(HeadReader, DetachedHead) {
  commit_file(repo, "a.txt", "a", "first");
  commit_file(repo, "b.txt", "b", "second");
  // The parent commit is used so that the id belongs to no branch tip, and the answer cannot be a
  // branch name.
  std::string id = git_ok(repo, {"rev-parse", "HEAD~1"});
  git_ok(repo, {"checkout", "-q", "--detach", id});
  // Nine characters of "detached@" plus seven of the id give the 16 checked below.
  auto expected = "detached@" + id.substr(0, 7);
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), expected);
  auto got = git::git_current_branch(repo.string(), registry);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(got->size(), 16u);

  // An upper-case id written by hand still answers lower case.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ofstream(repo / ".git" / "HEAD", std::ios::trunc) << upper << "\n";
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), expected);
}

TEST_F(HeadReader, LinkedWorktreeAnswersItsOwnBranch) {
  commit_file(repo, "a.txt", "a", "first");
  auto wt = repo / ".vorn" / "worktrees" / "M1-x-wt";
  git_ok(repo, {"worktree", "add", "-q", "-b", "agent/M1-x", wt.string()});
  // In a linked worktree ".git" is a file with a "gitdir:" line, not a folder. The rest of the
  // test relies on that, so it is checked first.
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  EXPECT_EQ(git::read_head_branch(wt).value_or("<failed>"), "agent/M1-x");
  // Each worktree has its own HEAD, below ".git/worktrees" of the main repository. Following the
  // file to the wrong folder would answer "main" for both.
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), "main");
  EXPECT_EQ(git::git_current_branch(wt.string(), registry).value_or("<failed>"), "agent/M1-x");

  // A worktree folder holding a ".git" file that names a relative git folder.
  auto gitdir = fs::relative(repo / ".git" / "worktrees" / "M1-x-wt", wt);
  // The path has to be resolved against the folder holding the ".git" file, not the working
  // directory of the process. Here it is "../../../.git/worktrees/M1-x-wt", three levels up from
  // the worktree to the repository.
  std::ofstream(wt / ".git", std::ios::trunc) << "gitdir: " << gitdir.string() << "\n";
  EXPECT_EQ(git::read_head_branch(wt).value_or("<failed>"), "agent/M1-x");
}

TEST_F(HeadReader, InvalidUtf8InTheReferenceName) {
  std::ofstream(repo / ".git" / "HEAD", std::ios::trunc) << "ref: refs/heads/b\xff\xfe-x\n";
  // Each of the two invalid bytes turns into its own U+FFFD (EF BF BD in UTF-8), and the valid
  // text around them is kept, so the answer is valid UTF-8.
  EXPECT_EQ(git::read_head_branch(repo).value_or("<failed>"), "b\xEF\xBF\xBD\xEF\xBF\xBD-x");
}

TEST_F(HeadReader, FailuresAndTheCommandLineFallBack) {
  commit_file(repo, "sub/a.txt", "a", "first");
  // Not a repository folder itself: parents are not searched.
  EXPECT_FALSE(git::read_head_branch(repo / "sub").has_value());
  EXPECT_FALSE(git::read_head_branch(tmp.path()).has_value());
  // The fall-back answers what git prints for the subfolder.
  EXPECT_EQ(git::git_current_branch((repo / "sub").string(), registry).value_or("<failed>"), "main");

  // Outside any repository the fall-back's trimmed standard error, with no prefix.
  auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  // The malformed file makes git fail in this very folder instead of searching the parents, so the
  // result does not depend on where the temporary folder lies.
  std::ofstream(plain / ".git") << "not a gitdir line\n";
  EXPECT_FALSE(git::read_head_branch(plain).has_value());
  auto r = git::git_current_branch(plain.string(), registry);
  ASSERT_FALSE(r.has_value());
  // Git's message comes through bare, unlike the other commands, which put "git ... error: " in
  // front.
  EXPECT_TRUE(r.error().starts_with("fatal: ")) << r.error();
  EXPECT_NE(r.error().back(), '\n');

  // Garbage in HEAD: the reader fails and git decides.
  std::ofstream(repo / ".git" / "HEAD", std::ios::trunc) << "garbage\n";
  // A line that is neither a reference nor an id must be a failure; handing it back as a branch
  // name would keep the fall-back from running.
  EXPECT_FALSE(git::read_head_branch(repo).has_value());
}

}  // namespace
