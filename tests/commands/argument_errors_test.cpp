// test-labels: integ
// Error texts that quote an argument, through the command table: a large
// argument comes back as its first bytes and its length, a short one whole.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "ipc/project_registry.hpp"
#include "support/git_repo.hpp"
#include "support/ipc_call.hpp"
#include "support/process_census.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using vorn::testing::ipc_call;

namespace {

constexpr std::size_t ONE_MB = 1 << 20;
// A single argument handed to git stays below the kernel's 128 KiB limit.
constexpr std::size_t GIT_ARGUMENT = 100 * 1024;
// Generous room for the fixed words of any of these texts.
constexpr std::size_t SHORT_ANSWER = 1000;

class ArgumentErrors : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    vorn::test::isolate_git_config();
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = tmp.path() / "data";
    o.paths = paths;
    app = vorn::build_headless_app(std::move(o));
    repo = tmp.path() / "repo";
    vorn::test::init_repo(repo);
    vorn::test::commit_mission_files(repo);
  }

  vorn::test::TempFolder tmp;
  vorn::HeadlessApp app;
  fs::path repo;
};

struct Case {
  std::string command;
  std::size_t large;                                // the size of the large argument
  std::function<std::string(std::size_t)> quoted;   // the quoted argument of about that size
  std::function<json(const std::string&)> payload;  // the call's arguments for it
  std::string head;                                 // the text before the quoted argument
  std::string tail;                                 // the text after it
  std::optional<std::size_t> small;                 // a size whose text stays whole
};

TEST_F(ArgumentErrors, LargeArgumentIsQuotedShortenedAndShortOneWhole) {
  const std::string t = tmp.path().string();
  const std::string r = repo.string();
  auto filled = [](std::string prefix, char c) {
    return [prefix, c](std::size_t n) { return prefix + std::string(n, c); };
  };
  const std::vector<Case> cases = {
      {"canvas_state_load", ONE_MB, filled("", 'k'), [](auto& a) { return json{{"key", a}}; },
       "canvas_state: unknown key '", "' (allowed: layout, chains)", 40},
      {"canvas_state_save", ONE_MB, filled("", 'k'), [](auto& a) { return json{{"key", a}, {"json", "{}"}}; },
       "canvas_state: unknown key '", "' (allowed: layout, chains)", 40},
      {"project_register", ONE_MB, filled(t + "/missing-", 'p'), [](auto& a) { return json{{"path", a}}; },
       "project_register: '", "' is not a directory", 40},
      {"project_create", ONE_MB, filled("relative/", 'c'), [](auto& a) { return json{{"path", a}}; },
       "project_create: '", "' is not an absolute path", 40},
      // The quoted piece is the missing parent of the folder asked for.
      {"project_create", ONE_MB, filled(t + "/missing-", 'c'), [](auto& a) { return json{{"path", a + "/new"}}; },
       "project_create: parent directory '", "' does not exist — create it first", 40},
      {"project_set_active", ONE_MB, filled("", 'i'), [](auto& a) { return json{{"id", a}}; },
       "project_set_active: '", "' is not a registered open project", 40},
      {"set_project", ONE_MB, filled(t + "/missing-", 's'), [](auto& a) { return json{{"path", a}}; },
       "project_register: '", "' is not a directory", 40},
      // Other commands that quote an argument of unbounded length.
      {"agent_create_worktree", GIT_ARGUMENT, filled("agent/..", 'b'),
       [r](auto& a) { return json{{"repoPath", r}, {"branch", a}}; }, "agent_create_worktree: '",
       "' is not a valid branch name", 40},
      {"agent_merge_worktree", GIT_ARGUMENT, filled("agent/..", 'b'),
       [r](auto& a) { return json{{"repoPath", r}, {"branch", a}}; }, "agent_merge_worktree: '",
       "' is not a valid branch name", 40},
      {"git_revert_merge", GIT_ARGUMENT, filled("no-such-commit-", 'h'),
       [r](auto& a) { return json{{"repoPath", r}, {"mergeSha", a}}; }, "git_revert_merge: '",
       "' is not a merge commit (no second parent) — nothing to revert as a merge", 40},
      {"write_file", ONE_MB, filled(r + "/", 'w'), [](auto& a) { return json{{"path", a}, {"content", "x"}}; },
       "write_file failed for '", "': File name too long", std::nullopt},
      // The path guard of the git and file commands.
      {"git_status", ONE_MB, filled(r + "/", 'g'), [](auto& a) { return json{{"repoPath", a}}; }, "access denied: '",
       "': File name too long (os error 36)", std::nullopt},
      {"read_text_file", ONE_MB, filled(r + "/", 't'), [](auto& a) { return json{{"path", a}}; },
       "read_text_file: metadata failed for '",
       "': File name too long", std::nullopt},
      // A string where another type is expected: the invalid-type text of the argument reader.
      {"read_file", ONE_MB, filled("", 'n'), [r](auto& a) { return json{{"path", r + "/x"}, {"maxBytes", a}}; },
       "invalid args `maxBytes` for command `read_file`: invalid type: string \"", "\", expected u64", 10},
  };
  vorn::test::register_root(*app.handle.try_state<vorn::ProjectRegistry>(), tmp.path());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.head);
    const std::string big = c.quoted(c.large);
    auto out = ipc_call(app.handle, c.command, c.payload(big).dump());
    ASSERT_TRUE(out.answered);
    ASSERT_FALSE(out.ok);
    EXPECT_LT(out.json.size(), SHORT_ANSWER);
    const std::string text = out.error();
    EXPECT_TRUE(text.starts_with(c.head + big.substr(0, 150))) << text;
    EXPECT_TRUE(text.ends_with("\u2026 (" + std::to_string(big.size()) + " bytes)" + c.tail)) << text;

    if (!c.small) continue;
    const std::string small = c.quoted(*c.small);
    auto whole = ipc_call(app.handle, c.command, c.payload(small).dump());
    ASSERT_TRUE(whole.answered);
    ASSERT_FALSE(whole.ok);
    EXPECT_EQ(whole.error(), c.head + small + c.tail);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "canvas"));
}

}  // namespace
