// test-labels: integ
// The program's headless start (VORN_HEADLESS=1) ends cleanly at SIGTERM or at
// the end of its input.
#include <csignal>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/process_census.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(VORN_BINARY_DIR) + "/vorn-studio";

class VornStudio : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    home_ = fs::temp_directory_path() / ("vorn-studio-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(home_);
  }
  void TearDown() override {
    fs::remove_all(home_);
    NoLeftoverProcesses::TearDown();
  }
  vorn::platform::SpawnOptions options() {
    vorn::platform::SpawnOptions o;
    o.argv = {kProgram};
    o.env = {{"HOME", home_.string()}, {"LOCALAPPDATA", (home_ / "l").string()}, {"APPDATA", (home_ / "r").string()},
             {"VORN_HEADLESS", "1"}};
    o.stdin_mode = vorn::platform::StdinMode::Pipe;
    return o;
  }
  fs::path home_;
};

}  // namespace

TEST_F(VornStudio, ExitsCleanlyOnSigterm) {
  auto child = vorn::platform::Child::spawn(options());
  ASSERT_TRUE(child) << child.error();
  auto stdin_end = child->take_stdin();  // kept open: only the signal ends it
  // Running (loading the window libraries takes a moment before main runs).
  EXPECT_FALSE(child->wait_for(std::chrono::seconds(2)));
  ASSERT_TRUE(child->signal(SIGTERM));
  auto st = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
}

TEST_F(VornStudio, ExitsCleanlyAtEndOfInput) {
  auto child = vorn::platform::Child::spawn(options());
  ASSERT_TRUE(child) << child.error();
  {
    auto stdin_end = child->take_stdin();
  }  // closed here
  auto st = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
}
