// test-labels: integ
// The project and file commands called the way the interface calls them:
// through the command table of a headless application.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/brain/config/project_registry.hpp"
#include "commands/journal/store.hpp"
#include "ipc/app.hpp"
#include "commands/brain/config/project_registry.hpp"
#include "support/ipc_call.hpp"
#include "support/project_test_env.hpp"

using nlohmann::json;
using vorn::testing::ipc_call;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// Wires a headless application to a temporary data folder, so a test can call its commands through
// a.app.handle. The path is set in the options before build_headless_app takes them. Members are
// destroyed in reverse order, so app goes before tmp and its data folder still exists while it
// shuts down.
struct App {
  TempDir tmp;
  vorn::HeadlessApp app;
  App() {
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = tmp.path / "data";
    o.paths = paths;
    app = vorn::build_headless_app(std::move(o));
  }
  // A braced list of pairs becomes a JSON object here: {{"path", "/p"}} is dumped as
  // {"path":"/p"}, the text form ipc_call passes on.
  std::string args(const json& j) const { return j.dump(); }
};

}  // namespace

// One long scenario on a single application, where the order matters: later steps rely on the
// project registered, the files written and the journal managed by earlier ones.
TEST(ProjectAndFileCommands, ThroughTheCommandTable) {
  App a;
  auto folder = a.tmp.path / "proj";
  std::filesystem::create_directories(folder);
  write_file_text(folder / "b.txt", "bee");
  std::filesystem::create_directory(folder / "Docs");

  // No project open: the file commands refuse.
  auto closed = ipc_call(a.app.handle, "read_file", a.args({{"path", (folder / "b.txt").string()}}));
  ASSERT_TRUE(closed.answered);
  EXPECT_EQ(closed.error(), "no project roots registered — file access denied");

  // The path is given with a trailing slash, while the reply must show the root without it and the
  // id must equal the one computed from the bare path.
  auto reg = ipc_call(a.app.handle, "project_register", a.args({{"path", folder.string() + "/"}}));
  ASSERT_TRUE(reg.ok) << reg.error();
  const std::string id = vorn::commands::brain::config::project_id_for_root(folder.string());
  // The reply is compared as text, so key order counts too. Registering alone leaves "active"
  // false; that takes project_set_active.
  EXPECT_EQ(reg.json, R"({"id":")" + id + R"(","root":")" + folder.string() +
                          R"(","brainId":null,"active":false,"gitInitNote":null})");

  auto set = ipc_call(a.app.handle, "project_set_active", a.args({{"id", id}}));
  ASSERT_TRUE(set.ok) << set.error();
  EXPECT_EQ(set.json, "null");
  auto changed = a.app.events->named("project://changed");
  // Stops the test unless exactly one event came, because the next line indexes the list.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload_json, json(folder.string()).dump());
  EXPECT_EQ(ipc_call(a.app.handle, "get_project_root").json, json(folder.string()).dump());
  auto listed = ipc_call(a.app.handle, "project_list", R"({"ignored":1})");
  EXPECT_EQ(json::parse(listed.json)[0]["active"], true);

  // With a limit of 1, "bee" yields its first byte plus the note, which counts 3 bytes in all. A
  // null limit, as in the next call, reads the whole file.
  EXPECT_EQ(ipc_call(a.app.handle, "read_file", a.args({{"path", (folder / "b.txt").string()}, {"maxBytes", 1}})).json,
            json("b\n\n[TRUNCATED: showing first 1 of 3 bytes]").dump());
  EXPECT_EQ(ipc_call(a.app.handle, "read_file", a.args({{"path", (folder / "b.txt").string()}, {"maxBytes", nullptr}})).json,
            json("bee").dump());
  // A negative limit is refused while the arguments are converted, so the error names the argument
  // and not the file.
  EXPECT_EQ(ipc_call(a.app.handle, "read_file", a.args({{"path", (folder / "b.txt").string()}, {"maxBytes", -1}})).error(),
            "invalid args `maxBytes` for command `read_file`: invalid value: integer `-1`, expected u64");
  // ordered_json keeps name, path, kind as written; plain json would sort the keys and the text
  // would differ. The test never writes .gitignore itself: it is there after the earlier project
  // commands.
  EXPECT_EQ(ipc_call(a.app.handle, "read_dir", a.args({{"path", folder.string()}})).json,
            nlohmann::ordered_json::array(
                {{{"name", "Docs"}, {"path", (folder / "Docs").string()}, {"kind", "dir"}},
                 {{"name", ".gitignore"}, {"path", (folder / ".gitignore").string()}, {"kind", "file"}},
                 {{"name", "b.txt"}, {"path", (folder / "b.txt").string()}, {"kind", "file"}}})
                .dump());
  // The folder "n" does not exist yet, so the write has to create it on the way.
  EXPECT_EQ(ipc_call(a.app.handle, "write_file", a.args({{"path", (folder / "n/new.txt").string()}, {"content", "x"}})).json,
            "null");
  // "x" is the single byte 0x78: its bits split into 011110 and 00 padded to 000000, giving "e"
  // and "A", then two padding signs.
  EXPECT_EQ(ipc_call(a.app.handle, "read_file_base64", a.args({{"path", (folder / "n/new.txt").string()}})).json,
            json("eA==").dump());
  EXPECT_EQ(ipc_call(a.app.handle, "fs_rename",
                     a.args({{"oldPath", (folder / "n/new.txt").string()}, {"newPath", (folder / "n/old.txt").string()}}))
                .json,
            "null");
  EXPECT_TRUE(std::filesystem::exists(folder / "n/old.txt"));
  EXPECT_EQ(ipc_call(a.app.handle, "fs_remove", a.args({{"path", (folder / "n").string()}})).json, "null");
  EXPECT_FALSE(std::filesystem::exists(folder / "n"));
  auto out = ipc_call(a.app.handle, "read_text_file", a.args({{"path", "/etc/hostname"}}));
  // rfind with position 0 returns 0 only when the error begins with this text, so whatever follows
  // it is left open.
  EXPECT_EQ(out.error().rfind("access denied: '/etc/hostname' is outside every registered project root (1 checked)", 0),
            0u)
      << out.error();
  // Closing needs the journal; the only (active) project can be closed.
  auto no_journal = ipc_call(a.app.handle, "project_close", a.args({{"id", id}})).error();
  EXPECT_EQ(no_journal.rfind("state `journalState` (", 0), 0u) << no_journal;
  auto journal = vorn::commands::journal::open_journal(a.app.paths->local_data);
  // From here on project_close finds its journal state; the same command failed just above for
  // lack of it.
  a.app.states->manage(journal);
  // An unknown id counts as success but changes nothing: the saved file must still name the real
  // project as active.
  EXPECT_EQ(ipc_call(a.app.handle, "project_close", a.args({{"id", "unknown"}})).json, "null");
  auto saved = vorn::test::read_file_text(a.tmp.path / "data" / "projects.json");
  EXPECT_NE(saved.find("\"active\": \"" + id + "\""), std::string::npos) << saved;
  EXPECT_TRUE(ipc_call(a.app.handle, "get_cwd").ok);
  EXPECT_TRUE(ipc_call(a.app.handle, "find_git_root").ok);

  // The registry survives a restart of the application.
  App b;
  // The second application has its own temporary folder. copy_file does not create folders, so the
  // data folder must exist first.
  std::filesystem::create_directories(*b.app.paths->local_data);
  std::filesystem::copy_file(a.tmp.path / "data" / "projects.json", b.tmp.path / "data" / "projects.json");
  // The saved file arrives after b was built, so the restore has to be called explicitly to read
  // it.
  vorn::commands::brain::config::restore_project_registry(b.app.handle);
  auto restored = json::parse(ipc_call(b.app.handle, "project_list").json);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["id"], id);
  EXPECT_EQ(restored[0]["active"], true);
  EXPECT_EQ(ipc_call(b.app.handle, "get_project_root").json, json(folder.string()).dump());

  // Closing the only project, the active one, leaves "active" null.
  EXPECT_EQ(ipc_call(a.app.handle, "project_close", a.args({{"id", id}})).json, "null");
  // Compares the whole file, so the two-space indent and the absence of a final newline are part
  // of what is checked.
  EXPECT_EQ(vorn::test::read_file_text(a.tmp.path / "data" / "projects.json"),
            "{\n  \"open\": [],\n  \"active\": null\n}");
  EXPECT_EQ(ipc_call(a.app.handle, "project_list").json, "[]");
}

