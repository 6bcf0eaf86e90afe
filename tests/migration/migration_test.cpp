// test-labels: unit
#include "migration/migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
using namespace vorn::migration;

namespace {

// The tests hand this paths whose folders do not exist yet and rely on it to create them.
constexpr auto write_file = vorn::test::write_file_text;

// Fixes the form of the captured lines to "LEVEL|target|message", which the expected strings below
// are written in.
struct LogCapture : vorn::test::LogCapture {
  LogCapture() : vorn::test::LogCapture(Form::LevelTargetMessage) {}
};

// Each test gets a fresh object with its own temporary folder and variables, so no test sees
// another's files or the real profile of the user.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path;
    local_ = root_ / "local";
    roaming_ = root_ / "roaming";
    env_["LOCALAPPDATA"] = local_.string();
    env_["APPDATA"] = roaming_.string();
  }

  // The reader holds its own copy of the variables, taken when env() is called. Later changes to
  // env_ do not reach a reader already handed out. An unset name gives nullopt, which differs from
  // a variable set to "".
  vorn::EnvReader env() const {
    return [vars = env_](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  MigrationReport migrate() { return migrate_legacy_profile("com.vorn.app", env()); }

  fs::path old_local() const { return local_ / "com.vorn.dev"; }
  fs::path new_local() const { return local_ / "com.vorn.app"; }
  fs::path old_roaming() const { return roaming_ / "com.vorn.dev"; }
  fs::path new_roaming() const { return roaming_ / "com.vorn.app"; }
  // The marker sits in the new local folder, also when just roaming data was copied. Its presence
  // makes later starts skip the migration.
  fs::path marker() const { return new_local() / ".migrated-from-com.vorn.dev"; }

  vorn::test::TempDir tmp_;
  fs::path root_, local_, roaming_;
  std::map<std::string, std::string> env_;
};

TEST_F(Migration, OnlyOldRoamingCopiesBrainConfigAndListsAllFourInTheMarker) {
  write_file(old_roaming() / "brain-config.json", "{\"brain\":\"/b\"}");
  auto report = migrate();
  EXPECT_TRUE(report.performed);
  EXPECT_FALSE(report.message);
  ASSERT_EQ(report.items.size(), 4u);
  // The marker has one line for each of the four items, in a fixed order, including those with
  // nothing to copy.
  EXPECT_EQ(read_file_text(marker()),
            "migrated from com.vorn.dev\n"
            "EBWebView: SourceAbsent\n"
            "vorn: SourceAbsent\n"
            "vornbrain: SourceAbsent\n"
            "brain-config.json: Copied\n");
  EXPECT_EQ(read_file_text(new_roaming() / "brain-config.json"), "{\"brain\":\"/b\"}");
  // The temporary file of the copy is gone; the old profile is untouched.
  EXPECT_FALSE(fs::exists(new_roaming() / "brain-config.json.tmp"));
  EXPECT_TRUE(fs::exists(old_roaming() / "brain-config.json"));
}

TEST_F(Migration, FoldersAreCopiedWholeAndPresentTargetsWin) {
  write_file(old_local() / "EBWebView" / "Default" / "Local Storage" / "leveldb", "old-storage");
  // The new profile already has this folder, so the old one must be left out as a whole.
  write_file(new_local() / "EBWebView" / "keep", "new");
  write_file(old_local() / "vorn" / "teams" / "org-context.json", "{}");
  write_file(old_local() / "vorn" / "top.txt", "top");
  // An empty folder and a file mode of 0600 are set up because a copy that walks just the files,
  // or writes them with default rights, would lose them.
  fs::create_directories(old_local() / "vorn" / "empty");
  ::chmod((old_local() / "vorn" / "top.txt").c_str(), 0600);
  fs::create_symlink("top.txt", old_local() / "vorn" / "link-to-file");
  // A stale staging folder from an interrupted start.
  write_file(new_local() / "vorn.migrating" / "half-copied", "junk");
  write_file(new_roaming() / "brain-config.json", "mine");
  write_file(old_roaming() / "brain-config.json", "theirs");

  auto report = migrate();
  ASSERT_TRUE(report.performed);
  EXPECT_EQ(report.items[0], (MigrationItem{"EBWebView", MigrationOutcome::target_occupied()}));
  EXPECT_EQ(report.items[1], (MigrationItem{"vorn", MigrationOutcome::copied()}));
  EXPECT_EQ(report.items[2], (MigrationItem{"vornbrain", MigrationOutcome::source_absent()}));
  EXPECT_EQ(report.items[3], (MigrationItem{"brain-config.json", MigrationOutcome::target_occupied()}));

  // Nothing is merged: a folder that exists in the new profile keeps its content and receives no
  // files from the old one.
  EXPECT_FALSE(fs::exists(new_local() / "EBWebView" / "Default"));
  EXPECT_EQ(read_file_text(new_local() / "EBWebView" / "keep"), "new");
  EXPECT_EQ(read_file_text(new_local() / "vorn" / "teams" / "org-context.json"), "{}");
  EXPECT_TRUE(fs::is_directory(new_local() / "vorn" / "empty"));
  // A link to a file is copied as the file it names.
  EXPECT_FALSE(fs::is_symlink(new_local() / "vorn" / "link-to-file"));
  EXPECT_EQ(read_file_text(new_local() / "vorn" / "link-to-file"), "top");
  struct stat st {};
  ASSERT_EQ(::stat((new_local() / "vorn" / "top.txt").c_str(), &st), 0);
  // The copy keeps the source's permissions, so a private file stays private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old staging folder has to be emptied before the copy starts. Otherwise its leftover file
  // would end up in the finished folder.
  EXPECT_FALSE(fs::exists(new_local() / "vorn" / "half-copied"));
  EXPECT_FALSE(fs::exists(new_local() / "vorn.migrating"));
  EXPECT_EQ(read_file_text(new_roaming() / "brain-config.json"), "mine");
}

TEST_F(Migration, ItemThatFailsToCopyLeavesNeitherTargetNorStaging) {
  write_file(old_local() / "vornbrain" / "notes" / "a.md", "a");
  // A link to a folder cannot be copied as a file: the copy fails halfway.
  fs::create_directories(root_ / "elsewhere");
  // The folder also holds an ordinary file, so this item has something to copy besides the link
  // that makes it fail.
  fs::create_directory_symlink(root_ / "elsewhere", old_local() / "vornbrain" / "linked-dir");
  write_file(old_local() / "vorn" / "ok.txt", "fine");

  auto report = migrate();
  ASSERT_TRUE(report.performed);
  // Items are read by position: EBWebView, vorn, vornbrain, then brain-config.json.
  const auto& [name, outcome] = report.items[2];
  EXPECT_EQ(name, "vornbrain");
  ASSERT_EQ(outcome.kind, MigrationOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error,
            "copy failed: the source path is neither a regular file nor a symlink to a regular file");
  // Whatever was copied before the failure is removed under both names. A partial folder under the
  // final name would look like a complete one and count as occupied.
  EXPECT_FALSE(fs::exists(new_local() / "vornbrain"));
  EXPECT_FALSE(fs::exists(new_local() / "vornbrain.migrating"));
  // The other items go on, and the marker is written with the failure.
  EXPECT_EQ(report.items[1].second, MigrationOutcome::copied());
  // The failure is written in the debug form with its error in quotes. As the marker now exists,
  // the next start skips the migration and does not try this item again.
  EXPECT_EQ(read_file_text(marker()),
            "migrated from com.vorn.dev\n"
            "EBWebView: SourceAbsent\n"
            "vorn: Copied\n"
            "vornbrain: Failed(\"copy failed: the source path is neither a regular file nor a symlink to a "
            "regular file\")\n"
            "brain-config.json: SourceAbsent\n");
  // Logging is a separate step that works from the report, so capture can begin after the
  // migration has run.
  LogCapture logs;
  log_migration_report(report);
  // One line per item in report order. The failed item is logged as a warning and the others as
  // information.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "INFO|app_lib::migration|profile migration: EBWebView absent in old profile",
                "INFO|app_lib::migration|profile migration: vorn copied",
                "WARN|app_lib::migration|profile migration: vornbrain FAILED (copy failed: the source path is neither "
                "a regular file nor a symlink to a regular file) \u2014 partial copy removed, starting fresh for this "
                "item",
                "INFO|app_lib::migration|profile migration: brain-config.json absent in old profile",
            }));
}

