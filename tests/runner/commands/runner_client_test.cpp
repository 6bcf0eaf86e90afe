// test-labels: integ
// The runner daemon's client: the gate, the state file it reads, the health
// probe and its time limit, and ensure-started with the real vorn-warden
// (started detached, found beside the program, ended by the test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "runner/commands/runner_client.hpp"
#include "support/loopback_port.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/warden_process.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorn::runner::commands::RunnerClientContext;
using vorn::runner::commands::runner_ensure_started;
using vorn::runner::commands::runner_status;
using vorn::test::write_file_text;

namespace {

// Stands in for the process environment and knows a single variable, so a test doesn't depend on
// what the machine has set. The value is captured by copy because the reader outlives this call.
vorn::EnvReader gate(std::optional<std::string> value) {
  return [value](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "VORN_RUNNER") return value;
    return std::nullopt;
  };
}

class RunnerClient : public vorn::test::NoLeftoverProcesses {
 protected:
  // Builds what the client functions need from the fixture's paths. The default gate value is the
  // empty string, which already opens the gate: what counts is that the variable is set, not what
  // it says.
  RunnerClientContext ctx(std::optional<std::string> gate_value = "") {
    RunnerClientContext c;
    c.env = gate(gate_value);
    c.local_data = local_;
    // Reads exe_ when it is called and not when the context is built, and counts the calls so that
    // a test can show that the program's path was never asked for.
    c.current_exe = [this]() -> vorn::Result<fs::path> {
      ++exe_lookups_;
      return exe_;
    };
    return c;
  }
  // The client's own state, with port and token. It sits one folder below the daemon's instance
  // file of the same name; the two are easily confused.
  void write_state(const std::string& text) { write_file_text(local_ / "vorn-warden" / "state.json", text); }
  // The daemon's instance file, as it writes it once it holds its lock.
  void write_instance(int pid) { write_file_text(local_ / "state.json", "{\"pid\":" + std::to_string(pid) + "}"); }

  json status(const RunnerClientContext& c) {
    auto r = runner_status(c);
    EXPECT_TRUE(r) << r.error();
    // A failed call is recorded and gives a null value, so the caller's comparison fails normally
    // instead of reading a result that isn't there.
    return r ? *r : json();
  }

  vorn::test::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path local_ = dir_.path / "com.vorn.app";
  fs::path exe_ = fs::path(VORN_BINARY_DIR) / "vorn-studio";
  int exe_lookups_ = 0;
};

// A loopback socket that accepts connections into its backlog and never
// answers.
struct Squatter {
  int fd = -1;
  std::uint16_t port = 0;
  Squatter() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Squatter() { ::close(fd); }
};

}  // namespace

TEST_F(RunnerClient, AClosedGateAnswersAtOnceAndTouchesNothing) {
  // Two ways to be closed: the variable isn't set, or its bytes aren't valid UTF-8.
  for (auto closed : {std::optional<std::string>(), std::optional<std::string>("\xff\xfe")}) {
    auto c = ctx(closed);
    c.local_data.reset();  // would be an error if it were looked at
    EXPECT_EQ(status(c).dump(), R"({"enabled":false,"running":false})");
    auto started = runner_ensure_started(c);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->dump(), R"({"enabled":false,"started":false})");
  }
  // Neither the program's path nor the data folder was touched, so a closed gate costs no lookups.
  EXPECT_EQ(exe_lookups_, 0);
  EXPECT_FALSE(fs::exists(local_));
}

TEST_F(RunnerClient, AnOpenGateNeedsTheDataFolder) {
  // Even "0" opens the gate, so the missing data folder is now noticed and reported by both
  // functions with the same text.
  auto c = ctx("0");
  c.local_data.reset();
  auto r = runner_status(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to get data dir: the local data folder could not be resolved");
  auto e = runner_ensure_started(c);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), r.error());
}

