// test-labels: unit
// The headless shell: run events and exit, window records, routing of the
// shell's own commands through the permission check, application commands on
// the worker pool, and emitted events.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/json_document.hpp"
#include "platform/shell.hpp"
#include "platform/shell_headless/shell_headless.hpp"
#include "platform/shell_plugins.hpp"
#include "platform/shell_pool.hpp"
#include "support/shell_driver.hpp"
#include "support/thread_count.hpp"

namespace vorn::platform {
namespace {

using nlohmann::json;

// Outcome of one command. `text` holds what the handler passed to resolve or reject, which in
// these tests is JSON text, so a refusal arrives as a quoted JSON string.
struct Answer {
  bool ok = false;
  std::string text;
};

// Calls `cmd` through the headless shell (`send`) and waits for the answer.
Answer call(Shell& shell, const std::string& cmd, const std::string& args = "{}", const std::string& label = "main",
            void (*send)(Shell&, platform::InvokeMessage) = headless::invoke) {
  // Shared because both reply callbacks hold it: a reply that comes after the wait below has given
  // up still finds a live promise. A second reply to the same message would make set_value throw,
  // so a handler has to answer exactly once.
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  platform::InvokeMessage m;
  m.command = cmd;
  m.payload_json = args;
  m.window_label = label;
  m.reply.resolve = [p](std::string t) { p->set_value({true, std::move(t)}); };
  m.reply.reject = [p](std::string t) { p->set_value({false, std::move(t)}); };
  send(shell, std::move(m));
  // The bounded wait turns a lost reply into a failed expectation instead of a hung test. The
  // shell's own commands are answered through the loop, so calling this on the loop thread would
  // block the thread that has to produce the answer.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
  return f.get();
}

// Common starting point: one window labelled "main" and a permission check with a short allow
// list. Tests add their callbacks to the returned copy before they build a shell from it.
ShellConfig base_config() {
  ShellConfig c;
  WindowSpec main;
  main.label = "main";
  main.title = "Vorn";
  main.width = 1440;
  main.height = 900;
  main.dark = true;
  c.windows = {main};
  c.app = AppInfo{"Vorn", "0.1.19", "com.vorn.app"};
  // An empty optional means allowed; otherwise the returned text becomes the rejection. The label
  // comparison is exact, so "Main" is refused even plugin:app|name. Application commands such as
  // "echo" are not in the list and still get through, since the check covers just the shell's own
  // commands.
  c.acl = [](std::string_view cmd, std::string_view label) -> std::optional<std::string> {
    if (label == "main" && (cmd == "plugin:app|name" || cmd == "plugin:app|version" ||
                            cmd == "plugin:app|identifier" || cmd == "plugin:window|title" ||
                            cmd == "plugin:window|inner_size" || cmd == "plugin:window|activity_name" ||
                            cmd == "plugin:event|emit" || cmd == "plugin:menu|new" || cmd == "plugin:shell|open" ||
                            cmd == "plugin:os|locale" || cmd == "plugin:deep-link|get_current"))
      return std::nullopt;
    return plugins::not_allowed_text(cmd);
  };
  return c;
}

TEST(HeadlessShell, RunEventsExitPreventionAndCode) {
  ShellConfig c = base_config();
  // Every callback below appends to this one log, so its order is what the test checks. It has no
  // lock and relies on the callbacks not running at the same time.
  std::vector<std::string> seen;
  int requests = 0;
  c.on_run_event = [&](RunEvent& e) {
    switch (e.kind()) {
      case RunEvent::Kind::Ready: seen.push_back("ready"); break;
      case RunEvent::Kind::ExitRequested:
        seen.push_back("exit-requested:" + std::to_string(e.code().value_or(-1)));
        // Vetoes the first request only: exit(5) raises the count to 1 and is prevented, exit(6)
        // raises it to 2 and goes through. That is why the run ends with code 6.
        if (++requests == 1) e.prevent_exit();
        break;
      case RunEvent::Kind::Exit: seen.push_back("exit:" + std::to_string(e.code().value_or(-1))); break;
    }
  };
  c.on_window_event = [&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Destroyed) seen.push_back("destroyed:" + e.label);
  };
  c.on_page_load = [&](std::string_view label, PageLoadEvent e) {
    seen.push_back(std::string(label) + ":" + std::string(page_load_event_name(e)));
  };
  // Both exits are asked for during setup, yet their requests are delivered after "ready", so
  // asking to exit does not cut the start-up short.
  c.setup = [&](Shell& s) -> Result<void> {
    seen.push_back("setup");
    EXPECT_TRUE(s.has_window("main"));
    s.exit(5);  // prevented
    s.exit(6);
    return {};
  };
  auto shell = make_headless_shell(c);
  auto code = shell->run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 6);
  // The page load is reported before setup runs, and the window is destroyed between the accepted
  // request and the final exit event. The vetoed request leaves no other trace.
  EXPECT_EQ(seen, (std::vector<std::string>{"main:started", "main:finished", "setup", "ready", "exit-requested:5",
                                            "exit-requested:6", "destroyed:main", "exit:6"}));
}

