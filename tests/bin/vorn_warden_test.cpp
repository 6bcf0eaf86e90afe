// test-labels: integ
// The runner daemon as a program: its data folder, the single instance per
// folder, the state file with port and token, and its HTTP interface on
// loopback, spoken to byte for byte.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/warden_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::test::WardenProcess;
using vorn::test::read_file_text;
using vorn::test::write_file_text;

namespace {

// Matches the compact JSON with the port first and then a version 4 UUID in lower case: the third
// group starts with 4 and the fourth with 8, 9, a or b. It is used with regex_match, so an extra
// key or a trailing newline fails too. Capture 1 is the port.
const std::regex kStateWithNewToken(
    R"(\{"port":(\d+),"token":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})");

// Keeps the setuid, setgid and sticky bits as well as the permission bits, so a stray special bit
// also breaks a comparison with 0600. A failed stat gives 0, which makes a missing file show up as
// a wrong mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// googletest builds a new fixture object for each test, so no folder or port carries over. Daemon
// handles are locals of the test bodies and are destroyed before these members.
class VornWarden : public vorn::test::NoLeftoverProcesses {
 protected:
  vorn::test::TempDir dir_;
  fs::path data() const { return dir_.path; }
  // Not to be confused with the state.json directly in the data folder: this one holds port and
  // token, the other the pid of the running instance.
  fs::path state_file() const { return dir_.path / "vorn-warden" / "state.json"; }
  vorn::test::ReservedPort port_;

  // A daemon serving on a port held for the test, with a known token.
  WardenProcess start_serving(std::uint16_t& port, const std::string& token = "tok-1234567890",
                              const std::vector<std::string>& wrapper = {}) {
    // The daemon learns its port and token from the state file, so the file has to be written
    // before the start.
    port = port_.port();
    vorn::test::write_runner_state(data(), port, token);
    auto w = WardenProcess::start(data().string(), wrapper);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // start the test carries on with this failure recorded.
    EXPECT_TRUE(w.wait_for_stderr("Listening on 127.0.0.1:" + std::to_string(port))) << w.stderr_text();
    return w;
  }
};

}  // namespace

TEST_F(VornWarden, FirstStartMakesATokenAndWritesItPrivately) {
  auto w = WardenProcess::start(data().string());
  // The state file is written before the port is bound; the default port may
  // be taken on this machine, so the test waits for either outcome.
  ASSERT_TRUE(w.wait_for_stderr("[vorn-warden] Port: 17395")) << w.stderr_text();
  const std::string state = read_file_text(state_file());
  // The match results point into `state`, so that string has to outlive them.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(state, m, kStateWithNewToken)) << state;
  EXPECT_EQ(m[1], "17395");
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(data() / "vorn-warden"), 0700u);
  EXPECT_FALSE(fs::exists(data() / "vorn-warden" / "state.json.tmp"));
  // Compared as a whole: the instance file holds the pid and nothing else, not even a final
  // newline.
  EXPECT_EQ(read_file_text(data() / "state.json"), "{\"pid\":" + std::to_string(w.pid()) + "}");
  EXPECT_TRUE(fs::exists(data() / "runner.lock"));

  // The result is ignored on purpose: the address appears both when the bind succeeds and when it
  // fails. Waiting only gives the log time to fill before it is searched.
  w.wait_for_stderr("127.0.0.1:17395", 5s);
  const std::string log = w.stderr_text();
  EXPECT_TRUE(log.starts_with("[vorn-warden] Data dir: " + data().string() + "\n")) << log;
  // No part of the token reaches the log.
  const std::string token = nlohmann::json::parse(state)["token"];
  // The first eight characters are the first group of the UUID, so a shortened token in the log
  // would be caught as well as a full one.
  EXPECT_EQ(log.find(token.substr(0, 8)), std::string::npos) << log;
  EXPECT_NE(log.find("[vorn-warden] Port: 17395, Token: see " + state_file().string() + "\n"), std::string::npos)
      << log;
}

TEST_F(VornWarden, KeepsThePortAndTokenItFindsAndLeavesTheFileAsItIs) {
  // A port beyond 16 bits, a token that is no UUID and an unknown key: rewriting the file from
  // parsed values would most likely change at least one of them.
  const std::string original = R"({"port":70000,"token":"kept-token","extra":[1,2]})";
  write_file_text(state_file(), original);
  auto w = WardenProcess::start(data().string());
  // 70000 modulo 65536.
  ASSERT_TRUE(w.wait_for_stderr("[vorn-warden] Port: 4464,")) << w.stderr_text();
  w.wait_for_stderr("127.0.0.1:4464", 5s);
  EXPECT_EQ(read_file_text(state_file()), original);
}

