// test-labels: xvfb
// The program opens its window "main" on the display, keeps running when its
// input ends (it is a window program), and ends cleanly at SIGTERM.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/shell_driver.hpp"
#include "support/studio_home.hpp"

namespace fs = std::filesystem;

namespace {

class VornStudioWindow : public vorn::test::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run (scripts/test does)";
    TempHomeTest::SetUp();
  }
};

std::string run(std::vector<std::string> argv) {
  vorn::platform::SpawnOptions o;
  o.argv = std::move(argv);
  auto out = vorn::platform::run_and_collect(o);
  if (!out || !out->status.success()) return {};
  return out->stdout_bytes;
}

// The size ("1440x900") of the top-level window titled "Vorn" that belongs to
// process `pid`, or empty while there is none. Other tests may show windows
// of the same title on the display at the same time.
std::string window_of(int pid) {
  std::string tree = run({"xwininfo", "-root", "-tree"});
  std::size_t pos = 0;
  while ((pos = tree.find("\"Vorn\": (", pos)) != std::string::npos) {
    auto line_start = tree.rfind('\n', pos) + 1;
    auto line_end = tree.find('\n', pos);
    std::string line = tree.substr(line_start, line_end - line_start);
    pos = line_end;
    auto id_start = line.find("0x");
    if (id_start == std::string::npos) continue;
    std::string id = line.substr(id_start, line.find(' ', id_start) - id_start);
    std::string prop = run({"xprop", "-id", id, "_NET_WM_PID"});
    if (prop.find("= " + std::to_string(pid)) == std::string::npos) continue;
    // "...)  1440x900+0+0  +0+0"
    auto close = line.rfind(')');
    std::string rest = line.substr(close + 1);
    auto first = rest.find_first_not_of(' ');
    auto plus = rest.find('+', first);
    return rest.substr(first, plus - first);
  }
  return {};
}

}  // namespace

TEST_F(VornStudioWindow, OpensTheWindowAndEndsOnSigterm) {
  vorn::platform::SpawnOptions o;
  o.argv = {std::string(VORN_BINARY_DIR) + "/vorn-studio"};
  o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Window);
  auto child = vorn::platform::Child::spawn(o);  // input from /dev/null: ends at once
  ASSERT_TRUE(child) << child.error();
  std::string geometry;
  EXPECT_TRUE(vorn::test::wait_until([&] { return !(geometry = window_of(child->pid())).empty(); },
                                     std::chrono::seconds(60)))
      << "no window named Vorn appeared";
  EXPECT_EQ(geometry, "1440x900");
  EXPECT_FALSE(child->try_wait()) << "the program ended although its window was open";
  ASSERT_TRUE(child->signal(SIGTERM));
  auto st = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  
}
