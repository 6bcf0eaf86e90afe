// test-labels: integ
// Mission worktree creation and removal against a git stand-in on PATH that
// fails the way git does under lock contention or over-long paths, and
// otherwise hands every call to the real git.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/git/worktree.hpp"
#include "commands/git/worktree_merge.hpp"
#include "commands/git/worktree_cleanup.hpp"
#include "platform/process/process.hpp"
#include "support/git_repo.hpp"
#include "support/process_census.hpp"

namespace vorn::commands::git {
namespace {
namespace fs = std::filesystem;
using test::git_ok;
using test::git_run;

constexpr const char* STANDIN = R"SH(#!/bin/sh
dir="$(dirname "$0")"
echo "$*" >> "$dir/calls"
mode="$(cat "$dir/mode" 2>/dev/null)"
if [ "$1" = worktree ] && [ "$2" = add ] && [ "$3" != --no-checkout ]; then
  case "$mode" in
    lock*)
      n="$(cat "$dir/count" 2>/dev/null || echo 0)"
      left="${mode#lock }"
      if [ "$left" = forever ] || [ "$n" -lt "$left" ]; then
        echo $((n + 1)) > "$dir/count"
        echo "fatal: Unable to create '/r/.git/index.lock': File exists. (attempt $((n + 1)))" >&2
        exit 128
      fi ;;
    long)
      # As git does: the branch is made before the checkout fails.
      /usr/bin/git branch "$4" >/dev/null 2>&1
      echo "error: unable to create file deep/name: Filename too long" >&2
      exit 128 ;;
    dotgit)
      /usr/bin/git "$@" >/dev/null 2>&1
      echo "error: odd failure after the worktree was made" >&2
      exit 1 ;;
  esac
fi
exec /usr/bin/git "$@"
)SH";

