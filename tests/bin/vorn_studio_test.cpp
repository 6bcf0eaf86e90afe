// test-labels: integ
// The program's headless start (VORN_HEADLESS=1) ends cleanly at SIGTERM or at
// the end of its input.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/patience.hpp"
#include "support/studio_home.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(VORN_BINARY_DIR) + "/vorn-studio";

class VornStudio : public vorn::test::TempHomeTest {
 protected:
  vorn::platform::SpawnOptions options() {
    vorn::platform::SpawnOptions o;
    o.argv = {kProgram};
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    o.stdin_mode = vorn::platform::StdinMode::Pipe;
    return o;
  }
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

TEST_F(VornStudio, StartCopiesTheLegacyProfileAndLeavesTheMarker) {
  const fs::path old_roaming = home_ / "r" / "com.vorn.dev";
  fs::create_directories(old_roaming);
  { std::ofstream(old_roaming / "brain-config.json") << "{\"a\":1}"; }
  auto child = vorn::platform::Child::spawn(options());
  ASSERT_TRUE(child) << child.error();
  // The set-up hook logs the report once logging exists. An end of input
  // that comes before the hook ran ends the run without it, so the input
  // stays open until the log file has the report.
  const fs::path log_file = home_ / "l" / "com.vorn.app" / "logs" / "vorn-studio.log";
  auto log_text = [&] {
    std::ifstream log(log_file);
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  };
  {
    auto stdin_end = child->take_stdin();
    EXPECT_TRUE(vorn::test::eventually(
        [&] { return log_text().find("profile migration: brain-config.json copied") != std::string::npos; }));
  }  // closed here: the run ends
  auto st = child->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  const fs::path marker = home_ / "l" / "com.vorn.app" / ".migrated-from-com.vorn.dev";
  ASSERT_TRUE(fs::exists(marker));
  std::ifstream in(marker);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("brain-config.json: Copied"), std::string::npos) << content;
  std::ifstream copied(home_ / "r" / "com.vorn.app" / "brain-config.json");
  std::string copy((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  EXPECT_EQ(copy, "{\"a\":1}");
  EXPECT_TRUE(fs::exists(old_roaming / "brain-config.json"));  // the old profile is left as it was
  const std::string text = log_text();
  EXPECT_NE(text.find("profile migration: brain-config.json copied"), std::string::npos) << text;
}

TEST_F(VornStudio, RegistersItselfAsTheHandlerOfItsLinks) {
  const fs::path entry = home_ / "d" / "applications" / "com.vorn.app.desktop";
  auto child = vorn::platform::Child::spawn(options());
  ASSERT_TRUE(child) << child.error();
  {
    // The set-up hook registers the scheme early; the input stays open until
    // it has.
    auto stdin_end = child->take_stdin();
    EXPECT_TRUE(vorn::test::eventually([&] { return fs::exists(home_ / "c" / "mimeapps.list"); }));
  }
  auto st = child->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  std::ifstream in(entry);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("Exec=" + kProgram + " %u\n"), std::string::npos) << content;
  std::ifstream list_in(home_ / "c" / "mimeapps.list");
  std::string list((std::istreambuf_iterator<char>(list_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(list.find("x-scheme-handler/vorn=com.vorn.app.desktop"), std::string::npos) << list;
}