TEST_F(Migration, SecondStartLogsTheSkipLine) {
  write_file(old_local() / "vorn" / "x", "x");
  ASSERT_TRUE(migrate().performed);
  // Removing the copied folder shows that the marker alone decides: the old data is still there
  // and the target is free, yet nothing is copied again.
  fs::remove_all(new_local() / "vorn");
  auto second = migrate();
  EXPECT_FALSE(second.performed);
  // A skipped run has no items, just the message, and so logs a single line instead of four.
  EXPECT_TRUE(second.items.empty());
  EXPECT_EQ(second.message, "marker present \u2014 already migrated");
  EXPECT_FALSE(fs::exists(new_local() / "vorn"));
  LogCapture logs;
  log_migration_report(second);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                            "INFO|app_lib::migration|profile migration skipped: marker present \u2014 already migrated"}));
}

TEST_F(Migration, NoOldProfileWritesTheBareMarker) {
  auto report = migrate();
  EXPECT_FALSE(report.performed);
  EXPECT_EQ(report.message, "no old profile found \u2014 fresh install");
  // The marker is written even with nothing to migrate, so the next start can stop at it. With no
  // items, the header is followed by an empty line.
  EXPECT_EQ(read_file_text(marker()), "migrated from com.vorn.dev\n\n");
  LogCapture logs;
  log_migration_report(report);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                            "INFO|app_lib::migration|profile migration skipped: no old profile found \u2014 fresh install"}));
}

