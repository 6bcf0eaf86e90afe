// test-labels: unit
// Start-up before the shell: the restart flag, the local profile folder, the
// order of the crash guard and boot action, the relay start and its failure,
// and the manifest thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "lib/startup.hpp"
#include "lib/startup_cdp_relay.hpp"

namespace vorn::startup {
namespace {

// Checks the start-up functions singly and then as prepare chains them. The small functions are
// run over tables of inputs; prepare gets the recording services below, so a test compares one
// list of calls to see both the order and what was skipped. The relay and manifest-thread tests
// use real sockets and threads instead. Tests that change environment variables hold an EnvGuard
// for each one, since the environment is shared by the whole process.
TEST(RestartFlag, OnlyAnExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"vorn-studio"}, false},
      {{"vorn-studio", "--restarted-after-crash"}, true},
      {{"vorn-studio", "--x", "--restarted-after-crash", "--y"}, true},
      {{"--restarted-after-crash"}, true},  // the program path counts too
      {{"vorn-studio", "--restarted-after-crash=1"}, false},
      {{"vorn-studio", "--restarted-after-crashes"}, false},
      {{"vorn-studio", "--Restarted-After-Crash"}, false},
      {{"vorn-studio", "--restarted-after"}, false},
      {{"vorn-studio", " --restarted-after-crash"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets make a stray space visible in a failure: the case with a leading space prints as
    // "[vorn-studio][ --restarted-after-crash]".
    for (auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(has_restart_flag(c.args), c.expected) << joined;
  }
}

// Puts one environment variable back at the end of the scope, also when a failed ASSERT returns
// early. It must be created before the test changes the variable, because the constructor takes
// the value to restore.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The first non-empty variable decides: LOCALAPPDATA, then XDG_DATA_HOME, then HOME with
// ".local/share" added. An empty value counts as unset, so {"", "", "/home/u"} gives
// /home/u/.local/share/com.vorn.app, and with nothing left there is no folder.
TEST(LocalProfileFolder, LocalAppDataElseTheUsersDataFolder) {
  EnvGuard local("LOCALAPPDATA"), data("XDG_DATA_HOME"), home("HOME");
  struct Case {
    const char* local;
    const char* data;
    const char* home;
    std::optional<std::filesystem::path> folder;
  };
  for (const Case& c : {Case{"/tmp/lad", "/tmp/xdg", "/home/u", "/tmp/lad/com.vorn.app"},
                        Case{nullptr, "/tmp/xdg", "/home/u", "/tmp/xdg/com.vorn.app"},
                        Case{"", "", "/home/u", "/home/u/.local/share/com.vorn.app"},
                        Case{nullptr, nullptr, nullptr, std::nullopt}, Case{"", "", "", std::nullopt}}) {
    // A null pointer unsets the variable while "" sets it to empty; the table needs both, as they
    // are different states of the environment.
    auto set = [](const char* name, const char* value) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    };
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.data);
    set("HOME", c.home);
    EXPECT_EQ(local_profile_folder("com.vorn.app"), c.folder) << (c.local ? c.local : "(unset)");
  }
}

TEST(InstallerArguments, SwitchesThenOwnArgumentsWithoutProgramPath) {
  EXPECT_EQ(installer_arguments({"/opt/vorn/vorn-studio"}),
            (std::vector<std::string>{"/S", "/R", "/UPDATE", "/ARGS"}));
  EXPECT_EQ(installer_arguments({"/opt/vorn/vorn-studio", "--restarted-after-crash", "two words"}),
            (std::vector<std::string>{"/S", "/R", "/UPDATE", "/ARGS", "--restarted-after-crash", "two words"}));
}

