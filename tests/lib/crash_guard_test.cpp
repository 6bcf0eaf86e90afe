// test-labels: unit
#include "lib/crash_guard.hpp"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "commands/util/app_commands.hpp"
#include "ipc/record.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::test::read_file_text;
using vorn::StartupCrashStateManaged;

namespace {

constexpr std::int64_t NOW = 1'760'000'000;  // seconds

// Gives milliseconds at the very end of the second, so code that rounds instead of cutting off
// would be one second too high: 42 becomes 42999 and must still read as 42. The second function
// takes a duration and returns at once.
vorn::Clock fixed_clock(std::int64_t secs) {
  return vorn::Clock{[secs] { return secs * 1000 + 999; }, [](std::chrono::milliseconds) {}};
}

// Replaces the file's content. Binary mode keeps line breaks as given, and the temporary stream is
// closed at the end of the statement, so the text can be read right after the call.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class CrashGuard : public ::testing::Test {
 protected:
  // A death-test child runs the test again from its start: it must use the
  // parent's folder (named by the parent's pid) and leave it in place.
  static bool in_death_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }
  void SetUp() override {
    int owner = in_death_child() ? ::getppid() : ::getpid();
    // Process id and test name together keep test programs that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("vorn-crash-guard-" + std::to_string(owner) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing the folder here would delete files that the parent has prepared or is about to
    // read.
    if (in_death_child()) return;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!in_death_child()) fs::remove_all(dir_);
  }

  fs::path marker() const { return dir_ / "crash.marker"; }
  fs::path history() const { return dir_ / "crash_history.json"; }
  StartupCrashStateManaged evaluate(bool restarted, std::int64_t now = NOW) {
    return vorn::evaluate_startup_crash_state(dir_, restarted, fixed_clock(now));
  }

  fs::path dir_;
};

// Turns a state into the JSON that the recovery command answers with. An error becomes plain text
// that cannot equal any expected JSON, so it shows up in the failed comparison.
std::string recovery_answer(const StartupCrashStateManaged& s) {
  auto a = vorn::commands::util::get_startup_recovery_state(s);
  return a ? vorn::ipc::to_json_text(*a) : "error: " + a.error();
}

}  // namespace

TEST_F(CrashGuard, CleanStartWritesEmptyHistoryAndAnswersClean) {
  auto s = evaluate(false);
  EXPECT_EQ(s.mode, vorn::START_MODE_CLEAN);
  EXPECT_EQ(s.consecutive, 0u);
  EXPECT_EQ(read_file_text(history()), "[]");
  // No temporary file may be left beside the history once it has been written.
  EXPECT_FALSE(fs::exists(dir_ / "crash_history.json.tmp"));
  EXPECT_EQ(recovery_answer(s), R"({"state":"clean","consecutive":0})");
}

// An armed marker is empty until a fault writes its line, so a leftover marker counts as an
// unclean exit with or without content.
TEST_F(CrashGuard, MarkerOfPreviousRunMakesTheStartUncleanAndIsRemoved) {
  for (std::string content : {std::string(""), std::string("ts=0000000042 code=C0000005\n")}) {
    // Without this the second round would find the entry of the first, made at the same NOW, and
    // count 2.
    fs::remove(history());
    put(marker(), content);
    ::testing::internal::CaptureStderr();
    auto s = evaluate(false);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string trimmed = content.empty() ? "" : "ts=0000000042 code=C0000005";
    EXPECT_EQ(err, "crash_guard: previous session left an unclean-exit marker: " + trimmed + "\n");
    EXPECT_EQ(s.mode, vorn::START_MODE_RECOVERED);
    EXPECT_EQ(s.consecutive, 1u);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(read_file_text(history()), "[" + std::to_string(NOW) + "]");
    EXPECT_EQ(recovery_answer(s), R"({"state":"recovered","consecutive":1})");
  }
}