TEST_F(Migration, MarkerThatCannotBeWrittenIsReportedAndTheNextStartRetries) {
  // The roaming item does not depend on the local folder, so it can still be copied when the
  // marker cannot be written.
  write_file(old_roaming() / "brain-config.json", "{}");
  // A file where the new local folder should be: nothing can go below it.
  write_file(new_local(), "not a folder");
  auto report = migrate();
  // Here the report has both: the copy was performed, and the message tells that the marker is
  // missing. Error 20 is ENOTDIR, because a component of the marker's path is a file.
  EXPECT_TRUE(report.performed);
  ASSERT_TRUE(report.message);
  EXPECT_EQ(*report.message, "marker write failed (will re-check next boot): Not a directory (os error 20)");
  EXPECT_EQ(report.items[3].second, MigrationOutcome::copied());
  fs::remove(new_local());
  // Without a marker the migration runs again in full. That is harmless for the item already
  // copied: its target now exists, so it is reported as occupied and left alone.
  auto again = migrate();
  EXPECT_TRUE(again.performed);
  EXPECT_EQ(again.items[3].second, MigrationOutcome::target_occupied());
  EXPECT_TRUE(fs::exists(marker()));
}

TEST(MigrationFolders, FollowTheCurrentProfileFolderRules) {
  auto env = [](std::map<std::string, std::string> vars) -> vorn::EnvReader {
    return [vars](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  // With just HOME set, local data falls back to .local/share and roaming data to .config below
  // it.
  auto a = migration_folders("com.vorn.app", env({{"HOME", "/h"}}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->old_local, "/h/.local/share/com.vorn.dev");
  EXPECT_EQ(a->old_roaming, "/h/.config/com.vorn.dev");
  EXPECT_EQ(a->marker, "/h/.local/share/com.vorn.app/.migrated-from-com.vorn.dev");
  // The XDG variables take precedence over HOME. An empty APPDATA counts as unset; otherwise the
  // roaming folder would not come out as /c/com.vorn.app.
  auto b = migration_folders("com.vorn.app",
                             env({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"APPDATA", ""}}));
  EXPECT_EQ(b->old_local, "/d/com.vorn.dev");
  EXPECT_EQ(b->new_roaming, "/c/com.vorn.app");
  // With no variable to derive a folder from, the migration ends with a message and does not
  // throw.
  auto none = migrate_legacy_profile("com.vorn.app", env({}));
  EXPECT_FALSE(none.performed);
  EXPECT_EQ(none.message, "LOCALAPPDATA/APPDATA not set \u2014 nothing to migrate");
}

TEST(MigrationMarker, DebugFormEscapesQuotesAndBackslashes) {
  // Quotes and backslashes get a backslash and the line break becomes the two characters \n, so an
  // error text with several lines still takes one line in the marker.
  EXPECT_EQ(outcome_debug(MigrationOutcome::failed("a \"b\" c:\\d\n")), "Failed(\"a \\\"b\\\" c:\\\\d\\n\")");
  // An empty item list gives the same text as the bare marker of a fresh install.
  EXPECT_EQ(migration_marker_content({}), "migrated from com.vorn.dev\n\n");
}

}  // namespace
