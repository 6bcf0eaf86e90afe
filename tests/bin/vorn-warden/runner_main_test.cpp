// test-labels: unit
// The daemon's data folder and its single-instance lock, in-process (a
// second open of runner.lock conflicts with the first even in one process).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "bin/vorn-warden/runner_main.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;
using vorn::warden::acquire_instance_lock;
using vorn::warden::InstanceLock;
using vorn::warden::InstanceRefusal;

namespace {

// The map is captured by value, so the reader stays valid after the caller's map is gone. A name
// that isn't in the map gives nullopt, which keeps an unset variable distinct from one that is
// set.
vorn::warden::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string own_pid_json() { return "{\"pid\":" + std::to_string(::getpid()) + "}"; }

}  // namespace

TEST(RunnerDataDir, ComesFromTheVariableOrTheLocalDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string folder;
  };
  // VORN_RUNNER_DATA_DIR is taken as it stands, spaces included, and gets no subfolder. A value
  // that isn't UTF-8 is passed over as if unset. The fallbacks then go in order: LOCALAPPDATA,
  // XDG_DATA_HOME, .local/share under HOME, and last the current folder, each with vorn-studio
  // appended.
  const std::vector<Case> cases = {
      {{{"VORN_RUNNER_DATA_DIR", " /srv/data/ "}, {"LOCALAPPDATA", "/l"}}, " /srv/data/ "},
      {{{"VORN_RUNNER_DATA_DIR", ""}, {"LOCALAPPDATA", "/l"}}, ""},
      {{{"VORN_RUNNER_DATA_DIR", "/bad\xff"}, {"LOCALAPPDATA", "/l"}}, "/l/vorn-studio"},
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/vorn-studio"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/vorn-studio"},
      {{{"HOME", "/h"}}, "/h/.local/share/vorn-studio"},
      {{}, "./vorn-studio"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::warden::runner_data_dir(env_of(c.env)).string(), c.folder);
}

TEST(InstanceLock, OneHolderPerFolderUntilItLetsGo) {
  TempDir d;
  auto first = acquire_instance_lock(d.path);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
  EXPECT_EQ(read_file_text(d.path / "state.json"), own_pid_json());
  EXPECT_TRUE(fs::exists(d.path / "runner.lock"));

  // `first` is still in scope and holds the lock, so this call must be refused. The pid in the
  // text is the holder's, which here is this same process.
  auto second = acquire_instance_lock(d.path);
  ASSERT_TRUE(std::holds_alternative<InstanceRefusal>(second));
  EXPECT_EQ(std::get<InstanceRefusal>(second).text,
            "vorn-warden already running (pid " + std::to_string(::getpid()) + ")");

  // An orderly end deletes runner.lock; the next start makes it again.
  std::get<InstanceLock>(first).release();
  EXPECT_FALSE(fs::exists(d.path / "runner.lock"));
  // `first` is released but not yet destroyed, so it's the release() call itself that frees the
  // folder.
  auto third = acquire_instance_lock(d.path);
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(third));
}

TEST(InstanceLock, ALeftOverLockFileOrInstanceFileBlocksNothing) {
  // Neither a runner.lock with content nor an instance file naming a live
  // process (this one, pid 1) holds the lock: only a running daemon does.
  for (std::string instance : {own_pid_json(), std::string("{\"pid\":1}"), std::string("{\"pid\":-5}"),
                               std::string("not json")}) {
    // A fresh folder for each text, so that no case sees files written by the one before.
    TempDir d;
    write_file_text(d.path / "runner.lock", "left over");
    write_file_text(d.path / "state.json", instance);
    auto lock = acquire_instance_lock(d.path);
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(lock)) << instance;
    // Taking the lock empties a file that was already there, and state.json is rewritten whatever
    // it held, even text that doesn't parse.
    EXPECT_EQ(read_file_text(d.path / "runner.lock"), "") << instance;
    EXPECT_EQ(read_file_text(d.path / "state.json"), own_pid_json()) << instance;
  }
}

TEST(InstanceLock, AMissingFolderIsRefusedWithTheSystemsText) {
  TempDir d;
  auto r = acquire_instance_lock(d.path / "missing");
  ASSERT_TRUE(std::holds_alternative<InstanceRefusal>(r));
  EXPECT_EQ(std::get<InstanceRefusal>(r).text, "Failed to create lock file: No such file or directory (os error 2)");
  // The refusal must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(d.path / "missing"));
}

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits. A failed lstat gives 0, which matches none of the
// modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(InstanceLock, ALinkAtTheLockFileIsNeverFollowed) {
  // A runner.lock that is a link to a file of the user's: refused, and the
  // file it points at is neither truncated nor given other permissions.
  TempDir d;
  write_file_text(d.path / "precious.txt", "keep me");
  // Set explicitly so that the umask has no say, and different from the 0600 a lock file gets, so
  // a change made through the link would show.
  fs::permissions(d.path / "precious.txt", fs::perms(0644));
  fs::create_symlink(d.path / "precious.txt", d.path / "runner.lock");
  auto r = acquire_instance_lock(d.path);
  ASSERT_TRUE(std::holds_alternative<InstanceRefusal>(r));
  // Error 40 is ELOOP on Linux, which open reports under O_NOFOLLOW when the last part of the path
  // is a link.
  EXPECT_EQ(std::get<InstanceRefusal>(r).text,
            "Failed to create lock file: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file_text(d.path / "precious.txt"), "keep me");
  EXPECT_EQ(mode_of(d.path / "precious.txt"), 0644u);
  // A refused start leaves no instance file, so nothing names this process as the running daemon.
  EXPECT_FALSE(fs::exists(d.path / "state.json"));
}

TEST(InstanceLock, TheLockAndInstanceFilesArePrivateAndAnInstanceLinkIsReplaced) {
  TempDir d;
  write_file_text(d.path / "runner.lock", "");
  // The file exists beforehand with wide permissions. The mode passed to open counts only on
  // creation, so reaching 0600 takes an explicit change.
  fs::permissions(d.path / "runner.lock", fs::perms(0666));
  write_file_text(d.path / "precious.txt", "keep me");
  // Writing state.json through this link would overwrite precious.txt. The link itself has to give
  // way to a new file.
  fs::create_symlink(d.path / "precious.txt", d.path / "state.json");
  auto lock = acquire_instance_lock(d.path);
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(lock));
  EXPECT_EQ(mode_of(d.path / "runner.lock"), 0600u);
  EXPECT_EQ(read_file_text(d.path / "precious.txt"), "keep me");
  // symlink_status looks at the entry itself. A plain is_regular_file on the path would follow a
  // remaining link and pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.path / "state.json")));
  EXPECT_EQ(mode_of(d.path / "state.json"), 0600u);
  EXPECT_EQ(read_file_text(d.path / "state.json"), own_pid_json());
}
