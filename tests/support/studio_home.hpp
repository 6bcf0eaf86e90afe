#pragma once
// A temporary home folder for a program that a test starts (vorn-studio, the
// IPC harness), and the environment that puts vorn-studio's profile folders
// inside it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process_census.hpp"

namespace vorn::test {

// Base fixture: no process left behind (NoLeftoverProcesses), and `home_` a
// fresh folder, removed with everything in it once every process of the test
// has ended.
class TempHomeTest : public NoLeftoverProcesses {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path home_;
};

enum class StudioStart {
  Headless,  // VORN_HEADLESS=1: no window; the run ends at the end of its input
  Window,    // the real window on $DISPLAY
};

using EnvOverlay = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The environment overlay of a vorn-studio run inside `home`: HOME, the local
// profile base LOCALAPPDATA (home/l), the roaming one APPDATA (home/r), and
// the XDG data (home/d), config (home/c) and cache (home/k) folders. A window
// run gets no session bus (GTK would otherwise start one, and an
// accessibility bus, that outlive the program) and VORN_HEADLESS removed.
EnvOverlay studio_env(const std::filesystem::path& home, StudioStart start);

}  // namespace vorn::test
