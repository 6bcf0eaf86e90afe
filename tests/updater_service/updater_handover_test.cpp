// test-labels: integ
// The hand-over at the next start, through the programs themselves: a staged
// installer (the fake installer, which records its arguments) is started by
// vorn-studio's own start-up, which then exits 0; at most twice; an applied
// update is reported by `updater_state`; and `updater_restart_and_apply`
// restarts the IPC harness into a start that hands over to an installer the
// updater downloaded, verified and staged.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/minisign_cli.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"
#include "support/test_ca.hpp"
#include "support/patience.hpp"
#include "updater_service/staging.hpp"
#include "updater_service/state_file.hpp"
#include "updater_service/updater.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace vorn::updater_service;
using vorn::test::read_file_text;
using vorn::test::write_file_text;

namespace {

const std::string kStudio = std::string(VORN_BINARY_DIR) + "/vorn-studio";
const std::string kHarness = std::string(VORN_BINARY_DIR) + "/tools/vorn-ipc/vorn-ipc";

class HandOver : public vorn::test::TempHomeTest {
 protected:
  // A headless start of `program` in the test's home, the fake installer
  // recording its runs.
  vorn::platform::SpawnOptions options(const std::string& program, const std::vector<std::string>& args = {}) {
    vorn::platform::SpawnOptions o;
    o.argv = {program};
    for (auto& a : args) o.argv.push_back(a);
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    o.env.emplace_back("VORN_FAKE_INSTALLER_RECORD", record().string());
    return o;
  }

  vorn::platform::RunOutput run(const std::string& program, std::vector<std::string> args,
                                const std::string& input = "") {
    vorn::platform::SpawnOptions o = options(program, args);
    vorn::platform::RunOptions r;
    r.stdin_bytes = input;
    r.timeout = 60s;
    auto out = vorn::platform::run_and_collect(o, r);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    EXPECT_FALSE(out->timed_out);
    return *out;
  }

  fs::path profile() const { return home_ / "l" / "com.vorn.app"; }
  fs::path installer() const { return profile() / "updates" / "Vorn_0.2.0_x64-setup.exe"; }
  fs::path record() const { return home_ / "installer-argv.txt"; }
  std::string fake_installer() const { return read_file_text(vorn::test::fake_path("fake_installer.sh")); }

  // The record once it holds `runs` runs of the installer.
  std::string wait_for_runs(int runs) {
    std::string text;
    vorn::test::eventually([&] {
      text = read_file_text(record());
      int seen = 0;
      for (std::size_t at = text.find("---\n"); at != std::string::npos; at = text.find("---\n", at + 1)) ++seen;
      return seen >= runs;
    });
    return text;
  }
};

}  // namespace

TEST_F(HandOver, StudioStartsTheInstallerAtMostTwiceThenStartsNormally) {
  ASSERT_TRUE(stage(profile(), "0.2.0", fake_installer(), "Faster start"));
  const std::string one = "/S\n/R\n/UPDATE\n/ARGS\n--flag\ntwo words\n---\n";
  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    auto out = run(kStudio, {"--flag", "two words"});
    EXPECT_EQ(out.status.exit_code(), 0) << out.stderr_bytes;
    std::string want;
    for (std::uint32_t i = 0; i < attempt; ++i) want += one;
    EXPECT_EQ(wait_for_runs(static_cast<int>(attempt)), want);
    // The marker was removed before the hand-over.
    EXPECT_FALSE(fs::exists(profile() / "crash.marker"));
    UpdaterState s = load_updater_state(profile());
    ASSERT_TRUE(s.staged);
    EXPECT_EQ(s.staged->attempts, attempt);
    EXPECT_EQ(s.installing_from, "0.1.19");
  }
  // The third start gives the installer up and starts the application. Its
  // input stays open until the set-up has begun its log (an end of input
  // before that ends the run before the set-up); then the end of its input
  // ends it, with its clean-up.
  vorn::platform::SpawnOptions o = options(kStudio, {"--flag", "two words"});
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto app = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(app) << app.error();
  {
    auto input = app->take_stdin();
    EXPECT_TRUE(vorn::test::eventually([&] { return fs::exists(profile() / "logs" / "vorn-studio.log"); }))
        << "the application's set-up never began its log";
  }
  auto st = app->wait_for(vorn::test::kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_EQ(read_file_text(record()), one + one);
  EXPECT_FALSE(fs::exists(installer()));
  UpdaterState s = load_updater_state(profile());
  EXPECT_FALSE(s.staged);
  EXPECT_FALSE(s.installing_from);
}

