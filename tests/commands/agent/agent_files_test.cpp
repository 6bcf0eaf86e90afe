// test-labels: unit
// Agent definition files in a temporary home folder and project: what save
// writes, what the list answers, what delete removes, and the error texts.
#include "commands/agent/agent_files.hpp"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "support/ipc_call.hpp"
#include "support/temp_files.hpp"

using namespace vorn;
using namespace vorn::commands::agent;
using nlohmann::json;
using vorn::test::read_file_text;
using vorn::test::write_file_text;

namespace fs = std::filesystem;

namespace {

// Runs save, list and delete of agent definition files against a real folder tree, so the checks
// look at bytes on disk and exact error texts. The fixture points HOME into a temporary folder
// before each test, which places the user scope there, while the project scope works only once a
// root is set in the shared ProjectState. Files written by hand stand in for ones that save would
// not produce, and list() reads the result back through the interface's JSON text. The dispatcher
// test uses the state inside its own app instead of the fixture's.
class AgentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in a process of its own, before any thread is started.
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", (tmp_.path / "home").c_str(), 1);
    // The agents folder is only named here, not made. Several tests rely on that: the list answers
    // empty, delete reports a read_dir failure and the first save has to create it.
    user_ = tmp_.path / "home" / ".vorn" / "agents";
    project_root_ = tmp_.path / "project";
    fs::create_directories(project_root_);
    project_agents_ = project_root_ / ".vorn" / "agents";
  }

  // The value returned by lock() is a temporary, so it is gone at the end of this statement,
  // before a command needs the root.
  void open_project() { **project_.root.lock() = project_root_.string(); }

  Result<void> save(const std::string& scope, const json& agent) {
    return vorn_agent_save(scope, agent.dump(), project_);
  }

  // The list as the interface receives it.
  json list() {
    // Going through the text and parsing it again makes comparisons ignore key order. A test that
    // cares about the order has to look at the raw text itself.
    auto entries = vorn_agents_list(project_);
    EXPECT_TRUE(entries);
    return json::parse(ipc::to_json_text(*entries));
  }

  vorn::test::TempDir tmp_;
  fs::path user_;
  fs::path project_root_;
  fs::path project_agents_;
  ProjectState project_;
};

}  // namespace

