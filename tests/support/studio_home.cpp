/*
 * Gives each test a new home folder and builds the environment that points a started program into
 * it. The fixture extends the process check: set-up runs the base first, and tear-down lets the
 * base end all processes before deleting the folder.
 */
#include "support/studio_home.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace vorn::test {
namespace fs = std::filesystem;

void TempHomeTest::SetUp() {
  NoLeftoverProcesses::SetUp();
  std::string tmpl = (fs::temp_directory_path() / "vorn-home-XXXXXX").string();
  // mkdtemp writes the final name into `tmpl` itself. `home_` is set only after success, so an
  // empty `home_` tells TearDown there is nothing to remove.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "cannot create a temporary home";
  home_ = tmpl;
}

// Every process of the test has ended before the folder goes, so that none
// still writes into it while it is removed.
void TempHomeTest::TearDown() {
  NoLeftoverProcesses::TearDown();
  if (home_.empty()) return;
  std::error_code ec;
  fs::remove_all(home_, ec);
  EXPECT_FALSE(ec) << "cannot remove " << home_ << ": " << ec.message();
}

EnvOverlay studio_env(const fs::path& home, StudioStart start) {
  EnvOverlay env = {{"HOME", home.string()},
                    {"LOCALAPPDATA", (home / "l").string()},
                    {"APPDATA", (home / "r").string()},
                    {"XDG_DATA_HOME", (home / "d").string()},
                    {"XDG_CONFIG_HOME", (home / "c").string()},
                    {"XDG_CACHE_HOME", (home / "k").string()}};
  if (start == StudioStart::Headless) {
    env.emplace_back("VORN_HEADLESS", "1");
  } else {
    // An entry without a value stands for removing the variable, which differs from setting it to
    // an empty string.
    env.emplace_back("VORN_HEADLESS", std::nullopt);
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    env.emplace_back("NO_AT_BRIDGE", "1");
  }
  return env;
}

}  // namespace vorn::test
