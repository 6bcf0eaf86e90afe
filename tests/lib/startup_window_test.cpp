// test-labels: xvfb
// The assembled application in its real window: the manifest's window "main",
// the embedded web interface with its policy, the command dispatcher behind
// the bridge, events to the page, and the refusal of a foreign frame.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "manifest/assets/table.hpp"
#include "manifest/manifest.hpp"
#include "lib/startup_shell.hpp"
#include "support/shell_driver.hpp"

namespace vorn::startup {
namespace {

using nlohmann::json;
using test::eval_js;
using test::wait_until;

// Gives each test its own directory and a `drive` call that assembles the application, waits until
// its first screen is ready and then runs the test's body against the live shell. A body reports
// through gtest expectations, while `drive` returns the run's own result, so a test has to check
// both.
class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run (scripts/test does)";
    // The process id and the test's name keep runs side by side out of each other's files; the
    // removal below clears what an earlier process with the same id may have left.
    dir = std::filesystem::temp_directory_path() /
          ("vorn-window-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the application once around `body`. An ASSERT inside the lambda leaves only the lambda:
  // if the page never gets ready, `body` is skipped and the failure is recorded, but `drive` still
  // returns the shell's result.
  Result<int> drive(const std::function<void(platform::Shell&, const AppHandle&)>& body) {
    auto manifest = std::make_shared<const manifest::ApplicationManifest>(
        manifest::build_application_manifest(assets::embedded_table()));
    StartupValues values;
    values.args = {"vorn-studio"};
    values.relay_port = 0;
    AppPaths paths;
    // All four paths lie under `dir`, so the run does not use the user's own files and TearDown
    // removes what it wrote there.
    paths.local_data = dir / "local";
    paths.config = dir / "config";
    paths.log = dir / "log";
    paths.resources = dir / "resources";
    AppHooks hooks = AppHooks::defaults();
    // Only the "main" window's Finished event counts. The flag is never set back, so a second
    // `drive` in one test would not wait for its own page load.
    hooks.page_loaded = [this](const AppHandle&, std::string_view label, platform::PageLoadEvent e) {
      if (label == "main" && e == platform::PageLoadEvent::Finished) finished = true;
    };
    // The hooks are handed over before the shell is driven, so the set-up hook holds a shared slot
    // and looks inside it only when it runs. A function placed there later is the one called; a
    // slot still empty at that moment would throw std::bad_function_call.
    auto slot = std::make_shared<std::function<Result<void>(platform::Shell&)>>();
    hooks.setup = [slot](const AppHandle&, platform::Shell& s, const StartupValues&) { return (*slot)(s); };
    app = assemble_shell(shell_parts_from_manifest(manifest), values, Backend::Gtk, paths, hooks);
    return test::drive_shell(*app.shell, [&](platform::Shell& s) {
      ASSERT_TRUE(wait_until([&] { return finished.load(); }, std::chrono::seconds(90)))
          << "the page never finished loading";
      // The first screen has asked for the start mode once the bridge answered.
      ASSERT_TRUE(wait_until(
          [&] {
            // The script gives null while the element is absent and undefined while it has no
            // data-state, so only a string means the screen is filled in. A failed evaluation
            // counts as "not yet" and is tried again.
            auto r = eval_js(s, "main", "var e = document.getElementById('start-mode'); return e && e.dataset.state;");
            return r && r->is_string();
          },
          std::chrono::seconds(60)))
          << "the first screen never showed the start mode";
      body(s, app.handle);
    }, *slot);
  }

  std::filesystem::path dir;
  // Kept as a member because the lambda in `drive` reads `app.handle` while the shell runs.
  AssembledApp app;
  std::atomic<bool> finished{false};
};

TEST_F(AppWindowTest, MainWindowFromTheManifest) {
  auto code = drive([&](platform::Shell& s, const AppHandle&) {
    EXPECT_EQ(test::window_title(s, "main"), "Vorn");
    auto size = test::window_size(s, "main");
    EXPECT_EQ(size.width, 1440);
    EXPECT_EQ(size.height, 900);
    // 640x480 lies below the smallest size the window accepts, so each side should stop at its own
    // minimum: 640 becomes 1024 and 480 becomes 700.
    test::resize_window(s, "main", 640, 480);
    // The wait ends at the first size other than 1440x900. Its result is not checked, because a
    // window that never changed leaves 1440x900 in `size` and fails the two expectations below.
    wait_until([&] {
      size = test::window_size(s, "main");
      return size.width != 1440 || size.height != 900;
    });
    EXPECT_EQ(size.width, 1024);
    EXPECT_EQ(size.height, 700);
    auto page_title = eval_js(s, "main", "return document.title;");
    ASSERT_TRUE(page_title);
    EXPECT_EQ(*page_title, json("Vorn"));
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

TEST_F(AppWindowTest, PageInvokesCommandsAndHearsEvents) {
  auto code = drive([&](platform::Shell& s, const AppHandle& handle) {
    auto state = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('get_startup_recovery_state');");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, json({{"state", "clean"}, {"consecutive", 0}}));

    auto shown = eval_js(s, "main", "return document.getElementById('start-mode').textContent;");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, json("Normal start"));

    // The script catches the rejection and returns it as an object, so a refusal arrives as an
    // ordinary value and cannot be mistaken for a command that resolved.
    auto nope = eval_js(s, "main",
                        "try { await window.__VORN_IPC__.invoke('nope'); return 'resolved'; }"
                        " catch (e) { return {rejected: e}; }");
    ASSERT_TRUE(nope) << nope.error();
    EXPECT_EQ(*nope, json({{"rejected", "Command nope not found"}}));

    // The text differs from the one for an unknown command: this name is turned down by the access
    // list, not by a failed lookup.
    auto refused = eval_js(s, "main",
                           "try { await window.__VORN_IPC__.invoke('plugin:window|set_title', {value: 'x'});"
                           " return 'resolved'; } catch (e) { return {rejected: e}; }");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, json({{"rejected", "Command plugin:window|set_title not allowed by ACL"}}));

    auto version = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('plugin:app|version');");
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, json("0.1.19"));

    // A listener registered by the page hears an event emitted through the handle.
    auto listening = eval_js(s, "main",
                             "window.__heard = [];"
                             "window.__VORN_IPC__.listen('test://hello', function (p) { window.__heard.push(p); });"
                             "await window.__VORN_IPC__.invoke('plugin:app|name'); return true;");
    ASSERT_TRUE(listening) << listening.error();
    // The page's script awaited a command after calling `listen`, so a full round trip lies
    // between the registration and this emit. The accented letter and the quotes show that the
    // payload survives its escaping on the way.
    handle.emit("test://hello", json{{"n", 1}, {"text", "h\u00e9 \"quoted\""}});
    ASSERT_TRUE(wait_until([&] {
      auto r = eval_js(s, "main", "return window.__heard.length;");
      return r && *r == json(1);
    }));
    auto heard = eval_js(s, "main", "return window.__heard[0];");
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, json({{"n", 1}, {"text", "h\u00e9 \"quoted\""}}));
  });
  ASSERT_TRUE(code) << code.error();
}

TEST_F(AppWindowTest, FrameFromALoopbackServerCannotCallCommands) {
  // The frame notes what it can reach and posts its findings last, after the handler's answer or
  // error is in. `typeof` gives "undefined" for a missing bridge instead of throwing, and reading
  // the parent across origins throws, which is noted as "blocked".
  test::ReportServer server(std::map<std::string, std::string>{{"/frame.html", R"HTML(<!doctype html><html><body><script>
(async function () {
  var out = { bridge: typeof window.__VORN_IPC__ };
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornIpc;
  out.handler = typeof h;
  if (h) {
    try { out.answer = await h.postMessage({ kind: "invoke", cmd: "get_startup_recovery_state", args: {} }); }
    catch (e) { out.error = String(e && e.message || e); }
  }
  try { out.parent = typeof parent.__VORN_IPC__; } catch (e) { out.parent = "blocked"; }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML"}});
  ASSERT_GT(server.port(), 0);

  auto code = drive([&](platform::Shell& s, const AppHandle&) {
    std::string add = "var f = document.createElement('iframe'); f.src = '" + server.url("/frame.html") +
                      "'; document.body.appendChild(f); return true;";
    // The script returns as soon as the frame is attached, before its page has run, hence the wait
    // for a report below.
    ASSERT_TRUE(eval_js(s, "main", add));
    ASSERT_TRUE(wait_until([&] { return !server.reports().empty(); }))
        << "the frame never reported (blocked by the page policy?)";
    json report = json::parse(server.reports().front());
    EXPECT_EQ(report["bridge"], "undefined") << report.dump();
    EXPECT_EQ(report["parent"], "blocked") << report.dump();
    // Two outcomes pass: the frame has no message handler, or it has one and the command is
    // refused. The raw handler resolves with an "err" member, where the page's `invoke` would
    // reject.
    if (report["handler"] == "object") {
      EXPECT_EQ(report["answer"], json({{"err", "Command get_startup_recovery_state not allowed by ACL"}}))
          << report.dump();
    }
  });
  ASSERT_TRUE(code) << code.error();
}

TEST_F(AppWindowTest, ScreenshotIsNotOneColour) {
  auto code = drive([&](platform::Shell& s, const AppHandle&) {
    // Written to the build directory, not to `dir`, so the picture is still there after TearDown
    // when a failure needs a look.
    std::string out = std::string(VORN_BINARY_DIR) + "/vorn_window_screenshot.png";
    std::size_t colours_seen = 0;
    // Painting can lag behind the page's load, so the window is sampled again until a third colour
    // shows. On a time-out the last count stays in `colours_seen` for the expectation below.
    wait_until(
        [&] {
          colours_seen = test::window_colours(s, "main", out, 3);
          return colours_seen > 2;
        },
        std::chrono::seconds(60));
    EXPECT_GT(colours_seen, 2u) << "the window shows one colour: " << out;
  });
  ASSERT_TRUE(code) << code.error();
}

}  // namespace
}  // namespace vorn::startup
