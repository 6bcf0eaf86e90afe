// test-labels: unit
// The updater's state file: the defaults for anything unusable, the written
// form (every key, in order), the array form, and the atomic save with its
// error texts.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "support/temp_files.hpp"
#include "updater_service/state_file.hpp"

namespace fs = std::filesystem;
using namespace vorn::updater_service;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// Pins the updater state to its exact text in updates/state.json, in both directions. Loading has
// no error to return: whatever it can't use becomes the defaults, while parse_updater_state and
// save_updater_state report why they failed. Tests that touch the disk make their own temporary
// folders, and the two that swap the atomic-file hooks put them back right after the save.
const UpdaterState kDefaults{};

// Every field differs from its default, so one that saving or loading dropped would break the
// comparison. StagedUpdate is filled by position: version, file, sha256, notes, attempts.
UpdaterState full_state() {
  UpdaterState s;
  s.auto_update = false;
  s.ignored_version = "0.3.0";
  s.last_check_at = "2026-06-01T09:05:00.250+00:00";
  s.last_error = "offline";
  s.staged = StagedUpdate{"0.2.0", "Vorn_0.2.0_x64-setup.exe", std::string(64, 'a'), "Fixes", 1};
  s.installing_from = "0.1.19";
  return s;
}

}  // namespace

TEST(UpdaterStateFile, MissingFolderGivesDefaultsAndFirstSaveCreatesIt) {
  TempDir dir;
  // Never created by the test, so the save has to make both this folder and updates inside it.
  const fs::path profile = dir.path / "profile";
  EXPECT_EQ(load_updater_state(profile), kDefaults);
  // Other tests use autoUpdate false as the sign that a file was really read, which works only
  // while the default is true.
  EXPECT_TRUE(kDefaults.auto_update);
  ASSERT_TRUE(save_updater_state(profile, kDefaults));
  // Unset fields are written as null rather than left out, and the text ends without a newline.
  EXPECT_EQ(read_file_text(profile / "updates" / "state.json"),
            "{\n"
            "  \"autoUpdate\": true,\n"
            "  \"ignoredVersion\": null,\n"
            "  \"lastCheckAt\": null,\n"
            "  \"lastError\": null,\n"
            "  \"staged\": null,\n"
            "  \"installingFrom\": null\n"
            "}");
}

TEST(UpdaterStateFile, PartialObjectLoadsAndIsResavedWithSixKeys) {
  TempDir dir;
  // The unknown key holds a nested array and object, so the reader has to skip a whole value, not
  // just a single token.
  write_file_text(dir.path / "updates" / "state.json", R"({"autoUpdate":false,"someday":[1,{"x":2}]})");
  UpdaterState s = load_updater_state(dir.path);
  UpdaterState want;
  want.auto_update = false;
  EXPECT_EQ(s, want);
  ASSERT_TRUE(save_updater_state(dir.path, s));
  // The unknown key is gone; the six keys are written, five of them null.
  EXPECT_EQ(read_file_text(dir.path / "updates" / "state.json"),
            "{\n  \"autoUpdate\": false,\n  \"ignoredVersion\": null,\n  \"lastCheckAt\": null,\n"
            "  \"lastError\": null,\n  \"staged\": null,\n  \"installingFrom\": null\n}");
}

TEST(UpdaterStateFile, FullStateRoundTripsInItsWrittenForm) {
  TempDir dir;
  ASSERT_TRUE(save_updater_state(dir.path, full_state()));
  // Fixes key order and indentation as well as the values, including the second level inside
  // staged.
  EXPECT_EQ(read_file_text(dir.path / "updates" / "state.json"),
            "{\n"
            "  \"autoUpdate\": false,\n"
            "  \"ignoredVersion\": \"0.3.0\",\n"
            "  \"lastCheckAt\": \"2026-06-01T09:05:00.250+00:00\",\n"
            "  \"lastError\": \"offline\",\n"
            "  \"staged\": {\n"
            "    \"version\": \"0.2.0\",\n"
            "    \"file\": \"Vorn_0.2.0_x64-setup.exe\",\n"
            "    \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "    \"notes\": \"Fixes\",\n"
            "    \"attempts\": 1\n"
            "  },\n"
            "  \"installingFrom\": \"0.1.19\"\n"
            "}");
  EXPECT_EQ(load_updater_state(dir.path), full_state());
}

TEST(UpdaterStateFile, AnythingUnusableLoadsAsTheDefaults) {
  const std::string sha = std::string(64, 'b');
  // Many of these set autoUpdate to false next to one bad part. A loader that kept the good part
  // would return false and so differ from the defaults: one fault rejects the whole file. Among
  // the faults are repeated keys, a missing sha256, text after the object, a leading byte order
  // mark, invalid UTF-8 and an array with a seventh entry. For attempts, 4294967296 is one more
  // than 32 bits hold, and -1 and 1.0 are not unsigned integers.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "{",
      "null",
      "true",
      "\"state\"",
      R"({"autoUpdate":false}{"autoUpdate":false})",
      R"({"autoUpdate":false} x)",
      R"({"autoUpdate":null})",
      R"({"autoUpdate":"false"})",
      R"({"autoUpdate":false,"autoUpdate":false})",
      R"({"autoUpdate":false,"ignoredVersion":"a","ignoredVersion":"b"})",
      R"({"autoUpdate":false,"lastError":7})",
      R"({"autoUpdate":false,"staged":{"version":"0.2.0","file":"f.exe"}})",
      R"({"autoUpdate":false,"staged":{"version":"0.2.0","file":"f.exe","sha256":")" + sha +
          R"(","attempts":4294967296}})",
      R"({"autoUpdate":false,"staged":{"version":"0.2.0","file":"f.exe","sha256":")" + sha + R"(","attempts":-1}})",
      R"({"autoUpdate":false,"staged":{"version":"0.2.0","file":"f.exe","sha256":")" + sha + R"(","attempts":1.0}})",
      R"({"autoUpdate":false,"staged":{"version":"0.2.0","file":"f.exe","sha256":")" + sha +
          R"(","notes":"a","notes":"b"}})",
      R"({"autoUpdate":false,"staged":"0.2.0"})",
      R"([false,null,null,null,null,null,"extra"])",
      "\xEF\xBB\xBF{\"autoUpdate\":false}",
      "{\"autoUpdate\":false,\"lastError\":\"\xC3\x28\"}",
  };
  for (const auto& text : texts) {
    // A new folder for each text, so no file from an earlier round can affect the result.
    TempDir dir;
    write_file_text(dir.path / "updates" / "state.json", text);
    EXPECT_EQ(load_updater_state(dir.path), kDefaults) << text;
    // Loading leaves the file as it was.
    EXPECT_EQ(read_file_text(dir.path / "updates" / "state.json"), text);
  }
}

