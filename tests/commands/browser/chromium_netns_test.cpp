// test-labels: integ netns
// The browser commands and recipe sessions driving the real controller script
// and Debian's Chromium (headless) on fixture pages served from loopback,
// inside a network namespace of their own, so the browser reaches nothing else.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/browser/controller.hpp"
#include "ipc/app.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/netns_server.hpp"
#include "support/patience.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"

using namespace vorn;
using namespace vorn::test;
using vorn::testing::ipc_call;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The phrase is 27 characters long, so the loop stops after 75 rounds at 2025 characters. That
// puts the form page's text well past the 500 characters a screenshot answer carries, so the cut
// can be seen.
const std::string LONG_TEXT = [] {
  std::string s;
  while (s.size() < 2000) s += "lorem ipsum dolor sit amet ";
  return s;
}();

// Built from LONG_TEXT, so it has to stay below it: globals of one file are initialised from top
// to bottom. The field, button and link come in the order that the snapshot test expects as e1, e2
// and e3. Typing copies the field into #echo and the button copies it into #out, so after a click
// the typed value stands on the page twice. Both paragraphs come before the long text and so fall
// within the first 500 characters.
const std::string FORM_PAGE = R"(<!doctype html><html><head><title>Form</title></head><body>
<label for="name">Name</label> <input id="name" oninput="document.getElementById('echo').textContent = this.value">
<button id="go" onclick="document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value">Go</button>
<a href="/other">Other page</a>
<p id="out"></p><p id="echo"></p>
<p>)" + LONG_TEXT + R"(</p></body></html>)";

// Fixture that puts the pages, the server and a headless application together for each test. A
// test drives the browser through call() or step() and judges the JSON that comes back; the server
// is consulted directly only to learn that the busy page has started spinning.
class ChromiumBrowser : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    // Recipe profiles are kept under this folder, so the browser's user data lands in the test's
    // temporary directory. The cookie test looks for config/browser-profiles/MyProfile there.
    platform::set_child_env_var("VORN_APP_CONFIG_DIR", (dir_.path / "config").string());
    auto& s = server_.server;
    s.Get("/form", [](const httplib::Request&, httplib::Response& res) { res.set_content(FORM_PAGE, "text/html"); });
    // The form's link leads to a page of its own: a missing one would show
    // Chromium's error page, whose text its own script fills in after load.
    s.Get("/other", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<title>Other</title><p>the other page</p>", "text/html");
    });
    // Its script asks the server whether to spin until the test says so
    // (after the page's navigation step has ended), then tells the server (a
    // synchronous request, so the page does nothing else in between) and
    // never yields again.
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<title>Busy</title><p>x</p><script>var t=setInterval(function(){fetch('/go').then(function(r){"
          "return r.text()}).then(function(x){if(x!=='go')return;clearInterval(t);var r=new XMLHttpRequest();"
          "r.open('GET','/spinning',false);r.send();for(;;){}})},50)</script>",
          "text/html");
    });
    s.Get("/go", [this](const httplib::Request&, httplib::Response& res) {
      // Answers "wait" until the test sets spin_. The handler runs on the server's side while the
      // test body writes the flag, hence the atomic.
      res.set_content(spin_.load() ? "go" : "wait", "text/plain");
    });
    s.Get("/spinning", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    s.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      // Max-Age makes this a persistent cookie. A cookie without a lifetime would end with the
      // browser, and the next session on the same profile would have nothing to show.
      res.set_header("Set-Cookie", "k=v42; Max-Age=3600; Path=/");
      res.set_content("<title>Set</title><p>set</p>", "text/html");
    });
    s.Get("/show-cookie", [](const httplib::Request& req, httplib::Response& res) {
      // Puts the request's Cookie header into the page, so an assertion on the page's text tells
      // what the browser really sent.
      res.set_content("<title>Show</title><p>cookie: " + req.get_header_value("Cookie") + "</p>", "text/html");
    });
    s.Get("/guarded", [](const httplib::Request&, httplib::Response& res) {
      // The page can be recognised both by its text and by the #captcha element, which lets the
      // guard test match it in either way.
      res.set_content("<title>Guarded</title><div id=\"captcha\">Prove you are human</div>", "text/html");
    });
    // The port is read only after the start has succeeded. A failure here returns from SetUp
    // before the application is built.
    ASSERT_TRUE(server_.start());
    base_ = "http://127.0.0.1:" + std::to_string(server_.port);
    HeadlessOptions o;
    AppPaths p;
    p.config = dir_.path / "config";
    // The real controller needs its node modules, so the resources come from the build tree and
    // not from the temporary directory.
    p.resources = std::filesystem::path(VORN_BINARY_DIR) / "resources";
    o.paths = p;
    app_.emplace(build_headless_app(std::move(o)));
  }
  void TearDown() override {
    // Ends the controllers that a test left open, such as session "two" of the cookie test, before
    // the base class's own tear-down runs.
    commands::browser::kill_browser_instance();
    NoLeftoverProcesses::TearDown();
  }

  // The arguments go out as JSON text and the outcome holds either the JSON answer or an error.
  // Without arguments an empty object is sent, not null.
  vorn::testing::IpcOutcome call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return ipc_call(app_->handle, command, args.dump(), kPatience);
  }
  // A recipe step's result. A step that names no time-out gets a minute
  // instead of the controller's 10 s, so that a page loading on a busy
  // machine is not cut off.
  nlohmann::json step(const std::string& session, const nlohmann::json& s,
                      const nlohmann::json& guards = nlohmann::json::array()) {
    // Works on a copy, as the caller's step is const. A step with its own timeoutMs goes out
    // unchanged.
    nlohmann::json patient = s;
    if (!patient.contains("timeoutMs")) patient["timeoutMs"] = 60'000;
    // The step and the guards travel as JSON text within the JSON arguments, so each of them is
    // dumped on its own first.
    auto r = call("browser_recipe_step", {{"sessionId", session}, {"stepJson", patient.dump()}, {"guardsJson", guards.dump()}});
    EXPECT_TRUE(r.ok) << r.json;
    // A refused command is no step result. It is reported above and the caller gets JSON null,
    // whose fields then fail the test's comparisons.
    if (!r.ok) return nullptr;
    // Parsed twice: the answer is a JSON string, and its content is the step's result as JSON.
    return nlohmann::json::parse(nlohmann::json::parse(r.json).get<std::string>());
  }

  // Members are destroyed in reverse order, so the application goes first, then the server, and
  // this directory last, when neither of them uses it any more.
  TempDir dir_;
  std::atomic<bool> spin_{false};  // read by the server's handlers: declared before it
  NetnsHttpServer server_;
  std::string base_;
  std::optional<HeadlessApp> app_;
};

