// test-labels: integ
// Starting, probing, restarting and stopping the engine, with this program
// as the engine's stand-in. Started as
//   <program> <plan> serve --port <port>
// (the command line the application gives the engine, with this program as
// `node` and the plan file as the script), it serves a loopback stand-in on
// that port that checks the bearer token from VORNBRAIN_SERVE_TOKEN. The plan
// holds one search status a line, one line for each start (the last line
// for any later start); <plan>.log gets "listening <pid> <port>" and
// "request <pid> <path> <authorized 0|1> <X-Vorn-Warmup>" lines.
#include "commands/brain/sidecar/process.hpp"
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/shutdown.hpp"
#include "commands/brain/config/app_env.hpp"
#include "commands/brain/sidecar/activity.hpp"
#include "commands/brain/sidecar/init.hpp"
#include "commands/brain/sidecar/state.hpp"
#include "support/engine_standin.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/thread_count.hpp"

namespace fs = std::filesystem;
namespace cfg = vorn::commands::brain::config;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;
using namespace std::chrono_literals;

namespace {

void append_line(const std::string& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

int standin_engine(const std::string& plan, int port) {
  const std::string starts = plan + ".starts";
  const std::size_t n = lines_of(read_file_text(starts)).size();
  append_line(starts, std::to_string(::getpid()));
  const auto statuses = lines_of(read_file_text(plan));
  const std::string line = statuses.empty() ? "200" : statuses[std::min(n, statuses.size() - 1)];
  std::string status_line = line;
  if (line == "503 leave") {
    // A program this engine started in a session of its own goes on holding
    // the engine's socket after the engine and its tree are gone (its pid in
    // <plan>.left).
    const std::string left = plan + ".left";
    const std::string cmd = "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" + left + "'";
    if (std::system(cmd.c_str()) != 0) return 3;
    status_line = "503";
  }
  if (line == "slow") {
    // Much longer than all the probe's pauses together in these tests.
    std::this_thread::sleep_for(1s);
    status_line = "200";
  }
  if (line == "squat") {
    // Another program tries to take the port before this engine serves on
    // it; the engine goes on once that program has said how it fared.
    const fs::path dir = fs::path(plan).parent_path();
    write_file_text(dir / "squat-port", std::to_string(port));
    vorn::test::eventually([&] { return !read_file_text((dir / "squat.log").string()).empty(); });
    status_line = "200";
  }
  const int status = std::stoi(status_line);
  const char* token = std::getenv("VORNBRAIN_SERVE_TOKEN");
  const std::string expected = std::string("Bearer ") + (token ? token : "");
  const std::string log = plan + ".log";
  const std::string pid = std::to_string(::getpid());
  vorn::test::EngineStandin::Options o;
  o.port = port;
  // The socket the application bound and handed over, as the engine takes it.
  if (const char* fd = std::getenv("VORNBRAIN_LISTEN_FD")) o.listen_fd = std::atoi(fd);
  o.search_status = status;
  o.on_request = [&](const vorn::test::StandinRequest& r) {
    append_line(log, "request " + pid + " " + r.path + " " + (r.authorization == expected ? "1" : "0") + " " +
                         (r.warmup.empty() ? "-" : r.warmup));
  };
  vorn::test::EngineStandin server(o);
  if (server.port() != port) {
    append_line(log, "bind-failed " + pid + " " + std::to_string(port));
    return 3;
  }
  append_line(log, "listening " + pid + " " + std::to_string(port));
  server.run_forever();
  return 0;
}

// Holds a port the way another program would: bound, not listening, with
// SO_REUSEPORT so that it can join a stand-in that already listens there.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port, bool reuse_port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

class EngineProcess : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    local_ = tmp_.path / "local";
    brain_ = (tmp_.path / "brain").string();
    fs::create_directories(tmp_.path / "engine");
    plan_ = tmp_.path / "engine" / "vornbrain.js";
    const std::string local = local_.string();
    cfg::set_app_env_reader_for_test([local](const char* name) -> std::optional<std::string> {
      if (std::strcmp(name, "VORN_APP_LOCAL_DATA_DIR") == 0) return local;
      return std::nullopt;
    });
    (*state_->inner.lock())->token = "tok-" + std::to_string(::getpid());
    bins_ = {fs::read_symlink("/proc/self/exe").string(), plan_.string()};
  }
  void TearDown() override {
    sc::shutdown_brain_sidecar_on_exit(*state_);
    // A warm-up still talking to a stopped engine ends with its log line.
    EXPECT_TRUE(sc::wait_for_brain_work(vorn::test::kPatience));
    cfg::set_app_env_reader_for_test({});
    NoLeftoverProcesses::TearDown();
  }

