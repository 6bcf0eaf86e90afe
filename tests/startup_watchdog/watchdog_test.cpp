// test-labels: unit
#include "startup_watchdog/watchdog.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/journal/queries.hpp"
#include "commands/journal/store.hpp"
#include "ipc/app.hpp"
#include "base/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"
#include "webview_recovery/recovery.hpp"
#include "webview_recovery/window_host.hpp"

using namespace vorn::startup_watchdog;
using vorn::webview_recovery::MessageBoxAnswer;
using vorn::webview_recovery::MessageBoxKind;
using vorn::webview_recovery::MessageBoxSpec;
namespace journal = vorn::commands::journal;

namespace {

// Expected log lines are written as the level, a bar and the message, the form in which
// count_logs() looks them up.
const char* STALL_LOG =
    "ERROR|startup watchdog: the \"main\" webview has not finished loading 20s after startup \u2014 the window is "
    "very likely showing a blank/white screen with no page content. This usually means the OS could not finish "
    "initializing the WebView2 renderer in time (observed cause in the field: severe system memory pressure).";

// Stands in for the real windows: each window operation reports success and does nothing, while
// message boxes and exit requests are recorded for the test to inspect.
class ScriptedHost : public vorn::webview_recovery::WindowHost {
 public:
  // One answer is taken from the front per box. A value is the index of the pressed button, so 1
  // on {"Retry", "Quit"} means Quit; nullopt means the box went away without a choice.
  std::deque<MessageBoxAnswer> answers;
  std::vector<MessageBoxSpec> boxes;
  // Empty until exit() is called, which lets a test tell "never asked to exit" from an exit with
  // code 0.
  std::optional<int> exit_code;

  std::vector<vorn::manifest::MainWindowConfig> window_configs() const override { return {}; }
  bool has_window(std::string_view) override { return true; }
  vorn::Result<void> destroy_window(std::string_view) override { return {}; }
  vorn::Result<void> create_window(const vorn::manifest::MainWindowConfig&) override { return {}; }
  vorn::Result<void> reload(std::string_view) override { return {}; }
  MessageBoxAnswer message_box(const MessageBoxSpec& spec) override {
    boxes.push_back(spec);
    // The flag has to be sampled here, inside the call, because it is cleared again by the time
    // the watchdog returns.
    open_flags.push_back(vorn::webview_recovery::STARTUP_STALL_BOX_OPEN.load());
    // A box beyond the script counts as closed without a choice. The check is also needed because
    // front() on an empty deque is undefined.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void exit(int code) override { exit_code = code; }
  void request_restart() override {}
  bool loop_ended() override { return ended; }
  bool ended = false;
  // Whether the stall box counted as open while it was shown.
  std::vector<bool> open_flags;
};

// Runs the watchdog without real time or threads. Sleeps only add to a counter and spawned
// watchdogs run inline, so run_startup_watchdog() returns after every retry has played out and the
// tests can assert straight away.
class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both values are process-wide, so whatever one test leaves behind would otherwise decide how
    // the next one starts.
    MAIN_WEBVIEW_LOADED.store(false);
    STARTUP_STALL_COUNT.store(0);
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = dir_ / "com.vorn.app";
    o.paths = paths;
    // Gives a test a way to finish the page load at the exact moment the stall event goes out,
    // between the 20 second wait and the dialog.
    o.on_event = [this](const vorn::RecordedEvent&) {
      if (load_on_event_) MAIN_WEBVIEW_LOADED.store(true);
    };
    app_ = vorn::build_headless_app(std::move(o));
    host_ = std::make_shared<ScriptedHost>();
    app_.states->manage(std::make_shared<vorn::webview_recovery::WindowHostState>(
        vorn::webview_recovery::WindowHostState{host_}));
    // The clock stands still, so time passes in these tests only as the sum of the requested
    // sleeps.
    deps_.clock.now_ms = [] { return std::int64_t{1700000000000}; };
    deps_.clock.sleep = [this](std::chrono::milliseconds d) {
      slept_ms_ += d.count();
      // The load is checked after the sleep has been added, so the page counts as loaded during
      // the sleep that reaches the limit, and the watchdog can notice it only when that sleep
      // returns.
      if (load_after_ms_ && slept_ms_ >= *load_after_ms_) MAIN_WEBVIEW_LOADED.store(true);
    };
    // The body runs before this returns, so a retry's watchdog is nested inside the one that
    // started it. The first watchdog is called by the test itself and is not counted here.
    deps_.spawn_thread = [this](std::function<void()> body) {
      ++watchdogs_started_;
      body();
    };
    deps_.recreate_main_window = [this](const vorn::AppHandle&) {
      // If the flag were already set when the window is recreated, the next watchdog would take
      // the new window for loaded and never report it.
      EXPECT_FALSE(MAIN_WEBVIEW_LOADED.load());
      ++recreated_;
    };
  }
  // Separate from SetUp() so that a test can also run the watchdog with no journal state
  // registered.
  void open_journal() { app_.states->manage(journal::open_journal(app_.handle)); }
  std::vector<std::string> journal_rows() {
    // Call open_journal() first: the state and the query result are both dereferenced without a
    // check. Each row is flattened to "type project actor payload" for comparison as one string.
    auto rows = journal::journal_since(*app_.handle.try_state<journal::JournalState>(), std::nullopt, 0, std::nullopt);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.type + " " + r.project_id + " " + r.actor + " " + r.payload);
    return out;
  }
  int count_logs(const std::string& line) { return static_cast<int>(logs_.count(line)); }

  // Declared first because dir_ copies its path during construction, and because members are
  // destroyed in reverse order, which keeps the folder in place until the app is gone.
  vorn::test::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path;
  // Comes before app_, so the capture exists when SetUp() builds the app and is destroyed after
  // it.
  vorn::test::LogCapture logs_;
  vorn::HeadlessApp app_;
  std::shared_ptr<ScriptedHost> host_;
  WatchdogDeps deps_;
  // Total over all watchdogs of a test; it is not reset when a retry starts a new one.
  std::int64_t slept_ms_ = 0;
  std::optional<std::int64_t> load_after_ms_;
  bool load_on_event_ = false;
  int watchdogs_started_ = 0;
  int recreated_ = 0;
};