TEST_F(CrashGuard, MarkerThatIsNotUtf8CountsAsClean) {
  // The bytes 0xFF and 0xFE never occur in UTF-8. The marker is still removed, so it cannot affect
  // the next start.
  put(marker(), std::string("\xff\xfe", 2));
  auto s = evaluate(false);
  EXPECT_EQ(s.mode, vorn::START_MODE_CLEAN);
  EXPECT_FALSE(fs::exists(marker()));
}

// Either sign is enough: the restart flag alone adds an entry to the history, just as a marker
// does.
TEST_F(CrashGuard, RestartFlagWithoutMarkerIsUnclean) {
  auto s = evaluate(true);
  EXPECT_EQ(s.mode, vorn::START_MODE_RECOVERED);
  EXPECT_EQ(s.consecutive, 1u);
  EXPECT_EQ(read_file_text(history()), "[" + std::to_string(NOW) + "]");
}

TEST_F(CrashGuard, ThirdUncleanStartWithinWindowIsSafeMode) {
  // Three starts through the real files, a few minutes apart.
  put(marker(), "");
  EXPECT_EQ(evaluate(false, NOW).mode, vorn::START_MODE_RECOVERED);
  put(marker(), "");
  // Each evaluation removes the marker, so it is put back before every start. The history file
  // carries the count: the entry from 200 s ago plus this start gives 2, and the third start
  // reaches safe mode.
  auto second = evaluate(false, NOW + 200);
  EXPECT_EQ(second.mode, vorn::START_MODE_RECOVERED);
  EXPECT_EQ(second.consecutive, 2u);
  put(marker(), "");
  auto third = evaluate(false, NOW + 400);
  EXPECT_EQ(third.mode, vorn::START_MODE_SAFE_MODE);
  EXPECT_EQ(third.consecutive, 3u);
  EXPECT_EQ(recovery_answer(third), R"({"state":"safe_mode","consecutive":3})");
  EXPECT_EQ(read_file_text(history()), fmt::format("[{},{},{}]", NOW, NOW + 200, NOW + 400));
}

// Two limits are at work: 900 s decides what is counted, 86,400 s what stays in the file. An entry
// of 901 s is therefore kept but not counted.
TEST_F(CrashGuard, WindowAndRetentionEdges) {
  struct Case {
    std::vector<std::int64_t> ages;  // seconds before now
    bool unclean;
    std::uint32_t mode;
    // Includes the current start when it is unclean: ages 900 and 10 plus now make 3, which is
    // safe mode.
    std::uint32_t count;
    std::string kept;  // the history file after the start
  };
  // Turns an age into the absolute time stored in the file. A negative age gives a time after NOW.
  auto at = [](std::int64_t age) { return std::to_string(NOW - age); };
  std::vector<Case> cases = {
      // 900 s old counts, 901 s does not.
      {{900, 10}, true, vorn::START_MODE_SAFE_MODE, 3, "[" + at(900) + "," + at(10) + "," + at(0) + "]"},
      {{901, 10}, true, vorn::START_MODE_RECOVERED, 2, "[" + at(901) + "," + at(10) + "," + at(0) + "]"},
      // 86,400 s old is kept, 86,401 s is dropped.
      {{86401, 86400}, false, vorn::START_MODE_CLEAN, 0, "[" + at(86400) + "]"},
      // A clean start rewrites the pruned list and appends nothing; the count is
      // kept in the state, the answer says clean with 0.
      {{30, 20}, false, vorn::START_MODE_CLEAN, 2, "[" + at(30) + "," + at(20) + "]"},
      // Entries dated in the future (the clock was set back) are dropped, not counted.
      {{-5000, -10, 50}, true, vorn::START_MODE_RECOVERED, 2, "[" + at(50) + "," + at(0) + "]"},
  };
  for (const auto& c : cases) {
    std::string text = "[";
    for (std::size_t i = 0; i < c.ages.size(); ++i) text += (i ? "," : "") + at(c.ages[i]);
    text += "]";
    put(history(), text);
    // Every case sets up both files itself, so nothing carries over from the case before.
    fs::remove(marker());
    if (c.unclean) put(marker(), "");
    ::testing::internal::CaptureStderr();
    auto s = evaluate(false);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.mode, c.mode) << text;
    EXPECT_EQ(s.consecutive, c.count) << text;
    EXPECT_EQ(read_file_text(history()), c.kept) << text;
  }
  StartupCrashStateManaged clean_with_count{vorn::START_MODE_CLEAN, 2};
  EXPECT_EQ(recovery_answer(clean_with_count), R"({"state":"clean","consecutive":0})");
}

