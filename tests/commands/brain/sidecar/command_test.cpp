// test-labels: integ
// The engine's command line and the one-shot runner with its time limit.
#include "commands/brain/sidecar/command.hpp"

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

namespace fs = std::filesystem;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::read_file_text;
using vorn::test::TempDir;

namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class BrainCommandRun : public vorn::test::NoLeftoverProcesses {
 protected:
  // Only argv is set here. Input bytes and the time limit are separate arguments of the runner.
  vorn::platform::SpawnOptions shell(const std::string& script) {
    vorn::platform::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", script};
    return o;
  }
  TempDir tmp_;
};

}  // namespace

TEST(BrainCommandLine, EveryRunCarriesTheScriptAndTheEngineVariables) {
  const sc::BrainBins bins{"/opt/node", "/opt/vornbrain.js"};
  auto o = sc::brain_command(bins, "/b", {"graph", "--json", "--brain", "/b"}, sc::Telemetry::Off);
  // The script goes straight after the node program and the given arguments follow unchanged. The
  // --brain pair is there because the caller passed it; the second argument of brain_command shows
  // up in VORNBRAIN_BRAIN_PATH.
  EXPECT_EQ(o.argv, (std::vector<std::string>{"/opt/node", "/opt/vornbrain.js", "graph", "--json", "--brain", "/b"}));
  EXPECT_EQ(o.env, (Env{{"VORNBRAIN_BRAIN_PATH", "/b"},
                        {"VORNBRAIN_LOG_LEVEL", "warn"},
                        {"VORNBRAIN_TELEMETRY", "0"},
                        {"VORNBRAIN_EMBEDDINGS", "1"}}));
  EXPECT_FALSE(o.cwd);
  EXPECT_EQ(o.stdin_mode, vorn::platform::StdinMode::Null);
  auto serve = sc::brain_command(bins, "/b", {"serve"}, sc::Telemetry::On);
  // Index 2 is the telemetry entry in the order compared above, so changing that order means
  // changing this index as well.
  EXPECT_EQ(serve.env[2], (std::pair<std::string, std::optional<std::string>>{"VORNBRAIN_TELEMETRY", "1"}));
}

TEST(BrainCommandLine, ExitStatusText) {
  vorn::platform::ExitStatus s;
  s.code = 1;
  EXPECT_EQ(sc::exit_status_text(s), "exit code: 1");
  s.code = 0;
  EXPECT_EQ(sc::exit_status_text(s), "exit code: 0");
  // Read as an unsigned 32-bit number this is 4294967296 - 1073741819 = 3221225477, which is
  // 0xc0000005 in hex.
  s.code = -1073741819;  // a code with its top bit set
  EXPECT_EQ(sc::exit_status_text(s), "exit code: 0xc0000005");
  // With a signal set, the text comes from describe(). The signal must take precedence over the
  // code, because -1 also has its top bit set and would otherwise be printed as hex.
  s.code = -1;
  s.signal = 9;
  EXPECT_EQ(sc::exit_status_text(s), s.describe());
}

TEST_F(BrainCommandRun, OutputsLargerThanAPipeAreDrainedWhileItRuns) {
  auto out = sc::run_brain_command_with_timeout(
      shell("head -c 1048576 /dev/zero; head -c 2097152 /dev/zero >&2; echo done"), 30);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes.size(), 1048576u + 5u);
  EXPECT_EQ(out->stderr_bytes.size(), 2097152u);
}

TEST_F(BrainCommandRun, StdinIsFedAndClosed) {
  // cat returns only once its stdin is closed, so a runner that left the pipe open would hit the
  // 10 s limit. The bracketed number is cat's own exit status.
  auto out = sc::run_brain_command_with_timeout(shell("cat; echo \" [$?]\""), 10, "an article");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "an article [0]\n");
  // Without bytes, stdin is the null device: the read ends at once.
  auto none = sc::run_brain_command_with_timeout(shell("cat; echo end"), 10);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stdout_bytes, "end\n");
}

TEST_F(BrainCommandRun, TheLimitKillsTheWholeTree) {
  const fs::path pidfile = tmp_.path / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  // The shell puts sleep in the background, records its pid and waits, so sleep is a grandchild of
  // the test. Killing the shell alone would leave it running for 600 s.
  auto out = sc::run_brain_command_with_timeout(shell("sleep 600 & echo $! > " + pidfile.string() + "; wait"), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "brain command timed out after 1s");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, vorn::test::kPatience);  // the command sleeps 600 s
  const int grandchild = std::stoi(read_file_text(pidfile));
  // A killed process may take a moment to disappear, so the test waits for the descendants to go
  // before it checks the recorded pid.
  EXPECT_TRUE(vorn::test::wait_for_no_descendants(vorn::test::kPatience).empty());
  EXPECT_FALSE(vorn::test::process_alive(grandchild));
}

TEST_F(BrainCommandRun, AProgramThatCannotStartFailsWithSpawn) {
  vorn::platform::SpawnOptions o;
  // Nothing creates this program inside the temp folder, so the start itself fails, and the error
  // carries the "spawn: " prefix in place of an exit status.
  o.argv = {(tmp_.path / "no-node").string(), "x"};
  auto out = sc::run_brain_command_with_timeout(o, 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "spawn: No such file or directory (os error 2)");
}
