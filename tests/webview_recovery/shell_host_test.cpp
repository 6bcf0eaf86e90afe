// test-labels: unit
// The window host over a running headless shell: the startup watchdog of an
// application whose page never loads asks through the headless message box
// (answered from the test setting), rebuilds the real "main" window on Retry
// and ends the run with exit code 0 when the user quits.
#include "webview_recovery/shell_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/journal/queries.hpp"
#include "commands/journal/store.hpp"
#include "manifest/assets/table.hpp"
#include "base/log.hpp"
#include "manifest/manifest.hpp"
#include "lib/startup_shell.hpp"
#include "platform/message_box.hpp"
#include "platform/shell_headless/shell_headless.hpp"
#include "startup_watchdog/watchdog.hpp"
#include "webview_recovery/recovery.hpp"
#include "support/shell_driver.hpp"
#include "support/temp_files.hpp"
#include "webview_recovery/recovery.hpp"

namespace journal = vorn::commands::journal;
using namespace vorn;

namespace {

// Compared with the logged message as a whole, so any change to the watchdog's wording, even in
// punctuation, makes the count of stall errors drop to zero.
const char* STALL_LOG =
    "startup watchdog: the \"main\" webview has not finished loading 20s after startup \u2014 the window is very "
    "likely showing a blank/white screen with no page content. This usually means the OS could not finish "
    "initializing the WebView2 renderer in time (observed cause in the field: severe system memory pressure).";

class HeadlessShellHost : public ::testing::Test {
 protected:
  // The loaded flag and the stall count are process-wide and outlive a test. Without the reset, a
  // count of 3 left by one test would be the next one's starting point.
  void SetUp() override {
    startup_watchdog::MAIN_WEBVIEW_LOADED.store(false);
    startup_watchdog::STARTUP_STALL_COUNT.store(0);
    // Messages can come from the watchdog's thread as well as the test's, hence the lock.
    log::install([this](const log::Record& r) {
      std::lock_guard<std::mutex> l(mutex_);
      if (r.level == log::Level::Error) errors_.emplace_back(r.message);
    });
  }
  void TearDown() override {
    // The installed sink holds a pointer to this fixture, so it must be replaced before the
    // fixture is destroyed.
    log::install({});
    ::unsetenv(platform::HEADLESS_MESSAGE_BOX_ENV);
  }

  // Assembles the application with the manifest's windows on the headless
  // shell, with the host attached, and runs it. The page is never reported
  // as loaded; the set-up hook opens the journal and starts the watchdog
  // with a clock that does not wait.
  Result<int> run_app() {
    auto manifest = std::make_shared<const manifest::ApplicationManifest>(
        manifest::build_application_manifest(assets::embedded_table()));
    startup::StartupValues values;
    values.args = {"vorn-studio"};
    AppPaths paths;
    paths.local_data = dir_ / "local";
    paths.config = dir_ / "config";
    paths.log = dir_ / "log";
    startup::AppHooks hooks = startup::AppHooks::defaults();
    hooks.page_loaded = nullptr;
    hooks.setup = [this](const AppHandle& app, platform::Shell&, const startup::StartupValues&) -> Result<void> {
      // The journal is in place before the watchdog starts: with a clock that does not wait, the
      // first stall can be recorded at once from the other thread.
      app.states().manage(journal::open_journal(app));
      webview_recovery::install_webview_crash_restart_handler(app);
      startup_watchdog::WatchdogDeps deps;
      // The timeout of 20 seconds passes at once, yet the log and the journal still report 20.
      deps.clock.sleep = [](std::chrono::milliseconds) {};
      deps.spawn_thread = [this](std::function<void()> body) {
        // Counted before the thread exists. Were it counted inside the thread, run_app could see 0
        // started and 0 finished and return while a watchdog was about to run.
        started_.fetch_add(1);
        std::thread([this, body = std::move(body)] {
          body();
          finished_.fetch_add(1);
        }).detach();
      };
      // Wraps the real rebuild to count it. The count goes up after the attempt and says nothing
      // of its success, so the tests look for the "app.recovered" rows as well.
      deps.recreate_main_window = [this](const AppHandle& a) {
        webview_recovery::try_recreate_main_window(a);
        std::lock_guard<std::mutex> l(mutex_);
        rebuilds_++;
      };
      startup_watchdog::spawn_startup_watchdog(app, deps);
      return {};
    };
    auto parts = startup::shell_parts_from_manifest(manifest);
    // Copied out first, because the parts are moved into assemble_shell on the next line and the
    // host needs the window records later.
    auto configs = parts.window_configs;
    app_ = startup::assemble_shell(std::move(parts), values, startup::Backend::Headless, paths, hooks);
    // Installed before the run, so that events sent during set-up are recorded too.
    platform::headless::set_event_sink(*app_.shell, [this](std::string_view, std::string_view event,
                                                           std::string_view payload) {
      std::lock_guard<std::mutex> l(mutex_);
      events_.push_back(std::string(event) + " " + std::string(payload));
    });
    // The host must be attached before run, since the set-up hook inside run starts the watchdog,
    // which may need the message box straight away.
    webview_recovery::attach_shell_host(app_.handle, *app_.shell, configs, webview_recovery::Dialogs::Headless);
    auto code = app_.shell->run();
    webview_recovery::detach_shell_host(app_.handle);
    // The watchdog threads are detached and use this fixture, so it may not go away before they
    // end. The wait also lets the tests read rebuilds_ without the lock.
    EXPECT_TRUE(test::wait_until([&] { return finished_.load() == started_.load(); }, std::chrono::seconds(10)));
    return code;
  }

