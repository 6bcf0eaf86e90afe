// test-labels: integ
// The git commands through the command table: argument keys and the JSON of
// their answers.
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

// Each call goes through the command table as JSON text, and most answers are compared as raw
// text, so key names, key order and null are all part of what is checked.
class GitIpc : public vorn::test::GitAppTest {
 protected:
  // The root goes into the registry held by the app itself, because that is the one the commands
  // ask. try_state gives a pointer, so the state must already be present.
  void register_tmp() { vorn::test::register_root(*app.handle.try_state<vorn::ProjectRegistry>(), tmp.path()); }
  // Serializing the path escapes it correctly. `extra` is raw member text, put in front of the
  // closing brace: "limit":0 turns {"repoPath":"p"} into {"repoPath":"p","limit":0}. This lets a
  // test leave a key out or send null.
  std::string args(const std::string& extra = "") const {
    nlohmann::json j = {{"repoPath", repo.string()}};
    std::string text = j.dump();
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    return text;
  }
};

TEST_F(GitIpc, NoProjectOpenRejectsWithTheGuardText) {
  // Only commands that need no argument besides repoPath are listed, so a missing key cannot be
  // the reason for the refusal.
  for (std::string cmd : {"git_status", "git_current_branch", "git_can_push", "git_push", "git_branches", "git_log",
                          "git_orphan_worktrees"}) {
    auto r = ipc_call(app.handle, cmd, args());
    // Checked apart from `ok`: a command that never answers would also look like a failure.
    ASSERT_TRUE(r.answered) << cmd;
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.error(), "no project roots registered — git operation denied") << cmd;
  }
}

TEST_F(GitIpc, AnswersInTheirJsonForm) {
  register_tmp();
  EXPECT_EQ(ipc_call(app.handle, "git_current_branch", args()).json, "\"main\"");
  EXPECT_EQ(ipc_call(app.handle, "git_can_push", args()).json, R"({"has_remote":false,"has_upstream":false})");
  // Commands without a result answer null, and an empty list is a success.
  EXPECT_EQ(ipc_call(app.handle, "git_stage", args(R"("paths":[])")).json, "null");
  EXPECT_EQ(ipc_call(app.handle, "git_unstage", args(R"("paths":[])")).json, "null");

  vorn::test::commit_file(repo, "a.txt", "a\n", "first");
  vorn::test::write_file(repo, "b c.txt", "b\n");
  EXPECT_EQ(ipc_call(app.handle, "git_stage", args(R"("paths":["b c.txt"])")).json, "null");
  // Git puts quotes around a name with a space, and they stay part of the path. In JSON they
  // therefore appear escaped inside the string.
  EXPECT_EQ(ipc_call(app.handle, "git_status", args()).json, R"([{"path":"\"b c.txt\"","status":"added"}])");
  EXPECT_EQ(ipc_call(app.handle, "git_commit", args(R"("message":"second")")).json, "null");
  EXPECT_EQ(ipc_call(app.handle, "git_status", args()).json, "[]");
  // Nothing differs from HEAD, so the diff is an empty JSON string and not null.
  EXPECT_EQ(ipc_call(app.handle, "git_diff", args(R"("filePath":"")")).json, "\"\"");
  EXPECT_EQ(ipc_call(app.handle, "git_branches", args()).json, R"(["main"])");
  EXPECT_EQ(ipc_call(app.handle, "git_log", args(R"("limit":0)")).json, "[]");

  // Null means the default limit, as does the missing key further down, while 0 above gives an
  // empty list.
  auto log = nlohmann::json::parse(ipc_call(app.handle, "git_log", args(R"("limit":null)")).json);
  ASSERT_EQ(log.size(), 2u);
  // nlohmann::json sorts object keys, so both sides dump in the same order and this compares
  // content only. The order actually sent, with "hash" first, is checked on the raw text below.
  EXPECT_EQ(log[0].dump(), nlohmann::json::object({{"author", "Vorn Test"},
                                                   {"date", "2024-05-01 14:03:27 +0200"},
                                                   {"hash", vorn::test::git_ok(repo, {"rev-parse", "HEAD"})},
                                                   {"subject", "second"}})
                               .dump());
  EXPECT_TRUE(ipc_call(app.handle, "git_log", args()).json.starts_with(R"([{"hash":")"));

  vorn::test::git_ok(repo, {"branch", "agent/M9-x"});
  std::string head = vorn::test::git_ok(repo, {"rev-parse", "HEAD"});
  // The new branch points at HEAD, so it counts as contained and lands in "empty". Both lists are
  // present even when one has no entries.
  EXPECT_EQ(ipc_call(app.handle, "git_orphan_worktrees", args()).json,
            R"({"recoverable":[],"empty":[{"name":"agent/M9-x","head_sha":")" + head +
                R"(","contained_in_target":true}]})");

  // A refusal inside the command, after the guard has passed, reaches the caller with its text
  // unchanged.
  auto empty_message = ipc_call(app.handle, "git_commit", args(R"("message":" ")"));
  EXPECT_FALSE(empty_message.ok);
  EXPECT_EQ(empty_message.error(), "git commit: commit message must not be empty");
}

}  // namespace
