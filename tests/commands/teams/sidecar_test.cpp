// test-labels: integ
// The teams server process for real: the shipped stand-in and a test fake
// started with node, the readiness probes, the stop, `teams_health` and the
// rule that a bearer token only goes to a server this program started.
#include "commands/teams/sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/shutdown.hpp"
#include "platform/net/listener_owner.hpp"
#include "platform/process/process.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorn;
using namespace vorn::commands::teams;
using vorn::test::LogCapture;
using vorn::test::TempDir;

namespace {

// The error of a result, or "<succeeded>".
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<succeeded>") : r.error();
}

// A plain HTTP server on 127.0.0.1 that records the Authorization header of
// every request.
class RecordingServer {
 public:
  RecordingServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mutex_);
        auth_.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
      }
      res.set_content("not ours", "text/plain");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    vorn::test::eventually([this] { return server_.is_running(); });
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> auth() {
    std::lock_guard<std::mutex> g(mutex_);
    return auth_;
  }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> auth_;
};

class TeamsSidecar : public vorn::test::NoLeftoverProcesses {
 protected:
  void TearDown() override {
    stop_teams_sidecar_for_exit(state_);
    NoLeftoverProcesses::TearDown();
  }

  TeamsServerLaunch launch(const fs::path& script) {
    TeamsServerLaunch l;
    l.node = "node";
    l.script = script;
    l.port = ports_.emplace_back().port();
    l.data_dir = (tmp_.path / "teams").string();
    return l;
  }
  static fs::path fake() { return fs::path(VORN_SOURCE_DIR) / "tests" / "fakes" / "teams_server_fake.js"; }

  // Waits until the fake has written its environment (it listens by then).
  nlohmann::json fake_env(const TeamsServerLaunch& l) {
    const fs::path file = fs::path(l.data_dir) / "env.json";
    EXPECT_TRUE(vorn::test::eventually([&] { return fs::exists(file); })) << "the fake never started";
    return nlohmann::json::parse(vorn::test::read_file_text(file));
  }

  int child_pid() {
    auto l = state_->inner.lock();
    return (*l)->process ? (*l)->process->pid() : -1;
  }

  TempDir tmp_;
  std::vector<vorn::test::ReservedPort> ports_;
  std::shared_ptr<TeamsSidecarState> state_ = std::make_shared<TeamsSidecarState>();
};

}  // namespace

TEST_F(TeamsSidecar, TheScriptIsFoundAtTheDevelopmentPathThenBesideTheProgram) {
  const fs::path dev = tmp_.path / "dev" / "VornBrain-Teams" / "dist" / "server" / "main.js";
  const fs::path exe_dir = tmp_.path / "bin";
  const fs::path prod = exe_dir / "resources" / "teams-server" / "main.js";
  LogCapture logs(LogCapture::Form::LevelTargetMessage, log::Level::Debug);

  EXPECT_FALSE(resolve_teams_server_script_in(dev, exe_dir));
  EXPECT_FALSE(resolve_teams_server_script_in(dev, std::nullopt));
  vorn::test::write_file_text(prod, "// prod");
  EXPECT_EQ(resolve_teams_server_script_in(dev, exe_dir), prod);
  vorn::test::write_file_text(dev, "// dev");
  EXPECT_EQ(resolve_teams_server_script_in(dev, exe_dir), dev);

  const std::string not_found = "INFO|app_lib::teams_sidecar|Teams server: script not found (sidecar will not start)";
  const std::string dev_missing = "DEBUG|app_lib::teams_sidecar|Teams server: dev script not found at " +
                                  dev.string() + " \u2014 checking prod path";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{dev_missing, not_found, dev_missing, not_found, dev_missing,
                                      "INFO|app_lib::teams_sidecar|Teams server: prod script at " + prod.string(),
                                      "INFO|app_lib::teams_sidecar|Teams server: dev script at " + dev.string()}));

  // A developer's build lays out the development script (the shipped stand-in).
  auto real = resolve_teams_server_script();
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, teams_dev_script_path());
  EXPECT_EQ(fs::canonical(*real), fs::canonical(fs::path(VORN_SOURCE_DIR) / "resources" / "teams-server" / "main.js"));
}