TEST_F(HandOver, AppliedUpdateIsReportedToTheInterface) {
  ASSERT_TRUE(stage(profile(), "0.1.19", fake_installer(), std::nullopt));
  UpdaterState s = load_updater_state(profile());
  s.staged->attempts = 1;
  s.installing_from = "0.1.18";
  ASSERT_TRUE(save_updater_state(profile(), s));
  auto out = run(kHarness, {}, R"({"id":1,"cmd":"updater_state"})" "\n");
  EXPECT_EQ(out.status.exit_code(), 0) << out.stderr_bytes;
  EXPECT_NE(out.stderr_bytes.find("updater_service: update applied successfully (was 0.1.18)\n"), std::string::npos)
      << out.stderr_bytes;
  EXPECT_EQ(out.stdout_bytes,
            R"({"id":1,"ok":{"currentVersion":"0.1.19","autoUpdate":true,"staged":null,"lastCheckAt":null,)"
            R"("ignoredVersion":null,"lastError":null,"updateApplied":{"fromVersion":"0.1.18"}}})"
            "\n");
  EXPECT_FALSE(fs::exists(profile() / "updates" / "Vorn_0.1.19_x64-setup.exe"));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(HandOver, RestartAndApplyHandsOverToTheDownloadedInstaller) {
  // The application runs (the harness, driven line by line) with nothing staged.
  vorn::platform::SpawnOptions o = options(kHarness);
  o.stdin_mode = vorn::platform::StdinMode::Pipe;
  o.stdout_mode = vorn::platform::OutputMode::Pipe;
  o.stderr_mode = vorn::platform::OutputMode::Inherit;
  auto spawned = vorn::platform::Child::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error();
  vorn::platform::Child harness = std::move(*spawned);
  vorn::UniqueFd in = harness.take_stdin();
  vorn::UniqueFd out = harness.take_stdout();
  auto send = [&](const std::string& line) {
    ASSERT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto read_line = [&] {
    char c;
    std::string line;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  send(R"({"id":1,"cmd":"updater_state"})" "\n");
  EXPECT_NE(read_line().find(R"("staged":null)"), std::string::npos);

  // Meanwhile the updater finds, downloads, verifies and stages a release: the
  // fake installer (large enough to arrive in pieces), signed with a key of
  // this test and served by a loopback server of a test authority.
  const fs::path work = home_ / "release";
  fs::create_directories(work);
  const auto ca = vorn::test::make_test_ca(work);
  const auto keys = vorn::test::minisign_generate(work, "release");
  const std::string bytes = fake_installer() + "#" + std::string(100000, '=') + "\n";
  write_file_text(work / "setup", bytes);
  const std::string signature = vorn::test::minisign_sign(keys, work / "setup", "timestamp:1780304700\tfile:setup");
  httplib::SSLServer server(ca.server_cert.c_str(), ca.server_key.c_str());
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  server.Get("/updater.json", [&](const httplib::Request&, httplib::Response& res) {
    json platforms = {{"linux-x86_64", {{"url", base + "/setup"}, {"signature", vorn::test::base64_of(signature)}}}};
    res.set_content(json{{"version", "0.2.0"}, {"platforms", platforms}}.dump(), "application/json");
  });
  server.Get("/setup", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/octet-stream");
  });
  std::thread listener([&] { server.listen_after_bind(); });
  vorn::test::eventually([&] { return server.is_running(); });
  {
    vorn::HeadlessOptions ho;
    vorn::AppPaths paths;
    paths.local_data = profile();
    paths.config = home_ / "r" / "com.vorn.app";
    ho.paths = paths;
    auto app = vorn::build_headless_app(std::move(ho));
    UpdaterSettings settings{{base + "/updater.json"}, vorn::test::base64_of(read_file_text(keys.public_key)),
                             ca.ca_cert};
    app.states->manage(std::make_shared<UpdaterPluginState>(UpdaterPluginState{settings}));
    auto check = vorn::testing::ipc_call(app.handle, "updater_check", "{}", 30s);
    EXPECT_EQ(check.json, R"({"status":"available","version":"0.2.0"})");
    auto download = vorn::testing::ipc_call(app.handle, "updater_download", "{}", 30s);
    EXPECT_TRUE(download.ok) << download.json;
  }
  server.stop();
  listener.join();
  EXPECT_EQ(read_file_text(installer()), bytes);

  // The interface asks for the restart: the harness answers, ends in order
  // and starts again, and that start hands over.
  send(R"({"id":2,"cmd":"updater_restart_and_apply"})" "\n");
  EXPECT_EQ(read_line(), R"({"id":2,"ok":null})");
  in.reset();
  EXPECT_EQ(harness.wait().exit_code(), 0);
  EXPECT_EQ(wait_for_runs(1), "/S\n/R\n/UPDATE\n/ARGS\n---\n");
  UpdaterState s = load_updater_state(profile());
  ASSERT_TRUE(s.staged);
  EXPECT_EQ(s.staged->attempts, 1u);
  EXPECT_EQ(s.installing_from, "0.1.19");
}