// The real daemon keeps running while its state file is replaced again and again. Each "running":
// false below therefore comes from what the file says, not from a daemon that went away.
TEST_F(RunnerClient, ReportsARunningDaemonAndWhatTheStateFileGives) {
  const std::string token = "3b0f2f5e-51b8-4f7a-8d55-0c6a9e1d2b77";
  vorn::test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  fs::create_directories(local_);
  vorn::test::write_runner_state(local_, port, token);
  auto daemon = vorn::test::WardenProcess::start(local_.string());
  // Waits until the daemon is listening; asking earlier could find a closed port.
  ASSERT_TRUE(daemon.wait_for_stderr("Listening on")) << daemon.stderr_text();
  const std::string p = std::to_string(port);

  json running = status(ctx());
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["port"], port);
  EXPECT_EQ(running["health"]["pid"], daemon.pid());
  EXPECT_EQ(running["health"]["missions"], 0);
  // JSON objects are dumped with their keys in ascending order, so "health" comes straight after
  // "enabled".
  EXPECT_EQ(running.dump().rfind("{\"enabled\":true,\"health\":{", 0), 0u) << running.dump();

  struct Case {
    std::string state;
    std::string answer;
  };
  // The answers show how far the file was understood. A missing or negative port gives 0, as does
  // text that isn't JSON; 65537 is 65536 + 1 and so gives 1. A file that isn't UTF-8 gives no port
  // at all, just like the missing file checked after the loop.
  const std::vector<Case> cases = {
      // A stale token: the daemon answers 401.
      {R"({"port":)" + p + R"(,"token":"old"})", R"({"enabled":true,"port":)" + p + R"(,"running":false})"},
      {R"({"port":)" + p + "}", R"({"enabled":true,"port":)" + p + R"(,"running":false})"},
      // Low 16 bits of the port: 65537 is port 1.
      {R"({"port":65537,"token":"x"})", R"({"enabled":true,"port":1,"running":false})"},
      {R"({"token":")" + token + "\"}", R"({"enabled":true,"port":0,"running":false})"},
      {R"({"port":-1,"token":"x"})", R"({"enabled":true,"port":0,"running":false})"},
      {"not json", R"({"enabled":true,"port":0,"running":false})"},
      {"{\"port\":" + p + ",\"token\":\"\xff\"}", R"({"enabled":true,"running":false})"},
  };
  for (const auto& c : cases) {
    write_state(c.state);
    EXPECT_EQ(status(ctx()).dump(), c.answer) << c.state;
  }
  fs::remove(local_ / "vorn-warden" / "state.json");
  EXPECT_EQ(status(ctx()).dump(), R"({"enabled":true,"running":false})");
}

// An answer from the daemon counts as running even if its body can't be parsed; "health" is then
// null instead of the call failing.
TEST_F(RunnerClient, AnEmptyOrNonJsonAnswerIsHealthNull) {
  httplib::Server server;
  std::mutex mutex;
  std::string seen_auth;
  std::string body;
  // The handler runs on the server's threads while the test changes the body, hence the mutex
  // around both strings.
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> l(mutex);
    seen_auth = req.get_header_value("Authorization");
    res.set_content(body, "text/plain");
  });
  // Bound before the thread starts, so the port is known and connections can queue; the check
  // below may still return early because no thread has to be joined yet.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  // The server must really be serving before the test goes on, as stop() at the end is meant for a
  // running server.
  vorn::test::eventually([&] { return server.is_running(); });
  write_state(R"({"port":)" + std::to_string(port) + R"(,"token":"tok"})");
  write_instance(::getpid());  // this process plays the daemon
  const std::string p = std::to_string(port);
  // An empty body, text that isn't JSON, and JSON cut off in the middle.
  for (std::string answer : {"", "ok", "{\"up\":tru"}) {
    {
      std::lock_guard<std::mutex> l(mutex);
      body = answer;
    }
    EXPECT_EQ(status(ctx()).dump(), R"({"enabled":true,"health":null,"port":)" + p + R"(,"running":true})")
        << answer;
  }
  {
    std::lock_guard<std::mutex> l(mutex);
    body = R"({"b":[1],"a":"x"})";
  }
  // Passed on as parsed (keys in ascending order, as every answer).
  EXPECT_EQ(status(ctx()).dump(), R"({"enabled":true,"health":{"a":"x","b":[1]},"port":)" + p + R"(,"running":true})");
  EXPECT_EQ(seen_auth, "Bearer tok");
  // Makes the serving call return, so that the join can finish; destroying the thread object
  // without joining would end the program.
  server.stop();
  serving.join();
}

