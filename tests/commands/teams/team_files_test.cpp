// test-labels: integ
// The teams folder's files through the commands: the pretty
// "org-context.json", the opaque "active.json", and the tree copy, which
// follows no link inside either tree.
#include "commands/teams/team_files.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using namespace vorn::commands::teams;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;
using vorn::testing::ipc_call;

namespace {

// The error of a result, or "<succeeded>".
template <class R>
std::string error_of(const R& r) {
  // The error is read only on failure; a call that succeeds by mistake then shows up as a readable
  // mismatch against the expected text.
  return r ? std::string("<succeeded>") : r.error();
}

// Each test gets a new application whose data and config folders lie in its own temporary folder,
// so no test sees files left by another.
class TeamFiles : public ::testing::Test {
 protected:
  // The application is built in the body because its paths need tmp_, which is already constructed
  // by then.
  TeamFiles() {
    vorn::HeadlessOptions o;
    vorn::AppPaths p;
    p.local_data = tmp_.path / "com.vorn.app";
    p.config = tmp_.path / "config";
    o.paths = p;
    app_ = vorn::build_headless_app(std::move(o));
  }
  // Spelled out by hand from the local_data path set above, so the tests also pin where the
  // commands put their files.
  fs::path teams() const { return tmp_.path / "com.vorn.app" / "vorn" / "teams"; }
  // The whole temporary folder stands in for an open project.
  std::vector<std::string> roots() const { return {fs::canonical(tmp_.path).string()}; }

  // Declared before app_: members are destroyed in reverse order, so the folder is still there
  // while the application shuts down.
  TempDir tmp_;
  vorn::HeadlessApp app_;
};

// The input carries what the written file must treat specially: unknown keys ("extra", "color")
// that are dropped, quotes that need escaping, and a first team with neither "role" nor "deptId".
const std::string kPayload =
    R"({"userId":"u1","orgId":"o1","orgSlug":"acme","isOrgAdmin":false,"extra":1,"teams":[)"
    R"({"slug":"core","name":"Core \"Team\"","visibility":"private"},)"
    R"({"slug":"web","name":"Web","visibility":"public","role":"admin","deptId":"d1","color":"red"}],"depts":[]})";

// Compared byte for byte, so indentation, key order and the absence of a final newline all count.
// A missing "role" is written as null, while a missing "deptId" is left out altogether.
const std::string kGolden = R"({
  "userId": "u1",
  "orgId": "o1",
  "orgSlug": "acme",
  "isOrgAdmin": false,
  "teams": [
    {
      "slug": "core",
      "name": "Core \"Team\"",
      "visibility": "private",
      "role": null
    },
    {
      "slug": "web",
      "name": "Web",
      "visibility": "public",
      "role": "admin",
      "deptId": "d1"
    }
  ],
  "depts": []
})";

}  // namespace

TEST_F(TeamFiles, OrgContextIsWrittenInItsPrettyLayoutUnderBothNames) {
  // Must exist before the call so that it catches the line; the form joins level, target and
  // message with bars, as the expected text below does.
  vorn::test::LogCapture logs(vorn::test::LogCapture::Form::LevelTargetMessage);
  auto r = ipc_call(app_.handle, "teams_resync", R"({"payload":)" + kPayload + "}");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  const fs::path file = teams() / "org-context.json";
  EXPECT_EQ(read_file_text(file), kGolden);
  // The whole list is compared, so a second captured line would fail as well.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"INFO|app_lib::commands::teams|teams org-context written to " + file.string()});

  // The second name, a shorter payload (the file is replaced whole), then the same one again.
  ASSERT_TRUE(ipc_call(app_.handle, "teams_write_org_context",
                       R"({"payload":["u","o","s",true,[],[{"id":"d1","slug":"eng"}]]})")
                  .ok);
  // A payload given as an array is read by position: "u" becomes userId, "o" orgId, "s" orgSlug,
  // true isOrgAdmin, then teams and depts. Empty lists stay on one line as [].
  EXPECT_EQ(read_file_text(file), "{\n  \"userId\": \"u\",\n  \"orgId\": \"o\",\n  \"orgSlug\": \"s\",\n  \"isOrgAdmin\": "
                                  "true,\n  \"teams\": [],\n  \"depts\": [\n    {\n      \"id\": \"d1\",\n      \"slug\": "
                                  "\"eng\"\n    }\n  ]\n}");
  ASSERT_TRUE(ipc_call(app_.handle, "teams_write_org_context", R"({"payload":)" + kPayload + "}").ok);
  EXPECT_EQ(read_file_text(file), kGolden);
}

