// test-labels: integ
// The mission-worktree commands through the command table.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "ipc/project_registry.hpp"
#include "support/git_repo.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"

namespace fs = std::filesystem;
using vorn::testing::ipc_call;

namespace {

class WorktreeIpc : public vorn::test::GitAppTest {
 protected:
  void SetUp() override {
    GitAppTest::SetUp();
    vorn::test::commit_mission_files(repo);
  }
  std::string json(nlohmann::json j) const { return j.dump(); }
};

TEST_F(WorktreeIpc, RefusedWithoutAnOpenProject) {
  const std::string r = repo.string();
  for (auto [cmd, payload] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"agent_create_worktree", {{"repoPath", r}, {"branch", "agent/m1"}}},
           {"agent_merge_worktree", {{"repoPath", r}, {"branch", "agent/m1"}}},
           {"agent_discard_worktree", {{"repoPath", r}, {"worktreePath", r}, {"branch", "agent/m1"}}},
           {"agent_worktree_diff", {{"worktreePath", r}}},
           {"git_revert_merge", {{"repoPath", r}, {"mergeSha", "HEAD"}}}}) {
    auto out = ipc_call(app.handle, cmd, payload.dump());
    ASSERT_TRUE(out.answered) << cmd;
    EXPECT_FALSE(out.ok) << cmd;
    EXPECT_EQ(out.error(), "no project roots registered — git operation denied") << cmd;
  }
}

TEST_F(WorktreeIpc, CreateDiffMergeAndRevert) {
  vorn::test::register_root(*app.handle.try_state<vorn::ProjectRegistry>(), repo);
  const std::string r = repo.string();
  auto created = ipc_call(app.handle, "agent_create_worktree",
                          json({{"repoPath", r}, {"branch", "agent/m1"}, {"baseBranch", nullptr}, {"mergeBranches", nullptr}}));
  ASSERT_TRUE(created.ok) << created.error();
  const std::string wt = (repo / ".vorn/worktrees/agent-m1").string();
  EXPECT_EQ(created.json, nlohmann::json(wt).dump());

  vorn::test::write_file(wt, "n.txt", "one\n");
  auto diff = ipc_call(app.handle, "agent_worktree_diff", json({{"worktreePath", wt}}));
  ASSERT_TRUE(diff.ok) << diff.error();
  EXPECT_EQ(nlohmann::json::parse(diff.json).get<std::string>(), "\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,1 @@\n+one\n");

  auto merged = ipc_call(app.handle, "agent_merge_worktree", json({{"repoPath", r}, {"branch", "agent/m1"}}));
  ASSERT_TRUE(merged.ok) << merged.error();
  auto head = nlohmann::json::parse(merged.json).get<std::string>();
  EXPECT_EQ(head, vorn::test::git_ok(repo, {"rev-parse", "HEAD"}));

  auto reverted = ipc_call(app.handle, "git_revert_merge", json({{"repoPath", r}, {"mergeSha", head}}));
  ASSERT_TRUE(reverted.ok) << reverted.error();
  EXPECT_FALSE(fs::exists(repo / "n.txt"));

  auto again = ipc_call(app.handle, "agent_create_worktree", json({{"repoPath", r}, {"branch", "agent/m2"}}));
  ASSERT_TRUE(again.ok) << again.error();
  auto discarded = ipc_call(app.handle, "agent_discard_worktree",
                            json({{"repoPath", r}, {"worktreePath", (repo / ".vorn/worktrees/agent-m2").string()},
                                  {"branch", "agent/m2"}}));
  ASSERT_TRUE(discarded.ok) << discarded.error();
  EXPECT_EQ(discarded.json, "null");
  EXPECT_FALSE(fs::exists(repo / ".vorn/worktrees/agent-m2"));
}

