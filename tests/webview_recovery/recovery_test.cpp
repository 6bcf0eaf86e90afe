// test-labels: unit
// The handler and the in-place rebuild against a recording window host (the
// shell's side is exercised for real by the xvfb test of vorn-studio).
#include "webview_recovery/recovery.hpp"

#include <atomic>
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/journal/queries.hpp"
#include "commands/journal/store.hpp"
#include "ipc/app.hpp"
#include "base/log.hpp"
#include "support/patience.hpp"
#include "support/log_capture.hpp"
#include "support/temp_files.hpp"

using namespace vorn::webview_recovery;
using nlohmann::json;
using std::chrono::seconds;
namespace journal = vorn::commands::journal;

namespace {

// Windows kept as labels; a destroyed window's label frees after
// `polls_until_free` looks (the loop carries out destructions later).
class RecordingHost : public WindowHost {
 public:
  // One default configuration, whose label and title show up in the calls as "create main Window".
  // Emptying the list leaves a rebuild nothing to create the window from.
  std::vector<vorn::manifest::MainWindowConfig> configs{vorn::manifest::MainWindowConfig{}};
  std::vector<std::string> calls;
  bool main_exists = true;
  // How many looks after a destroy still find the label. It is copied when the window is
  // destroyed, so set it before the rebuild starts.
  int polls_until_free = 0;  // -1: never freed
  bool reload_fails = false;
  // Empty until exit is called, which tells an exit with code 0 from no exit at all.
  std::optional<int> exit_code;
  bool restart_requested = false;
  // The flag's value at the moment of the destroy. After a rebuild it is clear again, so a later
  // check could not show that it had been set.
  bool flag_seen_during_destroy = false;

  std::vector<vorn::manifest::MainWindowConfig> window_configs() const override { return configs; }
  // More than a query: while a destroy is pending, each look at "main" moves it on, so the number
  // of calls matters.
  bool has_window(std::string_view label) override {
    std::lock_guard<std::mutex> l(m_);
    if (label != "main") return false;
    if (pending_destroy_) {
      // With polls_until_free at 3 the counter is 3, 2 and 1 for the first three looks, which
      // still find the window; the fourth sees 0 and frees the label. A negative value stops the
      // test before the counter is touched, so the label stays taken.
      if (polls_until_free >= 0 && polls_left_-- <= 0) {
        pending_destroy_ = false;
        main_exists = false;
      }
    }
    return main_exists;
  }
  vorn::Result<void> destroy_window(std::string_view label) override {
    std::lock_guard<std::mutex> l(m_);
    calls.push_back("destroy " + std::string(label));
    flag_seen_during_destroy = vorn::webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load();
    // The window is only marked here and main_exists stays true, so a caller that creates the new
    // one without polling has_window would be ahead of the label.
    pending_destroy_ = true;
    polls_left_ = polls_until_free;
    return {};
  }
  vorn::Result<void> create_window(const vorn::manifest::MainWindowConfig& c) override {
    std::lock_guard<std::mutex> l(m_);
    calls.push_back("create " + c.label + " " + c.title);
    main_exists = true;
    return {};
  }
  vorn::Result<void> reload(std::string_view label) override {
    std::lock_guard<std::mutex> l(m_);
    // Noted before the failure is returned, so a refused reload still appears in the calls ahead
    // of the rebuild that follows it.
    calls.push_back("reload " + std::string(label));
    if (reload_fails) return vorn::err("the view is gone");
    return {};
  }
  MessageBoxAnswer message_box(const MessageBoxSpec&) override { return std::nullopt; }
  // What was called so far, read under the lock the calls are written under
  // (for a test that looks while a rebuild runs on another thread).
  std::size_t call_count() {
    std::lock_guard<std::mutex> l(m_);
    return calls.size();
  }
  // Only records the code and returns, so the code after an exit still runs in these tests.
  void exit(int code) override { exit_code = code; }
  void request_restart() override { restart_requested = true; }