TEST_F(CrashGuard, MalformedHistoryIsTreatedAsEmptyAndReplaced) {
  // Trailing text, a wrong top-level type, a negative number, a fraction, a string, 2^64 (one more
  // than an unsigned 64-bit value can hold), a cut-off array and an empty file. One bad element
  // discards the whole list.
  for (std::string bad : {"[1,2] x", "{\"a\":1}", "[-1]", "[1.5]", "[\"1\"]", "[18446744073709551616]", "[1,",
                          ""}) {
    put(history(), bad);
    put(marker(), "");
    ::testing::internal::CaptureStderr();
    auto s = evaluate(false);
    ::testing::internal::GetCapturedStderr();
    // Only the current start is counted.
    EXPECT_EQ(s.consecutive, 1u) << bad;
    EXPECT_EQ(read_file_text(history()), "[" + std::to_string(NOW) + "]") << bad;
  }
  // White space around the array is fine.
  put(history(), " \t[" + std::to_string(NOW - 5) + "]\r\n ");
  EXPECT_EQ(vorn::read_crash_history(history()), std::vector<std::uint64_t>{NOW - 5});
}

TEST_F(CrashGuard, HistoryThatCannotBeWrittenIsIgnored) {
  // The history's place is taken by a folder: the rename fails, the start goes on.
  fs::create_directories(history() / "x");
  put(marker(), "");
  ::testing::internal::CaptureStderr();
  auto s = evaluate(false);
  ::testing::internal::GetCapturedStderr();
  // The mode is still decided from this start even though its entry could not be stored.
  EXPECT_EQ(s.mode, vorn::START_MODE_RECOVERED);
  EXPECT_TRUE(fs::is_directory(history()));
}

TEST_F(CrashGuard, ArmCreatesEmptyMarkerAndDisarmRemovesItTwice) {
  // The folder "sub" does not exist yet, so arming has to create it.
  fs::path m = dir_ / "sub" / "crash.marker";
  vorn::arm_crash_marker(m, fixed_clock(NOW));
  ASSERT_TRUE(fs::exists(m));
  EXPECT_EQ(fs::file_size(m), 0u);
  vorn::disarm_crash_marker(m);
  EXPECT_FALSE(fs::exists(m));
  ::testing::internal::CaptureStderr();
  // The marker is already gone. Disarming again must stay silent, because the exit clean-up may
  // run twice.
  vorn::disarm_crash_marker(m);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(m));
}