  void plan(const std::string& statuses) { write_file_text(plan_, statuses); }
  std::vector<std::string> engine_log() { return lines_of(read_file_text(plan_.string() + ".log")); }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : engine_log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  int engine_pid() {
    auto l = state_->inner.lock();
    return (*l)->engine ? (*l)->engine->pid() : 0;
  }
  std::uint16_t state_port() { return (*state_->inner.lock())->port; }
  fs::path state_file() const { return local_ / "vornbrain-sidecars" / (vorn::sha1_hex(brain_) + ".json"); }
  fs::path lock_file() const { return local_ / "vornbrain-sidecars" / (vorn::sha1_hex(brain_) + ".lock"); }

  bool wait_for_line(const std::string& prefix) {
    return vorn::test::eventually([&] { return count(prefix) > 0; });
  }

  // The probe's pause: until the engine now held has said it listens (so
  // that every probe reaches it), then `pause`. `on_listening` runs once per
  // engine when it first listens.
  vorn::Clock probe_clock(std::chrono::milliseconds pause = 5ms,
                          std::function<void(int pid, int port)> on_listening = {}) {
    auto seen = std::make_shared<std::set<int>>();
    return vorn::Clock{vorn::Clock::real().now_ms, [this, pause, on_listening, seen](std::chrono::milliseconds) {
                         ++sleeps_;
                         const int pid = engine_pid();
                         if (pid != 0 && wait_for_line("listening " + std::to_string(pid) + " ") &&
                             seen->insert(pid).second && on_listening) {
                           on_listening(pid, state_port());
                         }
                         std::this_thread::sleep_for(pause);
                       }};
  }

  // A port held for the test (support/loopback_port.hpp): the engine binds it.
  std::uint16_t free_port() { return ports_.emplace_back().port(); }

  TempDir tmp_;
  std::vector<vorn::test::ReservedPort> ports_;
  fs::path local_, plan_;
  std::string brain_;
  std::shared_ptr<vorn::BrainState> state_ = std::make_shared<vorn::BrainState>();
  cfg::BrainBins bins_;
  std::atomic<int> sleeps_{0};
};

// Waits until a line starting with `prefix` was logged.
bool wait_for_log(const LogCapture& log, const std::string& prefix) {
  return vorn::test::eventually([&] {
    for (const auto& l : log.lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  });
}


}  // namespace

TEST_F(EngineProcess, AReadyEngineIsRecordedItsMarkerClearedAndWarmedUp) {
  plan("200");
  write_file_text(fs::path(brain_) / ".vornbrain-init-failed", "1");
  const std::uint16_t preferred = free_port();
  LogCapture log;
  ASSERT_TRUE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock()));
  const int pid = engine_pid();
  ASSERT_NE(pid, 0);
  EXPECT_EQ(state_port(), preferred);
  EXPECT_EQ(read_file_text(state_file()), "{\"pid\":" + std::to_string(pid) + ",\"port\":" +
                                              std::to_string(preferred) + "}");
  EXPECT_FALSE(fs::exists(fs::path(brain_) / ".vornbrain-init-failed"));
  EXPECT_FALSE(fs::exists(lock_file()));  // released on the way out
  // The probe and the warm-up carried the token; the command line does not.
  const std::string p = std::to_string(pid);
  EXPECT_EQ(count("request " + p + " /_api/search 1 -"), 1u);
  ASSERT_TRUE(wait_for_line("request " + p + " /_api/recall 1 1"));
  EXPECT_TRUE(wait_for_log(log, "INFO|brain sidecar warmup: background recall warmup succeeded in "));
  const std::string cmdline = read_file_text("/proc/" + p + "/cmdline");
  EXPECT_EQ(cmdline, bins_.node + '\0' + bins_.script + '\0' + "serve" + '\0' + "--port" + '\0' +
                         std::to_string(preferred) + '\0');
  EXPECT_TRUE(log.has("INFO|VornBrain daemon started (pid=" + p + ", port=" + std::to_string(preferred) + ")"));
  EXPECT_TRUE(log.has("INFO|VornBrain sidecar ready (port=" + std::to_string(preferred) + ", attempt=1)"));
  const std::string token = (*state_->inner.lock())->token;
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
  // The exit step stops it once; a second run finds nothing to do.
  sc::shutdown_brain_sidecar_on_exit(*state_);
  sc::shutdown_brain_sidecar_on_exit(*state_);
  EXPECT_EQ(log.count("INFO|VornBrain daemon stopped (pid=" + p + ")"), 1u);
  EXPECT_FALSE(vorn::test::process_alive(pid));
  EXPECT_TRUE(fs::exists(state_file()));  // the record outlives the engine
}