TEST(UpdaterStateFile, UsableFormsAndTheirValues) {
  const std::string sha = std::string(64, 'c');
  struct Case {
    std::string text;
    UpdaterState want;
  };
  // Wanted by two cases: staged given as null and staged left out must load alike.
  UpdaterState staged_null;
  staged_null.auto_update = false;
  // In the array form the position stands for the key, in the written order. Entries missing at
  // the end take their defaults, so "[]" gives all of them.
  UpdaterState from_array;
  from_array.auto_update = false;
  from_array.ignored_version = "0.3.0";
  UpdaterState staged_defaults;
  // Expected when notes and attempts are left out, both in the object form and in the three-entry
  // array form.
  staged_defaults.staged = StagedUpdate{"0.2.0", "f.exe", sha, std::nullopt, 0};
  UpdaterState max_attempts;
  // The largest count that loads; one more is refused in the test above.
  max_attempts.staged = StagedUpdate{"0.2.0", "f.exe", sha, "n", 4294967295u};
  const std::vector<Case> cases = {
      {R"({"autoUpdate":false,"staged":null})", staged_null},
      {"\n\t {\"autoUpdate\" : false} \n", staged_null},
      {R"([false,"0.3.0"])", from_array},
      {"[]", kDefaults},
      {R"({"staged":{"version":"0.2.0","file":"f.exe","sha256":")" + sha + R"("}})", staged_defaults},
      {R"({"staged":["0.2.0","f.exe",")" + sha + R"("]})", staged_defaults},
      {R"({"staged":{"version":"0.2.0","file":"f.exe","sha256":")" + sha + R"(","notes":"n","attempts":4294967295}})",
       max_attempts},
      {R"({"AutoUpdate":false})", kDefaults},
  };
  for (const auto& c : cases) {
    // Parses directly instead of loading. Loading turns a refusal into the defaults, so "[]" and
    // the misspelt "AutoUpdate", which want the defaults, would pass even if they were refused.
    auto parsed = parse_updater_state(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(UpdaterStateFile, FailedRenameNamesBothPathsAndKeepsThePreviousState) {
  TempDir dir;
  // Puts a state on disk that differs from kDefaults in every field, so the last check can tell
  // the old state from the new one.
  ASSERT_TRUE(save_updater_state(dir.path, full_state()));
  vorn::AtomicFileHooks failing = vorn::default_atomic_file_hooks();
  // Fails the step that replaces state.json, after the new text has gone to the temporary file.
  failing.rename = [](int, const char*, int, const char*, unsigned) -> int {
    errno = EXDEV;
    return -1;
  };
  auto previous = vorn::set_atomic_file_hooks_for_test(failing);
  auto saved = save_updater_state(dir.path, kDefaults);
  // Restored before the first ASSERT, which would leave the test early and keep the failing hook
  // in place.
  vorn::set_atomic_file_hooks_for_test(previous);
  ASSERT_FALSE(saved);
  const fs::path updates = dir.path / "updates";
  EXPECT_EQ(saved.error(), "rename(" + (updates / "state.json.tmp").string() + " -> " +
                               (updates / "state.json").string() + ") failed: Invalid cross-device link (os error 18)");
  EXPECT_EQ(load_updater_state(dir.path), full_state());
}

TEST(UpdaterStateFile, FolderThatCannotBeCreatedOrWrittenIsReported) {
  TempDir dir;
  // The profile "folder" is a file: the updates folder cannot be made.
  write_file_text(dir.path / "profile", "x");
  // Needs a folder below a regular file, so creation fails with "Not a directory" before any state
  // is written.
  auto saved = save_updater_state(dir.path / "profile", kDefaults);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "create_dir_all(" + (dir.path / "profile" / "updates").string() +
                               ") failed: Not a directory (os error 20)");

  vorn::AtomicFileHooks failing = vorn::default_atomic_file_hooks();
  // This time the folder can be made, and the failure comes while the temporary file is being
  // written. The error therefore names one path, not the two of a failed rename.
  failing.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  auto previous = vorn::set_atomic_file_hooks_for_test(failing);
  saved = save_updater_state(dir.path, kDefaults);
  vorn::set_atomic_file_hooks_for_test(previous);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "write(" + (dir.path / "updates" / "state.json.tmp").string() +
                               ") failed: No space left on device (os error 28)");
  // The failed write must not leave a state.json behind, since a partial one would be read at the
  // next load.
  EXPECT_FALSE(fs::exists(dir.path / "updates" / "state.json"));
}
