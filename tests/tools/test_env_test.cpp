// test-labels: integ
// The private environment every test runs in (tools/test_env): this test runs
// through it like every other, and checks what it was given; the launcher
// run by hand passes the program's status on, removes its folder and leaves
// the user's home out of PATH.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;

namespace {

// The first test looks at the environment of its own process, so it passes when the test program
// was itself started through the launcher. The other two start the launcher as a child through
// run() and judge the status, the output and the folders left behind. Their shells print a
// variable with printf %s, which adds no newline, so stdout can be used as a path or compared
// whole.
const std::string kLauncher = std::string(VORN_BINARY_DIR) + "/tools/test_env/vorn-test-env";

// Unset and empty read the same here, so the checks for absent variables call getenv directly.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Asks the user database, since HOME already names the private folder; empty when there is no
// entry.
fs::path user_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? fs::path(pw->pw_dir) : fs::path();
}

// A launcher that could not be run is recorded as a failure and gives a default RunOutput, so the
// caller's checks still go on.
vorn::platform::RunOutput run(std::vector<std::string> argv,
                              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  vorn::platform::SpawnOptions o;
  o.argv = {kLauncher};
  for (auto& a : argv) o.argv.push_back(std::move(a));
  o.env = std::move(env);
  auto out = vorn::platform::run_and_collect(o);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : vorn::platform::RunOutput{};
}

}  // namespace

TEST(TestEnv, ThisTestRunsInAPrivateHomeWithEmptyConfiguration) {
  const fs::path home = env_text("HOME");
  ASSERT_FALSE(home.empty());
  const fs::path root = home.parent_path();
  EXPECT_TRUE(root.filename().string().starts_with("vorn-test-env-")) << home;
  EXPECT_NE(fs::weakly_canonical(home), fs::weakly_canonical(user_home()));
  // The known rc file of an interactive bash: there, and empty.
  ASSERT_TRUE(fs::is_regular_file(home / ".bashrc"));
  EXPECT_EQ(fs::file_size(home / ".bashrc"), 0u);

  struct Case {
    const char* name;
    const char* folder;
  } folders[] = {{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},   {"XDG_CACHE_HOME", "cache"},
                 {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& c : folders) {
    EXPECT_EQ(fs::path(env_text(c.name)), root / c.folder) << c.name;
    EXPECT_TRUE(fs::is_directory(root / c.folder)) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root / "run").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const fs::path gitconfig = env_text("GIT_CONFIG_GLOBAL");
  EXPECT_EQ(gitconfig, root / "gitconfig");
  EXPECT_EQ(fs::file_size(gitconfig), 0u);
  EXPECT_EQ(env_text("GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  EXPECT_EQ(std::getenv("LOCALAPPDATA"), nullptr);
  EXPECT_EQ(std::getenv("APPDATA"), nullptr);

  // Git itself sees no setting at all outside a repository.
  vorn::platform::SpawnOptions o;
  o.argv = {"git", "config", "--list", "--show-origin"};
  // Started inside a repository, git would list that repository's own settings too.
  o.cwd = root.string();
  auto listed = vorn::platform::run_and_collect(o);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->stdout_bytes, "");

  std::istringstream path(env_text("PATH"));
  for (std::string entry; std::getline(path, entry, ':');) {
    EXPECT_FALSE(entry.empty());
    // An empty home would make the prefix below "/", which every absolute entry starts with.
    if (!user_home().empty() && user_home() != "/") {
      // The added slash keeps a home /home/a from matching /home/ab/bin.
      EXPECT_FALSE(fs::weakly_canonical(entry).string().starts_with(fs::weakly_canonical(user_home()).string() + "/"))
          << entry;
    }
  }
}

TEST(TestEnv, TheLauncherPassesTheStatusOnAndRemovesItsFolder) {
  auto exited = run({"sh", "-c", "printf %s \"$HOME\"; exit 7"});
  EXPECT_EQ(exited.status.exit_code(), 7);
  // Empty output would let the next check pass without having looked at a folder.
  ASSERT_FALSE(exited.stdout_bytes.empty());
  EXPECT_FALSE(fs::exists(fs::path(exited.stdout_bytes).parent_path())) << exited.stdout_bytes;

  auto killed = run({"sh", "-c", "kill -TERM $$"});
  // The shell kills itself, and the launcher must end by the same signal, not with an exit code
  // that stands for it.
  EXPECT_EQ(killed.status.signal, SIGTERM) << killed.status.describe();

  // A folder the program left read-only goes as well.
  auto locked = run({"sh", "-c", "mkdir -p \"$HOME/ro/x\" && chmod 0500 \"$HOME/ro\" && printf %s \"$HOME\""});
  // Without write permission on ro, an ordinary user cannot remove x from it until the mode is
  // changed.
  EXPECT_TRUE(locked.status.success()) << locked.status.describe() << locked.stderr_bytes;
  EXPECT_FALSE(fs::exists(fs::path(locked.stdout_bytes).parent_path())) << locked.stdout_bytes;

  auto missing = run({"/nonexistent/program"});
  // 127 is what shells return for a command that is not found.
  EXPECT_EQ(missing.status.exit_code(), 127);
}

TEST(TestEnv, PathEntriesInTheCallersHomeAreLeftOut) {
  vorn::test::TempDir dir;
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  auto out = run({"sh", "-c", "printf %s \"$PATH\""},
                 {{"HOME", dir.path.string()}, {"PATH", bin.string() + "::/usr/bin:" + (dir.path / ".." / fs::path(dir.path).filename() / "bin").string() + ":/bin"}});
  // Dropped are the plain bin, the empty entry between the two colons, and the bin spelled through
  // "..", which a comparison of the raw text would miss.
  EXPECT_EQ(out.stdout_bytes, "/usr/bin:/bin");
}