// The instance file names this process, which does hold the port, so the client goes on to ask and
// has to be stopped by its own time limit.
TEST_F(RunnerClient, ADaemonThatNeverAnswersCostsAtMostTheProbeLimit) {
  Squatter squatter;
  write_state(R"({"port":)" + std::to_string(squatter.port) + R"(,"token":"tok"})");
  write_instance(::getpid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status(ctx()).dump(),
            R"({"enabled":true,"port":)" + std::to_string(squatter.port) + R"(,"running":false})");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the client really waited for an answer and didn't give up at once;
  // the upper one is generous to allow for a busy machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, vorn::test::kPatience);
}

// The client must find out who is listening before it sends anything. The Python program appends
// each Authorization header it receives to a file, so even a single request would leave evidence.
TEST_F(RunnerClient, AProgramOnThePortThatIsNotTheDaemonNeverGetsTheToken) {
  // Another user's program on the daemon's port, started before the
  // application asks: it answers /health and writes down what it was sent.
  vorn::test::ReservedPort held;  // the program binds it (address reuse) while it is held
  const std::uint16_t port = held.port();
  const fs::path seen = dir_.path / "seen";
  vorn::platform::SpawnOptions o;
  o.argv = {"python3", "-c",
            "import http.server,sys\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "  def do_GET(self):\n"
            "    open(sys.argv[2],'a').write(str(self.headers.get('Authorization'))+'\\n')\n"
            "    self.send_response(200); self.send_header('Content-Length','2'); self.end_headers();"
            " self.wfile.write(b'{}')\n"
            "  def log_message(self,*a): pass\n"
            "s=http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H); print('up',flush=True); s.serve_forever()\n",
            std::to_string(port), seen.string()};
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto other = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(other) << other.error();
  char up[4] = {};
  vorn::UniqueFd out = other->take_stdout();
  // Blocks until the program prints "up", which it does after its server has been bound to the
  // port. Without this wait the refusals below could simply come from a closed port.
  ASSERT_GT(::read(out.get(), up, sizeof up), 0);
  write_state(R"({"port":)" + std::to_string(port) + R"(,"token":"tok"})");
  const std::string refused = R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"running":false})";
  vorn::platform::SpawnOptions so;
  so.argv = {"sleep", "30"};
  // Supplies a pid that is alive but has nothing to do with the port, so being alive can't be
  // enough to pass.
  auto sleeper = vorn::platform::Child::spawn(so);
  ASSERT_TRUE(sleeper) << sleeper.error();
  // No instance file; one naming a live process that is not the listener
  // (another program, or this one, its parent); one naming a pid nobody
  // holds; one that is not an instance file.
  fs::remove(local_ / "state.json");
  EXPECT_EQ(status(ctx()).dump(), refused);
  for (int pid : {sleeper->pid(), static_cast<int>(::getpid()), 0x3ffffff0}) {
    write_instance(pid);
    EXPECT_EQ(status(ctx()).dump(), refused) << pid;
  }
  write_file_text(local_ / "state.json", R"({"pid":"x"})");
  EXPECT_EQ(status(ctx()).dump(), refused);
  EXPECT_FALSE(fs::exists(seen));  // nothing was ever sent there
  // Had it been the daemon, it would have been asked, with the token.
  write_instance(other->pid());
  // The counter-check: with the listener's own pid in the instance file the same set-up is asked,
  // so the refusals above were due to the pid and not to a broken server.
  EXPECT_EQ(status(ctx())["running"], true);
  // Exactly one line: one request with the token, and none from the earlier attempts.
  EXPECT_EQ(vorn::test::read_file_text(seen), "Bearer tok\n");
  other->kill_tree_and_reap();
  sleeper->kill_tree_and_reap();
}