 private:
  std::mutex m_;
  bool pending_destroy_ = false;
  int polls_left_ = 0;
};

// Wires the handler to the recording host, a journal in a temporary folder and replaced clocks,
// threads and process calls. Tests change deps_ or host_ before they report a failure, and then
// read the calls, the journal, the events and the log.
class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = dir_ / "com.vorn.app";
    o.paths = paths;
    app_ = vorn::build_headless_app(std::move(o));
    // The journal needs the finished app, whose local data path was set above.
    app_.states->manage(journal::open_journal(app_.handle));
    host_ = std::make_shared<RecordingHost>();
    app_.states->manage(std::make_shared<WindowHostState>(WindowHostState{host_}));
    // Sleeps are added up instead of waited for, so a timeout of seconds costs no time and its
    // length can still be checked.
    deps_.clock.sleep = [this](std::chrono::milliseconds d) { slept_ms_ += d.count(); };
    deps_.clock.now_ms = [] { return std::int64_t{1700000000000}; };
    deps_.now = [this] { return Instant(now_); };
    // The rebuild has finished when fail returns, so most tests can check its results straight
    // away.
    deps_.spawn_thread = [](std::function<void()> body) { body(); };  // inline, deterministic
    deps_.relaunch = [this]() -> vorn::Result<void> {
      // Noted even when the relaunch then fails, and in the same list as the clean-up, so the
      // order of the two can be compared.
      order_.push_back("relaunch");
      if (relaunch_fails_) return vorn::err("cannot start");
      return {};
    };
    deps_.exit_cleanup = [this](const vorn::AppHandle&) { order_.push_back("cleanup"); };
    // Comes last because it looks for the main window, which it can only find through the host
    // registered above.
    install_webview_crash_restart_handler(app_.handle);
  }

  // Puts each journal row into one line of type, project id and payload, so a test compares the
  // rows and their order in one go.
  std::vector<std::string> journal_types() {
    auto rows = journal::journal_since(*app_.handle.try_state<journal::JournalState>(), std::nullopt, 0, std::nullopt);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.type + " " + r.project_id + " " + r.payload);
    return out;
  }
  bool logged(const std::string& line) { return logs_.has(line); }
  void fail(std::int32_t kind) { on_webview_process_failed(app_.handle, "main", kind, deps_); }

  // Members are built in this order and destroyed in reverse: dir_ takes its path from tmp_, and
  // the app goes away before the log capture and the folder its journal lives in.
  vorn::test::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path;
  vorn::test::LogCapture logs_;
  vorn::HeadlessApp app_;
  std::shared_ptr<RecordingHost> host_;
  RecoveryDeps deps_;
  std::chrono::nanoseconds now_{0};
  std::int64_t slept_ms_ = 0;
  std::vector<std::string> order_;
  bool relaunch_fails_ = false;
};

// Every test starts a storm window of its own, far from the others'.
std::chrono::nanoseconds fresh_epoch() {
  // The handler's list of failures outlives a single test. Epochs of 100000 s, 200000 s and so on
  // lie far beyond the 600 s window, so failures left by one test cannot push another into a
  // storm.
  static std::atomic<int> n{1};
  return seconds(100000) * n.fetch_add(1);
}

// A reload that works is reported three ways, and the journal row and the event carry the same
// payload. No window is destroyed.
TEST_F(Recovery, RenderProcessExitReloadsAndJournalsReload) {
  now_ = fresh_epoch();
  fail(1);
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"reload main"}));
  EXPECT_EQ(journal_types(), (std::vector<std::string>{"app.recovered unknown {\"mode\":\"reload\"}"}));
  auto events = app_.events->named("app.recovered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, "{\"mode\":\"reload\"}");
  EXPECT_TRUE(logged("WARN|WebView2 reported a process failure (kind=1)"));
  EXPECT_TRUE(logged("INFO|process-failed kind 1 routed to ReloadWebview"));
  EXPECT_TRUE(logged("INFO|WebView2 Reload() succeeded for process-failed kind 1"));
}

// Two failures stay one below the storm limit, so both are judged by their kind. They are
// journaled with that kind, but no recovery event goes out.
TEST_F(Recovery, IgnorableKindOnlyJournalsIgnored) {
  now_ = fresh_epoch();
  fail(6);
  fail(-1);
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_EQ(journal_types(), (std::vector<std::string>{"app.processFailedIgnored unknown {\"kind\":6}",
                                                       "app.processFailedIgnored unknown {\"kind\":-1}"}));
  EXPECT_TRUE(app_.events->named("app.recovered").empty());
  EXPECT_TRUE(logged("WARN|WebView2 reported a process failure (kind=-1)"));
}