TEST_F(TeamsSidecar, TheShippedServerStartsAnswersAndStopsWithNothingLeft) {
  auto real = resolve_teams_server_script();
  ASSERT_TRUE(real);
  TeamsServerLaunch l = launch(*real);
  l.jwt_secret = "jwt-secret-never-logged";
  l.auth_mode = "jwt";
  LogCapture logs(LogCapture::Form::LevelMessage, log::Level::Trace);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_teams_sidecar(*state_, l));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  const int pid = child_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(logs.has(fmt::format("INFO|Teams sidecar started (pid={}, port={})", pid, l.port)));
  // Node may take longer than the first wait to listen on a busy machine:
  // whichever attempt found it healthy is logged.
  const std::string healthy = fmt::format("INFO|Teams sidecar healthy (port={}, attempt=", l.port);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& x) { return x.starts_with(healthy); }));

  auto body = teams_health(std::nullopt, *state_);
  ASSERT_TRUE(body) << body.error();
  auto health = nlohmann::json::parse(*body);
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["authMode"], "jwt");
  EXPECT_EQ(health["jwtSecret"], true);
  EXPECT_EQ(health["dataDir"], l.data_dir);
  EXPECT_TRUE(teams_health(std::string("tok"), *state_));

  stop_teams_sidecar_for_exit(state_);
  EXPECT_TRUE(logs.has(fmt::format("INFO|Teams sidecar stopped (pid={})", pid)));
  EXPECT_FALSE(vorn::test::process_alive(pid));
  EXPECT_TRUE(vorn::test::live_descendants().empty());
  // A second stop finds nothing and says nothing.
  const auto count = logs.lines().size();
  stop_teams_sidecar_for_exit(state_);
  EXPECT_EQ(logs.lines().size(), count);

  // Nothing listens any more: the port the start stored is asked.
  auto gone = teams_health(std::nullopt, *state_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind(fmt::format("teams_health: error sending request for url (http://127.0.0.1:{}/health): ",
                                           l.port),
                               0),
            0u)
      << gone.error();
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("jwt-secret-never-logged"), std::string::npos) << line;
}

TEST_F(TeamsSidecar, AServerThatAnswers503GivesTenAttemptLinesAndStaysRunning) {
  TeamsServerLaunch l = launch(fake());
  vorn::test::write_file_text(fs::path(l.data_dir) / "health-status", "503");
  LogCapture logs(LogCapture::Form::LevelMessage, log::Level::Debug);
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, l));
  }
  fake_env(l);
  std::vector<std::chrono::milliseconds> sleeps;
  EXPECT_FALSE(
      wait_teams_sidecar_healthy(l.port, child_pid(), [&](std::chrono::milliseconds d) { sleeps.push_back(d); }));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, 500ms));

  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    expected.push_back(fmt::format("DEBUG|Teams sidecar /health returned 503 Service Unavailable (attempt {})", attempt));
  }
  expected.push_back(fmt::format("WARN|Teams sidecar did not become healthy within 5 s (port={})", l.port));
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 11, lines.end()), expected);

  // The child stays; its answer, whatever the status, is the health text.
  const int pid = child_pid();
  EXPECT_TRUE(vorn::test::process_alive(pid));
  EXPECT_EQ(teams_health(std::nullopt, *state_).value_or("<err>"), R"({"auth":null})");
}

TEST_F(TeamsSidecar, TheBearerTokenGoesOnlyToTheServerThisProgramStartedAndRuns) {
  TeamsServerLaunch l = launch(fake());
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, l));
  }
  fake_env(l);
  EXPECT_EQ(teams_health(std::string("tok-1"), *state_).value_or("<err>"), R"({"auth":"Bearer tok-1"})");
  EXPECT_EQ(teams_health(std::string(""), *state_).value_or("<err>"), R"({"auth":null})");
  EXPECT_EQ(teams_health(std::nullopt, *state_).value_or("<err>"), R"({"auth":null})");
  EXPECT_EQ(error_of(teams_health(std::string("tok\r\nX-Other: 1"), *state_)),
            "teams_health: builder error: invalid HTTP header value");

  // Our server ended; something else now answers on the port.
  const int pid = child_pid();
  ::kill(pid, SIGKILL);
  // Gone as the program sees it: the leader turns zombie before the last of
  // its threads has ended, and only then does its pidfd report the end.
  auto ended = [&] {
    auto lock = state_->inner.lock();
    return !(*lock)->process || (*lock)->process->handle().has_exited();
  };
  ASSERT_TRUE(vorn::test::eventually(ended));
  RecordingServer stranger;
  (*state_->inner.lock())->port = stranger.port();
  EXPECT_EQ(teams_health(std::string("tok-2"), *state_).value_or("<err>"), "not ours");

  // No server of ours at all (the feature is off).
  TeamsSidecarState never_started;
  (*never_started.inner.lock())->port = stranger.port();
  EXPECT_EQ(teams_health(std::string("tok-3"), never_started).value_or("<err>"), "not ours");
  EXPECT_EQ(stranger.auth(), (std::vector<std::string>{"<none>", "<none>"}));
}

