// test-labels: integ
// The controller's line protocol, the instance map and the commands around
// it, against a stand-in for `node` (tests/fakes/fake_playwright_node.py)
// that replies late, sends blank lines, stays silent or exits.
#include "commands/browser/controller.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/private_temp_dir.hpp"
#include "commands/browser/controller_script.hpp"
#include "commands/browser_recipe/recipe.hpp"
#include "ipc/app.hpp"
#include "lib/exit_cleanup.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/log_capture.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace vorn::commands::browser;
using vorn::testing::ipc_call;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls, for the cases where a process may take a moment to go. Where a call must have ended the
// process by the time it returns, the tests check process_alive directly.
bool eventually_dead(int pid) {
  return vorn::test::eventually([&] { return !process_alive(pid); });
}

class BrowserController : public NoLeftoverProcesses {
 protected:
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    std::filesystem::create_directories(bin_);
    // The link is named "node" and its folder is put at the front of PATH below, so the look-up
    // finds it before an installed node.
    std::filesystem::create_symlink(fake_path("fake_playwright_node.py"), bin_ / "node");
    // Every child of this test program finds the stand-in as "node".
    platform::set_child_env_var("PATH", bin_.string() + ":" + std::getenv("PATH"));
    // Only the paths are handed over here. The scenario file appears once a test calls scenario(),
    // and some tests run without one.
    platform::set_child_env_var("VORN_FAKE_CONTROLLER_SCENARIO", scenario_.string());
    platform::set_child_env_var("VORN_FAKE_CONTROLLER_RECORD", record_.string());
    HeadlessOptions o;
    AppPaths p;
    p.config = dir_.path / "config";
    p.resources = dir_.path / "resources";
    o.paths = p;
    app_.emplace(build_headless_app(std::move(o)));
  }
  void TearDown() override {
    // Stops controllers that a test left running before the base class's tear-down. After a test
    // that closed its own, there is nothing to do.
    kill_browser_instance();
    NoLeftoverProcesses::TearDown();
  }

  void scenario(const std::string& json) {
    // Replaces the earlier scenario as a whole. The unnamed stream is closed at the end of the
    // statement, so the text is in the file before the next call.
    std::ofstream(scenario_, std::ios::trunc) << json;
  }

  // What the stand-in was given: its start records and request lines.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      // Start records and "replied" records carry no "line". What remains is the raw text of the
      // requests in the order they came in.
      if (r.contains("line")) out.push_back(r["line"].get<std::string>());
    }
    return out;
  }

  // A controller under `name`, straight through the map.
  void start(const std::string& name) {
    // The lock is held while the map is used and released on return, so the commands and
    // browser_instance_pid can be called afterwards.
    auto lock = lock_browser_instances();
    ASSERT_TRUE(lock);
    auto started = start_controller(**lock, name, dir_.path / "modules");
    // A failed assertion leaves only this helper; the test goes on and then fails at its first
    // request.
    ASSERT_TRUE(started) << started.error();
  }
  Result<std::string> request(const std::string& name, const std::string& action, std::uint64_t id,
                              std::uint64_t timeout_ms) {
    // The lock stays held for the whole wait, up to timeout_ms. The id is the caller's choice and
    // need not be unique, which the test of late replies makes use of.
    auto lock = lock_browser_instances();
    if (!lock) return err(lock.error());
    BrowserInstance* instance = find_instance(**lock, name);
    if (!instance) return err("no instance");
    return controller_request(*instance, request_text(action, id, nlohmann::json::object()), id, timeout_ms);
  }

  // 40 s is a limit for the whole command, well above the 25 s that the longest recipe step here
  // may take (20 s of its own plus 5).
  vorn::testing::IpcOutcome call(const std::string& command, const std::string& args = "{}") {
    return ipc_call(app_->handle, command, args, 40s);
  }

  // Has to stay first: the three paths below are built from it when the fixture is constructed.
  TempDir dir_;
  std::filesystem::path bin_ = dir_.path / "bin";
  std::filesystem::path scenario_ = dir_.path / "scenario.json";
  std::filesystem::path record_ = dir_.path / "record.jsonl";
  std::optional<HeadlessApp> app_;
};

