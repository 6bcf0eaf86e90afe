// test-labels: integ
// The teams server across a whole run of the program (the IPC harness with
// the real start-up): with VORN_TEAMS_ENABLED=1 the set-up hook starts the
// shipped stand-in, `teams_health` reaches it, and the exit clean-up at the
// end of the input stops it with nothing left running.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class SetupAndExitTeamsServer : public vorn::test::TempHomeTest {
 protected:
  // Reads one line from the harness's output (empty after `wait`).
  std::string read_line(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string pending_;
};

}  // namespace

TEST_F(SetupAndExitTeamsServer, StartsWithTheFlagAnswersHealthAndStopsAtExit) {
  vorn::platform::SpawnOptions o;
  o.argv = {kHarness};
  o.cwd = home_.string();
  o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
  o.env.emplace_back("VORN_TEAMS_ENABLED", "1");
  o.env.emplace_back("SUPABASE_JWT_SECRET", "jwt-secret-of-this-run");
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto child = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  vorn::UniqueFd in = child->take_stdin();
  vorn::UniqueFd out = child->take_stdout();

  // The server starts on a thread of its own: ask until it answers (until
  // its port is stored, the default port is asked, where another program
  // may answer).
  const std::string data_dir = (home_ / "l" / "com.vorn.app" / "vorn" / "teams").string();
  json health;
  int id = 0;
  vorn::test::eventually([&] {
    ++id;
    const std::string request =
        json{{"id", id}, {"cmd", "teams_health"}, {"args", {{"accessToken", "tok-of-this-run"}}}}.dump() + "\n";
    if (::write(in.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return true;
    json answer;
    for (std::string line = read_line(out.get(), vorn::test::kPatience); !line.empty();
         line = read_line(out.get(), vorn::test::kPatience)) {
      answer = json::parse(line);
      if (answer.contains("id") && answer["id"] == id) break;
    }
    if (!answer.contains("ok")) return false;
    health = json::parse(answer["ok"].get<std::string>(), nullptr, false);
    return health.is_object() && health.value("dataDir", "") == data_dir;
  });
  ASSERT_FALSE(health.is_null()) << "the teams server never answered";
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["jwtSecret"], true);
  EXPECT_EQ(health["dataDir"], data_dir);

  // The end of the input ends the run through the exit clean-up.
  in.reset();
  auto status = child->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(status) << "the harness did not end";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());

  const std::string log =
      vorn::test::read_file_text(home_ / "l" / "com.vorn.app" / "logs" / "vorn-studio.log");
  EXPECT_NE(log.find("Teams server: dev script at "), std::string::npos) << log;
  EXPECT_NE(log.find("Teams sidecar started (pid="), std::string::npos);
  EXPECT_NE(log.find("Teams sidecar stopped (pid="), std::string::npos);
  EXPECT_EQ(log.find("tok-of-this-run"), std::string::npos);
  EXPECT_EQ(log.find("jwt-secret-of-this-run"), std::string::npos);
}