TEST_F(TeamsSidecar, TheServerGetsItsVariablesAndInheritsTheRest) {
  platform::set_child_env_var("VORN_TEAMS_TEST_INHERIT", "inherited");
  TeamsServerLaunch with = launch(fake());
  with.auth_mode = "jwt";
  with.jwt_secret = "s3cret";
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, with));
  }
  auto env = fake_env(with);
  EXPECT_EQ(env["VBT_PORT"], std::to_string(with.port));
  EXPECT_EQ(env["VBT_LISTEN_FD"], "3");
  EXPECT_EQ(env["VBT_DATA_DIR"], with.data_dir);
  EXPECT_EQ(env["TEAMS_AUTH_MODE"], "jwt");
  EXPECT_EQ(env["SUPABASE_JWT_SECRET"], "s3cret");
  EXPECT_EQ(env["VORN_TEAMS_TEST_INHERIT"], "inherited");
  stop_teams_sidecar_for_exit(state_);

  // Empty values are not set: whatever the program's environment holds goes through.
  platform::set_child_env_var("TEAMS_AUTH_MODE", "from-the-environment");
  TeamsServerLaunch without = launch(fake());
  without.data_dir = (tmp_.path / "teams2").string();
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, without));
  }
  auto env2 = fake_env(without);
  EXPECT_EQ(env2["TEAMS_AUTH_MODE"], "from-the-environment");
  EXPECT_TRUE(env2["SUPABASE_JWT_SECRET"].is_null());
}

TEST_F(TeamsSidecar, AFailedSpawnKeepsThePortAndNoChild) {
  TeamsServerLaunch l = launch(fake());
  l.node = (tmp_.path / "no-such-node").string();
  LogCapture logs(LogCapture::Form::LevelMessage, log::Level::Debug);
  EXPECT_FALSE(start_teams_sidecar(*state_, l));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN|Teams sidecar failed to spawn: No such file or directory (os error 2)"});
  auto lock = state_->inner.lock();
  EXPECT_EQ((*lock)->port, l.port);
  EXPECT_FALSE((*lock)->process);
}

// A server of ours that takes each probe and never answers.
TEST_F(TeamsSidecar, ProbesHoldNoLockAndGiveUpEachAfterOneSecond) {
  TeamsServerLaunch l = launch(fake());
  vorn::test::write_file_text(fs::path(l.data_dir) / "health-status", "silent");
  LogCapture logs(LogCapture::Form::LevelMessage, log::Level::Debug);
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread boot([&] {
    EXPECT_FALSE(start_teams_sidecar(*state_, l));
    done = true;
  });
  auto probes = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find("Teams sidecar /health connect failed: ") != std::string::npos;
    return n;
  };
  // Mid-wait the state is free: while the test holds its lock, the probes go on.
  ASSERT_TRUE(vorn::test::eventually([&] { return probes() >= 1; }));
  {
    auto lock = state_->inner.lock();
    const std::size_t before = probes();
    EXPECT_TRUE(vorn::test::eventually([&] { return probes() > before || done; }));
    EXPECT_GT(probes(), before) << "the probes waited for the state's lock";
    EXPECT_FALSE(done);
  }
  boot.join();
  // Ten pauses of 500 ms and ten probes of a second each, at least.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
  std::size_t timed_out = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("Teams sidecar /health connect failed: ") != std::string::npos &&
        line.find("timed out") != std::string::npos) {
      ++timed_out;
    }
  }
  EXPECT_EQ(timed_out, 10u);
}