TEST_F(ChromiumBrowser, NavigateDescribeSnapshotFillAndClickByRef) {
  // Asked before any open, so the error must come from the missing instance; no browser has been
  // started yet.
  EXPECT_EQ(call("browser_playwright_navigate", {{"url", base_ + "/form"}}).error(),
            "Browser not open. Call browser_open first.");
  auto opened = call("browser_playwright_open", {{"headless", true}});
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.json, R"("Browser opened")");

  auto nav = call("browser_playwright_navigate", {{"url", base_ + "/form"}});
  ASSERT_TRUE(nav.ok) << nav.json;
  // The answer is compared as text. nlohmann::json writes object keys in ascending order, so title
  // comes before url on both sides.
  EXPECT_EQ(nlohmann::json::parse(nav.json).get<std::string>(),
            nlohmann::json({{"title", "Form"}, {"url", base_ + "/form"}}).dump());

  for (bool full_page : {false, true}) {
    auto shot = call("browser_playwright_screenshot", {{"fullPage", full_page}});
    ASSERT_TRUE(shot.ok) << shot.json;
    const std::string text = nlohmann::json::parse(shot.json).get<std::string>();
    // bodyText is the first key in ascending order, so the text has to begin with it.
    EXPECT_TRUE(text.starts_with(R"({"bodyText":")")) << text;
    auto d = nlohmann::json::parse(text);
    EXPECT_EQ(d["title"], "Form");
    // Exactly 500 characters of a text of more than 2000: the body is cut to this length, with or
    // without the full page.
    EXPECT_EQ(d["bodyText"].get<std::string>().size(), 500u);
  }

  auto snap = call("browser_playwright_snapshot");
  ASSERT_TRUE(snap.ok) << snap.json;
  const std::string snapshot = nlohmann::json::parse(snap.json).get<std::string>();
  EXPECT_TRUE(snapshot.starts_with("WebArea \"Form\" \n")) << snapshot;
  // The leading line break and the two spaces are part of the check: the element must begin its
  // own line, one level below the root.
  EXPECT_NE(snapshot.find("\n  textbox \"Name\" [ref=e1]"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\n  button \"Go\" [ref=e2]"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\n  link \"Other page\" [ref=e3]"), std::string::npos) << snapshot;
  EXPECT_FALSE(snapshot.ends_with("\n"));

  // The field is filled through a selector and the button is then clicked through e2 from the
  // snapshot above, so the ref has to remain usable after the page has changed.
  EXPECT_EQ(call("browser_playwright_fill", {{"selector", "#name"}, {"value", "Ada"}}).json, R"("Filled")");
  EXPECT_EQ(call("browser_playwright_click", {{"refId", "e2"}}).json, R"("Clicked")");
  auto after = call("browser_playwright_screenshot", {{"fullPage", false}});
  // "Hello Ada" appears only if the fill reached the field and the click ran the button's handler
  // afterwards.
  EXPECT_NE(after.json.find("Hello Ada"), std::string::npos) << after.json;

  // The controller's error is put into the message as JSON, which is why it stands in quotes.
  EXPECT_EQ(call("browser_playwright_click").error(), R"(Click failed: "No selector, text, or ref provided")");
  EXPECT_EQ(call("browser_playwright_click", {{"text", "Other page"}}).json, R"("Clicked")");
  auto moved = call("browser_playwright_screenshot", {{"fullPage", false}});
  EXPECT_NE(moved.json.find(base_ + "/other"), std::string::npos) << moved.json;

  // The pid has to be read before the close, which removes the instance from the map.
  const int pid = commands::browser::browser_instance_pid("default").value_or(-1);
  EXPECT_EQ(call("browser_playwright_close").json, R"("Browser closed")");
  // There is no waiting here: once the close has answered, the process must already be gone.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(call("browser_playwright_snapshot").error(), "Browser not open");
}