TEST_F(VornWarden, ASecondStartIsRefusedWhileOneRunsAndAKilledOneBlocksNothing) {
  std::uint16_t port = 0;
  auto first = start_serving(port);
  // Both files are captured while the first daemon runs, to show later that the refused start
  // wrote to neither.
  const std::string state = read_file_text(state_file());
  const std::string instance = read_file_text(data() / "state.json");

  auto second = WardenProcess::start(data().string());
  auto st = second.wait_exit();
  ASSERT_TRUE(st);
  // Being refused because another instance runs counts as a normal end, unlike a busy port, which
  // gives code 1.
  EXPECT_EQ(st->exit_code(), 0);
  // The whole output is compared, so the refused start must stop before it prints its port line.
  EXPECT_EQ(second.stderr_text(), "[vorn-warden] Data dir: " + data().string() +
                                      "\n[vorn-warden] vorn-warden already running (pid " +
                                      std::to_string(first.pid()) + ")\n");
  EXPECT_EQ(read_file_text(state_file()), state);
  EXPECT_EQ(read_file_text(data() / "state.json"), instance);
  EXPECT_EQ(vorn::test::get_health(port, "tok-1234567890").status, 200u);

  // Ended from outside: runner.lock and the instance file stay, and the next
  // start takes over.
  first.kill();
  ASSERT_TRUE(fs::exists(data() / "runner.lock"));
  auto third = WardenProcess::start(data().string());
  // The same port is expected again because the third start reads the state file the first one
  // used.
  ASSERT_TRUE(third.wait_for_stderr("Listening on 127.0.0.1:" + std::to_string(port))) << third.stderr_text();
  EXPECT_EQ(read_file_text(data() / "state.json"), "{\"pid\":" + std::to_string(third.pid()) + "}");
}

TEST_F(VornWarden, StartsAtTheSameInstantLeaveExactlyOneServing) {
  // Repeated because the outcome depends on timing; each round has its own folder and port, so
  // earlier rounds cannot influence it.
  for (int round = 0; round < 10; ++round) {
    vorn::test::TempDir folder;
    vorn::test::ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    vorn::test::write_runner_state(folder.path, port, "tok");
    std::vector<WardenProcess> all;
    // Started without waiting in between, so that the four compete for the lock.
    for (int i = 0; i < 4; ++i) all.push_back(WardenProcess::start(folder.str()));
    int refused = 0;
    int serving_pid = 0;
    for (auto& w : all) {
      auto which = w.wait_for_stderr_any({"already running", "Listening on"});
      ASSERT_TRUE(which) << w.stderr_text();
      // The index follows the order of the texts passed above: 0 is the refusal, 1 the daemon that
      // listens.
      if (*which == 0) {
        auto st = w.wait_exit();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->exit_code(), 0);
        ++refused;
      } else {
        serving_pid = w.pid();
      }
    }
    // Three refusals out of four starts leave one server; two servers would give only 2 here.
    EXPECT_EQ(refused, 3) << "round " << round;
    auto health = vorn::test::get_health(port, "tok");
    ASSERT_EQ(health.status, 200u);
    // Ties the answer on the port to the process that reported listening.
    EXPECT_EQ(nlohmann::json::parse(health.body)["pid"], serving_pid);
  }
}

TEST_F(VornWarden, AMissingDataFolderRefusesTheStart) {
  const fs::path missing = data() / "no" / "such";
  auto w = WardenProcess::start(missing.string());
  auto st = w.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code(), 0);
  EXPECT_EQ(w.stderr_text(), "[vorn-warden] Data dir: " + missing.string() +
                                 "\n[vorn-warden] Failed to create lock file: No such file or directory (os error 2)\n");
  // Checks the upper of the two missing levels, so a partly created path is noticed too.
  EXPECT_FALSE(fs::exists(data() / "no"));
}

TEST_F(VornWarden, ABusyPortEndsTheDaemonWithCode1) {
  vorn::test::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  // The listening socket has to stay open until the daemon has exited, otherwise its bind could
  // succeed.
  const int squatter = reserved.listen(1);
  ASSERT_GE(squatter, 0);
  vorn::test::write_runner_state(data(), port, "tok");
  auto w = WardenProcess::start(data().string());
  auto st = w.wait_exit();
  ::close(squatter);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code(), 1);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(w.stderr_text().find("[vorn-warden] Failed to bind " + address +
                                 ": Address already in use (os error 98)\n"),
            std::string::npos)
      << w.stderr_text();
  EXPECT_EQ(w.stderr_text().find("Listening"), std::string::npos);
  // Left behind for the next start, which is not blocked by them.
  EXPECT_TRUE(fs::exists(data() / "runner.lock"));
}