// Services that record what start-up asked of them.
struct Recorded {
  std::vector<std::string> calls;
  // The lambdas hold a pointer to this object, so it must stay in place while the services are in
  // use. They read boot and installer_result only when called, so a test may set those after
  // calling services() too.
  StartupServices services() {
    StartupServices s;
    s.evaluate_crash_state = [this](const std::filesystem::path& folder, bool restarted) {
      calls.push_back("evaluate:" + folder.string() + ":" + (restarted ? "restarted" : "fresh"));
      // Values other than zero let a test tell this answer from the zeros left when the crash
      // guard is skipped.
      return StartMode{1, 2};
    };
    s.arm_crash_marker = [this](const std::filesystem::path& m) { calls.push_back("arm:" + m.string()); };
    s.disarm_crash_marker = [this](const std::filesystem::path& m) { calls.push_back("disarm:" + m.string()); };
    s.boot_action = [this](const std::filesystem::path&, std::string_view version) {
      calls.push_back("boot:" + std::string(version));
      return boot;
    };
    // The parameter hides the member of the same name, so the recorded path is the one prepare
    // handed over.
    s.start_installer = [this](const BootOutcome& boot, const std::vector<std::string>& args) {
      std::string line = "install:" + boot.installer.string();
      for (auto& a : args) line += " " + a;
      calls.push_back(line);
      return installer_result;
    };
    s.migrate = [this](std::string_view id) {
      calls.push_back("migrate:" + std::string(id));
      MigrationReport report;
      report.message = "nothing to migrate";
      return report;
    };
    s.start_relay = [this] {
      calls.push_back("relay");
      return std::uint16_t{4242};
    };
    return s;
  }
  // Left at its default, it lets prepare go on to migration and relay with no applied version.
  BootOutcome boot;
  // The default counts as a successful start, which makes prepare return nothing; a test sets an
  // error to reach the fallback.
  Result<void> installer_result;
};

// With all three variables unset there is no folder to hold a crash marker or a staged update, so
// those calls must be absent. The restart flag comes from the arguments alone and is still
// reported.
TEST(Prepare, WithoutAnyProfileFolderSkipsGuardAndBootButMigratesAndStartsRelay) {
  EnvGuard local("LOCALAPPDATA"), data("XDG_DATA_HOME"), home("HOME");
  unsetenv("LOCALAPPDATA");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  Recorded r;
  auto v = prepare({"vorn-studio", "--restarted-after-crash"}, "com.vorn.app", r.services());
  ASSERT_TRUE(v);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"migrate:com.vorn.app", "relay"}));
  EXPECT_TRUE(v->restarted);
  EXPECT_FALSE(v->local_profile);
  EXPECT_EQ(v->start_mode.mode, 0u);
  EXPECT_EQ(v->start_mode.consecutive, 0u);
  EXPECT_EQ(v->relay_port, 4242);
  EXPECT_EQ(v->migration.message, std::optional<std::string>("nothing to migrate"));
}

// The marker is armed before the boot action, so a crash inside that action would leave it behind
// for the next start to find.
TEST(Prepare, RunsGuardBootMigrationRelayInOrder) {
  EnvGuard guard("LOCALAPPDATA");
  setenv("LOCALAPPDATA", "/tmp/lad", 1);
  Recorded r;
  auto v = prepare({"vorn-studio"}, "com.vorn.app", r.services());
  ASSERT_TRUE(v);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"evaluate:/tmp/lad/com.vorn.app:fresh",
                                               "arm:/tmp/lad/com.vorn.app/crash.marker", "boot:0.1.19",
                                               "migrate:com.vorn.app", "relay"}));
  EXPECT_EQ(v->start_mode.mode, 1u);
  EXPECT_EQ(v->start_mode.consecutive, 2u);
  EXPECT_FALSE(v->applied_from);
}

TEST(Prepare, StagedInstallerThatStartsEndsStartUp) {
  EnvGuard guard("LOCALAPPDATA");
  setenv("LOCALAPPDATA", "/tmp/lad", 1);
  Recorded r;
  r.boot = BootOutcome{BootOutcome::Kind::StartInstaller, "/tmp/lad/setup.exe", ""};
  auto v = prepare({"vorn-studio", "--flag"}, "com.vorn.app", r.services());
  EXPECT_FALSE(v);
  // The marker is removed before the installer starts; nothing after it runs.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"evaluate:/tmp/lad/com.vorn.app:fresh",
                                               "arm:/tmp/lad/com.vorn.app/crash.marker", "boot:0.1.19",
                                               "disarm:/tmp/lad/com.vorn.app/crash.marker",
                                               "install:/tmp/lad/setup.exe /S /R /UPDATE /ARGS --flag"}));
}

TEST(Prepare, StagedInstallerThatFailsIsReportedAndStartUpGoesOn) {
  EnvGuard guard("LOCALAPPDATA");
  setenv("LOCALAPPDATA", "/tmp/lad", 1);
  Recorded r;
  r.boot = BootOutcome{BootOutcome::Kind::StartInstaller, "/tmp/lad/setup.exe", ""};
  // The error text is repeated inside the parentheses of the printed line, so it is given in the
  // form the operating system's errors take.
  r.installer_result = err("No such file or directory (os error 2)");
  testing::internal::CaptureStderr();
  auto v = prepare({"vorn-studio"}, "com.vorn.app", r.services());
  std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(v);
  EXPECT_EQ(stderr_text,
            "updater_service: failed to spawn staged installer /tmp/lad/setup.exe (No such file or directory (os "
            "error 2)) \u2014 continuing normal boot (fail-open)\n");
  EXPECT_FALSE(v->applied_from);
  // The relay is the last step of prepare, so finding it at the end shows that the failed
  // installer did not cut start-up short.
  EXPECT_EQ(r.calls.back(), "relay");
}