TEST_F(EngineProcess, AHeldPreferredPortMovesTheEngineToAPortTheSystemChooses) {
  plan("200");
  PortHolder held(0, false);
  ASSERT_GE(held.fd, 0);
  const auto preferred = static_cast<std::uint16_t>(held.port());
  ASSERT_TRUE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock()));
  EXPECT_NE(state_port(), preferred);
  auto port = sc::get_brain_port(*state_);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, state_port());
  EXPECT_EQ(count("listening " + std::to_string(engine_pid()) + " " + std::to_string(*port)), 1u);
}

// The port is bound and listening before the engine starts, and the engine
// serves on that very socket: another user's program that tries to take the
// port while the engine starts cannot, and so never sees the token.
TEST_F(EngineProcess, AnotherProgramCannotTakeThePortWhileTheEngineStarts) {
  plan("squat\n");
  const fs::path dir = plan_.parent_path();
  vorn::platform::SpawnOptions so;
  so.argv = {fs::read_symlink("/proc/self/exe").string(), "squat", dir.string()};
  so.stdout_mode = vorn::platform::OutputMode::Null;
  so.stderr_mode = vorn::platform::OutputMode::Null;
  auto other = vorn::platform::Child::spawn(so);
  ASSERT_TRUE(other) << other.error();
  const std::uint16_t preferred = free_port();
  LogCapture log;
  const bool ready = sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock());
  const auto squat_lines = lines_of(read_file_text((dir / "squat.log").string()));
  other->kill_tree_and_reap();
  EXPECT_EQ(squat_lines, std::vector<std::string>{"bind-failed"});
  ASSERT_TRUE(ready);
  EXPECT_EQ(state_port(), preferred);
  const std::string p = std::to_string(engine_pid());
  EXPECT_EQ(count("listening " + p + " " + std::to_string(preferred)), 1u);
  EXPECT_EQ(count("request " + p + " /_api/search 1 -"), 1u);
  EXPECT_EQ(lines_of(read_file_text(plan_.string() + ".starts")).size(), 1u);
  wait_for_line("request " + p + " /_api/recall");
}

// An engine that takes longer to start than all the probe's pauses together
// (a busy machine) is still the one that becomes ready: its socket listens
// from the start, so the first probe waits for its answer.
TEST_F(EngineProcess, AnEngineSlowerToStartThanThePausesIsWaitedFor) {
  plan("slow\n");
  const std::uint16_t preferred = free_port();
  const vorn::Clock short_pauses{vorn::Clock::real().now_ms, [this](std::chrono::milliseconds) {
                                   ++sleeps_;
                                   std::this_thread::sleep_for(5ms);
                                 }};
  LogCapture log;
  ASSERT_TRUE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, short_pauses));
  EXPECT_EQ(state_port(), preferred);
  EXPECT_EQ(lines_of(read_file_text(plan_.string() + ".starts")).size(), 1u);
  EXPECT_TRUE(log.has("INFO|VornBrain sidecar ready (port=" + std::to_string(preferred) + ", attempt=1)"));
  wait_for_line("request " + std::to_string(engine_pid()) + " /_api/recall");
}

