// test-labels: unit
// The set-up hook on its own thread, in the application's headless shell with
// the program's handlers: the loop goes on while a step blocks; commands,
// exits, the main window's end and the log wait for the hook as they must.
#include "lib/setup_run.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/boot_services.hpp"
#include "lib/exit_cleanup.hpp"
#include "base/log.hpp"
#include "lib/startup_shell.hpp"
#include "platform/process/process.hpp"
#include "platform/shell_headless/shell_headless.hpp"
#include "commands/journal/store.hpp"
#include "support/patience.hpp"
#include "support/shell_driver.hpp"
#include "support/temp_files.hpp"

namespace vorn {
namespace {

using std::chrono::milliseconds;
using test::wait_until;

// The steps of the stand-in services below, in the hook's order.
const std::vector<std::string> ALL_STEPS = {"updater",  "os",      "deep-links",      "logging", "migration",
                                            "projects", "journal", "pressure-monitor"};

// A door a step waits at until the test opens it.
class Gate {
 public:
  void wait_at() {
    reached_.store(true);
    std::unique_lock<std::mutex> l(mutex_);
    cv_.wait(l, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> l(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool reached() const { return reached_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<bool> reached_{false};
};

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override { log::install({}); }
  void TearDown() override {
    gate.open();
    if (loop.joinable()) loop.join();
    log::install({});
    APP_SHUTTING_DOWN.store(false);
    platform::set_spawns_refused(false);
  }

  // Every step records its name, the thread it ran on and whether the exit
  // clean-up had begun; the step named `blocking` waits at the gate first.
  ServiceList services(const std::string& blocking) {
    auto step = [this, blocking](std::string name) {
      if (name == blocking) gate.wait_at();
      std::lock_guard<std::mutex> l(mutex);
      steps.push_back(name);
      step_threads.insert(std::this_thread::get_id());
      if (APP_SHUTTING_DOWN.load()) cleanup_during_hook = true;
    };
    auto ok = [step](std::string service, std::string name) {
      Service s;
      s.name = std::move(service);
      s.start = [step, name](ServiceContext&) -> Result<void> {
        step(name);
        return {};
      };
      return s;
    };
    ServiceList s;
    s.push_back(ok("updater plug-in", "updater"));
    s.push_back(ok("operating-system plug-in", "os"));
    s.push_back(ok("deep-link registration", "deep-links"));
    s.push_back(ok(LOGGING_SERVICE, "logging"));
    s.push_back(ok("migration report", "migration"));
    s.push_back(ok("project registry restore", "projects"));
    Service journal;
    journal.name = "journal";
    journal.start = [this, step](ServiceContext& c) -> Result<void> {
      step("journal");
      c.app.states().manage(commands::journal::open_journal(dir.path / "local"));
      return {};
    };
    s.push_back(journal);
    s.push_back(ok("system pressure monitor", "pressure-monitor"));
    return s;
  }

  // The entry of `list` named `name`.
  static Service& named(ServiceList& list, const std::string& name) {
    for (auto& s : list)
      if (s.name == name) return s;
    throw std::runtime_error("no service " + name);
  }

  // Assembles the application on the headless shell with one window "main"
  // and the program's handlers, the hook started with `s`, and runs its loop
  // on a thread of its own.
  void start(ServiceList s) {
    startup::ShellParts parts;
    parts.windows.push_back(platform::WindowSpec{});
    AppPaths paths;
    paths.local_data = dir.path / "local";
    paths.config = dir.path / "config";
    paths.log = dir.path / "log";
    startup::AppHooks hooks = startup::AppHooks::defaults();
    hooks.setup = [this, s](const AppHandle& app, platform::Shell& shell, const startup::StartupValues&) {
      loop_thread = std::this_thread::get_id();
      ServiceRuntime runtime = ServiceRuntime::real();
      runtime.spawn_thread = [](std::function<void()> body) { body(); };
      start_setup_off_loop(app, shell, s, runtime);
      return Result<void>{};
    };
    startup::StartupValues values;
    values.args = {"vorn-studio"};
    app = startup::assemble_shell(std::move(parts), values, startup::Backend::Headless, paths, hooks);
    loop = std::thread([this] {
      run_result = app.shell->run();
      join_setup_thread(app.handle);
      run_ended.store(true);
    });
  }

  // Sends an application command as the page does; its answer goes to `answer`.
  std::future<std::string> call(const std::string& command) {
    auto promise = std::make_shared<std::promise<std::string>>();
    platform::InvokeMessage m;
    m.command = command;
    m.window_label = "main";
    m.payload_json = "{}";
    m.reply.resolve = [promise](std::string text) { promise->set_value("ok " + text); };
    m.reply.reject = [promise](std::string text) { promise->set_value("error " + text); };
    platform::headless::invoke(*app.shell, std::move(m));
    return promise->get_future();
  }

  // The run ends during the hook, by an exit request or by the end of the
  // main window: neither the exit clean-up nor the end of the run comes
  // before the hook has finished.
  void exit_during_the_hook(bool close_window) {
    start(services("projects"));
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, vorn::test::kPatience));
    if (close_window) {
      app.shell->run_on_loop([this] { app.shell->destroy_window("main"); });
    } else {
      app.shell->exit(3);
    }
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(run_ended.load());
    EXPECT_FALSE(APP_SHUTTING_DOWN.load());
    gate.open();
    ASSERT_TRUE(wait_until([&] { return run_ended.load(); }, vorn::test::kPatience));
    EXPECT_EQ(recorded(), ALL_STEPS);
    EXPECT_FALSE(cleanup_during_hook);
    EXPECT_TRUE(APP_SHUTTING_DOWN.load());  // the clean-up ran once the hook had finished
    ASSERT_TRUE(*run_result) << run_result->error();
    EXPECT_EQ(**run_result, close_window ? 0 : 3);
  }

  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> l(mutex);
    return steps;
  }

