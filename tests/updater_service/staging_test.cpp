// test-labels: integ
// Staging an installer: the semver refusal that touches nothing, one
// installer left after a restage with its SHA-256 as sha256sum computes it,
// what pruning deletes and what it leaves, and the executable file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"

namespace fs = std::filesystem;
using namespace vorn::updater_service;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string sha256sum(const fs::path& file) {
  vorn::platform::SpawnOptions o;
  o.argv = {"sha256sum", "--", file.string()};
  auto out = vorn::platform::run_and_collect(o);
  EXPECT_TRUE(out && out->status.success());
  return out ? out->stdout_bytes.substr(0, 64) : "";
}

class Staging : public vorn::test::NoLeftoverProcesses {
 protected:
  TempDir dir;
  fs::path updates() const { return dir.path / "updates"; }
};

}  // namespace

TEST_F(Staging, VersionThatIsNotSemverTouchesNothing) {
  for (const char* v : {"1.2", "v1.2.3", "0.2.0/../../x", ""}) {
    auto r = stage(dir.path, v, "bytes", std::nullopt);
    ASSERT_FALSE(r) << v;
    EXPECT_TRUE(r.error().starts_with(std::string("stage: '") + v + "' is not valid semver: ")) << r.error();
    EXPECT_FALSE(fs::exists(updates())) << v;
  }
  EXPECT_EQ(stage(dir.path, "1.2", "", std::nullopt).error(),
            "stage: '1.2' is not valid semver: unexpected end of input while parsing minor version number");
}

TEST_F(Staging, RestageLeavesOneInstallerWhoseDigestIsSha256sums) {
  auto first = stage(dir.path, "0.1.20", "old installer", "old notes");
  ASSERT_TRUE(first) << first.error();
  // A handed-over state: the restage resets it.
  UpdaterState s = load_updater_state(dir.path);
  s.staged->attempts = 1;
  s.installing_from = "0.1.19";
  ASSERT_TRUE(save_updater_state(dir.path, s));

  const std::string bytes = "#!/bin/sh\necho new installer\n";
  auto second = stage(dir.path, "0.2.0", bytes, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{"Vorn_0.2.0_x64-setup.exe", "state.json"}));
  const fs::path file = updates() / "Vorn_0.2.0_x64-setup.exe";
  EXPECT_EQ(read_file_text(file), bytes);
  EXPECT_EQ(second->sha256, sha256sum(file));
  EXPECT_EQ(second->file, "Vorn_0.2.0_x64-setup.exe");
  EXPECT_EQ(second->attempts, 0u);
  EXPECT_FALSE(second->notes);

  UpdaterState stored = load_updater_state(dir.path);
  ASSERT_TRUE(stored.staged);
  EXPECT_EQ(*stored.staged, *second);
  EXPECT_FALSE(stored.installing_from);
  // The installer is a program of this user.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same version again: written anew, attempts back to 0.
  s = load_updater_state(dir.path);
  s.staged->attempts = 2;
  ASSERT_TRUE(save_updater_state(dir.path, s));
  auto third = stage(dir.path, "0.2.0", bytes + "#", "notes");
  ASSERT_TRUE(third);
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{"Vorn_0.2.0_x64-setup.exe", "state.json"}));
  EXPECT_EQ(load_updater_state(dir.path).staged->attempts, 0u);
  EXPECT_EQ(third->sha256, sha256sum(file));
}

TEST_F(Staging, PruningDeletesOtherInstallersOnly) {
  // (A leftover "state.json.tmp" is the state writer's own: the save removes it.)
  for (const char* name : {"old.exe", "Vorn_0.1.0_x64-setup.exe", "notes.txt", "OLD.EXE", ".exe", "a.exe.bak"}) {
    write_file_text(updates() / name, "x");
  }
  fs::create_directories(updates() / "folder.exe");
  vorn::test::LogCapture log(vorn::test::LogCapture::Form::LevelTargetMessage);
  ASSERT_TRUE(stage(dir.path, "0.2.0", "new", std::nullopt));
  EXPECT_EQ(names_in(updates()), (std::set<std::string>{"Vorn_0.2.0_x64-setup.exe", "state.json", "notes.txt",
                                                        "OLD.EXE", ".exe", "a.exe.bak",
                                                        "folder.exe"}));
  // A folder cannot be deleted as a file: logged, and staging goes on.
  EXPECT_TRUE(log.has("WARN|app_lib::updater_service|updater_service: failed to prune orphan installer " +
                      (updates() / "folder.exe").string() + ": Is a directory (os error 21)"))
      << ::testing::PrintToString(log.lines());
}

TEST_F(Staging, FailedStateSaveKeepsTheNewInstallerAndPrunesNothing) {
  // The state file is a folder: the save fails with the rename text and
  // nothing is pruned.
  fs::create_directories(updates() / "state.json");
  write_file_text(updates() / "old.exe", "x");
  auto r = stage(dir.path, "0.2.0", "new", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename(")) << r.error();
  EXPECT_TRUE(fs::exists(updates() / "old.exe"));
  EXPECT_TRUE(fs::exists(updates() / "Vorn_0.2.0_x64-setup.exe"));
}