// A mission with nothing new is refused instead of answering the HEAD of the
// previous mission's merge; a failed merge keeps the branch's work visible to
// the diff against the base.
TEST_F(WorktreeIpc, NothingToMergeAndTheDiffOfAFailedMerge) {
  vorn::test::register_root(*app.handle.try_state<vorn::ProjectRegistry>(), repo);
  const std::string r = repo.string();
  for (const char* b : {"vorn/one", "vorn/idle"}) {
    auto created = ipc_call(app.handle, "agent_create_worktree", json({{"repoPath", r}, {"branch", b}, {"baseBranch", "main"}}));
    ASSERT_TRUE(created.ok) << created.error();
  }
  vorn::test::write_file(repo / ".vorn/worktrees/vorn-one", "greet.py", "print('hello')\n");
  auto first = ipc_call(app.handle, "agent_merge_worktree", json({{"repoPath", r}, {"branch", "vorn/one"}}));
  ASSERT_TRUE(first.ok) << first.error();
  const auto first_sha = nlohmann::json::parse(first.json).get<std::string>();

  auto idle = ipc_call(app.handle, "agent_merge_worktree", json({{"repoPath", r}, {"branch", "vorn/idle"}, {"mergeIntoDir", nullptr}}));
  ASSERT_TRUE(idle.answered);
  EXPECT_FALSE(idle.ok) << idle.json;
  EXPECT_EQ(idle.error(), "agent_merge_worktree: nothing to merge: the branch 'vorn/idle' has no changes");
  EXPECT_EQ(vorn::test::git_ok(repo, {"rev-parse", "HEAD"}), first_sha);
  EXPECT_TRUE(fs::exists(repo / ".vorn/worktrees/vorn-idle"));

  // Now a mission whose merge is blocked by a local edit of the same file.
  auto created = ipc_call(app.handle, "agent_create_worktree", json({{"repoPath", r}, {"branch", "vorn/two"}, {"baseBranch", "main"}}));
  ASSERT_TRUE(created.ok) << created.error();
  const std::string wt = (repo / ".vorn/worktrees/vorn-two").string();
  vorn::test::write_file(wt, "greet.py", "print('hello, world')\n");
  vorn::test::write_file(repo, "greet.py", "print('local')\n");
  auto blocked = ipc_call(app.handle, "agent_merge_worktree", json({{"repoPath", r}, {"branch", "vorn/two"}}));
  ASSERT_TRUE(blocked.answered);
  EXPECT_FALSE(blocked.ok);
  EXPECT_NE(blocked.error().find("Your local changes to the following files would be overwritten by merge"), std::string::npos)
      << blocked.error();

  auto plain = ipc_call(app.handle, "agent_worktree_diff", json({{"worktreePath", wt}}));
  ASSERT_TRUE(plain.ok) << plain.error();
  EXPECT_EQ(nlohmann::json::parse(plain.json).get<std::string>(), "");
  auto based = ipc_call(app.handle, "agent_worktree_diff", json({{"worktreePath", wt}, {"baseBranch", "main"}}));
  ASSERT_TRUE(based.ok) << based.error();
  const auto text = nlohmann::json::parse(based.json).get<std::string>();
  EXPECT_NE(text.find("diff --git a/greet.py b/greet.py"), std::string::npos) << text;
  EXPECT_NE(text.find("-print('hello')\n+print('hello, world')\n"), std::string::npos) << text;
  auto null_base = ipc_call(app.handle, "agent_worktree_diff", json({{"worktreePath", wt}, {"baseBranch", nullptr}}));
  ASSERT_TRUE(null_base.ok) << null_base.error();
  EXPECT_EQ(nlohmann::json::parse(null_base.json).get<std::string>(), "");
}

TEST_F(WorktreeIpc, DiscardOfAFolderOutsideTheMissionFolderIsRejected) {
  vorn::test::register_root(*app.handle.try_state<vorn::ProjectRegistry>(), repo);
  const std::string r = repo.string();
  auto out = ipc_call(app.handle, "agent_discard_worktree",
                      json({{"repoPath", r}, {"worktreePath", r}, {"branch", "main"}}));
  ASSERT_TRUE(out.answered);
  EXPECT_FALSE(out.ok) << out.json;
  EXPECT_EQ(out.error(), "agent_discard_worktree: refusing to remove '" + r +
                            "': not inside <repo>/.vorn/worktrees/ — nothing was removed");
  EXPECT_TRUE(fs::exists(repo / "README.md"));
}

}  // namespace
