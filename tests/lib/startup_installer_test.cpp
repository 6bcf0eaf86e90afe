// test-labels: integ
// Start-up's hand-over to a staged installer with this build's own boot
// action and installer start: the real installer process, started from the
// file the boot action verified, not from whatever its path names later.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/startup.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn::startup;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// Runs the start-up hand-over to a staged installer against a real child process. Each test stages
// a file in a temporary profile, then goes through prepare or calls the boot action and installer
// start itself. The two sides meet only through the environment: LOCALAPPDATA leads start-up to
// the profile, and the installer script appends its arguments to the file named by
// VORN_FAKE_INSTALLER_RECORD. The child writes on its own time, so tests poll that record before
// comparing it. SetUp must set both variables before anything is staged or started, and TearDown
// puts the old values back.
class InstallerHandOver : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    saved_local_ = getenv_or_none("LOCALAPPDATA");
    saved_record_ = getenv_or_none("VORN_FAKE_INSTALLER_RECORD");
    ::setenv("LOCALAPPDATA", dir.str().c_str(), 1);
    ::setenv("VORN_FAKE_INSTALLER_RECORD", record().c_str(), 1);
  }
  void TearDown() override {
    restore("LOCALAPPDATA", saved_local_);
    restore("VORN_FAKE_INSTALLER_RECORD", saved_record_);
    NoLeftoverProcesses::TearDown();
  }

  static std::optional<std::string> getenv_or_none(const char* name) {
    // The value is copied because a later setenv of the same name may invalidate the pointer
    // getenv returned.
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  // An unset variable is unset again rather than set to empty, so later tests in the process see
  // the environment as it was.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  fs::path profile() const { return dir.path / "com.vorn.app"; }
  fs::path record() const { return dir.path / "installer-argv.txt"; }

  // Waits until the record holds `runs` runs of the installer.
  std::string wait_for_runs(int runs) {
    std::string text;
    // The text comes back even if the runs never show up, so the caller's comparison prints what
    // was recorded instead.
    vorn::test::eventually([&] {
      text = read_file_text(record());
      int seen = 0;
      // The marker line closes a run, so counting markers rather than arguments keeps a
      // half-written run from being taken as finished.
      for (std::size_t at = text.find("---\n"); at != std::string::npos; at = text.find("---\n", at + 1)) ++seen;
      return seen >= runs;
    });
    return text;
  }

  // This build's services, with the migration and the relay recorded
  // instead of run.
  StartupServices services() {
    StartupServices s = StartupServices::defaults();
    s.migrate = [this](std::string_view) {
      // Migration comes after the boot action in prepare, so this flag tells whether start-up went
      // past the installer.
      went_on = true;
      return MigrationReport{};
    };
    s.start_relay = [] { return std::uint16_t{0}; };
    return s;
  }

  TempDir dir;
  bool went_on = false;

 private:
  std::optional<std::string> saved_local_, saved_record_;
};

}  // namespace

TEST_F(InstallerHandOver, StartsTheVerifiedInstallerWithItsArgumentsAndEndsStartUp) {
  ASSERT_TRUE(vorn::updater_service::stage(profile(), "0.2.0", read_file_text(vorn::test::fake_path("fake_installer.sh")),
                                           std::nullopt));
  // The program path is dropped and "two words" must arrive as one line of the record, which shows
  // that no shell split it again.
  auto values = prepare({"/opt/vorn/vorn-studio", "--flag", "two words"}, "com.vorn.app", services());
  EXPECT_FALSE(values);
  EXPECT_FALSE(went_on);
  // The marker armed before the boot action must be gone, or the next start would find it after an
  // orderly hand-over.
  EXPECT_FALSE(fs::exists(profile() / "crash.marker"));
  EXPECT_EQ(wait_for_runs(1), "/S\n/R\n/UPDATE\n/ARGS\n--flag\ntwo words\n---\n");
  auto state = vorn::updater_service::load_updater_state(profile());
  ASSERT_TRUE(state.staged);
  EXPECT_EQ(state.staged->attempts, 1u);
  EXPECT_EQ(state.installing_from, "0.1.19");
}

TEST_F(InstallerHandOver, FileSwappedAfterTheCheckIsNotTheOneThatRuns) {
  ASSERT_TRUE(vorn::updater_service::stage(profile(), "0.2.0", read_file_text(vorn::test::fake_path("fake_installer.sh")),
                                           std::nullopt));
  StartupServices s = services();
  BootOutcome boot = s.boot_action(profile(), "0.1.19");
  ASSERT_EQ(boot.kind, BootOutcome::Kind::StartInstaller);
  // Between the check and the start, another program takes the path.
  const fs::path swapped = dir.path / "swapped.exe";
  write_file_text(swapped, "#!/bin/sh\necho swapped >>\"$VORN_FAKE_INSTALLER_RECORD\"\n");
  // With the execute bit a start by path would really run this script and leave "swapped" in the
  // record.
  fs::permissions(swapped, fs::perms::owner_all);
  // The rename puts a different file at the path and leaves the verified file's bytes alone;
  // writing through the path would have changed the verified file itself.
  fs::rename(swapped, boot.installer);
  ASSERT_TRUE(s.start_installer(boot, installer_arguments({"vorn-studio"})));
  EXPECT_EQ(wait_for_runs(1), "/S\n/R\n/UPDATE\n/ARGS\n---\n");
}

TEST_F(InstallerHandOver, InstallerThatCannotStartIsReportedAndStartUpGoesOn) {
  // Verified bytes that are no program at all.
  ASSERT_TRUE(vorn::updater_service::stage(profile(), "0.2.0", "not a program\n", std::nullopt));
  testing::internal::CaptureStderr();
  auto values = prepare({"vorn-studio"}, "com.vorn.app", services());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(values);
  EXPECT_TRUE(went_on);
  EXPECT_EQ(err, "updater_service: failed to spawn staged installer " +
                     (profile() / "updates" / "Vorn_0.2.0_x64-setup.exe").string() +
                     " (Exec format error (os error 8)) \u2014 continuing normal boot (fail-open)\n");
  // The attempt was counted before the start.
  EXPECT_EQ(vorn::updater_service::load_updater_state(profile()).staged->attempts, 1u);
  EXPECT_FALSE(fs::exists(record()));
}