TEST_F(Watchdog, PageThatNeverLoadsIsReportedAfterTwentySecondsAndQuitExitsZero) {
  open_journal();
  host_->answers = {std::size_t{1}};  // Quit
  run_startup_watchdog(app_.handle, deps_);
  EXPECT_EQ(slept_ms_, 20000);
  EXPECT_EQ(count_logs(STALL_LOG), 1);
  // The stall belongs to no project and no user, hence "unknown" and "system" in the row.
  EXPECT_EQ(journal_rows(), (std::vector<std::string>{"app.startupStalled unknown system {\"timeout_secs\":20}"}));
  auto events = app_.events->named("app.startupStalled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, "{\"timeout_secs\":20}");
  ASSERT_EQ(host_->boxes.size(), 1u);
  const auto& box = host_->boxes[0];
  EXPECT_EQ(box.kind, MessageBoxKind::Error);
  EXPECT_EQ(box.title, "Vorn is stuck starting up");
  EXPECT_EQ(box.text,
            "Vorn's window has not finished loading. This usually happens when your computer is very low on memory "
            "or under heavy load, which stops the app's browser component from starting.\n\nYou can try Retry to "
            "recreate the window now, or Quit and reopen Vorn once more memory is free.");
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"Retry", "Quit"}));
  EXPECT_EQ(count_logs("WARN|startup watchdog: user chose Quit (or retry attempts are exhausted) \u2014 exiting "
                       "cleanly"),
            1);
  EXPECT_EQ(host_->exit_code, 0);
  EXPECT_EQ(recreated_, 0);
}