TEST(HeadlessShell, DestroyingTheLastWindowRequestsExit) {
  ShellConfig c = base_config();
  std::vector<std::string> seen;
  c.on_run_event = [&](RunEvent& e) {
    // A request caused by the last window closing carries no code, unlike one made through
    // exit(n). The run then returns 0.
    if (e.kind() == RunEvent::Kind::ExitRequested) seen.push_back(e.code() ? "request-with-code" : "request");
    if (e.kind() == RunEvent::Kind::Exit) seen.push_back("exit");
  };
  c.setup = [&](Shell& s) -> Result<void> {
    // Handed to the loop instead of being called directly in setup. Capturing the shell by
    // reference is fine because `shell` outlives run().
    s.run_on_loop([&s] { s.destroy_window("main"); });
    return {};
  };
  auto shell = make_headless_shell(c);
  auto code = shell->run();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"request", "exit"}));
}

TEST(HeadlessShell, SetupErrorEndsTheRun) {
  ShellConfig c = base_config();
  // An error from setup makes run() return an error, not an exit code, with a fixed prefix in
  // front of the setup text.
  c.setup = [](Shell&) -> Result<void> { return err("journal: cannot open"); };
  auto shell = make_headless_shell(c);
  auto code = shell->run();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Failed to setup app: journal: cannot open");
}

TEST(HeadlessShell, CommandsAndEvents) {
  ShellConfig c = base_config();
  std::mutex mutex;
  std::set<std::thread::id> command_threads;
  // Runs on worker threads, hence the lock around the set. The lock is released before replying,
  // because the reply wakes the thread that is waiting in call().
  c.invoke = [&](platform::InvokeMessage m) {
    {
      std::lock_guard<std::mutex> l(mutex);
      command_threads.insert(std::this_thread::get_id());
    }
    if (m.command == "echo") return m.reply.resolve(m.payload_json);
    m.reply.reject(json("Command " + m.command + " not found").dump());
  };
  std::vector<std::string> events;
  std::thread::id loop_thread;
  // The config needs its setup callback before the shell exists, while the test body is supplied
  // later. Setup therefore forwards to this slot, which drive_shell receives as its last argument;
  // it must outlive the shell, so it is declared first.
  std::function<Result<void>(Shell&)> slot;
  c.setup = [&](Shell& s) { return slot(s); };
  auto shell = make_headless_shell(c);
  // Installed before the run starts so that no event is missed. An event emitted to no particular
  // window has an empty target, which gives entries starting with "|".
  headless::set_event_sink(*shell, [&](std::string_view target, std::string_view event, std::string_view payload) {
    std::lock_guard<std::mutex> l(mutex);
    events.push_back(std::string(target) + "|" + std::string(event) + "|" + std::string(payload));
  });
  auto code = test::drive_shell(*shell, [&](Shell& s) {
    test::on_loop(s, [&] { loop_thread = std::this_thread::get_id(); });
    struct Case {
      std::string cmd, args, label;
      bool ok;
      std::string text;
    };
    // Each row is a command, its arguments, the calling window, and the expected outcome and text.
    // The last row nests 600 arrays, above the limit of 512. In the inner_size answer the sizes
    // are doubles, so the configured 1440 by 900 prints as 1440.0 and 900.0.
    const std::vector<Case> cases = {
        {"echo", R"({"a":1})", "main", true, R"({"a":1})"},
        {"nope", "{}", "main", false, R"("Command nope not found")"},
        {"plugin:app|name", "{}", "main", true, R"("Vorn")"},
        {"plugin:app|version", "{}", "main", true, R"("0.1.19")"},
        {"plugin:app|identifier", "{}", "main", true, R"("com.vorn.app")"},
        {"plugin:window|title", "{}", "main", true, R"("Vorn")"},
        {"plugin:window|inner_size", "{}", "main", true, R"({"height":900.0,"width":1440.0})"},
        {"plugin:window|set_title", R"({"value":"x"})", "main", false,
         R"("Command plugin:window|set_title not allowed by ACL")"},
        {"plugin:app|name", "{}", "Main", false, R"("Command plugin:app|name not allowed by ACL")"},
        {"plugin:log|log", "{}", "main", false, R"("Command plugin:log|log not allowed by ACL")"},
        // Granted, but not served on this platform (answered "not found").
        {"plugin:window|activity_name", "{}", "main", false, R"("Command activity_name not found")"},
        {"plugin:menu|new", "{}", "main", false, R"("plugin:menu|new is not available on Linux")"},
        {"plugin:shell|open", R"({"path":"file:///etc/passwd"})", "main", false,
         R"("plugin:shell|open: only http, https and mailto links can be opened")"},
        {"plugin:event|emit", R"({"event":"from-page","payload":{"k":[1,2]}})", "main", true, "null"},
        // Refused unparsed, and not emitted.
        {"plugin:event|emit",
         R"({"event":"deep","payload":)" + std::string(600, '[') + std::string(600, ']') + "}", "main", false,
         R"("malformed IPC message: nested deeper than 512 levels")"},
    };
    // Each call waits for its answer before the next starts, so the event from the page is
    // recorded ahead of the two emitted after this loop.
    for (const auto& k : cases) {
      Answer a = call(s, k.cmd, k.args, k.label);
      EXPECT_EQ(a.ok, k.ok) << k.cmd << " -> " << a.text;
      EXPECT_EQ(a.text, k.text) << k.cmd;
    }
    s.emit("agent://done/7", R"({"ok":true})");
    s.emit_to("main", "lsp://message", "1");
  }, slot);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  std::lock_guard<std::mutex> l(mutex);
  // The comparison is exact, so it also proves that the refused, too deeply nested emit produced
  // no event.
  EXPECT_EQ(events, (std::vector<std::string>{R"(|from-page|{"k":[1,2]})", R"(|agent://done/7|{"ok":true})",
                                              "main|lsp://message|1"}));
  // Without this check the next one would pass trivially if no command had been recorded.
  EXPECT_FALSE(command_threads.empty());
  EXPECT_FALSE(command_threads.contains(loop_thread));
}