TEST_F(TeamFiles, AnIncompletePayloadIsRefusedBeforeAnythingIsWritten) {
  // Everything is present except "depts": an absent list is an error and is not taken as empty.
  auto r = ipc_call(app_.handle, "teams_resync",
                    R"({"payload":{"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":true,"teams":[]}})");
  EXPECT_EQ(r.error(), "invalid args `payload` for command `teams_resync`: missing field `depts`");
  // The text "yes" is not converted to a boolean, and the error names the command that was called,
  // here the second name.
  auto t = ipc_call(app_.handle, "teams_write_org_context",
                    R"({"payload":{"userId":"u","orgId":"o","orgSlug":"s","isOrgAdmin":"yes","teams":[],"depts":[]}})");
  EXPECT_EQ(t.error(),
            "invalid args `payload` for command `teams_write_org_context`: invalid type: string \"yes\", expected a "
            "boolean");
  // Neither refused call got as far as creating the folder.
  EXPECT_FALSE(fs::exists(teams()));

  // A file where the teams folder should be.
  write_file_text(teams(), "x");
  auto blocked = ipc_call(app_.handle, "teams_resync", R"({"payload":)" + kPayload + "}");
  // rfind with position 0 tests for a prefix; the system's own wording after it is left open.
  EXPECT_EQ(blocked.error().rfind("write_org_context: create_dir_all: ", 0), 0u) << blocked.error();
}

TEST_F(TeamFiles, ActiveConfigIsKeptAsOpaqueText) {
  // With no file yet, reading answers null and clearing succeeds, so neither needs an earlier
  // write.
  EXPECT_EQ(ipc_call(app_.handle, "teams_active_config_read").json, "null");
  EXPECT_EQ(ipc_call(app_.handle, "teams_active_config_clear").json, "null");
  // Deliberately broken JSON with a non-ASCII letter and a final newline: parsing, reformatting or
  // trimming it anywhere would change the bytes compared below.
  const std::string content = "{\"localDir\":\"/x\", not json \u00e9\n";
  // The content is encoded as a JSON string because its quotes and newline would otherwise break
  // the surrounding arguments.
  ASSERT_TRUE(ipc_call(app_.handle, "teams_active_config_write", "{\"content\":" + vorn::ipc::to_json_text(content) + "}").ok);
  EXPECT_EQ(read_file_text(teams() / "active.json"), content);
  auto r = ipc_call(app_.handle, "teams_active_config_read");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, vorn::ipc::to_json_text(content));
  EXPECT_EQ(ipc_call(app_.handle, "teams_active_config_clear").json, "null");
  EXPECT_FALSE(fs::exists(teams() / "active.json"));
  EXPECT_EQ(ipc_call(app_.handle, "teams_active_config_read").json, "null");

  // Without a local profile folder the teams folder is the fixed fallback.
  EXPECT_EQ(teams_dir_for(std::nullopt), "/tmp/vorn-teams");
}