TEST_F(Watchdog, TwoRetriesThenTheThirdStallOffersQuitOnly) {
  // The same index means different things: 0 is Retry in the first two boxes, but in the third it
  // is Quit, the only button left.
  host_->answers = {std::size_t{0}, std::size_t{0}, std::size_t{0}};
  run_startup_watchdog(app_.handle, deps_);
  ASSERT_EQ(host_->boxes.size(), 3u);
  EXPECT_EQ(host_->boxes[1].title, "Vorn is stuck starting up");
  EXPECT_EQ(host_->boxes[2].title, "Vorn could not start its window");
  EXPECT_EQ(host_->boxes[2].text,
            "Vorn's window still has not loaded after multiple attempts. Your computer is likely still low on memory "
            "or under heavy load.\n\nPlease close some other applications to free up memory, then quit and reopen "
            "Vorn.");
  EXPECT_EQ(host_->boxes[2].buttons, (std::vector<std::string>{"Quit"}));
  EXPECT_EQ(recreated_, 2);
  // Two spawned watchdogs plus the one called directly make three waits of 20000 ms, the 60000
  // checked next.
  EXPECT_EQ(watchdogs_started_, 2);
  EXPECT_EQ(slept_ms_, 60000);  // each fresh watchdog waits its own 20 s
  // No page ever loads here, so nothing takes the count back to zero between the retries.
  EXPECT_EQ(STARTUP_STALL_COUNT.load(), 3);
  EXPECT_EQ(count_logs("INFO|startup watchdog: user chose Retry \u2014 recreating the \"main\" window in place"), 2);
  EXPECT_EQ(host_->exit_code, 0);
  // No journal was open: each stall only warns, and the event still goes out.
  EXPECT_EQ(count_logs("WARN|emit_startup_stalled_journal_event: JournalState not managed yet \u2014 "
                       "'app.startupStalled' was not journaled"),
            3);
  EXPECT_EQ(app_.events->named("app.startupStalled").size(), 3u);
}

TEST_F(Watchdog, ClosingTheRetryBoxQuits) {
  // While the run is still going, a box closed without a choice is handled like Quit, not like
  // Retry.
  host_->answers = {std::nullopt};
  run_startup_watchdog(app_.handle, deps_);
  EXPECT_EQ(host_->exit_code, 0);
  EXPECT_EQ(recreated_, 0);
}

TEST_F(Watchdog, ABoxWithdrawnAtTheEndOfTheRunIsNoAnswer) {
  // The run ends (a signal) while the box is open: the shell withdraws it.
  host_->ended = true;
  bool outlived = false;
  // Called in place of an exit request when the run has already ended, which is how the test sees
  // that the watchdog took that path.
  deps_.outlive_run = [&] { outlived = true; };
  run_startup_watchdog(app_.handle, deps_);
  EXPECT_TRUE(outlived);
  // One element means one box was shown, and true means it was marked open at that time; the next
  // check confirms the mark is removed even though no answer came.
  EXPECT_EQ(host_->open_flags, std::vector<bool>{true});
  EXPECT_FALSE(vorn::webview_recovery::STARTUP_STALL_BOX_OPEN.load());
  // Nothing is logged or asked of the ending run after the box.
  EXPECT_FALSE(host_->exit_code);
  EXPECT_EQ(count_logs("WARN|startup watchdog: user chose Quit (or retry attempts are exhausted) \u2014 exiting "
                       "cleanly"),
            0);
}

TEST_F(Watchdog, LoadAtNineteenPointNineSecondsIsNoStall) {
  load_after_ms_ = 19750;  // set during the 79th sleep, seen before the 80th
  run_startup_watchdog(app_.handle, deps_);
  // 79 sleeps of 250 ms give 19750. An 80th would have reached 20000 and turned this into a stall.
  EXPECT_EQ(slept_ms_, 19750);
  EXPECT_EQ(count_logs(STALL_LOG), 0);
  EXPECT_TRUE(host_->boxes.empty());
  EXPECT_FALSE(host_->exit_code);
}

TEST_F(Watchdog, LoadDuringTheReportSkipsTheDialog) {
  open_journal();
  load_on_event_ = true;  // the page finishes while the stall is announced
  run_startup_watchdog(app_.handle, deps_);
  EXPECT_EQ(count_logs(STALL_LOG), 1);
  // The report is not taken back: log line and journal row stay, and only the dialog is dropped.
  EXPECT_EQ(journal_rows().size(), 1u);
  EXPECT_EQ(count_logs("INFO|startup watchdog: page finished loading just before the stall dialog would have shown "
                       "\u2014 skipping it"),
            1);
  EXPECT_TRUE(host_->boxes.empty());
  // A load that arrives late leaves the count at zero, so this stall does not use up a retry.
  EXPECT_EQ(STARTUP_STALL_COUNT.load(), 0);
}

TEST_F(Watchdog, OnlyAFinishedLoadOfMainCounts) {
  // Each of the first two calls meets only one of the two conditions: a finished load of another
  // window, then an unfinished load of main.
  on_main_page_loaded("settings", true);
  on_main_page_loaded("main", false);
  EXPECT_FALSE(MAIN_WEBVIEW_LOADED.load());
  on_main_page_loaded("main", true);
  EXPECT_TRUE(MAIN_WEBVIEW_LOADED.load());
}

}  // namespace