TEST_F(ChromiumBrowser, ARecipeProfileKeepsItsCookiesForTheNextSession) {
  ASSERT_TRUE(call("browser_recipe_open", {{"sessionId", "one"}, {"profileName", "My Profile!"}, {"headless", true}}).ok);
  auto set = step("one", {{"kind", "navigate"}, {"url", base_ + "/set-cookie"}});
  EXPECT_EQ(set["ok"], true) << set;
  EXPECT_EQ(set["detail"], "navigated to " + base_ + "/set-cookie");
  EXPECT_TRUE(set["error"].is_null());
  EXPECT_TRUE(set["guardTripped"].is_null());
  EXPECT_TRUE(set["screenshotBase64"].get<std::string>().starts_with("iVBORw0KGgo"));  // a PNG
  // The first session ends before the second opens on the same folder, as Chromium lets only one
  // running browser use a user data directory.
  EXPECT_EQ(call("browser_recipe_close", {{"sessionId", "one"}}).json, R"("Recipe browser session closed")");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path / "config" / "browser-profiles" / "MyProfile"));

  // The session id differs and only the profile name is the same, so the cookie can reach this
  // browser only through the profile folder.
  ASSERT_TRUE(call("browser_recipe_open", {{"sessionId", "two"}, {"profileName", "My Profile!"}, {"headless", true}}).ok);
  auto shown = step("two", {{"kind", "navigate"}, {"url", base_ + "/show-cookie"}});
  EXPECT_EQ(shown["ok"], true) << shown;
  auto seen = step("two", {{"kind", "assert"}, {"expect", "textContains"}, {"text", "k=v42"}});
  EXPECT_EQ(seen["ok"], true) << seen;
  EXPECT_EQ(seen["detail"], "assertion passed");
  // A failed assertion is still a successful command: step() expects the call to be ok, and the
  // failure stands in the result with an error and a null detail.
  auto missing = step("two", {{"kind", "assert"}, {"expect", "visible"}, {"selector", "#nothing"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "assertion failed: visible");
  EXPECT_TRUE(missing["detail"].is_null());
}

TEST_F(ChromiumBrowser, AStepThatHangsIsCutOffAfterItsTimeOutPlusTwoSeconds) {
  ASSERT_TRUE(call("browser_recipe_open", {{"sessionId", "s"}, {"profileName", "hang"}, {"headless", true}}).ok);
  // A wait that Playwright ends itself at the step's time-out.
  auto waited = step("s", {{"kind", "waitFor"}, {"text", "never shown"}, {"timeoutMs", 100}});
  EXPECT_EQ(waited["ok"], false);
  EXPECT_TRUE(waited["error"].get<std::string>().starts_with("locator.waitFor: Timeout 100ms exceeded")) << waited;

  // A page whose script never yields: reading its text hangs.
  auto nav = step("s", {{"kind", "navigate"}, {"url", base_ + "/busy"}});
  EXPECT_EQ(nav["ok"], true) << nav;
  spin_ = true;
  // Spinning must have begun before the next step. The request to /spinning is the last thing the
  // script does before its endless loop.
  ASSERT_TRUE(eventually([this] { return server_.hits("/spinning") > 0; })) << "the busy page's script never ran";
  const auto t0 = Clock::now();
  auto hung = step("s", {{"kind", "assert"}, {"expect", "textContains"}, {"text", "x"}, {"timeoutMs", 100}});
  const auto took = Clock::now() - t0;
  EXPECT_EQ(hung["ok"], false) << hung;
  // 100 ms of the step plus 2000 ms. The application itself would wait 100 + 5000 ms, so the
  // controller's cut-off arrives first and the answer is a step result, not a transport error.
  EXPECT_EQ(hung["error"], "step timed out after 2100ms");
  // The lower bound shows that the cut-off did not come early. The upper one is only the general
  // patience, as a busy machine may answer late.
  EXPECT_GE(took, 2100ms);
  EXPECT_LT(took, kPatience);
}

TEST_F(ChromiumBrowser, AGuardTripsOnAStepThatSucceeded) {
  ASSERT_TRUE(call("browser_recipe_open", {{"sessionId", "g"}, {"profileName", "g"}, {"headless", true}}).ok);
  // The first guard matches nothing on the page, while the second and the third both match. The
  // third has no label, for the check at the end.
  const nlohmann::json guards = {{{"selector", "#missing"}, {"label", "never"}},
                                 {{"textContains", "Prove you are human"}, {"label", "captcha"}},
                                 {{"selector", "#captcha"}}};
  auto r = step("g", {{"kind", "navigate"}, {"url", base_ + "/guarded"}}, guards);
  // A tripped guard turns ok to false although the navigation worked: detail still reports it and
  // error stays null. A caller has to read guardTripped to tell this from a failed step.
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["detail"], "navigated to " + base_ + "/guarded");
  EXPECT_TRUE(r["error"].is_null());
  // Two guards match here, and the one that comes first in the list is reported.
  EXPECT_EQ(r["guardTripped"], "captcha");
  // The single guard is wrapped in an array of its own, as guards are passed as a list. Having no
  // label, it is reported under a fixed name.
  auto unnamed = step("g", {{"kind", "waitFor"}, {"selector", "#captcha"}}, nlohmann::json::array({guards[2]}));
  EXPECT_EQ(unnamed["guardTripped"], "unnamed guard");
}