// Other characters are dropped, not replaced: "../../etc/passwd" loses its dots and slashes and
// becomes "etcpasswd", so a name cannot lead out of the folder. A name with nothing to keep gives
// an empty stem, which save turns into an error.
TEST(AgentFileNames, StemKeepsLettersDigitsDashAndUnderscoreOfAnyScript) {
  struct Case {
    const char* name;
    const char* stem;
  } cases[] = {
      {"Code Reviewer!", "CodeReviewer"},
      // Letters and digits of any script stay, the superscript two included.
      {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC x\xC2\xB2",
       "r\xC3\xA9sum\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC" "x\xC2\xB2"},
      {"../../etc/passwd", "etcpasswd"},
      {"a\\b:c*d?", "abcd"},
      {"-_-", "-_-"},
      {"  \t!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_file_stem(c.name), c.stem) << c.name;

  // Only the text from the last dot counts, compared with its case. "..json" splits into "." and
  // ".json" and passes, while ".json" has nothing before its only dot and is refused.
  for (const char* yes : {"a.json", "..json", "a.b.json"}) EXPECT_TRUE(is_agent_file_name(yes)) << yes;
  for (const char* no : {"agent.JSON", ".json", "json", "a.json.bak", "a.", "notes.txt", ".."})
    EXPECT_FALSE(is_agent_file_name(no)) << no;
}

TEST(AgentFileNames, UserFolderComesFromUserprofileThenHomeThenHere) {
  // The inner lambda holds its own copy of the map, because the parameter is gone once env_of
  // returns. A name that is absent gives nullopt, which differs from a variable set to an empty
  // string.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(user_agents_dir(env_of({{"USERPROFILE", "/u"}, {"HOME", "/h"}})), fs::path("/u/.vorn/agents"));
  EXPECT_EQ(user_agents_dir(env_of({{"HOME", "/h"}})), fs::path("/h/.vorn/agents"));
  // The byte 0xFF cannot occur in UTF-8, so this USERPROFILE counts as missing and HOME is taken
  // instead.
  EXPECT_EQ(user_agents_dir(env_of({{"USERPROFILE", "/u\xFF"}, {"HOME", "/h"}})), fs::path("/h/.vorn/agents"));
  EXPECT_EQ(user_agents_dir(env_of({})), fs::path("./.vorn/agents"));
}

TEST_F(AgentFiles, SaveWritesTheSortedPrettyFormUnderTheNamesStem) {
  // The keys are out of order on purpose, and the array mixes a string, an integer, a fraction and
  // null to show that element order and number kinds survive.
  const json agent = json::parse(
      R"({"name":"Code Reviewer!","id":"a1","triggers":{"schedule":{"enabled":true,"cron":"0 9 * * 1"}},)"
      R"("tools":["Read",2,1.5,null],"empty":{},"none":[]})");
  ASSERT_TRUE(save("user", agent));
  // Comparing the whole folder content, not just the expected file, also catches a temporary file
  // left behind.
  ASSERT_EQ(std::vector<fs::path>(fs::directory_iterator(user_), fs::directory_iterator()),
            std::vector<fs::path>{user_ / "CodeReviewer.json"});
  // The text has two spaces per level, empty containers on one line and no newline after the last
  // brace.
  EXPECT_EQ(read_file_text(user_ / "CodeReviewer.json"),
            "{\n"
            "  \"empty\": {},\n"
            "  \"id\": \"a1\",\n"
            "  \"name\": \"Code Reviewer!\",\n"
            "  \"none\": [],\n"
            "  \"tools\": [\n"
            "    \"Read\",\n"
            "    2,\n"
            "    1.5,\n"
            "    null\n"
            "  ],\n"
            "  \"triggers\": {\n"
            "    \"schedule\": {\n"
            "      \"cron\": \"0 9 * * 1\",\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  }\n"
            "}");
  // Listing gives the same value back, with its scope.
  EXPECT_EQ(list(), json::parse(R"([{"agent":)" + agent.dump() + R"(,"scope":"user"}])"));
  // The parsed comparison cannot see key order, so this one checks the raw text. Searching
  // backwards from position 0 can only match at the very start, so a result of 0 means "begins
  // with".
  EXPECT_EQ(ipc::to_json_text(*vorn_agents_list(project_)).rfind(R"([{"agent":{"empty":{},"id":"a1",)", 0), 0u);
}

TEST_F(AgentFiles, ListIsUserThenProjectEachSortedAndSkipsWhatIsNoAgent) {
  // A missing folder counts as an empty scope here, whereas delete reports it as an error.
  EXPECT_EQ(list(), json::array());  // no folder in either scope
  open_project();
  EXPECT_EQ(list(), json::array());

  // b.json is created before a.json, so the expected order cannot come from the order of creation.
  write_file_text(user_ / "b.json", R"({"id":"b"})");
  write_file_text(user_ / "a.json", R"({"id":"a"})");
  // Listing asks only for valid JSON, so a bare string is returned like an object.
  write_file_text(user_ / "c.json", R"("any JSON value")");
  write_file_text(user_ / "agent.JSON", R"({"id":"upper"})");
  write_file_text(user_ / "notes.txt", R"({"id":"txt"})");
  write_file_text(user_ / ".json", R"({"id":"dot"})");
  // Cut-off JSON is left out without failing the rest of the list.
  write_file_text(user_ / "broken.json", R"({"id":)");
  // A lone 0xE9 followed by a quote is not valid UTF-8.
  write_file_text(user_ / "latin1.json", "{\"id\":\"\xE9\"}");
  // This is well-formed JSON, but its 600 levels exceed the limit of 512 that save names in its
  // error.
  write_file_text(user_ / "deep.json", std::string(600, '[') + std::string(600, ']'));
  // The name fits the pattern, yet a folder is not a definition.
  fs::create_directories(user_ / "folder.json");
  // A link to a device is not read (it would never end).
  fs::create_symlink("/dev/zero", user_ / "zero.json");
  // A link to a regular file is followed. It sorts after c.json, which is why the content of
  // a.json appears a second time as the fourth user entry.
  fs::create_symlink(user_ / "a.json", user_ / "link.json");
  write_file_text(project_agents_ / "p.json", R"({"id":"p"})");
  write_file_text(project_agents_ / "a.json", R"({"id":"a"})");

  // Equal ids in the two scopes are not merged. Project entries carry an "approved" key, false
  // here because the files were not written by save, and user entries have no such key.
  EXPECT_EQ(list(), json::parse(R"([
    {"agent":{"id":"a"},"scope":"user"},
    {"agent":{"id":"b"},"scope":"user"},
    {"agent":"any JSON value","scope":"user"},
    {"agent":{"id":"a"},"scope":"user"},
    {"agent":{"id":"a"},"scope":"project","approved":false},
    {"agent":{"id":"p"},"scope":"project","approved":false}])"));
}

TEST_F(AgentFiles, SaveRefusesWithTheFirstFaultInItsOrder) {
  struct Case {
    const char* scope;
    std::string agent_json;
    std::string error;
  };
  // An expected error that ends in ": " is only a prefix, because the parser's own wording follows
  // it. The others must match in full.
  const std::vector<Case> cases{
      {"user", "{", "vorn_agent_save: invalid JSON: "},
      {"user", std::string(600, '[') + std::string(600, ']'), "vorn_agent_save: invalid JSON: nested deeper than 512 levels"},
      {"user", R"({"id":"x"})", "vorn_agent_save: agent.name is required"},
      {"user", R"({"name":""})", "vorn_agent_save: agent.name is required"},
      {"user", R"({"name":7})", "vorn_agent_save: agent.name is required"},
      {"user", R"(["name"])", "vorn_agent_save: agent.name is required"},
      {"user", R"({"name":"?!. /"})", "vorn_agent_save: agent name contains no valid characters"},
      // The name is checked before the scope.
      {"User", R"({"name":""})", "vorn_agent_save: agent.name is required"},
      {"User", R"({"name":"ok"})", "vorn_agent_save: invalid scope 'User'"},
      {"project", R"({"name":"ok"})", "vorn_agent_save: no project open for project-scope agent"},
  };
  for (const auto& c : cases) {
    auto r = vorn_agent_save(c.scope, c.agent_json, project_);
    ASSERT_FALSE(r) << c.agent_json;
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << "the parser's reason follows";
      // nlohmann's messages start with a bracketed exception name and number, which must not reach
      // the user.
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Each refusal above comes before any folder is made, so a rejected save leaves no trace.
  EXPECT_FALSE(fs::exists(user_));

  // The folder cannot be made: a file stands where ".vorn" would be.
  write_file_text(tmp_.path / "home" / ".vorn", "x");
  auto r = save("user", json{{"name", "n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("vorn_agent_save: create_dir_all failed: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

TEST_F(AgentFiles, NamesWithOneStemShareAFileAndARenameLeavesTheOldOne) {
  open_project();
  // "a b" and "ab" both reduce to the stem "ab", so the second save replaces the first one's file.
  ASSERT_TRUE(save("project", json{{"name", "a b"}, {"v", 1}}));
  ASSERT_TRUE(save("project", json{{"name", "ab"}, {"v", 2}}));
  EXPECT_EQ(json::parse(read_file_text(project_agents_ / "ab.json")), json({{"name", "ab"}, {"v", 2}}));
  ASSERT_TRUE(save("project", json{{"name", "ab 2"}, {"v", 3}}));
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  // The list follows the file names: in "ab.json" and "ab2.json" the third character decides, and
  // '.' (0x2E) sorts before '2' (0x32).
  EXPECT_EQ(l[0]["agent"]["v"], 2);
  EXPECT_EQ(l[1]["agent"]["v"], 3);
  EXPECT_EQ(l[1]["scope"], "project");
  EXPECT_FALSE(fs::exists(user_));
}

TEST_F(AgentFiles, AFailedWriteLeavesTheEarlierDefinitionWhole) {
  ASSERT_TRUE(save("user", json{{"name", "keeper"}, {"version", 1}}));
  const std::string before = read_file_text(user_ / "keeper.json");

  // The disk fills up halfway through the new definition.
  AtomicFileHooks hooks = default_atomic_file_hooks();
  // Short writes are legal, so the writer has to go on with the rest. With 20 bytes the calls
  // would see 20, 12 and 4: the first two write 8 bytes each and the last one fails, leaving a
  // partial file behind.
  hooks.write = [](int fd, const void* data, size_t size) -> ssize_t {
    if (size > 8) return ::write(fd, data, 8);
    errno = ENOSPC;
    return -1;
  };
  AtomicFileHooks saved = set_atomic_file_hooks_for_test(hooks);
  auto r = save("user", json{{"name", "keeper"}, {"version", 2}, {"notes", std::string(4096, 'n')}});
  // The earlier hooks go back before the first ASSERT, since a failed ASSERT leaves the test at
  // once and would skip the restore.
  set_atomic_file_hooks_for_test(saved);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vorn_agent_save: write failed for '" + (user_ / "keeper.json").string() +
                           "': No space left on device (os error 28)");
  // The old bytes must be unchanged, which rules out writing straight into the existing file.
  EXPECT_EQ(read_file_text(user_ / "keeper.json"), before);
  // Nothing half-written stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(user_), fs::directory_iterator()), 1);
}

TEST_F(AgentFiles, DeleteRemovesTheFirstMatchOfItsScopeOnly) {
  // No folder yet.
  auto missing = vorn_agent_delete("user", "a1", project_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "vorn_agent_delete: read_dir failed: No such file or directory (os error 2)");
  EXPECT_EQ(vorn_agent_delete("project", "a1", project_).error(), "vorn_agent_delete: no project open");
  EXPECT_EQ(vorn_agent_delete("User", "a1", project_).error(), "vorn_agent_delete: invalid scope 'User'");

  open_project();
  // Two files share the id, and one.json sorts first, so exactly that one has to go.
  write_file_text(user_ / "one.json", R"({"id":"a1","n":1})");
  write_file_text(user_ / "two.json", R"({"id":"a1","n":2})");
  // The id here is the number 7, which must not match the requested text "7".
  write_file_text(user_ / "num.json", R"({"id":7})");
  write_file_text(user_ / "upper.JSON", R"({"id":"a1"})");
  write_file_text(project_agents_ / "p.json", R"({"id":"a1"})");

  EXPECT_EQ(vorn_agent_delete("user", "7", project_).error(), "vorn_agent_delete: agent '7' not found in scope 'user'");
  ASSERT_TRUE(vorn_agent_delete("user", "a1", project_));
  EXPECT_FALSE(fs::exists(user_ / "one.json"));
  EXPECT_TRUE(fs::exists(user_ / "two.json"));
  EXPECT_TRUE(fs::exists(user_ / "upper.JSON"));
  EXPECT_TRUE(fs::exists(project_agents_ / "p.json"));

  ASSERT_TRUE(vorn_agent_delete("project", "a1", project_));
  EXPECT_FALSE(fs::exists(project_agents_ / "p.json"));
  // The folder still exists but holds no match, so the error is "not found" and not the read_dir
  // failure seen before.
  EXPECT_EQ(vorn_agent_delete("project", "a1", project_).error(),
            "vorn_agent_delete: agent 'a1' not found in scope 'project'");
  EXPECT_TRUE(fs::exists(user_ / "two.json"));
}

TEST_F(AgentFiles, TheFourCommandsAnswerThroughTheDispatcher) {
  HeadlessOptions o;
  o.paths = AppPaths{};
  auto app = build_headless_app(std::move(o));
  **app.handle.try_state<ProjectState>()->root.lock() = project_root_.string();
  using vorn::testing::ipc_call;

  const json scheduled = {{"name", "Nightly"}, {"id", "n1"},
                          {"triggers", {{"schedule", {{"enabled", true}, {"cron", "0 3 * * *"}}}}}};
  // The definition travels as JSON text inside a JSON string, hence the two dump() calls.
  auto saved = ipc_call(app.handle, "vorn_agent_save",
                        json{{"scope", "project"}, {"agentJson", scheduled.dump()}}.dump());
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  // Both the scope and the agent are wrong, and the name fault still wins, as in a direct call.
  EXPECT_EQ(ipc_call(app.handle, "vorn_agent_save", json{{"scope", "User"}, {"agentJson", "{}"}}.dump()).error(),
            "vorn_agent_save: agent.name is required");

  auto listed = ipc_call(app.handle, "vorn_agents_list");
  ASSERT_TRUE(listed.ok);
  // Saved in the window, so approved for scheduled runs.
  EXPECT_EQ(listed.json, R"([{"agent":)" + scheduled.dump() + R"(,"scope":"project","approved":true}])");

  auto reloaded = ipc_call(app.handle, "reload_agent_schedules");
  ASSERT_TRUE(reloaded.ok) << reloaded.json;
  // The answer is the number of schedules loaded, as JSON text: one enabled schedule gives "1".
  EXPECT_EQ(reloaded.json, "1");
  EXPECT_EQ((*app.handle.try_state<SchedulerState>()->agents.lock())->at(0).project_root, project_root_.string());

  EXPECT_EQ(ipc_call(app.handle, "vorn_agent_delete", R"({"scope":"project","id":"n1"})").json, "null");
  EXPECT_EQ(ipc_call(app.handle, "vorn_agent_delete", R"({"scope":"project","id":"n1"})").error(),
            "vorn_agent_delete: agent 'n1' not found in scope 'project'");
  // A reload after the delete gives 0, so it replaces the earlier set and does not add to it.
  EXPECT_EQ(ipc_call(app.handle, "reload_agent_schedules").json, "0");
}