TEST_F(TeamFiles, ArchiveCopyMergesTreesAndReportsItsFailures) {
  const fs::path src = tmp_.path / "src";
  // The parent "out" is missing too, so the check after the refused copy shows that not even a
  // parent folder was made.
  const fs::path dst = tmp_.path / "out" / "dst";
  EXPECT_EQ(error_of(teams_archive_copy(src.string(), dst.string(), roots())),
            "teams_archive_copy: source does not exist: " + src.string());
  EXPECT_FALSE(fs::exists(tmp_.path / "out"));

  write_file_text(src / "a.txt", "new a");
  write_file_text(src / "sub" / "deep" / "b.txt", "b");
  fs::create_directories(src / "empty");
  write_file_text(dst / "a.txt", "old a");
  write_file_text(dst / "keep.txt", "kept");
  // The execute bit is set on the file that already exists in the target, so replacing its content
  // must also bring the new permissions.
  fs::permissions(src / "a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  ASSERT_TRUE(teams_archive_copy(src.string(), dst.string(), roots()));
  EXPECT_EQ(read_file_text(dst / "a.txt"), "new a");
  EXPECT_EQ(read_file_text(dst / "keep.txt"), "kept");
  EXPECT_EQ(read_file_text(dst / "sub" / "deep" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(dst / "empty"));
  EXPECT_TRUE((fs::status(dst / "a.txt").permissions() & fs::perms::owner_exec) != fs::perms::none);

  // An empty source gives an empty target.
  fs::create_directories(tmp_.path / "none");
  ASSERT_TRUE(teams_archive_copy((tmp_.path / "none").string(), (tmp_.path / "none-copy").string(), roots()));
  EXPECT_TRUE(fs::is_empty(tmp_.path / "none-copy"));

  // A file as the source: the target is made, the listing fails.
  EXPECT_EQ(error_of(teams_archive_copy((src / "a.txt").string(), (tmp_.path / "from-file").string(), roots())),
            "copy_dir_recursive: read_dir " + (src / "a.txt").string() + ": Not a directory (os error 20)");
  // The target is created before the source is listed, so this failure leaves an empty folder
  // behind.
  EXPECT_TRUE(fs::is_directory(tmp_.path / "from-file"));
}

TEST_F(TeamFiles, ArchiveCopyFollowsNoLinkInEitherTree) {
  const fs::path outside = tmp_.path / "outside";
  write_file_text(outside / "secret.txt", "outside");
  const fs::path src = tmp_.path / "src";
  write_file_text(src / "plain.txt", "p");
  fs::create_symlink(outside / "secret.txt", src / "link-to-file");
  fs::create_directory_symlink(outside, src / "link-to-dir");

  // Links in the source are neither followed nor copied.
  const fs::path dst = tmp_.path / "dst";
  ASSERT_TRUE(teams_archive_copy(src.string(), dst.string(), roots()));
  EXPECT_EQ(read_file_text(dst / "plain.txt"), "p");
  // symlink_status looks at the entry itself, so a copied link would be noticed even if it pointed
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link-to-file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link-to-dir")));

  // A link in the target where a file goes is not written through.
  const fs::path dst2 = tmp_.path / "dst2";
  fs::create_directories(dst2);
  fs::create_symlink(outside / "secret.txt", dst2 / "plain.txt");
  // Error 40 is ELOOP. The copy reports it and stops instead of replacing the link with a regular
  // file.
  EXPECT_EQ(error_of(teams_archive_copy(src.string(), dst2.string(), roots())),
            "copy_dir_recursive: copy " + (src / "plain.txt").string() +
                ": Too many levels of symbolic links (os error 40)");
  // The content is checked as well as the error, since a write through the link would have left
  // "p" here.
  EXPECT_EQ(read_file_text(outside / "secret.txt"), "outside");

  // Nor is a link where a folder goes.
  const fs::path src3 = tmp_.path / "src3";
  write_file_text(src3 / "sub" / "x.txt", "x");
  const fs::path dst3 = tmp_.path / "dst3";
  fs::create_directories(dst3);
  // The link leads to a real folder, so a check that followed it would accept "sub" as existing
  // and put x.txt outside.
  fs::create_directory_symlink(outside, dst3 / "sub");
  EXPECT_EQ(error_of(teams_archive_copy(src3.string(), dst3.string(), roots())),
            "copy_dir_recursive: create_dir_all " + (dst3 / "sub").string() + ": Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
}

// A repository or a page names the two folders: each must resolve inside the
// teams folder or an open project. An outside key copied into a project
// could then be read by the file commands; a copy into the autostart folder
// would run at the next login.
TEST_F(TeamFiles, ArchiveCopyStaysInsideTheTeamsFolderAndTheOpenProjects) {
  const fs::path home = tmp_.path / "home";
  write_file_text(home / ".ssh" / "id_rsa", "PRIVATE KEY");
  const fs::path project = tmp_.path / "proj";
  write_file_text(project / "notes" / "a.md", "a");
  // Both links lie inside the project by name but lead out of it, so comparing the path text alone
  // would let them pass.
  fs::create_directory_symlink(home / ".ssh", project / "ssh-link");
  fs::create_directory_symlink(home, project / "home-link");
  write_file_text(teams() / "archive" / "t.md", "team");

  // Registration is what opens the project to the command. The calls below go through the command
  // table and not through roots(), which would have allowed the whole temporary folder, home
  // included.
  auto reg = ipc_call(app_.handle, "project_register", nlohmann::json{{"path", project.string()}}.dump());
  ASSERT_TRUE(reg.ok) << reg.error();
  auto copy = [&](const fs::path& src, const fs::path& dst) {
    return ipc_call(app_.handle, "teams_archive_copy", nlohmann::json{{"src", src.string()}, {"dst", dst.string()}}.dump());
  };
  // The plain outside cases expect the resolved path, which differs from home when the temporary
  // folder is itself reached through a link; the link cases expect the path as passed.
  const std::string canonical_home = fs::canonical(home).string();
  struct Case {
    const char* name;
    fs::path src, dst;
    std::string refused;  // the path the refusal names (as given)
  } refused[] = {
      {"outside source", home / ".ssh", project / "keys", canonical_home + "/.ssh"},
      {"source through a link", project / "ssh-link", project / "keys", (project / "ssh-link").string()},
      {"outside target", project / "notes", home / ".config" / "autostart", canonical_home + "/.config/autostart"},
      {"target through a link", project / "notes", project / "home-link" / ".config" / "autostart",
       (project / "home-link" / ".config" / "autostart").string()},
  };
  for (const auto& c : refused) {
    auto r = copy(c.src, c.dst);
    // An unanswered call must not count as a refusal, so this is checked before ok.
    ASSERT_TRUE(r.answered) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error().rfind("teams_archive_copy: access denied: '", 0), 0u) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.refused), std::string::npos) << c.name << ": " << r.error();
  }
  // Two cases aimed at this folder and two at .config under home; nothing else in the test creates
  // either, so their absence shows that each refusal came before any writing.
  EXPECT_FALSE(fs::exists(project / "keys"));
  EXPECT_FALSE(fs::exists(home / ".config"));

  // Between the teams folder and a project, both ways, the copy works.
  auto in = copy(teams() / "archive", project / "from-team");
  ASSERT_TRUE(in.ok) << in.error();
  EXPECT_EQ(read_file_text(project / "from-team" / "t.md"), "team");
  // The target does not exist yet, so the check has to accept a new folder by where it would lie.
  auto out = copy(project / "notes", teams() / "archive" / "from-project");
  ASSERT_TRUE(out.ok) << out.error();
  EXPECT_EQ(read_file_text(teams() / "archive" / "from-project" / "a.md"), "a");
}