TEST_F(VornWarden, HealthAnswersWithTheDaemonsFigures) {
  std::uint16_t port = 0;
  auto w = start_serving(port);
  auto a = vorn::test::get_health(port, "tok-1234567890");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // Fixes the order of the keys and allows an uptime of 0 or 1 only, so the request has to follow
  // closely on the start.
  const std::regex shape(R"(\{"missions":0,"pid":(\d+),"port":(\d+),"uptime":([01])\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.body, m, shape)) << a.body;
  EXPECT_EQ(m[1], std::to_string(w.pid()));
  EXPECT_EQ(m[2], std::to_string(port));
}

TEST_F(VornWarden, RequestsAreMatchedOnTheRawMethodTargetAndBearerHeader) {
  const std::string token = "tok-1234567890";
  std::uint16_t port = 0;
  auto w = start_serving(port, token);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* what;
    std::string request_line;
    std::string headers;
    unsigned status;
    std::string body;
    // nullopt means that the answer must carry no content type at all.
    std::optional<std::string> content_type;
  };
  // Authorization is decided before routing: an unknown path without the header gives 401, and 404
  // only with a valid one. Of two Authorization headers the first counts, as the pair of cases
  // with swapped order shows.
  const std::vector<Case> cases = {
      {"no header", "GET /health", "", 401, "", std::nullopt},
      {"no header, no route", "GET /nothing", "", 401, "", std::nullopt},
      {"lower-case header name", "GET /health", "authorization: Bearer " + token + "\r\n", 200, "", "application/json"},
      {"lower-case scheme", "GET /health", "Authorization: bearer " + token + "\r\n", 401, "", std::nullopt},
      {"another token", "GET /health", "Authorization: bearer x\r\n", 401, "", std::nullopt},
      {"two spaces", "GET /health", "Authorization: Bearer  " + token + "\r\n", 401, "", std::nullopt},
      {"trailing space", "GET /health", "Authorization: Bearer " + token + " \r\n", 401, "", std::nullopt},
      {"a prefix of the token", "GET /health", "Authorization: Bearer " + token.substr(0, 5) + "\r\n", 401, "",
       std::nullopt},
      {"first header wrong", "GET /health", "Authorization: Bearer x\r\n" + auth, 401, "", std::nullopt},
      {"first header right", "GET /health", auth + "Authorization: Bearer x\r\n", 200, "", "application/json"},
      {"query string", "GET /health?x=1", auth, 404, "", std::nullopt},
      {"trailing slash", "GET /health/", auth, 404, "", std::nullopt},
      {"HEAD", "HEAD /health", auth, 404, "", std::nullopt},
      {"lower-case method", "get /health", auth, 404, "", std::nullopt},
      {"mission list", "GET /missions", auth, 200, "[]", "application/json"},
      {"register", "POST /missions", auth, 501, "", std::nullopt},
      {"kill, nothing registered", "POST /missions/abc/kill", auth, 404, "", std::nullopt},
      {"kill, empty id", "POST /missions/kill", auth, 404, "", std::nullopt},
      {"kill, other prefix", "POST /foo/kill", auth, 404, "", std::nullopt},
      {"PUT", "PUT /missions", auth, 404, "", std::nullopt},
      {"DELETE", "DELETE /missions/abc/kill", auth, 404, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = vorn::test::raw_http(port, c.request_line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
                                            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(a.ok) << c.what;
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.header("content-type"), c.content_type) << c.what;
    // An expected 200 with an empty body marks a health answer, whose pid and uptime vary, so its
    // body is not compared. For other statuses an empty string really means an empty body.
    if (c.status != 200 || !c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.what;
    }
  }
  // Requests on one kept-alive connection are answered in turn.
  auto two = vorn::test::raw_http(port, "GET /nothing HTTP/1.1\r\nHost: x\r\n" + auth +
                                            "\r\nGET /missions HTTP/1.1\r\nHost: x\r\n" + auth +
                                            "Connection: close\r\n\r\n");
  ASSERT_TRUE(two.ok);
  // Status and headers come from the first answer; the second one stays unparsed in the body,
  // where the next checks look for it.
  EXPECT_EQ(two.status, 404u);
  EXPECT_NE(two.body.find("HTTP/1.1 200 OK"), std::string::npos) << two.body;
  EXPECT_TRUE(two.body.ends_with("\r\n\r\n[]")) << two.body;
}

TEST_F(VornWarden, IdleConnectionsBeyondTheDescriptorLimitLeaveHealthAnswering) {
  // 80 connections that send nothing, against a daemon allowed 64
  // descriptors: the oldest idle ones make room, /health is answered.
  std::uint16_t port = 0;
  // prlimit sets the soft and hard limit to 64 and then runs the daemon, so the daemon cannot
  // simply raise it again without privileges.
  auto w = start_serving(port, "tok-1234567890", {"prlimit", "--nofile=64:64", "--"});
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes connections from the listen queue, so success here does not mean that
    // the daemon has accepted this one yet.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  // Asked while the test still holds its 80 ends open, so any room has to come from the daemon
  // closing its side.
  auto a = vorn::test::get_health(port, "tok-1234567890");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.status, 200u);
  for (int fd : idle) ::close(fd);
}
