// test-labels: integ
// Initialisation markers and run_brain_init against small stand-in scripts.
#include "commands/brain/sidecar/init.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

namespace fs = std::filesystem;
namespace sc = vorn::commands::brain::sidecar;
using vorn::test::LogCapture;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// Marker texts are written relative to this second: a marker holding NOW_SECS - 59 is 59 s old
// while the clock stands still.
constexpr std::int64_t NOW_SECS = 1'700'000'000;

// A clock standing at NOW_SECS whose sleeps are recorded, not slept.
struct FakeClock {
  // Tests change this directly to move time; sleeping does not advance it.
  std::int64_t now_secs = NOW_SECS;
  std::vector<std::chrono::milliseconds> sleeps;
  // Both callbacks capture `this`, so the FakeClock must outlive the Clock it hands out and stay
  // where it is. Time is given in milliseconds, while the markers hold whole seconds.
  vorn::Clock clock() {
    return vorn::Clock{[this] { return now_secs * 1000; },
                       [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
  }
};

class BrainInit : public vorn::test::NoLeftoverProcesses {
 protected:
  // The base SetUp is called explicitly because this override replaces it. The two paths are only
  // named here, so each test starts with no brain folder and builds the layout it needs.
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    brain_ = tmp_.path / "brain";
    runs_ = tmp_.path / "runs.log";
  }

  // The engine played by a shell script: every run appends one line to
  // runs.log (its arguments, then the four engine variables), then does `body`.
  vorn::commands::brain::config::BrainBins script(const std::string& body) {
    const fs::path s = tmp_.path / "vornbrain.js";
    // printf repeats its format for each argument, so a run with `init --brain /b` first appends
    // "init|--brain|/b|", and the second printf ends the line with "/b warn 0 1". Logging comes
    // before the body, so a run that exits with an error is counted too. The paths sit in single
    // quotes and must not contain one.
    write_file_text(s, "printf '%s|' \"$@\" >> '" + runs_.string() +
                           "'\n"
                           "printf '%s %s %s %s\\n' \"$VORNBRAIN_BRAIN_PATH\" \"$VORNBRAIN_LOG_LEVEL\" "
                           "\"$VORNBRAIN_TELEMETRY\" \"$VORNBRAIN_EMBEDDINGS\" >> '" +
                           runs_.string() + "'\n" + body + "\n");
    // /bin/sh takes the place of node and is given the script path as its first argument, so the
    // .js file runs as a shell script.
    return {"/bin/sh", s.string()};
  }
  // Splits the log at newlines. The closing newline adds no empty entry: for "a\nb\n" the start
  // moves 0, 2, 4 and the loop stops at the size, 4, with two entries.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::string text = read_file_text(runs_);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      // Without a final newline, substr has already taken the rest of the text. Leaving here
      // matters, because npos + 1 wraps to 0 and the loop would start over from the beginning.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  fs::path marker() const { return brain_ / ".vornbrain-init-failed"; }

  TempDir tmp_;
  fs::path brain_, runs_;
  FakeClock clock_;
};

}  // namespace