// The port listens before the server starts, on the very socket the server
// then serves on: another program that tries to take it while the server
// starts cannot, whether it binds the way Node.js does (SO_REUSEADDR) or
// also asks to share the port (SO_REUSEPORT).
TEST_F(TeamsSidecar, AnotherProgramCannotTakeThePortWhileTheServerStarts) {
  TeamsServerLaunch l = launch(fake());
  vorn::test::write_file_text(fs::path(l.data_dir) / "hold", "");
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, l));
  }
  const int pid = child_pid();
  const std::uint16_t port = (*state_->inner.lock())->port;
  EXPECT_EQ(port, l.port);
  // The server has started and does not serve yet.
  ASSERT_TRUE(vorn::test::eventually([&] { return fs::exists(fs::path(l.data_dir) / "holding"); }));
  EXPECT_FALSE(fs::exists(fs::path(l.data_dir) / "env.json"));
  for (const bool reuse_port : {false, true}) {
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    const int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (reuse_port) ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(other, 16) == 0;
    ::close(other);
    EXPECT_FALSE(taken) << "another program took the port (SO_REUSEPORT " << reuse_port << ")";
  }
  // It is the server's alone already.
  EXPECT_TRUE(platform::loopback_listener_belongs_to(port, pid));

  vorn::test::write_file_text(fs::path(l.data_dir) / "go", "");
  EXPECT_TRUE(wait_teams_sidecar_healthy(port, pid, [](std::chrono::milliseconds) {}));
  auto env = fake_env(l);
  EXPECT_EQ(env["VBT_PORT"], std::to_string(port));
  EXPECT_EQ(env["VBT_LISTEN_FD"], "3");
}

// A preferred port that something else listens on: the server is handed a
// listener on a port the system chooses, and that is the port stored.
TEST_F(TeamsSidecar, ATakenPreferredPortMovesTheServerToAnother) {
  RecordingServer other;
  TeamsServerLaunch l = launch(fake());
  l.port = other.port();
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, l));
  }
  const std::uint16_t port = (*state_->inner.lock())->port;
  EXPECT_NE(port, other.port());
  EXPECT_NE(port, 0);
  EXPECT_TRUE(wait_teams_sidecar_healthy(port, child_pid(), [](std::chrono::milliseconds) {}));
  EXPECT_EQ(fake_env(l)["VBT_PORT"], std::to_string(port));
  EXPECT_EQ(teams_health(std::string("tok"), *state_).value_or("<err>"), R"({"auth":"Bearer tok"})");
  EXPECT_TRUE(other.auth().empty());
}

// Readiness is our server's answer: whatever else listens on the port is
// never asked, even when it would answer 200.
TEST_F(TeamsSidecar, TheReadinessWaitAsksNothingButTheServerItStarted) {
  TeamsServerLaunch l = launch(fake());
  {
    auto lock = state_->inner.lock();
    ASSERT_TRUE(spawn_teams_sidecar(**lock, l));
  }
  fake_env(l);
  RecordingServer stranger;
  LogCapture logs(LogCapture::Form::LevelMessage, log::Level::Debug);
  EXPECT_FALSE(wait_teams_sidecar_healthy(stranger.port(), child_pid(), [](std::chrono::milliseconds) {}));
  EXPECT_TRUE(stranger.auth().empty());
  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    expected.push_back(fmt::format("DEBUG|Teams sidecar /health: nothing of the server (pid {}) listens on port {} "
                                   "(attempt {})",
                                   child_pid(), stranger.port(), attempt));
  }
  expected.push_back(fmt::format("WARN|Teams sidecar did not become healthy within 5 s (port={})", stranger.port()));
  EXPECT_EQ(logs.lines(), expected);
}

TEST_F(TeamsSidecar, APoisonedLockIsLoggedByTheExitStop) {
  try {
    auto lock = state_->inner.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_->inner.is_poisoned());
  LogCapture logs;
  stop_teams_sidecar_for_exit(state_);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN|app exit: teams sidecar lock failed: poisoned lock: another task failed inside"});
  state_ = std::make_shared<TeamsSidecarState>();
}

TEST_F(TeamsSidecar, AnExitUnderWayEndsTheWaitWithoutAWord) {
  RecordingServer server;  // would answer, if it were asked
  LogCapture logs(LogCapture::Form::LevelMessage, log::Level::Trace);
  std::vector<std::chrono::milliseconds> sleeps;
  APP_SHUTTING_DOWN.store(true);
  const bool healthy =
      wait_teams_sidecar_healthy(server.port(), ::getpid(), [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  APP_SHUTTING_DOWN.store(false);
  EXPECT_FALSE(healthy);
  EXPECT_EQ(sleeps.size(), 1u);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(server.auth().empty());
}
