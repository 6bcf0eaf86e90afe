// test-labels: integ
// Every git command runs the repository guard first: a refused folder gets
// the guard's text and no git process is started. A stand-in "git" on the
// PATH of this test program records every start and then runs the real git.
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "commands/git/branches.hpp"
#include "commands/git/repo_commands.hpp"
#include "platform/process/process.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"

namespace git = vorn::commands::git;
namespace fs = std::filesystem;
using vorn::test::TempFolder;

namespace {

class GitGuard : public vorn::test::NoLeftoverProcesses {
 protected:
  static void SetUpTestSuite() {
    vorn::test::isolate_git_config();
    // Static, because the folder must outlive this function: every test in the suite still runs
    // the script inside it.
    static TempFolder bin;
    // Asked before PATH is changed, so the answer is the folder of the real git. The script calls
    // that git by its full path and so cannot start itself again.
    std::string real = vorn::test::git_ok(fs::temp_directory_path(), {"--exec-path"});
    log_path() = (bin.path() / "starts.log").string();
    auto fake = bin.path() / "git";
    // "$*" joins the arguments with spaces into one log line per start. "exec" replaces the shell,
    // so output and exit status are those of the real git. The temporary stream closes at the end
    // of the statement, so the script is complete before anything runs it.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_path() << "'\nexec '" << real
                        << "/git' \"$@\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    vorn::platform::set_child_env_var("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    repo = tmp.path() / "repo";
    vorn::test::init_repo(repo);
    vorn::test::commit_file(repo, "a.txt", "a", "first");
    // Building the repository can start git too. Removing the log here, as the last step, leaves
    // only the test's own calls to be counted.
    fs::remove(log_path());
  }
  // A string inside a function is built at first use, so the static set-up and the later tests
  // share one path without depending on initialization order.
  static std::string& log_path() {
    static std::string p;
    return p;
  }
  // With no log file the stream fails to open and the iterators yield an empty string, so "" means
  // that git was not started since the log was last removed.
  static std::string starts() {
    std::ifstream in(log_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs all eleven commands on `path`, answering each one's error (or "ok").
  std::vector<std::string> run_all(const std::string& path) {
    // Generic, because the commands return different result types; a success is reduced to "ok"
    // whatever its value.
    auto text = [](const auto& r) -> std::string { return r ? "ok" : r.error(); };
    // The elements of a braced list are evaluated from left to right, so the commands run in the
    // order written.
    return {
        text(git::git_status(path, registry)),
        text(git::git_current_branch(path, registry)),
        text(git::git_diff(path, "a.txt", registry)),
        text(git::git_commit(path, "message", registry)),
        text(git::git_stage(path, {"a.txt"}, registry)),
        text(git::git_unstage(path, {"a.txt"}, registry)),
        text(git::git_can_push(path, registry)),
        text(git::git_push(path, registry)),
        text(git::git_branches(path, registry)),
        text(git::git_log(path, std::nullopt, registry)),
        text(git::git_orphan_worktrees(path, registry)),
    };
  }

  TempFolder tmp;
  // Stands for a place outside the project: a test registers either this folder or `tmp`, and the
  // repository lies in `tmp`.
  TempFolder elsewhere;
  fs::path repo;
  vorn::ProjectRegistry registry;
};

TEST_F(GitGuard, NoProjectRegisteredDeniesEveryCommandWithoutStartingGit) {
  // This includes git_current_branch, which could answer from the HEAD file without git: the guard
  // comes before any reading of the repository.
  for (const auto& e : run_all(repo.string())) {
    EXPECT_EQ(e, "no project roots registered — git operation denied");
  }
  EXPECT_EQ(starts(), "");
}

TEST_F(GitGuard, AFolderOutsideEveryRootIsRefusedWithoutStartingGit) {
  // A root is registered, so the refusal now comes from comparing paths and not from an empty
  // registry. The "1 checked" in the text is that one root.
  vorn::test::register_root(registry, elsewhere.path());
  for (const auto& e : run_all(repo.string())) {
    EXPECT_TRUE(e.starts_with("access denied: '" + repo.string() + "' is outside every registered project root (1 checked)"))
        << e;
  }
  EXPECT_EQ(starts(), "");
}

TEST_F(GitGuard, AcceptedFolderRunsGitWithTheGivenArguments) {
  vorn::test::register_root(registry, tmp.path());
  ASSERT_TRUE(git::git_status(repo.string(), registry).has_value());
  ASSERT_TRUE(git::git_log(repo.string(), std::nullopt, registry).has_value());
  ASSERT_TRUE(git::git_log(repo.string(), 7u, registry).has_value());
  ASSERT_TRUE(git::git_branches(repo.string(), registry).has_value());
  ASSERT_TRUE(git::git_can_push(repo.string(), registry).has_value());
  // A missing limit becomes "-n 50" and 7 becomes "-n 7". The last two lines both come from
  // git_can_push, which asks for the upstream even though no remote was added here.
  EXPECT_EQ(starts(),
            "status --porcelain=v1 -u\n"
            "log --pretty=format:%H%x00%s%x00%an%x00%ai -n 50\n"
            "log --pretty=format:%H%x00%s%x00%an%x00%ai -n 7\n"
            "branch --format=%(refname:short)\n"
            "remote\n"
            "rev-parse --abbrev-ref @{upstream}\n");
}

TEST_F(GitGuard, EmptyListsAndEmptyMessagesStartNoGit) {
  vorn::test::register_root(registry, tmp.path());
  EXPECT_TRUE(git::git_stage(repo.string(), {}, registry).has_value());
  // The shortcut matters most here: a git reset without paths would unstage everything, not
  // nothing.
  EXPECT_TRUE(git::git_unstage(repo.string(), {}, registry).has_value());
  // The blank message is refused before git is started, so the error is the command's own.
  EXPECT_FALSE(git::git_commit(repo.string(), "  ", registry).has_value());
  EXPECT_EQ(starts(), "");
  // The current branch comes from the HEAD reader, not from git.
  EXPECT_EQ(git::git_current_branch(repo.string(), registry).value_or(""), "main");
  EXPECT_EQ(starts(), "");
  // A blank file name: the first diff only.
  EXPECT_TRUE(git::git_diff(repo.string(), " ", registry).has_value());
  // With a file name that is not blank, a second diff against the empty tree could follow when the
  // first prints nothing.
  EXPECT_EQ(starts(), "diff HEAD\n");
}

TEST_F(GitGuard, OrphansCostGitOnlyForAgentBranches) {
  vorn::test::register_root(registry, tmp.path());
  vorn::test::git_ok(repo, {"branch", "feature/x"});
  vorn::test::git_ok(repo, {"branch", "agent/M4-docs"});
  std::string head = vorn::test::git_ok(repo, {"rev-parse", "HEAD"});
  // The set-up calls above may have been logged as well, so the log is cleared once more.
  fs::remove(log_path());
  ASSERT_TRUE(git::git_orphan_worktrees(repo.string(), registry).has_value());
  // One listing, then two starts per agent branch: one for its id and one for the ancestor test.
  // With a single agent branch that makes 1 + 2 = 3; main and feature/x cost nothing further. The
  // ancestor test gets the id and not the branch name.
  EXPECT_EQ(starts(),
            "for-each-ref --format=%(refname:short) refs/heads/\n"
            "rev-parse agent/M4-docs\n"
            "merge-base --is-ancestor --end-of-options " + head + " HEAD\n");
}

TEST_F(GitGuard, APathWithANulIsRefusedWithoutStartingGit) {
  vorn::test::register_root(registry, tmp.path());
  // Real repositories stand at both places the text could lead to, so a refusal cannot come from a
  // folder that does not exist.
  vorn::test::init_repo(elsewhere.path() / "repo");
  fs::remove(log_path());
  // Cut at the NUL the text would name the registered repository.
  const std::string with_nul = repo.string() + std::string(1, '\0') + "/../../" + elsewhere.path().string() + "/repo";
  for (const auto& e : run_all(with_nul)) {
    // The message shows the NUL as two visible characters, a backslash and a zero, so the text
    // after it is not lost.
    EXPECT_EQ(e, "invalid path: '" + repo.string() + "\\0/../../" + elsewhere.path().string() +
                     "/repo' contains a NUL character");
  }
  EXPECT_EQ(starts(), "");
}

TEST_F(GitGuard, ARepositorySwappedForALinkToTheOutsideIsRefusedWithoutStartingGit) {
  vorn::test::register_root(registry, tmp.path());
  const auto outside_repo = elsewhere.path() / "repo";
  vorn::test::init_repo(outside_repo);
  vorn::test::commit_file(outside_repo, "secret.txt", "s", "outside");
  // "<root>/current" names the repository inside; git runs in its resolved folder.
  fs::create_directory_symlink(repo, tmp.path() / "current");
  const std::string given = (tmp.path() / "current").string();
  // The link is accepted while it leads inside, which shows that the later refusal comes from its
  // new target. If the log call fails, at(0) on the empty vector throws and the test fails.
  ASSERT_EQ(git::git_log(given, 1u, registry).value_or(std::vector<git::GitLogEntry>{}).at(0).subject, "first");
  fs::remove(log_path());
  // The link now leads out of the project.
  fs::remove(tmp.path() / "current");
  // The given text stays the same and only its target changes, so an acceptance remembered for
  // that text would let the commands through.
  fs::create_directory_symlink(outside_repo, tmp.path() / "current");
  for (const auto& e : run_all(given)) {
    // The refusal names the path as given, not the folder the link leads to, and adds the last
    // root's own reason after "last error".
    EXPECT_EQ(e, "access denied: '" + given + "' is outside every registered project root (1 checked) — last error: "
                 "access denied: path '" + given + "' resolves outside project root '" + tmp.path().string() + "'");
  }
  EXPECT_EQ(starts(), "");
}

}  // namespace