TEST_F(BrainInit, AnInitialisedBrainStartsNothingAndClearsAStaleMarker) {
  write_file_text(brain_ / ".vornbrain-config.json", "{}");
  // A marker 5 s old is well inside the cooldown, so the success below shows that an existing
  // config outranks the marker.
  write_file_text(marker(), std::to_string(NOW_SECS - 5));
  auto bins = script("exit 0");
  EXPECT_TRUE(sc::run_brain_init(bins, brain_.string(), clock_.clock()));
  // The script creates this log as its first act, so a missing file proves that it did not start.
  EXPECT_FALSE(fs::exists(runs_));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(BrainInit, TheLegacyLayoutIsAcceptedAndItsConfigCopied) {
  fs::create_directories(brain_);
  // The config sits beside the brain folder, in its parent, and the brain folder has none of its
  // own.
  write_file_text(tmp_.path / ".vornbrain-config.json", "{\"legacy\":true}");
  write_file_text(marker(), std::to_string(NOW_SECS - 5));
  LogCapture log;
  // This script would fail if it were run, so success can only come from accepting the layout.
  EXPECT_TRUE(sc::run_brain_init(script("exit 1"), brain_.string(), clock_.clock()));
  EXPECT_FALSE(fs::exists(runs_));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(read_file_text(brain_ / ".vornbrain-config.json"), "{\"legacy\":true}");
  EXPECT_TRUE(fs::exists(tmp_.path / ".vornbrain-config.json"));  // the original stays
  EXPECT_TRUE(log.has("INFO|VornBrain brain at " + brain_.string() +
                      " uses the legacy parent-dir config layout \u2014 accepting as initialized (skipping init)"));
  EXPECT_TRUE(log.has("INFO|VornBrain: migrated legacy config " + (tmp_.path / ".vornbrain-config.json").string() +
                      " -> " + (brain_ / ".vornbrain-config.json").string() + " (copied; original left in place)"));
}

TEST_F(BrainInit, TheCooldownHoldsFor60Seconds) {
  auto bins = script("mkdir -p \"$VORNBRAIN_BRAIN_PATH\" && echo '{}' > \"$VORNBRAIN_BRAIN_PATH/.vornbrain-config.json\"");
  // One second short of the limit: ages 0 to 59 are refused, and 60 is the first age that lets a
  // run through.
  write_file_text(marker(), std::to_string(NOW_SECS - 59));
  LogCapture log;
  auto refused = sc::run_brain_init(bins, brain_.string(), clock_.clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "init failed 59s ago and is still within its 60s retry cooldown");
  EXPECT_FALSE(fs::exists(runs_));
  // At 60 s the init runs, succeeds and removes the marker.
  clock_.now_secs += 1;
  EXPECT_TRUE(sc::run_brain_init(bins, brain_.string(), clock_.clock()));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0], "init|--brain|" + brain_.string() + "|" + brain_.string() + " warn 0 1");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(log.has("INFO|VornBrain brain not found at " + brain_.string() + " \u2014 running init"));
  EXPECT_TRUE(log.has("INFO|VornBrain init complete at " + brain_.string() + " (attempt 1/3)"));
}

TEST_F(BrainInit, AScriptThatAlwaysFailsRunsThreeTimesAndLeavesTheMarker) {
  LogCapture log;
  auto failed = sc::run_brain_init(script("exit 1"), brain_.string(), clock_.clock());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "init exited with status exit code: 1 after 3/3 attempts");
  EXPECT_EQ(runs().size(), 3u);
  // Three attempts have two pauses between them; there is none after the last. The fake clock
  // records them, so the test does not really wait.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500),
                                                                   std::chrono::milliseconds(1500)}));
  EXPECT_EQ(read_file_text(marker()), std::to_string(NOW_SECS));
  EXPECT_TRUE(log.has("WARN|VornBrain init exited with status exit code: 1 (attempt 2/3) \u2014 retrying after 1.5s, "
                      "possibly a transient conflict with concurrent brain maintenance"));
  EXPECT_TRUE(log.has("WARN|VornBrain init exited with status exit code: 1 (final attempt 3/3)"));
  // The marker now holds the next call back without a run.
  auto again = sc::run_brain_init(script("exit 1"), brain_.string(), clock_.clock());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "init failed 0s ago and is still within its 60s retry cooldown");
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(BrainInit, OneFailureThenSuccessLeavesNoMarker) {
  // Fails while no "tried" file exists, then succeeds.
  const std::string tried = (tmp_.path / "tried").string();
  // The first run creates the file and exits with 3, the second finds it and exits with 0. No
  // config is written here, so the exit status alone decides that the init succeeded.
  auto bins = script("if [ -e '" + tried + "' ]; then exit 0; fi; : > '" + tried + "'; exit 3");
  EXPECT_TRUE(sc::run_brain_init(bins, brain_.string(), clock_.clock()));
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(clock_.sleeps.size(), 1u);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(BrainInit, AMissingNodeFailsToSpawnOnceAndWritesTheMarker) {
  vorn::commands::brain::config::BrainBins bins{(tmp_.path / "no-node").string(), (tmp_.path / "vornbrain.js").string()};
  LogCapture log;
  // A program that cannot be started is not tried again, unlike one that exits with an error: no
  // pause is recorded, yet the marker is written, so the cooldown applies here too.
  auto failed = sc::run_brain_init(bins, brain_.string(), clock_.clock());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "init failed to spawn: No such file or directory (os error 2)");
  EXPECT_TRUE(log.has("WARN|VornBrain init failed to spawn: No such file or directory (os error 2)"));
  EXPECT_EQ(read_file_text(marker()), std::to_string(NOW_SECS));  // the brain folder was made for it
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST(BrainInitMarker, AgeReadsTheStoredTime) {
  TempDir tmp;
  FakeClock clock;
  const fs::path m = tmp.path / "marker";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> age;
  };
  const std::string t = std::to_string(NOW_SECS - 42);
  // Surrounding whitespace and one leading plus are accepted; a minus, a stray letter or an empty
  // number gives no age. The largest 64-bit value still parses and counts as a future time, while
  // one more overflows and gives none.
  const std::vector<Case> cases = {
      {t, 42},
      {t + "\n", 42},
      {"  " + t + " \r\n", 42},
      {"+" + t, 42},
      {"-" + t, std::nullopt},
      {"17000000a0", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"18446744073709551615", 0},              // in the future: age 0
      {std::to_string(NOW_SECS + 100), 0},
  };
  for (const auto& c : cases) {
    write_file_text(m, c.text);
    EXPECT_EQ(sc::init_failed_marker_age(m, clock.clock()), c.age) << "'" << c.text << "'";
  }
  EXPECT_EQ(sc::init_failed_marker_age(tmp.path / "absent", clock.clock()), std::nullopt);
  // Before the epoch: no age.
  clock.now_secs = -5;
  // The marker text is valid by itself, so the missing age is due to the clock alone.
  write_file_text(m, "1");
  EXPECT_EQ(sc::init_failed_marker_age(m, clock.clock()), std::nullopt);
}

