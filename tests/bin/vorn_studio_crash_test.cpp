// test-labels: integ
// The crash guard of the running program: a real SIGSEGV of a headless
// vorn-studio leaves the marker with the access-violation code, the next
// start is "recovered" with count 1, "--restarted-after-crash" counts as an
// unclean start, and an orderly end removes the marker so the start after it
// is clean.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "support/patience.hpp"
#include "support/studio_home.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
using vorn::platform::Child;

namespace {

const std::string kProgram = std::string(VORN_BINARY_DIR) + "/vorn-studio";

std::string read_all(vorn::UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class VornStudioCrash : public vorn::test::TempHomeTest {
 protected:
  // With LOCALAPPDATA the profile is under it; without, under XDG_DATA_HOME.
  fs::path profile() const { return home_ / (with_local_app_data_ ? "l" : "d") / "com.vorn.app"; }
  fs::path marker() const { return profile() / "crash.marker"; }
  fs::path log_file() const { return profile() / "logs" / "vorn-studio.log"; }

  struct Run {
    Child child;
    vorn::UniqueFd stdin_end;  // kept open: the program ends on a signal
    vorn::UniqueFd stderr_end;
  };

  // Starts the program and waits until its set-up has logged `line` (after
  // what the log held before).
  Run start(const std::string& line, std::vector<std::string> extra_args = {}) {
    std::size_t seen = fs::exists(log_file()) ? read_file_text(log_file()).size() : 0;
    vorn::platform::SpawnOptions o;
    o.argv = {kProgram};
    for (auto& a : extra_args) o.argv.push_back(a);
    o.cwd = home_.string();
    o.env = vorn::test::studio_env(home_, vorn::test::StudioStart::Headless);
    if (!with_local_app_data_) o.env.push_back({"LOCALAPPDATA", std::nullopt});
    o.stdin_mode = vorn::platform::StdinMode::Pipe;
    o.stdout_mode = vorn::platform::OutputMode::Null;
    auto child = Child::spawn(o);
    EXPECT_TRUE(child) << child.error();
    Run run{std::move(*child), {}, {}};
    run.stdin_end = run.child.take_stdin();
    run.stderr_end = run.child.take_stderr();
    const bool found = vorn::test::eventually([&] {
      std::string text = fs::exists(log_file()) ? read_file_text(log_file()) : "";
      return text.size() > seen && text.find(line, seen) != std::string::npos;
    });
    EXPECT_TRUE(found) << "the set-up never logged: " << line << "\nlog:\n" << read_file_text(log_file());
    return run;
  }

  // Orderly end: SIGTERM, exit code 0; returns what it wrote on standard error.
  std::string stop(Run& run) {
    EXPECT_TRUE(run.child.signal(SIGTERM));
    auto st = run.child.wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(st);
    if (st) EXPECT_TRUE(st->success()) << st->describe();
    return read_all(std::move(run.stderr_end));
  }

  bool with_local_app_data_ = true;
};

}  // namespace

TEST_F(VornStudioCrash, SegvLeavesTheCodeAndTheNextStartRecovers) {
  // 1. A clean first start; the marker exists and is empty while it runs.
  Run first = start("startup crash state: clean exit last session");
  ASSERT_TRUE(fs::exists(marker()));
  EXPECT_EQ(fs::file_size(marker()), 0u);

  // 2. A real access violation.
  ASSERT_TRUE(first.child.signal(SIGSEGV));
  auto st = first.child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGSEGV) << st->describe();
  std::string line = read_file_text(marker());
  EXPECT_TRUE(std::regex_match(line, std::regex("ts=[0-9]{10} code=C0000005\n"))) << line;
  EXPECT_EQ(line.substr(19, 8), "C0000005");

  // 3. The next start is recovered with count 1, and reports the marker.
  Run second = start("startup crash state: recovered from an unclean exit last session (consecutive=1)");
  EXPECT_TRUE(std::regex_match(read_file_text(profile() / "crash_history.json"), std::regex(R"(\[[0-9]+\])")));
  std::string err = stop(second);
  EXPECT_NE(err.find("crash_guard: previous session left an unclean-exit marker: " + line.substr(0, 27) + "\n"),
            std::string::npos)
      << err;
  // The orderly end removed the marker this run armed.
  EXPECT_FALSE(fs::exists(marker()));

  // 4. A restart after a crash counts as unclean even without a marker.
  Run third = start("startup crash state: recovered from an unclean exit last session (consecutive=2)",
                    {"--restarted-after-crash"});
  stop(third);
  EXPECT_FALSE(fs::exists(marker()));

  // 5. After orderly ends the start is clean again (the history is kept).
  Run fourth = start("startup crash state: clean exit last session");
  stop(fourth);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(std::regex_match(read_file_text(profile() / "crash_history.json"), std::regex(R"(\[[0-9]+,[0-9]+\])")));
}

TEST_F(VornStudioCrash, WithoutLocalAppDataTheGuardKeepsItsMarkerInTheUsersDataFolder) {
  with_local_app_data_ = false;
  Run first = start("startup crash state: clean exit last session");
  ASSERT_TRUE(fs::exists(marker())) << marker();
  ASSERT_TRUE(first.child.signal(SIGSEGV));
  ASSERT_TRUE(first.child.wait_for(std::chrono::seconds(20)));
  EXPECT_TRUE(std::regex_match(read_file_text(marker()), std::regex("ts=[0-9]{10} code=C0000005\n")));
  Run second = start("startup crash state: recovered from an unclean exit last session (consecutive=1)");
  stop(second);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(home_ / "l"));
}