TEST_F(BrowserController, ALateReplyIsNeverTakenForAnotherRequest) {
  // One entry per navigate: the first reply comes after 600 ms, the second at once.
  scenario(R"({"navigate": [{"delay_ms": 600}, {}]})");
  start("t");
  // 150 ms is less than the 600 ms delay, so the request is given up while its reply is still to
  // come.
  auto first = request("t", "navigate", 2, 150);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Playwright controller timed out after 150ms");
  // The click is answered before the late navigate reply arrives.
  auto click = request("t", "click", 3, 5000);
  ASSERT_TRUE(click) << click.error();
  // seq numbers the requests across all actions: navigate was 1, this click is 2.
  EXPECT_EQ(*click, R"({"id":3,"result":{"action":"click","seq":2}})");
  // The late reply (seq 1) is in the pipe first; the new navigate gets its own.
  ASSERT_TRUE(vorn::test::eventually([&] {
    try {
      for (const auto& r : records())
        if (r.contains("replied") && r["seq"] == 1) return true;
    } catch (const nlohmann::json::exception&) {
      // a line still being written
    }
    return false;
  }));
  // The id is 2 again, as in the request that timed out, so the id alone cannot tell the two
  // replies apart. The late one carries seq 1 and the one for this request seq 3.
  auto second = request("t", "navigate", 2, 5000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, R"({"id":2,"result":{"action":"navigate","seq":3}})");
  // Requests in order, one per line, keys in ascending order.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{R"({"action":"navigate","id":2,"params":{}})",
                                                       R"({"action":"click","id":3,"params":{}})",
                                                       R"({"action":"navigate","id":2,"params":{}})"}));
}

TEST_F(BrowserController, BlankLinesAreSkippedAndTheReplyTrimmed) {
  // Before the reply come an empty line, one of spaces and one with a tab; after it, on the same
  // line, a carriage return and spaces. The first line with content is the reply, and its ends are
  // trimmed.
  scenario(R"({"snapshot": [{"before": "\n   \n\t\n", "after": "\r  "}], "navigate": [{"raw": "  not json  "}]})");
  start("t");
  auto reply = request("t", "snapshot", 6, 5000);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, R"({"id":6,"result":{"action":"snapshot","seq":1}})");
  // A line that is not JSON is the reply, for the command to refuse.
  auto raw = request("t", "navigate", 2, 5000);
  ASSERT_TRUE(raw) << raw.error();
  // Trimmed like any other reply but passed on without an error: this layer does not judge the
  // content.
  EXPECT_EQ(*raw, "not json");
}

TEST_F(BrowserController, AControllerThatExitsClosesStdoutThenRefusesWrites) {
  scenario(R"({"navigate": [{"exit": 3}]})");
  start("t");
  auto gone = request("t", "navigate", 2, 5000);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Playwright controller closed stdout");
  // Its stdin closes once the process is fully gone (a thread still in a read
  // holds the pipe a moment longer than its stdout).
  EXPECT_TRUE(eventually_dead(browser_instance_pid("t").value_or(-1)));
  // The instance is still in the map after its process has died, otherwise the error would be "no
  // instance". The write to the closed pipe has to come back as an error and must not end this
  // program with SIGPIPE.
  auto after = request("t", "click", 3, 5000);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Failed to write to controller: Broken pipe (os error 32)");
}

TEST_F(BrowserController, NoReplyTimesOutAfterFiveSeconds) {
  // The request is read but not answered and the pipe stays open, so only the clock can end the
  // wait.
  scenario(R"({"close": [{"silent": true}]})");
  start("t");
  const auto t0 = Clock::now();
  auto r = request("t", "close", 7, 5000);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Playwright controller timed out after 5000ms");
  // The lower bound rules out an early return. Above it there is only the general patience, for a
  // slow machine.
  EXPECT_GE(took, 5000ms);
  EXPECT_LT(took, vorn::test::kPatience);
}

TEST_F(BrowserController, ExitStopsEveryControllerOnceAndCountsThem) {
  start("default");
  start("s1");
  start("s2");
  std::vector<int> pids;
  // The pids are noted first, since the stop empties the map.
  for (const char* name : {"default", "s1", "s2"}) pids.push_back(browser_instance_pid(name).value_or(-1));
  // Starts after the controllers do, so that only lines of the stop are captured.
  LogCapture log(LogCapture::Form::LevelTargetMessage);
  // What the exit clean-up's stop of the automation browser runs.
  kill_browser_instance();
  kill_browser_instance();  // a second run finds nothing
  // The log must hold exactly one line, so the second run may not even report a count of zero.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO|app_lib::commands::browser|app exit: stopped 3 browser controller process(es)"});
  // Checked without waiting: the stop returns only when the processes have ended.
  for (int pid : pids) EXPECT_FALSE(process_alive(pid)) << pid;
  // No "close" request was sent.
  EXPECT_TRUE(request_lines().empty());
}

