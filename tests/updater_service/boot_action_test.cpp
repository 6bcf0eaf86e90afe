// test-labels: unit
// The boot action's decisions on a real updates folder: hand over (counted
// and saved first), applied, given up, and every way a staged installer is
// discarded or left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"
#include "updater_service/boot_action.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"

namespace fs = std::filesystem;
using namespace vorn::updater_service;
using Kind = BootUpdateOutcome::Kind;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// Stages an installer in a temporary profile folder, runs the boot action with a chosen running
// version, and checks the outcome together with what is left on disk and in the log. Data passes
// between these steps through updates/state.json and the installer beside it, not through objects.
// A test therefore stages first, then edits the saved record to reach its case, and only then runs
// the action.
const std::string kInstaller = "#!/bin/sh\nexit 0\n";

class BootAction : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log{LogCapture::Form::LevelTargetMessage};

  fs::path updates() const { return dir.path / "updates"; }
  // Mirrors the name that stage() derives from the version, so it finds the real file even after a
  // test has edited the file name in the saved record.
  fs::path installer(const std::string& version = "0.2.0") const {
    return updates() / ("Vorn_" + version + "_x64-setup.exe");
  }
  // Staging starts a fresh record with attempts at 0 and no installing_from, so loops can call
  // this once per case without carrying counts over.
  StagedUpdate stage_one(const std::string& version = "0.2.0") {
    auto s = stage(dir.path, version, kInstaller, "notes");
    EXPECT_TRUE(s) << s.error();
    return *s;
  }
  // Goes through the real load and save, so the action later reads the edited record from disk.
  // Callbacks that change s.staged need a staged update to exist already.
  void edit(const std::function<void(UpdaterState&)>& change) {
    UpdaterState s = load_updater_state(dir.path);
    change(s);
    ASSERT_TRUE(save_updater_state(dir.path, s));
  }
  std::string line(const std::string& level, const std::string& text) const {
    return level + "|app_lib::updater_service|" + text;
  }
  // Reads the state back from disk, since the outcome alone doesn't show that the record was
  // cleared. A missing or unusable state file also loads with both fields empty.
  void expect_discarded() {
    UpdaterState s = load_updater_state(dir.path);
    EXPECT_FALSE(s.staged);
    EXPECT_FALSE(s.installing_from);
  }
};

// Reads through the open descriptor and not the path, to show which bytes were handed over. pread
// takes its own offset, so the text starts at byte 0 wherever the descriptor stands and its
// position doesn't move. An error ends the loop like end of file, which gives a shorter text.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

TEST_F(BootAction, NothingStagedIsNoActionAndWritesNothing) {
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction);
  // With nothing staged, the action must not even create the folder.
  EXPECT_FALSE(fs::exists(updates()));
  // A damaged file reads as the defaults: nothing staged; a stray installer stays.
  write_file_text(updates() / "state.json", "{\"staged\":");
  write_file_text(installer(), kInstaller);
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction);
  EXPECT_TRUE(fs::exists(installer()));
  // The damaged text must survive byte for byte: saving the defaults over it would count as a
  // write.
  EXPECT_EQ(read_file_text(updates() / "state.json"), "{\"staged\":");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BootAction, HandsOverTwiceCountingEachAttemptFirstThenGivesUp) {
  stage_one();
  // The running version stays 0.1.19, as if the installer had no effect. The first run stores
  // attempts 1, the second stores 2, and the third finds 2 and gives up without launching.
  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    BootUpdateOutcome out = run_boot_update_action(dir.path, "0.1.19");
    ASSERT_EQ(out.kind, Kind::LaunchInstaller) << attempt;
    EXPECT_EQ(out.installer, installer());
    // Both the holder and the descriptor in it must be valid before the next line uses them.
    ASSERT_TRUE(out.installer_file && *out.installer_file);
    EXPECT_EQ(read_fd(out.installer_file->get()), kInstaller);
    // Saved before start-up gets to start anything.
    UpdaterState s = load_updater_state(dir.path);
    ASSERT_TRUE(s.staged);
    EXPECT_EQ(s.staged->attempts, attempt);
    // This is what a later start reports as from_version once the update is in place.
    EXPECT_EQ(s.installing_from, "0.1.19");
  }
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction);
  EXPECT_FALSE(fs::exists(installer()));
  expect_discarded();
  EXPECT_TRUE(log.has(line("ERROR",
                           "updater_service: staged update 0.2.0 still not applied after 2 attempt(s) \u2014 giving up "
                           "(fail-open, never loop boot)")))
      << ::testing::PrintToString(log.lines());
}