TEST_F(Recovery, FailedReloadFallsBackToTheInPlaceRebuild) {
  now_ = fresh_epoch();
  host_->reload_fails = true;
  // Three looks still find the label, and the 50 ms sleep after each makes up the 150ms in the log
  // line.
  host_->polls_until_free = 3;
  fail(1);
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"reload main", "destroy main", "create main Window"}));
  EXPECT_TRUE(logged("WARN|WebView2 Reload() unavailable or failed for kind 1 (the view is gone) \u2014 falling back "
                     "to in-place recreate"));
  EXPECT_TRUE(logged("INFO|main window destroyed, label freed after 150ms \u2014 recreating"));
  EXPECT_TRUE(logged("INFO|WebView2 in-place recovery succeeded on attempt 1/2"));
  EXPECT_TRUE(host_->flag_seen_during_destroy);
  EXPECT_FALSE(vorn::webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load());
  // Only the recovery that worked is journaled; the failed reload leaves no row of its own.
  EXPECT_EQ(journal_types(), (std::vector<std::string>{"app.recovered unknown {\"mode\":\"in_place\"}"}));
}

TEST_F(Recovery, UnresponsiveProcessRebuildsOnAThreadOfItsOwn) {
  now_ = fresh_epoch();
  std::thread::id handler_thread = std::this_thread::get_id(), rebuild_thread;
  // Replaces the inline version with a real thread. It is joined before returning, so the locals
  // captured by reference outlive it and rebuild_thread can be read afterwards.
  deps_.spawn_thread = [&](std::function<void()> body) {
    std::thread t([&, body] {
      rebuild_thread = std::this_thread::get_id();
      body();
    });
    t.join();
  };
  fail(2);
  // A default id would mean that the rebuild never ran, and that would pass the comparison with
  // the handler's thread.
  EXPECT_NE(rebuild_thread, std::thread::id{});
  EXPECT_NE(rebuild_thread, handler_thread);
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"destroy main", "create main Window"}));
  EXPECT_EQ(app_.events->named("app.recovered").at(0).payload_json, "{\"mode\":\"in_place\"}");
}

TEST_F(Recovery, AFailureWhileTheStartupStallBoxIsOpenIsLeftToTheBox) {
  now_ = fresh_epoch();
  STARTUP_STALL_BOX_OPEN.store(true);
  for (int kind : {0, 1, 2, 2, 2}) fail(kind);  // would be a storm, too
  // The flag is shared by the whole process, so it is cleared before any check and cannot leak
  // into later tests.
  STARTUP_STALL_BOX_OPEN.store(false);
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_FALSE(host_->restart_requested);
  EXPECT_TRUE(journal_types().empty());
  EXPECT_TRUE(logged("INFO|process-failed kind 2 while the startup stall box is open \u2014 left to its Retry or Quit"));
  // Once the box is answered, failures are handled again (and the ones
  // above did not count towards a storm).
  fail(2);
  // A rebuild and not a restart: if the five failures above had been recorded, this one would have
  // met the storm limit.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"destroy main", "create main Window"}));
}

// The failures come at 0, 300 and 600 seconds, so the first is exactly at the edge of the window
// and still counts.
TEST_F(Recovery, ThirdFailureWithinTheWindowRequestsARestart) {
  now_ = fresh_epoch();
  fail(6);
  now_ += seconds(300);
  fail(6);
  now_ += seconds(300);
  fail(6);
  EXPECT_TRUE(host_->restart_requested);
  EXPECT_TRUE(logged("WARN|process-failed storm breaker triggered (repeated failures within the storm window) \u2014 "
                     "requesting a full app restart"));
  auto types = journal_types();
  ASSERT_EQ(types.size(), 3u);
  // The first two rows are ignored failures. Kind 6 would have been ignored a third time, but the
  // storm turns it into a restart.
  EXPECT_EQ(types[2], "app.recovered unknown {\"mode\":\"restart\"}");
}