TEST_F(ChromiumBrowser, ASecretTypedFromTheEnvironmentNeverComesBack) {
  const std::string secret = "Tr0ub4dor-and-3";
  // The name has to start with VORN_RECIPE_, or the step would be refused.
  platform::set_child_env_var("VORN_RECIPE_TEST_BROWSER_SECRET", secret);
  LogCapture log;
  // The session "default" is the plain browser: its commands see the page too.
  ASSERT_TRUE(call("browser_recipe_open", {{"sessionId", "default"}, {"profileName", "s"}, {"headless", true}}).ok);
  step("default", {{"kind", "navigate"}, {"url", base_ + "/form"}});
  auto typed = step("default", {{"kind", "fill"}, {"selector", "#name"}, {"secretEnvVar", "VORN_RECIPE_TEST_BROWSER_SECRET"}});
  EXPECT_EQ(typed["ok"], true) << typed;
  EXPECT_EQ(typed["detail"], "filled");
  // The fill that types the secret returns no picture, since the field and its echo show the value
  // at that moment.
  EXPECT_TRUE(typed["screenshotBase64"].is_null());
  // The click copies the secret into #out, so it is now ordinary page text in a step that itself
  // knows nothing of a secret.
  auto clicked = step("default", {{"kind", "click"}, {"selector", "#go"}});
  EXPECT_EQ(clicked["ok"], true) << clicked;
  // The page echoes what was typed: no screenshot of it while it shows.
  EXPECT_TRUE(clicked["screenshotBase64"].is_null()) << clicked;

  // The page shows the value twice now; nothing we answer does.
  auto shot = call("browser_playwright_screenshot", {{"fullPage", false}});
  ASSERT_TRUE(shot.ok) << shot.json;
  EXPECT_EQ(shot.json.find(secret), std::string::npos) << shot.json;
  // The missing secret alone would also be true of an empty answer. The marker after "Hello" shows
  // that the text was read and masked.
  EXPECT_NE(shot.json.find("Hello [redacted]"), std::string::npos) << shot.json;
  auto snap = call("browser_playwright_snapshot");
  ASSERT_TRUE(snap.ok);
  EXPECT_EQ(snap.json.find(secret), std::string::npos) << snap.json;
  // Fails on purpose, and the whole result is searched, so an error that quotes the page's text
  // would be noticed as well.
  auto seen = step("default", {{"kind", "assert"}, {"expect", "textContains"}, {"text", "nothing like it"}});
  EXPECT_EQ(seen.dump().find(secret), std::string::npos);
  EXPECT_TRUE(seen["screenshotBase64"].is_null()) << seen;
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;

  // Once the page is left for another document, screenshots come back; the
  // same page loaded anew holds no typed secret either.
  auto left = step("default", {{"kind", "navigate"}, {"url", base_ + "/guarded"}});
  EXPECT_TRUE(left["screenshotBase64"].get<std::string>().starts_with("iVBORw0KGgo")) << left;
  auto back = step("default", {{"kind", "navigate"}, {"url", base_ + "/form"}});
  EXPECT_TRUE(back["screenshotBase64"].get<std::string>().starts_with("iVBORw0KGgo")) << back;
}

}  // namespace

VORN_NETNS_TEST_MAIN()