TEST_F(CrashGuard, MarkerThatCannotBeCreatedIsReportedOnStandardError) {
  put(dir_ / "file", "x");
  fs::path m = dir_ / "file" / "crash.marker";  // its folder is a file
  ::testing::internal::CaptureStderr();
  vorn::arm_crash_marker(m, fixed_clock(NOW));
  std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. The reason between the brackets is left unchecked,
  // and the next check picks up at the closing bracket.
  EXPECT_EQ(err.rfind("crash_guard: could not open crash marker file at " + m.string() + " (", 0), 0u) << err;
  EXPECT_NE(err.find(") \u2014 host-crash forensics unavailable this session\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(m));
}

TEST(CrashGuardPaths, LocalDataFolderIsTheOneTheApplicationUses) {
  // The marker armed at start and the one the exit clean-up removes must be
  // the same file for every environment.
  using Env = std::map<std::string, std::string>;
  for (const Env& env : {Env{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
                         Env{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
                         Env{{"HOME", "/h"}}, Env{}}) {
    // Keeps an unset variable (no value) apart from one set to an empty text. The second
    // environment needs that difference for LOCALAPPDATA.
    vorn::EnvReader reader = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto paths = vorn::app_paths_from_env(reader, fs::path("/r"));
    EXPECT_EQ(vorn::local_app_data_dir_for(vorn::APP_IDENTIFIER, reader), paths.local_data);
  }
  vorn::EnvReader only_local = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "LOCALAPPDATA") return "/data";
    return std::nullopt;
  };
  // The identifier is appended to the base folder as one path component.
  EXPECT_EQ(vorn::local_app_data_dir_for("com.vorn.app", only_local), fs::path("/data/com.vorn.app"));
}

// ---- the fault handler, in death-test children ----

namespace {

// The code is kept as the text expected in the marker and is also parsed as hex to check
// crash_code_for_signal.
struct FaultCase {
  const char* name;
  int signo;
  const char* code;
};

// The access violation is the point: the undefined-behaviour checker of the
// sanitizer build must let it happen.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void fault(int signo) {
  if (signo == SIGSEGV) {
    // volatile keeps the compiler from dropping the write.
    volatile int* p = nullptr;
    *p = 1;  // a real access violation
  }
  if (signo == SIGABRT) std::abort();
  std::raise(signo);
  // Reached only if the raised signal did not end the process. The plain exit code then fails the
  // KilledBySignal check instead of passing for a crash.
  std::_Exit(3);
}

}  // namespace

class CrashGuardFault : public CrashGuard {};

TEST_F(CrashGuardFault, FatalSignalWritesTheLineWithItsCode) {
  // In this style the child starts the test program anew and runs the test from its beginning,
  // which is why the fixture has to recognise a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FaultCase cases[] = {{"SEGV", SIGSEGV, "C0000005"},
                             {"ILL", SIGILL, "C000001D"},
                             {"FPE", SIGFPE, "C0000094"},
                             {"BUS", SIGBUS, "C0000006"},
                             {"ABRT", SIGABRT, "C0000409"}};
  for (const auto& c : cases) {
    fs::remove(marker());
    // The marker line alone is not enough: after writing it, the process must still die from the
    // original signal, so that whoever waits for it sees the true cause.
    EXPECT_EXIT(
        {
          vorn::arm_crash_marker(marker(), fixed_clock(12'345'678'901));
          fault(c.signo);
        },
        ::testing::KilledBySignal(c.signo), "")
        << c.name;
    // A death-test child skips the statements of the earlier cases and must
    // not look at their files.
    if (in_death_child()) continue;
    // The time modulo 10^10, ten digits; the code in upper-case hex.
    EXPECT_EQ(read_file_text(marker()), std::string("ts=2345678901 code=") + c.code + "\n") << c.name;
    // "ts=" 3, time 10, " code=" 6, code 8 and the line break 1 make 28 bytes.
    EXPECT_EQ(fs::file_size(marker()), 28u);
    EXPECT_EQ(vorn::crash_code_for_signal(c.signo), std::strtoul(c.code, nullptr, 16));
  }
}

TEST_F(CrashGuardFault, TerminateWritesTheAbortCodeOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vorn::arm_crash_marker(marker(), fixed_clock(42));
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // std::terminate ends in abort, so the guard could be reached by both routes. Comparing the
  // whole file shows that only one line was written. The time 42 is padded with zeros to ten
  // digits.
  EXPECT_EQ(read_file_text(marker()), "ts=0000000042 code=C0000409\n");
}

TEST_F(CrashGuardFault, DisarmedGuardWritesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Disarming removes the marker, so the file put there afterwards is a new one. The fault must
  // still kill the process with its own signal while the guard leaves that file empty.
  EXPECT_EXIT(
      {
        vorn::arm_crash_marker(marker(), fixed_clock(42));
        vorn::disarm_crash_marker(marker());
        put(marker(), "");  // a file at the old path must stay untouched
        fault(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file_text(marker()), "");
}