TEST_F(Recovery, LabelNeverFreedRelaunchesAfterTheCleanUpAndExitsZero) {
  host_->polls_until_free = -1;
  // Called directly, past the handler, so no failure is recorded and the test needs no epoch of
  // its own.
  try_recreate_main_window(app_.handle, deps_);
  // Each attempt waits 3000 ms in 60 sleeps of 50 ms.
  EXPECT_EQ(slept_ms_, 6000);
  EXPECT_TRUE(logged("WARN|WebView2 in-place recovery attempt 1/2 failed: \"main\" window destroy did not free label "
                     "within 3000ms timeout"));
  EXPECT_TRUE(logged("WARN|WebView2 in-place recovery attempt 2/2 failed: \"main\" window destroy did not free label "
                     "within 3000ms timeout"));
  EXPECT_TRUE(logged("WARN|WebView2 in-place recovery failed 2 time(s) in a row \u2014 falling back to a full app "
                     "restart"));
  // The clean-up must be done before the new process is started, since both would otherwise be at
  // work at once.
  EXPECT_EQ(order_, (std::vector<std::string>{"cleanup", "relaunch"}));
  EXPECT_EQ(host_->exit_code, 0);
  // The relaunch worked, so this process simply exits; asking the shell for a restart as well
  // would be a second one.
  EXPECT_FALSE(host_->restart_requested);
  EXPECT_FALSE(vorn::webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load());
  EXPECT_EQ(journal_types(), (std::vector<std::string>{"app.recovered unknown {\"mode\":\"restart\"}"}));
}

TEST_F(Recovery, FailedRelaunchFallsBackToTheShellRestart) {
  // With no configuration to create from, each attempt gives up before it destroys anything. That
  // is why no sleep and no host call is expected below.
  host_->configs.clear();
  relaunch_fails_ = true;
  try_recreate_main_window(app_.handle, deps_);
  EXPECT_EQ(slept_ms_, 0);
  EXPECT_TRUE(host_->calls.empty());
  // A relaunch that failed must not be followed by an exit, or the app would be gone with nothing
  // to replace it. The shell's restart is requested instead.
  EXPECT_FALSE(host_->exit_code);
  EXPECT_TRUE(host_->restart_requested);
}

TEST_F(Recovery, OverlappingRebuildsNeverClearEachOthersFlag) {
  // The first rebuild's label is freed only once the test lets it; meanwhile
  // two more requests arrive: one waits and rebuilds after it, the other is
  // covered.
  host_->polls_until_free = 4;
  std::atomic<bool> free_label{false};
  // Holds the first rebuild between its destroy and its create until free_label is set. Once it
  // is, later sleeps return at once and the second rebuild runs through.
  deps_.clock.sleep = [&](std::chrono::milliseconds) {
    vorn::test::eventually([&] { return free_label.load(); });
  };
  std::thread a([&] { try_recreate_main_window(app_.handle, deps_); });
  // Waits for the first destroy, so that thread a is surely the one under way before b and c
  // start. Which of those two queues first is left open.
  EXPECT_TRUE(vorn::test::eventually([&] { return host_->call_count() != 0; }));
  std::thread b([&] { try_recreate_main_window(app_.handle, deps_); });
  std::thread c([&] { try_recreate_main_window(app_.handle, deps_); });
  // Whichever came second is covered and has returned.
  EXPECT_TRUE(vorn::test::eventually(
      [&] { return logged("INFO|in-place recovery already queued \u2014 this request is covered by it"); }));
  // While a rebuild is under way the flag is set.
  EXPECT_TRUE(vorn::webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load());
  // Set only after the covered request has been logged; released earlier, the first rebuild could
  // finish and leave nothing to overlap with.
  free_label = true;
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(vorn::webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load());
  // Two whole pairs, one after the other: the rebuilds never mix, and the covered third request
  // adds no calls.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"destroy main", "create main Window", "destroy main",
                                                    "create main Window"}));
  EXPECT_TRUE(logged("INFO|in-place recovery already queued \u2014 this request is covered by it"));
}

TEST_F(Recovery, OtherViewsAndAMissingMainAreLeftAlone) {
  now_ = fresh_epoch();
  // Kind 1 on "main" would cause a reload, so the label alone keeps the host untouched here.
  on_webview_process_failed(app_.handle, "settings", 1, deps_);
  EXPECT_TRUE(host_->calls.empty());
  // Nothing is pending, so has_window simply reports this value.
  host_->main_exists = false;
  install_webview_crash_restart_handler(app_.handle);
  EXPECT_TRUE(logged("WARN|install_webview_crash_restart_handler: no \"main\" webview window found \u2014 skipping"));
  // Without a journal only the warning is written; the event still goes out.
  auto bare = vorn::build_headless_app({});
  emit_recovery_journal_event(bare.handle, "reload");
  EXPECT_TRUE(logged("WARN|emit_recovery_journal_event: JournalState not managed yet \u2014 'app.recovered' (reload) "
                     "was not journaled"));
  // The event does not depend on the journal: a missing journal costs the row but not the message
  // to the app's listeners.
  EXPECT_EQ(bare.events->named("app.recovered").size(), 1u);
}

}  // namespace