TEST_F(BootAction, StagedVersionNotNewerMeansTheUpdateIsInPlace) {
  struct Case {
    std::string staged, running;
    std::optional<std::string> installing_from;
    std::string from;
  };
  // Covers a staged version equal to the running one, an older one, and a pre-release of it:
  // 0.2.0-beta.1 ranks below 0.2.0, so it counts as applied. Without installing_from the outcome
  // says "unknown".
  for (const Case& c : {Case{"0.2.0", "0.2.0", "0.1.19", "0.1.19"}, Case{"0.1.18", "0.1.19", std::nullopt, "unknown"},
                        Case{"0.2.0-beta.1", "0.2.0", "0.1.19", "0.1.19"}}) {
    stage_one(c.staged);
    // Has to follow stage_one, because staging clears installing_from.
    edit([&](UpdaterState& s) { s.installing_from = c.installing_from; });
    BootUpdateOutcome out = run_boot_update_action(dir.path, c.running);
    EXPECT_EQ(out.kind, Kind::UpdateApplied) << c.staged;
    EXPECT_EQ(out.from_version, c.from) << c.staged;
    EXPECT_FALSE(fs::exists(installer(c.staged))) << c.staged;
    expect_discarded();
    EXPECT_TRUE(log.has(line("INFO", "updater_service: staged update " + c.staged + " confirmed applied (now running " +
                                         c.running + ") \u2014 clearing staged state")));
  }
}

TEST_F(BootAction, DigestIsComparedIgnoringCaseButNotLength) {
  StagedUpdate staged = stage_one();
  std::string upper = staged.sha256;
  // The cast keeps the argument in the range toupper accepts, even where char is signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  edit([&](UpdaterState& s) { s.staged->sha256 = upper; });
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::LaunchInstaller);

  // The first 64 characters still match, so a comparison that stopped at the shorter text would
  // accept this. The launch above has used one attempt of two, so the refusal comes from the
  // digest and not from the attempt limit.
  edit([&](UpdaterState& s) { s.staged->sha256 = staged.sha256 + "00"; });
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction);
  EXPECT_FALSE(fs::exists(installer()));
  expect_discarded();
}

TEST_F(BootAction, ChangedEmptyMissingOrFolderInstallerIsDiscarded) {
  const std::string failed = "updater_service: staged installer " + installer().string() +
                             " failed sha256 verification \u2014 discarding staged update";
  const std::string missing =
      "updater_service: staged installer " + installer().string() + " is missing \u2014 discarding staged update";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"one byte changed",
       [](const fs::path& p) {
         std::string bytes = read_file_text(p);
         // Turns the 'b' of "/bin" into 'c'. The length stays the same, so only the digest can
         // reveal the change.
         bytes[3] ^= 0x01;
         write_file_text(p, bytes);
       },
       failed},
      {"emptied", [](const fs::path& p) { write_file_text(p, ""); }, failed},
      {"removed", [](const fs::path& p) { fs::remove(p); }, missing},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::remove(p);
         // A folder exists at the path but is not a usable installer, so the expected log line is
         // the one for a missing file.
         fs::create_directories(p);
       },
       missing},
  };
  for (const auto& c : cases) {
    stage_one();
    c.damage(installer());
    EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction) << c.what;
    expect_discarded();
    EXPECT_TRUE(log.has(line("WARN", c.log_line))) << c.what << ::testing::PrintToString(log.lines());
    std::error_code ec;
    // Asks only about a regular file, because the folder from the last case may stay. The
    // error_code overloads keep a path that is already gone from throwing.
    if (fs::is_regular_file(installer(), ec)) ADD_FAILURE() << c.what << ": the damaged installer is still there";
    fs::remove_all(installer(), ec);
  }
}