  test::TempDir dir;
  Gate gate;
  startup::AssembledApp app;
  std::thread loop;
  std::thread::id loop_thread;
  std::optional<Result<int>> run_result;
  std::atomic<bool> run_ended{false};
  std::mutex mutex;
  std::vector<std::string> steps;
  std::set<std::thread::id> step_threads;
  bool cleanup_during_hook = false;
};

TEST_F(SetupRunTest, StepsRunInOrderOffTheLoopAndCommandsWaitForTheHook) {
  start(services("journal"));
  ASSERT_TRUE(wait_until([&] { return gate.reached(); }, vorn::test::kPatience));
  // The loop is free while the journal step blocks: it runs tasks.
  std::promise<void> ran;
  app.shell->run_on_loop([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(vorn::test::kPatience), std::future_status::ready);

  // A command that needs the journal waits for it instead of finding no journal.
  auto feed = call("journal_activity_feed");
  EXPECT_EQ(feed.wait_for(milliseconds(300)), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(feed.wait_for(vorn::test::kPatience), std::future_status::ready);
  EXPECT_EQ(feed.get(), "ok []");

  EXPECT_EQ(recorded(), ALL_STEPS);
  ASSERT_EQ(step_threads.size(), 1u);
  EXPECT_NE(*step_threads.begin(), loop_thread);
  app.shell->exit(0);
  ASSERT_TRUE(wait_until([&] { return run_ended.load(); }, vorn::test::kPatience));
  ASSERT_TRUE(*run_result) << run_result->error();
  EXPECT_EQ(**run_result, 0);
}

TEST_F(SetupRunTest, ExitRequestedDuringTheHookWaitsForIt) { exit_during_the_hook(false); }

TEST_F(SetupRunTest, MainWindowsEndDuringTheHookWaitsForIt) { exit_during_the_hook(true); }

TEST_F(SetupRunTest, FailedFirstStepEndsTheRunAsBefore) {
  ServiceList s = services("");
  named(s, "deep-link registration").start = [](ServiceContext&) -> Result<void> {
    return err("scheme registration failed");
  };
  start(s);
  ASSERT_TRUE(wait_until([&] { return run_ended.load(); }, vorn::test::kPatience));
  ASSERT_FALSE(*run_result);
  EXPECT_EQ(run_result->error(), "Failed to setup app: scheme registration failed");
  EXPECT_EQ(recorded(), (std::vector<std::string>{"updater", "os"}));
}

TEST_F(SetupRunTest, RecordsOfOtherThreadsWaitForTheLogFileTheHooksOwnDoNot) {
  ServiceList s = services("deep-links");
  // The stand-in of the log file: a sink at the file's level.
  auto file = std::make_shared<std::vector<std::string>>();
  auto file_mutex = std::make_shared<std::mutex>();
  auto register_links = named(s, "deep-link registration").start;
  named(s, "deep-link registration").start = [register_links](ServiceContext& c) {
    VLOG_INFO("test", "the hook before its logging step");
    return register_links(c);
  };
  named(s, LOGGING_SERVICE).start = [file, file_mutex](ServiceContext&) -> Result<void> {
    log::install(
        [file, file_mutex](const log::Record& r) {
          std::lock_guard<std::mutex> l(*file_mutex);
          file->push_back(std::string(r.message));
        },
        log::Level::Info);
    return {};
  };
  named(s, "journal").start = [](ServiceContext&) -> Result<void> {
    VLOG_INFO("test", "the hook after its logging step");
    return {};
  };
  auto lines = [&] {
    std::lock_guard<std::mutex> l(*file_mutex);
    return *file;
  };
  auto index_of = [&](const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) - all.begin();
  };

  start(s);
  ASSERT_TRUE(wait_until([&] { return gate.reached(); }, vorn::test::kPatience));
  std::promise<void> logged;
  app.shell->run_on_loop([&] {
    VLOG_INFO("test", "view `main` finished loading its page");
    VLOG_DEBUG("test", "below the log file's level");
    logged.set_value();
  });
  logged.get_future().wait();
  gate.open();
  ASSERT_TRUE(wait_until([&] { return index_of("the hook after its logging step") < std::ssize(lines()); },
                         vorn::test::kPatience));
  EXPECT_LT(index_of("view `main` finished loading its page"), index_of("the hook after its logging step"));
  EXPECT_EQ(index_of("the hook before its logging step"), std::ssize(lines()));
  EXPECT_EQ(index_of("below the log file's level"), std::ssize(lines()));
  app.shell->exit(0);
  ASSERT_TRUE(wait_until([&] { return run_ended.load(); }, vorn::test::kPatience));
}

}  // namespace
}  // namespace vorn