TEST(HeadlessShell, InvokeOnCallerRunsApplicationCommandsOnTheCallingThread) {
  ShellConfig c = base_config();
  std::mutex mutex;
  std::vector<std::thread::id> command_threads;
  c.invoke = [&](platform::InvokeMessage m) {
    {
      std::lock_guard<std::mutex> l(mutex);
      command_threads.push_back(std::this_thread::get_id());
    }
    // A message carries its arguments either parsed or as text; the parsed form wins when present.
    m.reply.resolve(m.payload_args ? m.payload_args->value.dump() : m.payload_json);
  };
  std::function<Result<void>(Shell&)> slot;
  c.setup = [&](Shell& s) { return slot(s); };
  auto shell = make_headless_shell(c);
  std::thread::id caller;
  auto code = test::drive_shell(*shell, [&](Shell& s) {
    caller = std::this_thread::get_id();
    Answer text = call(s, "echo", R"({"a":1})", "main", headless::invoke_on_caller);
    EXPECT_TRUE(text.ok);
    EXPECT_EQ(text.text, R"({"a":1})");
    // Arguments parsed by the caller reach the handler as they are.
    auto p = std::make_shared<std::promise<std::string>>();
    platform::InvokeMessage m;
    m.command = "echo";
    // The nested braces build the object {"b":[1,2]}. payload_json stays unset, so the expected
    // answer can only come from the parsed document.
    m.payload_args = std::make_shared<JsonDocument>(json{{"b", {1, 2}}});
    m.reply.resolve = [p](std::string t) { p->set_value(std::move(t)); };
    // Rejection also fulfils the promise, so the unbounded get() below returns and the prefix
    // makes the comparison fail visibly.
    m.reply.reject = [p](std::string t) { p->set_value("rejected " + t); };
    headless::invoke_on_caller(s, std::move(m));
    EXPECT_EQ(p->get_future().get(), R"({"b":[1,2]})");
    // The shell's own commands still go through the loop and its permission check.
    Answer name = call(s, "plugin:app|name", "{}", "main", headless::invoke_on_caller);
    EXPECT_TRUE(name.ok);
    EXPECT_EQ(name.text, R"("Vorn")");
    Answer refused = call(s, "plugin:window|set_title", R"({"value":"x"})", "main", headless::invoke_on_caller);
    EXPECT_EQ(refused.text, R"("Command plugin:window|set_title not allowed by ACL")");
  }, slot);
  ASSERT_TRUE(code) << code.error();
  std::lock_guard<std::mutex> l(mutex);
  // Exactly two entries, one for each echo, both on the calling thread. The two plugin commands
  // never reach the application handler.
  EXPECT_EQ(command_threads, (std::vector<std::thread::id>{caller, caller}));
}