  // Opens the journal again from the folder the application wrote to, so the rows are read from
  // what was stored. Each row becomes the project id, a space and the payload; a failed read gives
  // an empty list.
  std::vector<std::string> journal_rows(const std::string& type) {
    auto state = journal::open_journal(dir_ / "local");
    auto rows = journal::journal_since(*state, std::nullopt, 0, std::nullopt);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows)
      if (r.type == type) out.push_back(r.project_id + " " + r.payload);
    return out;
  }
  // The space after the name keeps a longer event name with the same beginning from matching.
  std::vector<std::string> events_named(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.starts_with(name + " ")) out.push_back(e);
    return out;
  }
  int stall_errors() {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<int>(std::count(errors_.begin(), errors_.end(), STALL_LOG));
  }

  test::TempDir tmp_;
  // Initialised from tmp_, so it has to be declared after it.
  const std::filesystem::path dir_ = tmp_.path;
  startup::AssembledApp app_;
  // Guards errors_, events_ and rebuilds_, which are written from more than one thread.
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<std::string> events_;
  int rebuilds_ = 0;
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
};

TEST_F(HeadlessShellHost, TwoRetriesRebuildMainThenTheThirdStallQuitsWithExitZero) {
  ::setenv(platform::HEADLESS_MESSAGE_BOX_ENV, "0", 1);  // Retry, Retry, then Quit (the only button)
  auto code = run_app();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  // The setting "0" always picks the first button. Stalls 1 and 2 offer Retry there and rebuild
  // "main"; stall 3 offers only Quit, so index 0 now ends the run. That gives 3 stalls and 2
  // rebuilds.
  EXPECT_EQ(startup_watchdog::STARTUP_STALL_COUNT.load(), 3);
  EXPECT_EQ(stall_errors(), 3);
  EXPECT_EQ(rebuilds_, 2);
  const std::string stalled = "unknown {\"timeout_secs\":20}";
  // Comparing whole vectors checks the number of rows as well as their content, so a fourth or a
  // differing row fails.
  EXPECT_EQ(journal_rows("app.startupStalled"), std::vector<std::string>(3, stalled));
  EXPECT_EQ(events_named("app.startupStalled"), std::vector<std::string>(3, "app.startupStalled {\"timeout_secs\":20}"));
  // Each Retry rebuilt "main" in place on the real shell.
  EXPECT_EQ(journal_rows("app.recovered"), std::vector<std::string>(2, "unknown {\"mode\":\"in_place\"}"));
  EXPECT_FALSE(vorn::webview_recovery::IN_PLACE_RECOVERY_ACTIVE.load());
}

TEST_F(HeadlessShellHost, UnansweredBoxQuitsAtTheFirstStall) {
  // The setting is left unset, so the box returns no answer. That counts as Quit, not Retry: one
  // stall, no rebuild, and still exit code 0.
  auto code = run_app();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(stall_errors(), 1);
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(journal_rows("app.startupStalled").size(), 1u);
  EXPECT_TRUE(journal_rows("app.recovered").empty());
}

TEST(HeadlessMessageBox, AnswersFromTheTestSetting) {
  platform::MessageBox box;
  box.buttons = {"Retry", "Quit"};
  struct Case {
    const char* setting;
    std::optional<std::size_t> answer;
  };
  // With two buttons only 0 and 1 are valid. "2" is the first index past the end, "1x" has a valid
  // start but trailing text, and the twenty nines exceed the largest 64-bit value, about 1.8e19,
  // so they must not wrap round to a valid index.
  for (const Case& c : {Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"0", 0}, Case{"1", 1},
                        Case{"2", std::nullopt}, Case{"-1", std::nullopt}, Case{"1x", std::nullopt},
                        Case{"99999999999999999999", std::nullopt}}) {
    // A null setting means the variable is absent, which is a different case from one that is set
    // but empty.
    if (c.setting)
      ::setenv(platform::HEADLESS_MESSAGE_BOX_ENV, c.setting, 1);
    else
      ::unsetenv(platform::HEADLESS_MESSAGE_BOX_ENV);
    EXPECT_EQ(platform::headless_message_box_answer(box), c.answer) << (c.setting ? c.setting : "(unset)");
  }
  ::unsetenv(platform::HEADLESS_MESSAGE_BOX_ENV);
}

}  // namespace
