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