TEST(ProjectAndFileCommands, APathWithANulIsRefusedThroughTheCommandTable) {
  App a;
  auto folder = a.tmp.path / "proj";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(a.tmp.path / "outside");
  write_file_text(folder / "inside.txt", "inside");
  write_file_text(a.tmp.path / "outside" / "x", "outside");
  ASSERT_TRUE(ipc_call(a.app.handle, "project_register", a.args({{"path", folder.string()}})).ok);

  // "\u0000" in the JSON text: cut there, the path would name inside.txt.
  const std::string given = (folder / "inside.txt").string() + std::string(1, '\0') + "/../../outside/x";
  // The message shows the NUL as the two characters backslash and zero, so the text stays
  // printable and the rest of the path remains visible.
  const std::string text =
      "invalid path: '" + (folder / "inside.txt").string() + "\\0/../../outside/x' contains a NUL character";
  // Confirms that the NUL really travels in the arguments as an escape. If it were lost here, the
  // refusals below would prove nothing about it.
  EXPECT_NE(a.args({{"path", given}}).find("\\u0000"), std::string::npos);
  EXPECT_EQ(ipc_call(a.app.handle, "read_file", a.args({{"path", given}})).error(), text);
  EXPECT_EQ(ipc_call(a.app.handle, "write_file", a.args({{"path", given}, {"content", "x"}})).error(), text);
  // The git command takes its path under another key, yet must give the very same refusal as the
  // file commands.
  EXPECT_EQ(ipc_call(a.app.handle, "git_status", a.args({{"repoPath", given}})).error(), text);
  EXPECT_EQ(vorn::test::read_file_text(folder / "inside.txt"), "inside");
  EXPECT_EQ(vorn::test::read_file_text(a.tmp.path / "outside" / "x"), "outside");
}