TEST_F(EngineProcess, TheEngineEndsWhenTheApplicationIsKilled) {
  plan("200");
  vorn::platform::SpawnOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "app", plan_.string(), brain_, local_.string()};
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto app = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(app) << app.error();
  const fs::path pid_file = plan_.parent_path() / "engine-pid";
  vorn::test::eventually([&] { return !read_file_text(pid_file).empty(); });
  const std::string text = read_file_text(pid_file);
  ASSERT_FALSE(text.empty());
  const int engine = std::stoi(text);
  ASSERT_GT(engine, 0);
  // Ready, and the thread that started it has ended: the engine runs on.
  EXPECT_EQ(count("listening " + text + " "), 1u);
  EXPECT_TRUE(vorn::test::process_alive(engine));
  // The application is killed outright: no exit clean-up runs.
  app->signal(SIGKILL);
  app->wait();
  const bool gone = vorn::test::eventually([&] { return !vorn::test::process_alive(engine); });
  if (!gone) ::kill(engine, SIGKILL);  // what the application should have brought about
  EXPECT_TRUE(gone) << "the engine outlived the application";
}

TEST_F(EngineProcess, TheEngineIsRecordedBeforeItIsReady) {
  plan("503");
  const std::uint16_t preferred = free_port();
  std::optional<std::string> seen;
  std::thread boot([&] {
    sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock(5ms, [&](int pid, int port) {
      // While the application still waits for it.
      seen = read_file_text(state_file());
      EXPECT_EQ(*seen, "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + "}");
    }));
  });
  boot.join();
  ASSERT_TRUE(seen.has_value());
  // It never became ready and was stopped: its record went with it.
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(EngineProcess, AnEngineAnswering503IsProbedTenTimesAndStoppedWithoutARetry) {
  plan("503");
  const std::uint16_t preferred = free_port();
  LogCapture log;
  EXPECT_FALSE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock()));
  ASSERT_EQ(count("listening "), 1u);
  const std::string pid = lines_of(read_file_text(plan_.string() + ".starts"))[0];
  EXPECT_EQ(count("request " + pid + " /_api/search 1"), 10u);
  EXPECT_EQ(sleeps_.load(), 10);
  EXPECT_EQ(engine_pid(), 0);  // stopped at the retry step
  EXPECT_FALSE(vorn::test::process_alive(std::stoi(pid)));
  EXPECT_EQ(state_port(), preferred);
  EXPECT_FALSE(fs::exists(state_file()));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("not healthy"), std::string::npos) << l;
  EXPECT_TRUE(log.has("WARN|VornBrain sidecar did not become ready within 5 s (port=" + std::to_string(preferred) +
                      ") \u2014 continuing"));
}

TEST_F(EngineProcess, WhenTheFailedPortStaysHeldOneRetryRunsOnAnotherPort) {
  // The first engine leaves a program behind that keeps its port after the
  // engine is gone.
  plan("503 leave\n200\n");
  const std::uint16_t preferred = free_port();
  LogCapture log;
  const bool ready = sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock());
  const std::string left = read_file_text(plan_.string() + ".left");
  if (!left.empty()) ::kill(std::stoi(left), SIGKILL);
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(ready);
  const std::uint16_t retry = state_port();
  EXPECT_NE(retry, preferred);
  EXPECT_EQ(count("listening "), 2u);
  EXPECT_TRUE(log.has("WARN|VornBrain sidecar not healthy on port " + std::to_string(preferred) +
                      " \u2014 retrying on free port " + std::to_string(retry)));
  EXPECT_EQ(read_file_text(state_file()),
            "{\"pid\":" + std::to_string(engine_pid()) + ",\"port\":" + std::to_string(retry) + "}");
  wait_for_line("request " + std::to_string(engine_pid()) + " /_api/recall");
}

TEST_F(EngineProcess, AConcurrentStartForTheSameBrainReturnsAtOnceWithTheBusyWarning) {
  plan("503");
  const std::uint16_t preferred = free_port();
  std::atomic<bool> first_done{false};
  std::atomic<bool> release{false};
  // The first start's probes pause until the test lets them go on.
  const vorn::Clock held{vorn::Clock::real().now_ms, [&](std::chrono::milliseconds) {
                           ++sleeps_;
                           vorn::test::eventually([&] { return release.load(); });
                         }};
  std::thread first([&] {
    sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, held);
    first_done = true;
  });
  ASSERT_TRUE(wait_for_line("listening "));
  const int first_engine = engine_pid();
  LogCapture log;
  // Answered while the first start is still held in its probes.
  EXPECT_FALSE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock()));
  EXPECT_FALSE(first_done.load());
  release = true;
  EXPECT_TRUE(log.has("WARN|start_or_restart_brain_sidecar: another process is already starting a sidecar for '" +
                      brain_ + "' \u2014 skipping this attempt"));
  EXPECT_EQ(engine_pid(), first_engine);  // left alone
  EXPECT_TRUE(vorn::test::process_alive(first_engine));
  first.join();
  EXPECT_EQ(count("listening "), 1u);
}