TEST_F(BootAction, NamesThatLeaveTheFolderAreRefused) {
  // A file beside the profile folder that a crafted record points at.
  write_file_text(dir.path / "outside.exe", kInstaller);
  // Joining an absolute path to a folder with operator/ drops the folder, so this name would lead
  // straight to the outside file.
  const std::string absolute = (dir.path / "outside.exe").string();
  // The outside file holds the same bytes as the staged installer, so its digest would match: only
  // the check of the name can refuse it. The empty name would resolve to the updates folder
  // itself.
  for (const std::string& name : {std::string("../outside.exe"), std::string("sub/x.exe"), absolute, std::string()}) {
    stage_one();
    edit([&](UpdaterState& s) { s.staged->file = name; });
    EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction) << name;
    expect_discarded();
    // Discarding must not delete whatever the refused name points at.
    EXPECT_TRUE(fs::exists(dir.path / "outside.exe"));
    // The record no longer names the real installer, so the test clears it away before the next
    // round.
    fs::remove(installer());
  }
  EXPECT_TRUE(log.has(line("WARN", "updater_service: staged installer name '../outside.exe' is not a plain file name "
                                   "\u2014 discarding staged update")));
}

TEST_F(BootAction, UnparsableVersions) {
  stage_one();
  // The running version: the staging stays as it is.
  const std::string before = read_file_text(updates() / "state.json");
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1").kind, Kind::NoAction);
  // Equal text also proves that no attempt was counted.
  EXPECT_EQ(read_file_text(updates() / "state.json"), before);
  EXPECT_TRUE(fs::exists(installer()));
  EXPECT_TRUE(log.has(line(
      "ERROR", "updater_service: current_version '0.1' is not valid semver \u2014 skipping boot action (fail-open)")));
  // The staged version: discarded.
  edit([](UpdaterState& s) { s.staged->version = "next"; });
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::NoAction);
  EXPECT_FALSE(fs::exists(installer()));
  expect_discarded();
  EXPECT_TRUE(log.has(
      line("ERROR", "updater_service: staged version 'next' is not valid semver \u2014 discarding staged update")));
}

TEST_F(BootAction, AttemptThatCannotBeSavedSkipsTheInstallThisStart) {
  stage_one();
  const std::string before = read_file_text(updates() / "state.json");
  vorn::AtomicFileHooks failing = vorn::default_atomic_file_hooks();
  // Only the rename is replaced, so the temporary file is written normally and the failure comes
  // at the step that would put the new count in place.
  failing.rename = [](int, const char*, int, const char*, unsigned) -> int {
    errno = EROFS;
    return -1;
  };
  auto previous = vorn::set_atomic_file_hooks_for_test(failing);
  BootUpdateOutcome out = run_boot_update_action(dir.path, "0.1.19");
  // Restored before the checks, and before the second start below, which needs a working save to
  // launch.
  vorn::set_atomic_file_hooks_for_test(previous);
  EXPECT_EQ(out.kind, Kind::NoAction);
  // The count on disk is still 0, so the skipped start has not used up an attempt.
  EXPECT_EQ(read_file_text(updates() / "state.json"), before);
  EXPECT_TRUE(fs::exists(installer()));
  EXPECT_TRUE(log.has(line("ERROR", "updater_service: failed to persist incremented boot-attempt count (rename(" +
                                        (updates() / "state.json.tmp").string() + " -> " +
                                        (updates() / "state.json").string() +
                                        ") failed: Read-only file system (os error 30)) \u2014 skipping install this "
                                        "boot (fail-open)")))
      << ::testing::PrintToString(log.lines());
  // The next start tries again.
  EXPECT_EQ(run_boot_update_action(dir.path, "0.1.19").kind, Kind::LaunchInstaller);
}