// The daemon is looked for beside the program, so moving exe_ to a folder that doesn't exist makes
// it impossible to find. The data folder is created first, so it can't be the cause of the error.
TEST_F(RunnerClient, AMissingProgramIsReportedAndNothingStarts) {
  exe_ = dir_.path / "bin" / "vorn-studio";
  fs::create_directories(local_);
  auto r = runner_ensure_started(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Runner binary not found at " + (dir_.path / "bin" / "vorn-warden").string());
  EXPECT_FALSE(fs::exists(local_ / "runner.lock"));
}

TEST_F(RunnerClient, EnsureStartedStartsTheRealDaemonOnce) {
  const std::string token = "9d7c4b21-0e3f-4a5b-8c6d-7e8f9a0b1c2d";
  vorn::test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  fs::create_directories(local_);
  // Written before the start, so the daemon and the client agree on the port and the token from
  // the beginning.
  vorn::test::write_runner_state(local_, port, token);

  auto started = runner_ensure_started(ctx());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->dump(), R"({"enabled":true,"started":true})");
  // It was waited for: it answers now, from the data folder it was given.
  json s = status(ctx());
  ASSERT_EQ(s["running"], true) << s.dump();
  const int pid = s["health"]["pid"];
  // The pid from the health answer and the one in the instance file must agree, since the client
  // relies on that file to recognise the daemon.
  EXPECT_EQ(vorn::test::read_file_text(local_ / "state.json"), "{\"pid\":" + std::to_string(pid) + "}");

  // With the daemon up, the second call must report it and start nothing.
  auto again = runner_ensure_started(ctx());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), R"({"alreadyRunning":true,"enabled":true,"started":false})");

  // It outlives whatever started it; the test ends it (a thread of the
  // process layer reaps it).
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Reaping happens on another thread after the signal, so the test waits for the process to
  // disappear instead of checking once.
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
}

TEST_F(RunnerClient, TheCommandsReadTheGateOfTheProgramsEnvironment) {
  const std::string harness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";
  const std::string calls =
      R"({"id":1,"cmd":"runner_status","args":{}})" "\n" R"({"id":2,"cmd":"runner_ensure_started","args":{}})" "\n";
  auto run = [&](std::optional<std::string> gate_value) {
    vorn::platform::SpawnOptions o;
    o.argv = {harness, "--bare"};
    o.env = {{"HOME", dir_.str()}, {"LOCALAPPDATA", dir_.str()}, {"APPDATA", (dir_.path / "r").string()},
             {"VORN_RUNNER", gate_value}};
    vorn::platform::RunOptions r;
    r.stdin_bytes = calls;
    r.timeout = 20s;
    auto out = vorn::platform::run_and_collect(o, r);
    EXPECT_TRUE(out) << out.error();
    // If the run failed, an empty string is returned, which the comparisons below then report as a
    // mismatch.
    return out ? out->stdout_bytes : std::string();
  };
  EXPECT_EQ(run(std::nullopt), R"({"id":1,"ok":{"enabled":false,"running":false}})" "\n"
                               R"({"id":2,"ok":{"enabled":false,"started":false}})" "\n");
  // The harness has no vorn-warden beside it.
  EXPECT_EQ(run(""), R"({"id":1,"ok":{"enabled":true,"running":false}})" "\n"
                     R"({"id":2,"err":"Runner binary not found at )" + harness.substr(0, harness.rfind('/')) +
                         R"(/vorn-warden"})" "\n");
}