TEST(Prepare, AppliedUpdateIsReportedAndHeld) {
  EnvGuard guard("LOCALAPPDATA");
  setenv("LOCALAPPDATA", "/tmp/lad", 1);
  Recorded r;
  r.boot = BootOutcome{BootOutcome::Kind::Applied, "", "0.1.18"};
  testing::internal::CaptureStderr();
  auto v = prepare({"vorn-studio"}, "com.vorn.app", r.services());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "updater_service: update applied successfully (was 0.1.18)\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->applied_from, "0.1.18");
}

TEST(CdpRelay, ListensOnLoopbackAndClosesConnections) {
  std::vector<std::string> logged;
  // The sink refers to the local vector, so the previous sink goes back right after the relay has
  // started and before an ASSERT can leave the test.
  auto previous = log::install([&](const log::Record& r) {
    logged.push_back(std::string(r.target) + " " + std::string(r.message));
  });
  std::uint16_t port = start_cdp_relay();
  log::install(previous);
  ASSERT_NE(port, 0);
  EXPECT_EQ(logged, std::vector<std::string>{"app_lib::telani_cdp_proxy telani_cdp_proxy listening on ws://127.0.0.1:" +
                                             std::to_string(port)});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons and htonl.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A request that is no WebSocket handshake is answered and the connection closed.
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(fd, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  std::string answer;
  char buf[512];
  // TCP may deliver the answer in pieces, so they are gathered until read gives 0 or an error. If
  // the relay kept the connection open, this loop would not end.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 426")) << answer;  // then closed: read gave 0
  ::close(fd);
}

// Each case replaces one operation and keeps the real ones for the rest, so a failure in
// local_port or spawn is reached after a real bind. The printed line must name the failing stage,
// and the returned 0 means there is no relay.
TEST(CdpRelay, EachFailureIsPrintedAndThePortIsZero) {
  struct Case {
    CdpRelayOps ops;
    std::string expected;
  };
  auto base = CdpRelayOps::real();
  CdpRelayOps bind_fails = base;
  bind_fails.bind = []() -> Result<int> { return err("Address already in use (os error 98)"); };
  CdpRelayOps addr_fails = base;
  addr_fails.local_port = [](int) -> Result<std::uint16_t> { return err("Bad file descriptor (os error 9)"); };
  CdpRelayOps spawn_fails = base;
  spawn_fails.spawn = [](int) -> Result<void> { return err("Resource temporarily unavailable (os error 11)"); };
  const std::vector<Case> cases = {
      {bind_fails, "[vorn] telani_cdp_proxy failed to start: telani_cdp_proxy bind failed: Address already in use "
                   "(os error 98)\n"},
      {addr_fails, "[vorn] telani_cdp_proxy failed to start: telani_cdp_proxy local_addr failed: Bad file "
                   "descriptor (os error 9)\n"},
      {spawn_fails, "[vorn] telani_cdp_proxy failed to start: telani_cdp_proxy spawn failed: Resource temporarily "
                    "unavailable (os error 11)\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_cdp_relay(c.ops), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(ManifestThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  bool ok = run_on_manifest_thread([&] {
    // The attributes are read inside the callback because pthread_self must name the manifest
    // thread, not the test's own. The results are read straight after the call, which relies on it
    // returning only once the callback has finished.
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_TRUE(ok);
  // At least 8 * 1024 * 1024 = 8388608 bytes; a larger stack is accepted, since the system may
  // round the size up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(build_on_manifest_thread<int>([] { return 41 + 1; }), 42);
}

TEST(ManifestThreadDeathTest, BuilderThatPanicsEndsTheProcessWith101) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters because the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception must not reach the caller: the process itself ends with code 101, and the
  // message is looked for in the child's stderr.
  EXPECT_EXIT(build_on_manifest_thread<int>([]() -> int { throw std::runtime_error("bad literal"); }),
              testing::ExitedWithCode(101), "application context panicked during its creation");
}

}  // namespace
}  // namespace vorn::startup