TEST_F(EngineProcess, WhileShuttingDownNothingIsLockedStoppedOrStarted) {
  plan("200");
  ASSERT_TRUE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, free_port(), probe_clock()));
  const int running = engine_pid();
  fs::remove_all(local_);
  LogCapture log(LogCapture::Form::LevelMessage, vorn::log::Level::Debug);
  vorn::APP_SHUTTING_DOWN.store(true);
  const bool started = sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, free_port(), probe_clock());
  vorn::APP_SHUTTING_DOWN.store(false);
  EXPECT_FALSE(started);
  EXPECT_FALSE(fs::exists(local_));  // no lock file, not even its folder
  EXPECT_EQ(engine_pid(), running);
  EXPECT_TRUE(vorn::test::process_alive(running));
  EXPECT_TRUE(log.has("DEBUG|start_or_restart_brain_sidecar: app is shutting down \u2014 skipping spawn"));
  wait_for_line("request " + std::to_string(running) + " /_api/recall");
}

TEST_F(EngineProcess, AnEngineThatCannotBeCreatedKeepsTheAttemptedPort) {
  bins_.node = (tmp_.path / "no-node").string();
  const std::uint16_t preferred = free_port();
  LogCapture log;
  EXPECT_FALSE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, preferred, probe_clock()));
  EXPECT_EQ(state_port(), preferred);
  EXPECT_EQ(engine_pid(), 0);
  EXPECT_EQ(sleeps_.load(), 0);  // no probe was sent
  EXPECT_TRUE(log.has("WARN|VornBrain daemon failed to start on port " + std::to_string(preferred) +
                      ": No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(EngineProcess, ARestartReclaimsTheRecordedEngineAndRecordsTheNewOne) {
  plan("200");
  ASSERT_TRUE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, free_port(), probe_clock()));
  const int old = engine_pid();
  wait_for_line("request " + std::to_string(old) + " /_api/recall");
  const std::uint16_t old_port = state_port();
  LogCapture log;
  ASSERT_TRUE(sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, old_port, probe_clock()));
  const int now = engine_pid();
  EXPECT_NE(now, old);
  EXPECT_FALSE(vorn::test::process_alive(old));
  EXPECT_TRUE(log.has("WARN|brain sidecar: reclaiming a live sidecar (pid=" + std::to_string(old) + ", port=" +
                      std::to_string(old_port) + ") recorded for '" + brain_ +
                      "' \u2014 tree-killing before spawning a fresh one"));
  EXPECT_EQ(read_file_text(state_file()),
            "{\"pid\":" + std::to_string(now) + ",\"port\":" + std::to_string(state_port()) + "}");
  wait_for_line("request " + std::to_string(now) + " /_api/recall");
}

TEST_F(EngineProcess, TheExitStepEndsAStartInProgressAndWaitsForIt) {
  plan("503");
  std::atomic<bool> returned{false};
  bool ready = true;
  // A brain thread as the set-up's boot thread is: counted from its start.
  sc::BrainWork work;
  // Each probe's pause lasts until the exit has begun: a start that the exit
  // ends stops probing then; one left to run would use up its ten probes.
  const vorn::Clock until_exit{vorn::Clock::real().now_ms, [&](std::chrono::milliseconds) {
                                 ++sleeps_;
                                 vorn::test::eventually([] { return vorn::APP_SHUTTING_DOWN.load(); });
                               }};
  const std::uint16_t port = free_port();
  std::thread boot([&, work = std::move(work)] {
    ready = sc::start_or_restart_brain_sidecar(*state_, bins_, brain_, port, until_exit);
    returned = true;
  });
  ASSERT_TRUE(wait_for_line("listening "));
  const int engine = engine_pid();
  vorn::APP_SHUTTING_DOWN.store(true);
  sc::shutdown_brain_sidecar_on_exit(*state_);
  vorn::APP_SHUTTING_DOWN.store(false);
  EXPECT_TRUE(returned.load());  // the step waited for the thread
  EXPECT_FALSE(ready);
  EXPECT_LT(sleeps_.load(), 10) << "the start ran through all its probes";
  EXPECT_FALSE(vorn::test::process_alive(engine));
  EXPECT_EQ(count("listening "), 1u);  // no retry was started
  boot.join();
}