TEST_F(BrowserController, OpenWritesThePrivateScriptAndStartsNodeOnIt) {
  auto r = call("browser_playwright_open", R"({"headless":true})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"("Browser opened")");
  auto start_record = records().front();
  const auto script = private_temp_dir_path() / "vorn-playwright-controller.js";
  EXPECT_EQ(start_record["argv"][1], script.string());
  // The script lies outside the resources folder, so Node would not find the modules by walking up
  // from it and needs them named here.
  EXPECT_EQ(start_record["env"]["NODE_PATH"], (dir_.path / "resources" / "browser-controller" / "node_modules").string());
  // Byte for byte the built-in text, including the line break it begins with.
  EXPECT_EQ(read_file(script), std::string(CONTROLLER_SCRIPT));
  EXPECT_EQ(CONTROLLER_SCRIPT.front(), '\n');
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path would fail the check for a
  // regular file.
  ASSERT_EQ(::lstat(script.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(request_lines(), std::vector<std::string>{R"({"action":"open","id":1,"params":{"headless":true}})"});

  // A second open ends the first controller.
  const int first = browser_instance_pid("default").value_or(-1);
  ASSERT_TRUE(call("browser_playwright_open", R"({"headless":false})").ok);
  EXPECT_TRUE(eventually_dead(first));
  // If there were no instance at all, value_or(first) would make both sides equal and the check
  // would fail, so this also proves that a new controller is there.
  EXPECT_NE(browser_instance_pid("default").value_or(first), first);
}

TEST_F(BrowserController, CommandsAnswerAsTheControllerSays) {
  // One command with its arguments. expected holds the answer when ok is true and the error text
  // when it is false.
  struct Case {
    std::string command, args, expected;
    bool ok;
  };
  // Before any open.
  const std::vector<Case> closed = {
      {"browser_playwright_navigate", R"({"url":"http://x/"})", "Browser not open. Call browser_open first.", false},
      {"browser_playwright_click", "{}", "Browser not open", false},
      {"browser_playwright_fill", R"({"selector":"#a","value":"v"})", "Browser not open", false},
      {"browser_playwright_screenshot", R"({"fullPage":true})", "Browser not open", false},
      {"browser_playwright_snapshot", "{}", "Browser not open", false},
      {"browser_playwright_close", "{}", "Browser closed", true},
  };
  for (const auto& c : closed) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command;
    // A successful answer is a JSON string, so the quotes are added here. The second table writes
    // them out itself, as its answers contain escapes.
    EXPECT_EQ(r.ok ? r.json : r.error(), c.ok ? "\"" + c.expected + "\"" : c.expected) << c.command;
  }

  // Each action has its own list, and its entries are used in the order of the requests for that
  // action.
  scenario(R"({
    "navigate": [{"result": {"url": "http://x/", "title": "T"}}, {"error": "Browser not open"}],
    "click": [{"error": "No selector, text, or ref provided"}],
    "fill": [{"result": {"status": "filled"}}],
    "screenshot": [{"result": {"url": "u", "title": "t", "bodyText": "b"}}],
    "snapshot": [{"result": {"snapshot": "WebArea \"T\" \n  button \"Go\" [ref=e1]"}}, {"result": {"snapshot": 3}},
                 {"raw": "{oops"}]
  })");
  ASSERT_TRUE(call("browser_playwright_open", R"({"headless":true})").ok);
  // The order of the rows matters: the first navigate gets the result and the second the error,
  // and the snapshots likewise. The third snapshot entry is left for the check after the loop.
  const std::vector<Case> open = {
      {"browser_playwright_navigate", R"({"url":"http://x/"})", R"("{\"title\":\"T\",\"url\":\"http://x/\"}")", true},
      {"browser_playwright_navigate", R"({"url":"http://x/"})", R"(Navigation failed: "Browser not open")", false},
      {"browser_playwright_click", "{}", R"(Click failed: "No selector, text, or ref provided")", false},
      {"browser_playwright_fill", R"({"selector":"#a","value":"v"})", R"("Filled")", true},
      {"browser_playwright_screenshot", R"({"fullPage":false})", R"("{\"bodyText\":\"b\",\"title\":\"t\",\"url\":\"u\"}")",
       true},
      {"browser_playwright_snapshot", "{}", R"("WebArea \"T\" \n  button \"Go\" [ref=e1]")", true},
      {"browser_playwright_snapshot", "{}", R"("")", true},
  };
  for (const auto& c : open) {
    auto r = call(c.command, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << r.json;
    EXPECT_EQ(r.ok ? r.json : r.error(), c.expected) << c.command;
  }
  // The third snapshot reply is "{oops". It passes the line protocol as it is and is refused only
  // here, where the command parses it.
  auto bad = call("browser_playwright_snapshot");
  ASSERT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse response: ")) << bad.error();

  // Only that an answer came is required; what counts is the request line, checked below. The null
  // text must not appear in it.
  ASSERT_TRUE(call("browser_playwright_click", R"({"selector":"#s","text":null,"refId":"e4"})").answered);
  ASSERT_TRUE(call("browser_playwright_close").ok);
  // A close takes the instance out of the map, unlike a controller that dies by itself.
  EXPECT_FALSE(browser_instance_pid("default"));
  auto lines = request_lines();
  ASSERT_GE(lines.size(), 3u);
  // Only the given click arguments are sent, the ref under "ref".
  EXPECT_EQ(lines[lines.size() - 2], R"({"action":"click","id":3,"params":{"ref":"e4","selector":"#s"}})");
  EXPECT_EQ(lines[lines.size() - 1], R"({"action":"close","id":7,"params":{}})");
  // Index 5 follows from the order of the calls: open, two navigates, click, fill, then the
  // screenshot. The commands before the open reached no controller and left no line.
  EXPECT_EQ(lines[5], R"({"action":"screenshot","id":5,"params":{"full_page":false}})");
}

TEST_F(BrowserController, OpenFailuresKeepTheInstance) {
  // The controller process starts and answers; only the browser within it fails to launch.
  scenario(R"({"open": [{"error": "Executable doesn't exist"}], "navigate": [{"error": "Browser not open"}]})");
  auto r = call("browser_playwright_open", R"({"headless":true})");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), R"(Playwright open failed: "Executable doesn't exist")");
  // The instance is kept after the failed open, so the next navigate reaches the controller and
  // returns the controller's error instead of the hint to open a browser.
  EXPECT_TRUE(browser_instance_pid("default"));
  auto n = call("browser_playwright_navigate", R"({"url":"http://x/"})");
  EXPECT_EQ(n.error(), R"(Navigation failed: "Browser not open")");

  // A recipe session opens with another action, openPersistent, and this time the process exits in
  // the middle of the request.
  scenario(R"({"openPersistent": [{"exit": 1}]})");
  auto rec = call("browser_recipe_open", R"({"sessionId":"r","profileName":"p","headless":true})");
  ASSERT_FALSE(rec.ok);
  EXPECT_EQ(rec.error(), "Playwright controller closed stdout");
  EXPECT_TRUE(browser_instance_pid("r"));  // the dead instance stays until close
  // Closing works for a dead controller too, and it is what removes the entry.
  EXPECT_EQ(call("browser_recipe_close", R"({"sessionId":"r"})").json, R"("Recipe browser session closed")");
  EXPECT_FALSE(browser_instance_pid("r"));
}

TEST_F(BrowserController, RecipeStepTypesTheSecretWithoutShowingIt) {
  const std::string secret = "s3cr3t-Pa55";
  platform::set_child_env_var("VORN_RECIPE_TEST_SECRET", secret);
  platform::set_child_env_var("VORN_APP_CONFIG_DIR", (dir_.path / "config-dir").string());
  // Unset: refused before the session is looked up.
  auto unset = call("browser_recipe_step",
                    R"({"sessionId":"none","stepJson":"{\"kind\":\"fill\",\"selector\":\"#p\",\"secretEnvVar\":\"VORN_RECIPE_TEST_UNSET\"}","guardsJson":"[]"})");
  // The session "none" is not open either, yet the variable is what the error names, so it is
  // checked first.
  EXPECT_EQ(unset.error(), "Environment variable 'VORN_RECIPE_TEST_UNSET' is not set");
  // Any other variable of the application's environment is not read, set or not.
  platform::set_child_env_var("VORN_TEST_OTHER_SECRET", secret);
  // The first is set and still refused. The last two show that the prefix has to match exactly:
  // VORN_RECIPE lacks the underscore at the end and vorn_recipe_x is in lower case.
  for (const char* name : {"VORN_TEST_OTHER_SECRET", "HOME", "VORN_RECIPE", "vorn_recipe_x"}) {
    auto other = call("browser_recipe_step", nlohmann::json{{"sessionId", "none"},
                                                            {"stepJson", nlohmann::json{{"kind", "fill"},
                                                                                        {"selector", "#p"},
                                                                                        {"secretEnvVar", name}}
                                                                             .dump()},
                                                            {"guardsJson", "[]"}}
                                                 .dump());
    EXPECT_EQ(other.error(), std::string("Environment variable '") + name +
                                 "' is not available to recipes: only variables whose name starts with VORN_RECIPE_ "
                                 "are read");
  }
  // An empty step names no variable, so it passes that check and gets as far as the look-up of the
  // session.
  EXPECT_EQ(call("browser_recipe_step", R"({"sessionId":"none","stepJson":"{}","guardsJson":"[]"})").error(),
            "Recipe session not open. Call browser_recipe_open first.");
  // Broken JSON is reported although no such session is open, so both texts are parsed before the
  // look-up.
  EXPECT_TRUE(call("browser_recipe_step", R"({"sessionId":"none","stepJson":"{","guardsJson":"[]"})")
                  .error()
                  .starts_with("Invalid step JSON: "));
  EXPECT_TRUE(call("browser_recipe_step", R"({"sessionId":"none","stepJson":"{}","guardsJson":"["})")
                  .error()
                  .starts_with("Invalid guards JSON: "));

  // The first reply repeats the text that was typed, which gives the masking something to do. The
  // second is an error, for the last request of this test.
  scenario(R"({"runStep": [{"echo_step": true}, {"error": "Browser not open"}]})");
  LogCapture log;
  // Dots, slashes, the space and the exclamation mark are dropped, leaving MyProfile. The name
  // cannot lead out of the profiles folder.
  auto opened = call("browser_recipe_open", R"({"sessionId":"r","profileName":"../../My Profile!","headless":true})");
  ASSERT_TRUE(opened.ok) << opened.json;
  // The step has both a value and a variable: the variable's content must replace "old".
  auto step = call("browser_recipe_step",
                   R"({"sessionId":"r","stepJson":"{\"kind\":\"fill\",\"selector\":\"#p\",\"value\":\"old\",\"secretEnvVar\":\"VORN_RECIPE_TEST_SECRET\",\"timeoutMs\":20000}","guardsJson":"[{\"selector\":\"#captcha\",\"label\":\"captcha\"}]"})");
  ASSERT_TRUE(step.ok) << step.json;
  // The controller's texts come back masked, and no screenshot.
  EXPECT_EQ(step.json, R"("{\"detail\":\"typed [redacted]\",\"screenshotBase64\":null}")");
  auto lines = request_lines();
  // Only the open and the one step. The requests refused above never reached a controller.
  ASSERT_EQ(lines.size(), 2u);
  // The folder is below the configured directory, under the reduced name.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["params"]["userDataDir"],
            (dir_.path / "config-dir" / "browser-profiles" / "MyProfile").string());
  // The controller got the value, and no secretEnvVar.
  EXPECT_EQ(lines[1],
            R"({"action":"runStep","id":2,"params":{"guards":[{"label":"captcha","selector":"#captcha"}],"secret":true,)"
            R"("step":{"kind":"fill","selector":"#p","timeoutMs":20000,"value":")" + secret + R"("}}})");
  auto transport = call("browser_recipe_step", R"({"sessionId":"r","stepJson":"{\"kind\":\"waitFor\"}","guardsJson":"{}"})");
  EXPECT_EQ(transport.error(), R"(Recipe step transport failed: "Browser not open")");
  // Capturing began before the session was opened, so the lines about the request and the reply
  // are searched as well.
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(BrowserController, ARecipeStepsTransportErrorShowsTheSecretMasked) {
  const std::string secret = "s3cr3t-Pa55";
  platform::set_child_env_var("VORN_RECIPE_TEST_SECRET", secret);
  platform::set_child_env_var("VORN_APP_CONFIG_DIR", (dir_.path / "config-dir").string());
  // The controller's error repeats what it was asked to type, as a text and
  // inside a record.
  nlohmann::json errors = nlohmann::json::array();
  // The secret appears twice in one text, so masking only the first place would not be enough.
  errors.push_back({{"error", "could not type " + secret + " into #p (" + secret + ")"}});
  // Here the error is an object and the secret is one of its values, so the masking has to reach
  // inside it.
  errors.push_back({{"error", {{"message", "fill failed"}, {"value", secret}}}});
  scenario(nlohmann::json{{"runStep", errors}}.dump());
  LogCapture log;
  ASSERT_TRUE(call("browser_recipe_open", R"({"sessionId":"r","profileName":"p","headless":true})").ok);
  const std::string step =
      R"({"sessionId":"r","stepJson":"{\"kind\":\"fill\",\"selector\":\"#p\",\"secretEnvVar\":\"VORN_RECIPE_TEST_SECRET\"}","guardsJson":"[]"})";
  // The expected text contains a bracket followed by a quote, which would end a plain raw string,
  // hence the delimiter x.
  EXPECT_EQ(call("browser_recipe_step", step).error(),
            R"x(Recipe step transport failed: "could not type [redacted] into #p ([redacted])")x");
  // The object is put into the message as JSON, with only the secret value replaced and the other
  // field kept.
  EXPECT_EQ(call("browser_recipe_step", step).error(),
            R"(Recipe step transport failed: {"message":"fill failed","value":"[redacted]"})");
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;

  // A secret that the marker itself holds: each place is masked once.
  platform::set_child_env_var("VORN_RECIPE_TEST_SECRET", "ted");
  // Replaced while the controller of session "r" keeps running; the next step already gets this
  // reply.
  scenario(R"({"runStep": [{"error": "ted typed: ted"}]})");
  EXPECT_EQ(call("browser_recipe_step", step).error(), R"(Recipe step transport failed: "[redacted] typed: [redacted]")");
}

TEST(RecipeProfiles, FolderNamesKeepOnlySafeCharacters) {
  using commands::browser_recipe::profile_folder_name;
  // Letters, digits, "_" and "-" stay. The two bytes of the accented letter are dropped, 100
  // characters are cut to 64, and a name with nothing left becomes "default". Different names can
  // therefore share a folder: "My Profile!" and "MyProfile" give the same one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Profile!", "MyProfile"}, {"../../x", "x"}, {"\xC3\xA9-1", "-1"}, {"", "default"}, {"!!!", "default"},
      {std::string(100, 'a'), std::string(64, 'a')}, {"a_b-C9", "a_b-C9"}, {"/etc/passwd", "etcpasswd"},
  };
  for (const auto& [given, folder] : cases) EXPECT_EQ(profile_folder_name(given), folder) << given;
}

TEST(RecipeProfiles, BaseIsTheConfigFolderElseThePrivateTempFolder) {
  using commands::browser_recipe::profile_dir;
  // Builds a look-up function that knows a single variable, so the test does not touch the real
  // environment. The value is captured by copy, as the function outlives this call.
  auto env = [](std::optional<std::string> value) {
    return [value](const char* name) -> std::optional<std::string> {
      return std::string(name) == "VORN_APP_CONFIG_DIR" ? value : std::nullopt;
    };
  };
  EXPECT_EQ(profile_dir("p", env("/cfg")), std::filesystem::path("/cfg/browser-profiles/p"));
  // An empty variable counts as unset. Taken literally it would give a path relative to the
  // working directory.
  EXPECT_EQ(profile_dir("p", env("")), private_temp_dir_path() / "browser-profiles" / "p");
  EXPECT_EQ(profile_dir("p", env(std::nullopt)), private_temp_dir_path() / "browser-profiles" / "p");
}

TEST(RecipeSteps, TheApplicationWaitsTheStepTimeOutPlusFiveSeconds) {
  using commands::browser_recipe::step_wait_ms;
  // The step's time-out plus 5000, for example 20000 gives 25000. Zero, a missing value, a
  // negative number, a fraction and a string fall back to 10000, so 15000 comes out. The largest
  // 64-bit value stays as it is: adding 5000 would wrap round to 4999 and end the wait almost at
  // once.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {R"({"timeoutMs":20000})", 25000}, {R"({"timeoutMs":1})", 5001},       {R"({"timeoutMs":0})", 15000},
      {R"({})", 15000},                  {R"({"timeoutMs":-5})", 15000},     {R"({"timeoutMs":20000.5})", 15000},
      {R"({"timeoutMs":"20000"})", 15000}, {R"({"timeoutMs":18446744073709551615})", 18446744073709551615ull},
  };
  for (const auto& [step, ms] : cases) EXPECT_EQ(step_wait_ms(step), ms) << step;
}

}  // namespace