// The stand-in's folder, first on the PATH of every git this program starts.
const fs::path& standin_dir() {
  static test::TempFolder folder;
  static bool placed = [] {
    auto script = folder.path() / "git";
    std::ofstream(script) << STANDIN;
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    platform::set_child_env_var("PATH", folder.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    return true;
  }();
  (void)placed;
  return folder.path();
}

class StandinTest : public test::MissionRepoTest {
 protected:
  void SetUp() override {
    MissionRepoTest::SetUp();
    set_mode("");
    clock.now_ms = [] { return std::int64_t{0}; };
    clock.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
  }
  void set_mode(const std::string& mode) {
    auto dir = standin_dir();
    std::ofstream(dir / "mode") << mode;
    fs::remove(dir / "count");
    fs::remove(dir / "calls");
  }
  std::vector<std::string> calls(const std::string& prefix) {
    std::ifstream in(standin_dir() / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  Clock clock;
  std::vector<std::int64_t> sleeps;
};

TEST_F(StandinTest, LockContentionIsRetriedWithGrowingPauses) {
  set_mode("lock 3");
  auto wt = agent_create_worktree(registry, repo.string(), "agent/m1", std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(*wt, (repo / ".vorn/worktrees/agent-m1").string());
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{250, 500, 750}));
  EXPECT_EQ(calls("worktree add").size(), 4u);
  EXPECT_TRUE(fs::exists(fs::path(*wt) / "README.md"));
}

TEST_F(StandinTest, LockThatNeverClearsEndsAfterFiveAttempts) {
  set_mode("lock forever");
  auto wt = agent_create_worktree(registry, repo.string(), "agent/m1", std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(wt);
  EXPECT_EQ(wt.error(),
            "agent_create_worktree: git worktree add error: fatal: Unable to create '/r/.git/index.lock': File "
            "exists. (attempt 5)");
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{250, 500, 750, 1000}));
  EXPECT_EQ(calls("worktree add").size(), 5u);
  EXPECT_TRUE(calls("worktree add --no-checkout").empty());
}

TEST_F(StandinTest, OverLongPathFallsBackToNoCheckoutWithTheIndexOfHead) {
  set_mode("long");
  auto wt = agent_create_worktree(registry, repo.string(), "agent/long", std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(calls("worktree add").size(), 2u);
  EXPECT_EQ(calls("worktree remove"), (std::vector<std::string>{"worktree remove --force .vorn/worktrees/agent-long"}));
  EXPECT_EQ(calls("worktree add --no-checkout"),
            (std::vector<std::string>{"worktree add --no-checkout -b agent/long .vorn/worktrees/agent-long"}));
  EXPECT_FALSE(fs::exists(fs::path(*wt) / "README.md"));
  // The files that were never written do not count as deleted...
  EXPECT_EQ(git_ok(fs::path(*wt), {"status", "--porcelain"}), "");

  // ...so merging the agent's one new file keeps every other file.
  test::write_file(fs::path(*wt), "added.txt", "new\n");
  auto head = agent_merge_worktree(registry, repo.string(), "agent/long", std::nullopt, clock);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(git_ok(repo, {"ls-tree", "--name-only", "HEAD"}), ".gitignore\nREADME.md\nadded.txt");
  EXPECT_TRUE(fs::exists(repo / "README.md"));
}

TEST_F(StandinTest, FailedAttemptThatLeftAWorktreeCountsAsCreated) {
  git_ok(repo, {"checkout", "-q", "-b", "dep"});
  test::commit_file(repo, "dep.txt", "dep\n", "dep");
  git_ok(repo, {"checkout", "-q", "main"});
  set_mode("dotgit");
  auto wt = agent_create_worktree(registry, repo.string(), "agent/odd", std::nullopt,
                                  std::vector<std::string>{"dep"}, clock);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(calls("worktree add").size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(*wt) / "dep.txt"));  // the dependency merge still ran
}

TEST_F(StandinTest, OtherFailuresAreNotRetried) {
  git_ok(repo, {"branch", "agent/taken"});
  auto wt = agent_create_worktree(registry, repo.string(), "agent/taken", std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(wt);
  EXPECT_TRUE(wt.error().starts_with("agent_create_worktree: git worktree add error: ")) << wt.error();
  EXPECT_NE(wt.error().find("a branch named 'agent/taken' already exists"), std::string::npos) << wt.error();
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(calls("worktree add").size(), 1u);
}

TEST_F(StandinTest, PlainCreationRunsGitOnceAndWritesNoSetting) {
  auto wt = agent_create_worktree(registry, repo.string(), "agent/m1", std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(calls(""), (std::vector<std::string>{"worktree add -b agent/m1 .vorn/worktrees/agent-m1"}));
  EXPECT_EQ(git_run(repo, {"config", "--local", "core.longpaths"}).code, 1);
}

TEST_F(StandinTest, RepositoryCheckIsLeftToGitWhenTheFolderIsNotPlainlyARepository) {
  // A linked worktree's ".git" is a file: git itself decides whether it is a repository.
  auto linked = tmp.path() / "linked";
  git_ok(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  test::register_root(registry, linked);
  set_mode("");
  auto wt = agent_create_worktree(registry, linked.string(), "agent/m2", std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(calls(""), (std::vector<std::string>{"rev-parse --git-dir",
                                                 "worktree add -b agent/m2 .vorn/worktrees/agent-m2"}));

  // A ".git" folder that git does not take for a repository gets git's answer.
  auto fake = tmp.path() / "fake";
  fs::create_directories(fake / ".git");
  test::register_root(registry, fake);
  set_mode("");
  auto r = agent_create_worktree(registry, fake.string(), "agent/m3", std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "agent_create_worktree: '" + fake.string() + "' is not a git repository");
  EXPECT_EQ(calls(""), (std::vector<std::string>{"rev-parse --git-dir"}));
}

TEST_F(StandinTest, RemovalOfAnAbsentWorktreeOnlyPrunes) {
  auto absent = (repo / ".vorn/worktrees/agent-gone").string();
  ASSERT_TRUE(worktree_cleanup::remove_worktree_with_retry(repo.string(), absent, clock));
  EXPECT_EQ(calls(""), (std::vector<std::string>{"worktree prune"}));
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(StandinTest, RemovalRefusesFoldersOutsideTheMissionFolder) {
  auto wt = agent_create_worktree(registry, repo.string(), "agent/m1", std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(wt) << wt.error();
  set_mode("");
  const std::string base = (repo / ".vorn/worktrees").string();
  for (const std::string& path : {base, base + "/", base + "/agent-m1/../agent-m1", base + "/../worktrees/agent-m1",
                                  repo.string(), std::string("relative/.vorn/worktrees/x")}) {
    auto r = worktree_cleanup::remove_worktree_with_retry(repo.string(), path, clock);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "refusing to remove '" + path + "': not inside <repo>/.vorn/worktrees/");
  }
  // A link inside the mission folder that leads out of it is refused once resolved.
  auto victim = tmp.path() / "victim";
  fs::create_directories(victim);
  test::write_file(victim, "keep.txt", "keep\n");
  fs::create_directory_symlink(victim, repo / ".vorn/worktrees/sneaky");
  auto r = worktree_cleanup::remove_worktree_with_retry(repo.string(), base + "/sneaky", clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refusing to remove '" + base + "/sneaky': not inside <repo>/.vorn/worktrees/");
  EXPECT_TRUE(fs::exists(victim / "keep.txt"));
  EXPECT_TRUE(calls("").empty());  // nothing was run, nothing pruned
  EXPECT_TRUE(fs::exists(fs::path(*wt) / "README.md"));
}

TEST_F(StandinTest, RemovalOfAFolderGitNoLongerKnowsFallsBackToDeletion) {
  auto folder = repo / ".vorn/worktrees/stray";
  test::write_file(folder, "x.txt", "x\n");
  ASSERT_TRUE(worktree_cleanup::remove_worktree_with_retry(repo.string(), folder.string(), clock));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(calls("worktree remove").size(), 1u);
  EXPECT_EQ(calls("worktree prune").size(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

}  // namespace
}  // namespace vorn::commands::git