TEST(HeadlessShell, CurrentDeepLinkIsTheLinkThePageWasStartedWith) {
  // The first argument is the program path. Without a link the answer is null, not an empty array;
  // with one it is an array holding the link, query included.
  for (auto [argv, answer] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"/opt/vorn/vorn-studio"}, "null"},
           {{"/opt/vorn/vorn-studio", "--restarted-after-crash"}, "null"},
           {{"/opt/vorn/vorn-studio", "vorn://mission/42?x=1"}, R"(["vorn://mission/42?x=1"])"},
       }) {
    ShellConfig c = base_config();
    c.argv = argv;
    c.deep_link_schemes = {"vorn"};
    std::function<Result<void>(Shell&)> slot;
    c.setup = [&](Shell& s) { return slot(s); };
    auto shell = make_headless_shell(std::move(c));
    Answer a;
    auto code = test::drive_shell(*shell, [&](Shell& s) { a = call(s, "plugin:deep-link|get_current"); }, slot);
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, answer);
  }
}

TEST(ShellPlugins, LinksAmongTheArguments) {
  const std::vector<std::string> schemes{"vorn"};
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> links;
  };
  // The program path is skipped even if it looks like a link. The scheme matches in any letter
  // case and the link keeps its spelling, so "VORN:b" is returned as written. A bare "vorn:", a
  // longer scheme such as "vornx", a path that merely contains "vorn:" and a link with a line
  // break are all dropped.
  for (const Case& c : std::vector<Case>{
           {{}, {}},
           {{"vorn://program-path-is-not-an-argument"}, {}},
           {{"p", "vorn://a", "VORN:b", "https://example.org", "vorn:", "vornx://c", "/home/u/vorn:x"},
            {"vorn://a", "VORN:b"}},
           {{"p", "vorn://a\nb"}, {}},
       }) {
    EXPECT_EQ(plugins::links_in_arguments(c.argv, schemes), c.links);
  }
}

TEST(ShellPlugins, SplitAndUrls) {
  auto n = plugins::split("plugin:window|title");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->module, "window");
  EXPECT_EQ(n->command, "title");
  // The command ends at the next bar, so "extra" is dropped. A name without the plugin prefix, or
  // with a module but no command, gives no result.
  auto deep = plugins::split("plugin:deep-link|get_current|extra");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->module, "deep-link");
  EXPECT_EQ(deep->command, "get_current");
  EXPECT_FALSE(plugins::split("git_status"));
  EXPECT_FALSE(plugins::split("plugin:window"));

  struct Case {
    std::string url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https://example.org/x", true},
                                         {"HTTP://example.org", true},
                                         {"mailto:someone@example.org", true},
                                         {"http://", false},
                                         {"https:///etc/passwd", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"/usr/bin/xterm", false},
                                         {"https://exa\nmple.org", false},
                                         {"", false}})
    EXPECT_EQ(plugins::url_may_be_opened(c.url), c.ok) << c.url;
}

TEST(IpcWorkerPool, LongJobsDoNotHoldUpOthers) {
  IpcWorkerPool pool(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done{0};
  // Each job holds its own copy of the shared future, and all six block until the release. A pool
  // fixed at its initial size of 2 would never get to the quick job.
  for (int i = 0; i < 6; ++i) pool.post([released] { released.wait(); });
  std::promise<void> quick;
  pool.post([&] { quick.set_value(); });
  // Six jobs hold their threads; the seventh still runs at once.
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Six blocked threads plus the one that ran the quick job.
  EXPECT_GE(pool.thread_count(), 7u);
  // Has to come before the pool is destroyed, because its destructor joins the blocked threads.
  // The checks above are EXPECT, not ASSERT, so a failure there still reaches this line.
  release.set_value();
  pool.post([&] { ++done; });
  EXPECT_TRUE(test::wait_until([&] { return done.load() == 1; }));
}

TEST(IpcWorkerPool, DestroyingItRunsWhatIsQueuedAndJoinsEveryThread) {
  // Counted as a baseline, so worker threads that already exist in the process do not upset the
  // comparisons.
  const auto before = vorn::test::threads_named("ipc-worker");
  std::atomic<int> done{0};
  {
    IpcWorkerPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 4; ++i) {
      // The sleep keeps jobs unfinished when the destructor starts, so a final count of 4 shows
      // that it waited for them. The counter lives outside the block and so outlives the pool.
      pool.post([released, &done] {
        released.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++done;
      });
    }
    // Checked while all four jobs are still blocked: a pool started with 1 has grown to one thread
    // per job.
    EXPECT_EQ(vorn::test::threads_named("ipc-worker"), before + 4);
    release.set_value();
  }
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(vorn::test::threads_named("ipc-worker"), before);
}

}  // namespace
}  // namespace vorn::platform