TEST(BrainInitMarker, WritingMakesTheBrainFolderAndClearingIgnoresAbsence) {
  TempDir tmp;
  FakeClock clock;
  // Neither "a" nor "b" exists yet, so writing the marker has to create the whole chain of
  // folders.
  const fs::path brain = tmp.path / "a" / "b";
  sc::write_init_failed_marker(brain / ".vornbrain-init-failed", clock.clock());
  EXPECT_EQ(read_file_text(brain / ".vornbrain-init-failed"), std::to_string(NOW_SECS));
  // A time before the epoch is stored as 0, not as a negative number, which the reader would
  // reject. The second write also replaces the earlier text instead of adding to it.
  clock.now_secs = -1;
  sc::write_init_failed_marker(brain / ".vornbrain-init-failed", clock.clock());
  EXPECT_EQ(read_file_text(brain / ".vornbrain-init-failed"), "0");
  // Clearing takes the brain folder and finds the marker inside it, whereas writing takes the
  // marker's own path.
  sc::clear_init_failed_marker(brain);
  EXPECT_FALSE(fs::exists(brain / ".vornbrain-init-failed"));
  sc::clear_init_failed_marker(brain);  // nothing there: no failure
}

TEST(BrainInitState, StatesAndTheLegacyCopy) {
  TempDir tmp;
  const fs::path brain = tmp.path / "brain";
  EXPECT_EQ(sc::brain_init_state(brain), sc::BrainInitState::NotInitialized);
  // The parent of "/" is "/" again, so the look into the parent folder must cope with a path that
  // has nothing above it.
  EXPECT_EQ(sc::brain_init_state("/"), sc::BrainInitState::NotInitialized);
  // The parent's file, with the brain folder missing: the copy fails, logged.
  write_file_text(tmp.path / ".vornbrain-config.json", "parent");
  EXPECT_EQ(sc::brain_init_state(brain), sc::BrainInitState::LegacyLayout);
  {
    LogCapture log;
    // The call returns nothing, so a failed copy shows only in the log. The capture is scoped to
    // this block, and exactly one line is expected.
    sc::migrate_legacy_brain_config(brain);
    EXPECT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The reason between the parentheses is left unchecked.
    EXPECT_EQ(log.lines()[0].rfind("WARN|VornBrain: legacy config migration copy failed (", 0), 0u);
    EXPECT_TRUE(log.lines()[0].ends_with(") \u2014 continuing with legacy layout accepted as-is"));
  }
  // Both files: initialised, and the parent's is never copied.
  write_file_text(brain / ".vornbrain-config.json", "own");
  EXPECT_EQ(sc::brain_init_state(brain), sc::BrainInitState::Initialized);
  // The two files hold different texts, so a copy would turn "own" into "parent" and be noticed.
  sc::migrate_legacy_brain_config(brain);
  EXPECT_EQ(read_file_text(brain / ".vornbrain-config.json"), "own");
  // A folder named like the file counts as present.
  const fs::path other = tmp.path / "other";
  fs::create_directories(other / ".vornbrain-config.json");
  EXPECT_EQ(sc::brain_init_state(other), sc::BrainInitState::Initialized);
}