TEST_F(EngineProcess, TheExitStepEndsAnInitInProgress) {
  const fs::path script = tmp_.path / "slow-init.sh";
  write_file_text(script, "sleep 60\n");
  const cfg::BrainBins init_bins{"/bin/sh", script.string()};
  std::optional<vorn::Result<void>> outcome;
  sc::BrainWork work;
  std::thread boot([&, work = std::move(work)] { outcome = sc::run_brain_init(init_bins, brain_); });
  // Wait until the init runs (its sleep is our grandchild).
  EXPECT_TRUE(vorn::test::eventually([] { return vorn::test::live_descendants().size() >= 2; }));
  vorn::APP_SHUTTING_DOWN.store(true);
  sc::shutdown_brain_sidecar_on_exit(*state_);
  vorn::APP_SHUTTING_DOWN.store(false);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "init exited with status signal: 9 (SIGKILL) after 1/3 attempts");
  // Ended by the exit, not failed: no marker, no second attempt.
  EXPECT_FALSE(fs::exists(fs::path(brain_) / ".vornbrain-init-failed"));
  boot.join();
}

// Another user's program: once the engine has been given its port (the
// file <dir>/squat-port), it listens there itself and answers every request
// with 200, writing down the Authorization header it was sent.
int squatter(const std::string& dir) {
  const fs::path port_file = fs::path(dir) / "squat-port";
  while (!fs::exists(port_file) || read_file_text(port_file).empty()) std::this_thread::sleep_for(2ms);
  const int port = std::stoi(read_file_text(port_file));
  const std::string log = (fs::path(dir) / "squat.log").string();
  vorn::test::EngineStandin::Options o;
  o.port = port;
  o.on_request = [&](const vorn::test::StandinRequest& r) {
    append_line(log, "request " + r.path + " " + r.authorization);
  };
  vorn::test::EngineStandin server(o);
  append_line(log, server.port() == 0 ? "bind-failed" : "squatting " + std::to_string(port));
  server.run_forever();
  return 0;
}

// The application in a process of its own: starts the engine for `brain`
// from a thread that ends once the engine is ready (as the set-up's thread
// does), writes the engine's pid to <dir>/engine-pid, then waits to be killed.
int application(const std::string& plan, const std::string& brain, const std::string& local) {
  cfg::set_app_env_reader_for_test([local](const char* name) -> std::optional<std::string> {
    if (std::strcmp(name, "VORN_APP_LOCAL_DATA_DIR") == 0) return local;
    return std::nullopt;
  });
  auto state = std::make_shared<vorn::BrainState>();
  (*state->inner.lock())->token = "tok-app";
  const cfg::BrainBins bins{fs::read_symlink("/proc/self/exe").string(), plan};
  // Held (bound, not listening) for this process's life: the engine binds it.
  static vorn::test::ReservedPort held;
  std::thread boot([&] {
    sc::start_or_restart_brain_sidecar(*state, bins, brain, held.port());
  });
  boot.join();
  int pid = 0;
  if (auto l = state->inner.lock(); (*l)->engine) pid = (*l)->engine->pid();
  write_file_text(fs::path(plan).parent_path() / "engine-pid", std::to_string(pid));
  std::this_thread::sleep_for(600s);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "squat") == 0) return squatter(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "app") == 0) return application(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[2], "serve") == 0 && std::strcmp(argv[3], "--port") == 0) {
    return standin_engine(argv[1], std::atoi(argv[4]));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

TEST(BrainThreads, TheExitsWaitJoinsTheServicesThreads) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  sc::start_brain_thread("brain-test", [&] {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    finished = true;
  });
  EXPECT_EQ(vorn::test::threads_named("brain-test"), 1u);
  // Still running: the bounded wait gives up and leaves it to its owner.
  EXPECT_FALSE(sc::wait_for_brain_work(50ms));
  release = true;
  EXPECT_TRUE(sc::wait_for_brain_work(vorn::test::kPatience));
  // Joined by the time the wait returned.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(vorn::test::threads_named("brain-test"), 0u);
}
