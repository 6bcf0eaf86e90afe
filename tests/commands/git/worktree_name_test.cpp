// test-labels: unit
#include <gtest/gtest.h>

#include "commands/git/worktree.hpp"
#include "commands/worktree_sweep/sweep.hpp"

namespace vorn::commands {
namespace {

TEST(WorktreeDirName, KeepsLettersNumbersAndUnderscoreOnly) {
  struct Case {
    const char* branch;
    const char* folder;
  } cases[] = {
      {"agent/M12-fix login", "agent-M12-fix-login"},
      {"feature/été", "feature-été"},
      {"plain_Name_42", "plain_Name_42"},
      {"a/b", "a-b"},
      {"a.b", "a-b"},
      {"日本語/ブランチ", "日本語-ブランチ"},
      {"x--y", "x--y"},
      {"v٣²", "v٣²"},            // an Arabic-Indic digit and a superscript two are numbers
      {"a+b@c{d}", "a-b-c-d-"},  // punctuation and symbols, one "-" each
      {"emoji🙂", "emoji-"},     // a symbol outside the basic plane is one character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(git::worktree_dir_name(c.branch), c.folder) << c.branch;
}

TEST(WorktreeDirName, FolderPathsKeepTheCallersForm) {
  EXPECT_EQ(git::mission_worktree_folder("/src/app", "agent/m1"), "/src/app/.vorn/worktrees/agent-m1");
  EXPECT_EQ(git::mission_worktree_folder("/src/app/", "agent/m1"), "/src/app/.vorn/worktrees/agent-m1");
  EXPECT_EQ(git::mission_worktree_relative("agent/m1"), ".vorn/worktrees/agent-m1");
  EXPECT_EQ(git::mission_worktrees_parent("/src/app"), "/src/app/.vorn/worktrees");
}

TEST(WorktreeAddRetryable, LockAndLongPathMarkersOnly) {
  EXPECT_TRUE(git::is_worktree_add_retryable("fatal: Unable to create '/r/.git/index.lock': File exists."));
  EXPECT_TRUE(git::is_worktree_add_retryable("error: another git process seems to be running"));
  EXPECT_TRUE(git::is_worktree_add_retryable("could not lock config file: lock file exists"));
  EXPECT_TRUE(git::is_worktree_add_retryable("error: unable to create file x: Filename too long"));
  EXPECT_TRUE(git::is_worktree_add_retryable("fatal: Could not reset index file to revision 'HEAD'."));
  EXPECT_FALSE(git::is_worktree_add_retryable("fatal: a branch named 'agent/m1' already exists"));
  EXPECT_FALSE(git::is_worktree_add_retryable("INDEX.LOCK"));  // case-sensitive
}

TEST(SweepKeys, SanitizeKeepsAsciiOnly) {
  using worktree_sweep::sanitize_worktree_key;
  EXPECT_EQ(sanitize_worktree_key("agent/M12-fix"), "agent-M12-fix");
  EXPECT_EQ(sanitize_worktree_key("feature/été"), "feature--t-");
  EXPECT_EQ(sanitize_worktree_key("A_b-9.z"), "A_b-9-z");
}

TEST(SweepKeys, MissionFromRowPrefersTheSnapshot) {
  using worktree_sweep::sweep_mission_from_row;
  journal::MissionRow row{"M1", "p1", "running", R"({"status":"done","archived":true,"worktree":"agent/M1-x"})", 5};
  auto m = sweep_mission_from_row(row);
  EXPECT_EQ(m.status, "done");
  EXPECT_TRUE(m.archived);
  ASSERT_TRUE(m.worktree);
  EXPECT_EQ(*m.worktree, "agent/M1-x");
  EXPECT_TRUE(worktree_sweep::mission_closed(m));
  EXPECT_TRUE(worktree_sweep::mission_matches_worktree_dir("agent-M1-x", m));

  // Members of the wrong type, or data that is no JSON, fall back to the columns.
  for (const char* data : {R"({"status":3,"archived":"yes","worktree":7})", "not json", "[]"}) {
    auto f = sweep_mission_from_row({"M2", "p1", "failed", data, 1});
    EXPECT_EQ(f.status, "failed") << data;
    EXPECT_FALSE(f.archived) << data;
    EXPECT_FALSE(f.worktree) << data;
    EXPECT_FALSE(worktree_sweep::mission_closed(f)) << data;
  }
  for (const char* status : {"done", "failed", "cancelled"}) {
    EXPECT_TRUE(worktree_sweep::mission_closed({"M", status, true, std::nullopt})) << status;
  }
  for (const char* status : {"running", "Done", "queued"}) {
    EXPECT_FALSE(worktree_sweep::mission_closed({"M", status, true, std::nullopt})) << status;
  }
}

}  // namespace
}  // namespace vorn::commands
