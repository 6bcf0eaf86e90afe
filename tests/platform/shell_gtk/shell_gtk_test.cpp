// test-labels: xvfb
// The GTK shell in a real window on the virtual display: the application's
// origin, the IPC bridge and its refusals, events, and the window itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text/json_document.hpp"
#include "platform/shell.hpp"
#include "platform/shell_gtk/shell_gtk.hpp"
#include "support/shell_driver.hpp"

namespace vorn::platform {
namespace {

using nlohmann::json;
using vorn::test::eval_js;
using vorn::test::on_loop;
using vorn::test::resize_window;
using vorn::test::wait_until;
using vorn::test::window_colours;
using vorn::test::window_size;
using vorn::test::window_title;

// The page registers its listeners before it calls ready(), so events held until then find someone
// to take them. The slow listener returns a promise whose resolver is parked in __slowHeld;
// __letSlowGo settles the parked ones and sets a flag, after which the second listener on the same
// event settles later ones as they come. Background, bar and text have three different colours,
// which the screenshot test counts on.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<style>body{background:#101217;color:#ffc530;font:40px sans-serif;margin:0}
#bar{background:#22cde3;height:120px}</style></head>
<body><div id="bar"></div><div id="root">Vorn fixture page</div>
<script>
  window.__events = [];
  window.__early = [];
  var ipc = window.__VORN_IPC__;
  ipc.listen("test://ping", function (p) { window.__events.push(p); });
  ipc.listen("test://early", function (p) { window.__early.push(p); });
  // A slow view: it takes each payload in only once the test lets it.
  window.__slow = [];
  window.__slowHeld = [];
  ipc.listen("test://slow", function (p) {
    window.__slow.push({ p: p, at: performance.now() });
    return new Promise(function (resolve) { window.__slowHeld.push(resolve); });
  });
  window.__letSlowGo = function () {
    window.__slowLetGo = true;
    window.__slowHeld.splice(0).forEach(function (r) { r(); });
  };
  ipc.listen("test://slow", function () {
    if (window.__slowLetGo) window.__slowHeld.splice(0).forEach(function (r) { r(); });
  });
  ipc.ready();
</script></body></html>)HTML";

// Notes which commands reached the application's handler and on which threads. Handlers write
// while the test body reads, so both methods take the mutex, and a test that reads the fields
// directly must lock it too.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> commands;
  std::set<std::thread::id> threads;
  void add(const std::string& c) {
    std::lock_guard<std::mutex> l(mutex);
    commands.push_back(c);
    threads.insert(std::this_thread::get_id());
  }
  bool saw(const std::string& c) {
    std::lock_guard<std::mutex> l(mutex);
    return std::find(commands.begin(), commands.end(), c) != commands.end();
  }
};

// A large answer (10,000 records, about 1.3 MB of JSON) whose strings hold
// what a careless encoder gets wrong: quotes, backslashes, control
// characters, the two JavaScript line separators, non-ASCII and astral text.
json big_answer() {
  // Built once, on the first call, and then copied out. The command handler and the test's
  // comparisons thus work from the same value, and the initialisation of a function-local static
  // is safe when several threads arrive together.
  static const json answer = [] {
    json list = json::array();
    for (int i = 0; i < 10000; ++i) {
      using namespace std::string_literals;
      // The s suffix keeps the text after the embedded zero character, where a plain C string
      // would end. Record 1, for example, has n 1, kind null and tags [false, 1.5, {}]; record 0
      // has kind "dir" and a first tag of true.
      list.push_back({{"name", "file-" + std::to_string(i) + " \"q\" \\ \t\u0001\u0000 \u2028\u2029 \u00e9\u4e2d \U0001F600"s},
                      {"n", i},
                      {"kind", i % 3 == 0 ? json("dir") : json(nullptr)},
                      {"tags", json::array({i % 2 == 0, 1.5, json::object()})}});
    }
    return list;
  }();
  return answer;
}

// SetUp fills in the configuration but makes no shell, so a test can still change config first;
// changes belong before drive or make_gtk_shell. The callbacks capture the fixture and leave what
// they saw in its members, which the tests read during the run or after it.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing display gives this
    // one message.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run (scripts/test does)";
    WindowSpec main;
    main.label = "main";
    main.title = "Vorn";
    main.width = 1440;
    main.height = 900;
    main.min_width = 1024;
    main.min_height = 700;
    main.dark = true;
    config.windows = {main};
    config.app = AppInfo{"Vorn", "0.1.19", "com.vorn.app"};
    // Both "/" and "/index.html" give the fixture page and any other path a 404. The lock covers
    // just the list of paths, not the building of the answer.
    config.assets = [this](std::string_view path) {
      {
        std::lock_guard<std::mutex> l(asset_mutex);
        asset_paths.emplace_back(path);
      }
      AssetResponse r;
      r.headers = {{"Access-Control-Allow-Origin", "vorn-app://localhost"}};
      if (path == "/index.html" || path == "/") {
        r.content_type = "text/html";
        r.body = kPage;
      } else {
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "missing";
      }
      return r;
    };
    config.invoke = [this](platform::InvokeMessage m) {
      // Recorded before the command is carried out, so saw("hold") turns true while that command
      // is still blocking.
      recorder.add(m.command);
      // The bridge hands over the arguments it read with the message.
      if (m.command == "echo") return m.reply.resolve(m.payload_args ? m.payload_args->value.dump() : "missing");
      if (m.command == "big") return m.reply.resolve(big_answer().dump());
      // The array is never closed, so this is not JSON. The next answer has the shape of JSON, but
      // the bytes 0xff and 0xfe cannot occur in UTF-8.
      if (m.command == "not_json") return m.reply.resolve(R"({"a": [1, 2)");
      if (m.command == "not_utf8") return m.reply.resolve("[\"\xff\xfe\"]");
      if (m.command == "hold") {
        // Holds its worker until the test lets it go.
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m.reply.resolve("null");
      }
      if (m.command == "bytes_len")
        return m.reply.resolve(std::to_string(m.payload_bytes ? m.payload_bytes->size() : 0));
      // dump() puts the message in quotes, which makes it a JSON string; the page's catch then
      // receives plain text.
      m.reply.reject(json("Command " + m.command + " not found").dump());
    };
    // An empty optional grants the command, a string refuses it with that text. Commands of the
    // application such as "echo" are not in the list although the tests expect the fixture page to
    // reach them, while "secret_cmd" from another origin is expected to come back with this
    // refusal. The transparent std::less<> lets the set be searched with a string_view.
    config.acl = [](std::string_view cmd, std::string_view label) -> std::optional<std::string> {
      static const std::set<std::string, std::less<>> granted{"plugin:app|name", "plugin:app|version",
                                                               "plugin:window|title", "plugin:window|inner_size",
                                                               "plugin:event|listen", "plugin:event|unlisten"};
      if (label == "main" && granted.contains(cmd)) return std::nullopt;
      return "Command " + std::string(cmd) + " not allowed by ACL";
    };
    config.on_page_load = [this](std::string_view label, PageLoadEvent e) {
      std::lock_guard<std::mutex> l(asset_mutex);
      loads.push_back(std::string(label) + ":" + std::string(page_load_event_name(e)));
      // exchange makes this happen once per fixture, even when the window later loads another page
      // or a second shell is driven. shell_ptr has to be set by then, which is why drive stores it
      // before the run starts.
      if (e == PageLoadEvent::Started && label == "main" && !early_sent.exchange(true)) {
        // Before the page has said it is ready: held, then delivered.
        shell_ptr->emit("test://early", R"({"n":1})");
        shell_ptr->emit("test://early", R"({"n":2})");
      }
      // Set for any window's load, and never cleared here: a test that waits for a second load
      // must reset it first.
      if (e == PageLoadEvent::Finished) finished = true;
    };
  }

  Result<int> drive(const std::function<void(Shell&)>& body) {
    // make_gtk_shell needs the configuration before drive_shell, which needs the shell, can supply
    // the setup step. The shared holder bridges that: config.setup calls whatever function it
    // contains at run time, and drive_shell is handed the same function object. It starts out
    // empty, and calling an empty std::function throws, so it must be filled before setup runs.
    auto holder = std::make_shared<std::function<Result<void>(Shell&)>>();
    config.setup = [holder](Shell& s) { return (*holder)(s); };
    shell = make_gtk_shell(config);
    shell_ptr = shell.get();
    return vorn::test::drive_shell(*shell, [&](Shell& s) {
      // ASSERT_TRUE leaves just this lambda, so body is skipped when the page does not load, and
      // drive still returns the result of the run.
      ASSERT_TRUE(wait_until([&] { return finished.load(); }, std::chrono::seconds(90)))
          << "the page never finished loading";
      body(s);
    }, *holder);
  }

  ShellConfig config;
  std::unique_ptr<Shell> shell;
  Shell* shell_ptr = nullptr;
  Recorder recorder;
  // Guards loads as well as asset_paths.
  std::mutex asset_mutex;
  std::vector<std::string> asset_paths;
  std::vector<std::string> loads;
  std::atomic<bool> early_sent{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> released{false};
};

TEST_F(GtkShellTest, WindowHasTitleSizeAndMinimum) {
  auto code = drive([&](Shell& s) {
    EXPECT_EQ(window_title(s, "main"), "Vorn");
    auto size = window_size(s, "main");
    EXPECT_EQ(size.width, 1440);
    EXPECT_EQ(size.height, 900);

    // Ask for less than the minimum: the window stays at 1024 by 700 at least.
    resize_window(s, "main", 600, 400);
    // The wait ends on any change of size, not on the expected one. A window clamped to the wrong
    // size then fails the checks below with its real numbers instead of running into the timeout.
    wait_until([&] {
      size = window_size(s, "main");
      return size.width != 1440 || size.height != 900;
    });
    int x11_w = 0, x11_h = 0;
    // GTK is used from the loop's thread, so the lambda runs there. It reads the size twice: what
    // GTK holds for the window, and what the GDK window beneath it has.
    on_loop(s, [&] {
      auto* w = GTK_WINDOW(gtk::native_window(s, "main"));
      gtk_window_get_size(w, &size.width, &size.height);
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      x11_w = gdk_window_get_width(gw);
      x11_h = gdk_window_get_height(gw);
    });
    EXPECT_EQ(size.width, 1024);
    EXPECT_EQ(size.height, 700);
    EXPECT_GE(x11_w, 1024);
    EXPECT_GE(x11_h, 700);

    // And it may grow again.
    resize_window(s, "main", 1300, 800);
    // Here the wait asks for both final values, since the size may pass through others on its way
    // up from 1024 by 700.
    wait_until([&] {
      size = window_size(s, "main");
      return size.width == 1300 && size.height == 800;
    });
    EXPECT_EQ(size.width, 1300);
    EXPECT_EQ(size.height, 800);
  });
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
}

TEST_F(GtkShellTest, PageCallsCommandsOffTheLoopThread) {
  std::thread::id loop_thread;
  auto code = drive([&](Shell& s) {
    // The id has to be taken on the loop itself; it is compared with the handlers' threads once
    // the run is over.
    on_loop(s, [&] { loop_thread = std::this_thread::get_id(); });
    auto ok = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('echo', {a: 1, b: 'x'});");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, json({{"a", 1}, {"b", "x"}}));

    auto nope = eval_js(s, "main",
                        "try { await window.__VORN_IPC__.invoke('nope'); return 'resolved'; }"
                        " catch (e) { return {rejected: e}; }");
    ASSERT_TRUE(nope) << nope.error();
    EXPECT_EQ(*nope, json({{"rejected", "Command nope not found"}}));

    // A typed array travels as bytes rather than as JSON arguments, so the handler finds it in
    // payload_bytes and answers with its length, 5.
    auto bytes = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('bytes_len', new Uint8Array([1,2,3,4,5]));");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, json(5));

    // The shell's own commands: granted ones answer, others are refused.
    auto name = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('plugin:window|title');");
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(*name, json("Vorn"));
    auto refused = eval_js(s, "main",
                           "try { await window.__VORN_IPC__.invoke('plugin:window|set_title', {value: 'x'});"
                           " return 'resolved'; } catch (e) { return {rejected: e}; }");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, json({{"rejected", "Command plugin:window|set_title not allowed by ACL"}}));
  });
  ASSERT_TRUE(code) << code.error();
  std::lock_guard<std::mutex> l(recorder.mutex);
  // Without this check an empty set would satisfy the next one and prove nothing.
  EXPECT_FALSE(recorder.threads.empty());
  EXPECT_FALSE(recorder.threads.contains(loop_thread));
  // Shell commands never reach the application's handler.
  for (const auto& c : recorder.commands) EXPECT_FALSE(c.starts_with("plugin:")) << c;
}

TEST_F(GtkShellTest, MessagesNestedTooDeeplyAreRefusedUnparsed) {
  auto code = drive([&](Shell& s) {
    // `levels` arrays inside the arguments; the message and its arguments add two.
    auto call = [&](int levels) {
      // The script starts with one empty array and wraps it levels - 1 times, so call(1) sends []
      // and call(3) sends [[[]]].
      return eval_js(s, "main",
                     "let deep = []; for (let i = 1; i < " + std::to_string(levels) +
                         "; i++) deep = [deep];"
                         " try { await window.__VORN_IPC__.invoke('echo', {deep}); return 'resolved'; }"
                         " catch (e) { return {rejected: e}; }");
    };
    // 510 arrays and the two levels around them make 512, the deepest accepted; 511 make 513 and
    // are refused.
    auto deepest = call(510);
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(*deepest, json("resolved"));
    auto refused = call(511);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, json({{"rejected", "malformed IPC message: nested deeper than 512 levels"}}));
  });
  ASSERT_TRUE(code) << code.error();
  std::lock_guard<std::mutex> l(recorder.mutex);
  // A single "echo" shows that the refused message never got as far as the handler.
  EXPECT_EQ(recorder.commands, (std::vector<std::string>{"echo"}));
}

// A large answer reaches the page whole, equal to what the command wrote and
// with its keys in the order they were written. The bridge asks for answers
// as JSON text (parsed once, in the page); a caller of the raw handler that
// does not ask gets the parsed envelope as before.
TEST_F(GtkShellTest, LargeAnswersArriveWholeAsText) {
  auto code = drive([&](Shell& s) {
    auto whole = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('big');", std::chrono::seconds(60));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, big_answer());
    // The json type sorts object keys, so comparing parsed values says nothing about order. The
    // page therefore lists the keys itself, for the second record and the last one, and sends them
    // back as arrays, whose order survives.
    auto order = eval_js(s, "main",
                         "const v = await window.__VORN_IPC__.invoke('big');"
                         "return [Object.keys(v[1]), Object.keys(v[9999])];");
    ASSERT_TRUE(order) << order.error();
    json keys = json::array({"kind", "n", "name", "tags"});
    EXPECT_EQ(*order, json::array({keys, keys}));

    // Calls that go straight to the message handler must carry the token themselves. The script
    // below tries each broken answer through the bridge and then through the raw handler, and
    // notes the error's type along with its message.
    std::string token(gtk::bridge_token(s));
    // An answer that is not JSON (or not UTF-8) is refused alike on both paths.
    auto broken = eval_js(s, "main",
                          "const h = window.webkit.messageHandlers.vornIpc; const token = " + json(token).dump() +
                              ";"
                              "const out = {};"
                              "const seen = (e) => e.constructor.name + ': ' + e.message;"
                              "for (const cmd of ['not_json', 'not_utf8']) {"
                              "  try { await window.__VORN_IPC__.invoke(cmd); out[cmd] = 'resolved'; } catch (e) { out[cmd] = seen(e); }"
                              "  try { await h.postMessage({kind: 'invoke', cmd, args: {}, token}); out[cmd + ' raw'] = 'resolved'; }"
                              "  catch (e) { out[cmd + ' raw'] = seen(e); }"
                              "}"
                              "return out;");
    ASSERT_TRUE(broken) << broken.error();
    const std::string refused = "Error: the command's answer is not valid JSON";
    EXPECT_EQ(*broken, json({{"not_json", refused}, {"not_json raw", refused}, {"not_utf8", refused},
                             {"not_utf8 raw", refused}}));
    auto raw = eval_js(s, "main",
                       "const h = window.webkit.messageHandlers.vornIpc; const token = " + json(token).dump() +
                           ";"
                           "const text = await h.postMessage({kind: 'invoke', cmd: 'big', args: {}, token, answer: 'text'});"
                           "const value = await h.postMessage({kind: 'invoke', cmd: 'big', args: {}, token});"
                           "return {text: typeof text, value: typeof value, fromText: JSON.parse(text).ok, fromValue: value.ok};",
                       std::chrono::seconds(60));
    ASSERT_TRUE(raw) << raw.error();
    // Asked for text, the handler gives a string the page has to parse; not asked, it gives an
    // object. Both hold the command's answer under "ok", and both must equal what the command
    // wrote.
    EXPECT_EQ((*raw)["text"], "string");
    EXPECT_EQ((*raw)["value"], "object");
    EXPECT_EQ((*raw)["fromText"], big_answer());
    EXPECT_EQ((*raw)["fromValue"], big_answer());
  });
  ASSERT_TRUE(code) << code.error();
}

TEST_F(GtkShellTest, EventsReachListenersAndWaitForReady) {
  auto code = drive([&](Shell& s) {
    // The closing script tag in the payload would cut the text short if it were pasted into a
    // page's markup, so it must come back unchanged. The second event has no listener on the page
    // and must leave the list at one entry.
    s.emit("test://ping", R"({"n":7,"text":"</script><b>"})");
    s.emit("test://unheard", "1");
    ASSERT_TRUE(wait_until([&] {
      auto r = eval_js(s, "main", "return window.__events.length;");
      return r && *r == json(1);
    }));
    auto events = eval_js(s, "main", "return window.__events;");
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, json::array({{{"n", 7}, {"text", "</script><b>"}}}));
    // Emitted before the page existed, delivered after it said it was ready, in order.
    auto early = eval_js(s, "main", "return window.__early;");
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, json::array({{{"n", 1}}, {{"n", 2}}}));
  });
  ASSERT_TRUE(code) << code.error();
  std::lock_guard<std::mutex> l(asset_mutex);
  // Stops the test here if an event is missing, because the next lines index into the list.
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads[0], "main:started");
  EXPECT_EQ(loads[1], "main:finished");
}

// A stream the page falls behind on: the shell has at most two batches on
// their way into the page until the page has taken them in, the emitter waits
// instead of piling everything up, and every payload arrives whole and in
// order once the page keeps up again.
TEST_F(GtkShellTest, EventsWaitForASlowPageAndArriveWholeInOrder) {
  constexpr int kEvents = 10;
  // Each over half a megabyte: a batch carries one of them.
  const std::string tail = std::string(600 * 1024, 'x');
  // The payload is made from its number alone, so the producer and the final comparison can each
  // build it without keeping ten large strings.
  auto payload = [&](int i) {
    using namespace std::string_literals;
    return json{{"i", i}, {"text", "\"q\" \\ </script> \u2028\u2029 \u00e9\u4e2d \U0001F600 "s + tail}}.dump();
  };
  std::atomic<int> emitted{0};
  auto code = drive([&](Shell& s) {
    // emit waits while the page is behind. It runs on a thread of its own so that this body stays
    // free to look at the page and, later, to let it go.
    std::thread producer([&] {
      for (int i = 0; i < kEvents; ++i) {
        s.emit("test://slow", payload(i));
        ++emitted;
      }
    });
    ASSERT_TRUE(wait_until([&] {
      auto r = eval_js(s, "main", "return window.__slow.length;");
      return r && r->get<int>() >= 2;
    }));
    // A moment for anything more to come in that should not.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The page settles a held payload by itself after 5 s: only what came in
    // before that counts.
    auto early = eval_js(s, "main",
                         "const first = window.__slow[0].at;"
                         "return window.__slow.filter(function (e) { return e.at - first < 4000; }).length;");
    // The count covers arrivals less than 4000 ms after the first, which leaves a second before
    // the page settles anything by itself. Arrivals at 0, 30 and 5040 ms would count as 2.
    ASSERT_TRUE(early);
    EXPECT_LE(early->get<int>(), 2) << "more batches went to the page than it had taken in";
    // Settles the held payloads and sets the flag that lets later ones through as they arrive, so
    // the waiting emitter can go on.
    ASSERT_TRUE(eval_js(s, "main", "window.__letSlowGo(); return true;"));
    ASSERT_TRUE(wait_until([&] {
      auto r = eval_js(s, "main", "return window.__slow.length;");
      return r && *r == json(kEvents);
    }));
    // Joined after the page has all ten payloads; earlier, the producer could still be waiting in
    // emit.
    producer.join();
    EXPECT_EQ(emitted.load(), kEvents);
    auto got = eval_js(s, "main", "return window.__slow.map(function (e) { return e.p; });");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kEvents));
    // Comparing by index checks content and order together.
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ((*got)[i], json::parse(payload(i))) << "event " << i;
  });
  ASSERT_TRUE(code) << code.error();
}

// The frame that tries the bridge from another origin, and a top-level page
// of that origin.
std::map<std::string, std::string> other_origin_pages() {
  // The frame records what it can see and do, then posts it to /report, because its findings have
  // to come back without the bridge. It tries the handler with a wrong token and with none.
  // Reading a property of a parent from another origin throws, which it notes as "blocked".
  return {{"/frame.html", R"HTML(<!doctype html><html><body><script>
(async function () {
  var out = { bridge: typeof window.__VORN_IPC__ };
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vornIpc;
  out.handler = typeof h;
  if (h) {
    try { out.answer = await h.postMessage({ kind: "invoke", cmd: "secret_cmd", args: {}, token: "guess" }); }
    catch (e) { out.error = String(e && e.message || e); }
    try { out.noToken = await h.postMessage({ kind: "invoke", cmd: "secret_cmd", args: {} }); }
    catch (e) { out.noTokenError = String(e && e.message || e); }
  }
  try { out.parent = typeof parent.__VORN_IPC__; } catch (e) { out.parent = "blocked"; }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML"},
          {"/top.html", "<!doctype html><html><body>remote</body></html>"}};
}

TEST_F(GtkShellTest, IframeAndOtherOriginsCannotCallCommands) {
  vorn::test::ReportServer loopback(other_origin_pages());
  ASSERT_GT(loopback.port(), 0);
  auto code = drive([&](Shell& s) {
    std::string add = "var f = document.createElement('iframe'); f.src = '" + loopback.url("/frame.html") +
                      "'; document.body.appendChild(f); return true;";
    ASSERT_TRUE(eval_js(s, "main", add));
    ASSERT_TRUE(wait_until([&] { return !loopback.reports().empty(); })) << "the frame never reported";
    json report = json::parse(loopback.reports().front());
    EXPECT_EQ(report["bridge"], "undefined");
    EXPECT_EQ(report["parent"], "blocked");
    // The frame may find no handler at all, which is refusal enough. If it does find one, both
    // attempts must come back with the error and without an "ok".
    if (report["handler"] == "object") {
      EXPECT_FALSE(report.contains("answer") && report["answer"].contains("ok")) << report.dump();
      EXPECT_EQ(report["answer"]["err"], "Command secret_cmd not allowed by ACL") << report.dump();
      EXPECT_EQ(report["noToken"]["err"], "Command secret_cmd not allowed by ACL") << report.dump();
    }

    // A top-level page of another origin gets no bridge, and even the right
    // token does not open the door.
    std::string token(gtk::bridge_token(s));
    std::string top = loopback.url("/top.html");
    // Still true from the fixture page's load. It must be cleared before the new load starts, or
    // the wait below would return at once and the script would run in the old page.
    finished = false;
    on_loop(s, [&] {
      auto* w = GTK_WINDOW(gtk::native_window(s, "main"));
      // The web view is the window's one child, so GtkBin hands it over directly.
      auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w)));
      webkit_web_view_load_uri(view, top.c_str());
    });
    ASSERT_TRUE(wait_until([&] { return finished.load(); }, std::chrono::seconds(90)));
    auto remote = eval_js(s, "main",
                          "var out = {bridge: typeof window.__VORN_IPC__};"
                          "try { out.answer = await window.webkit.messageHandlers.vornIpc.postMessage("
                          "{kind: 'invoke', cmd: 'secret_cmd', args: {}, token: " +
                              json(token).dump() +
                              "}); } catch (e) { out.error = String(e); } return out;");
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ((*remote)["bridge"], "undefined");
    EXPECT_EQ((*remote)["answer"]["err"], "Command secret_cmd not allowed by ACL") << remote->dump();
  });
  ASSERT_TRUE(code) << code.error();
  // The error text alone would not show whether the command had run before it was refused; the
  // recorder does.
  EXPECT_FALSE(recorder.saw("secret_cmd"));
}

TEST_F(GtkShellTest, ScreenshotIsNotOneColour) {
  auto code = drive([&](Shell& s) {
    std::string out = std::string(VORN_BINARY_DIR) + "/shell_gtk_screenshot.png";
    // The first paint of a composited view can take a while on a software
    // renderer: look again until the page shows, for at most 60 s.
    std::size_t colours_seen = 0;
    wait_until(
        [&] {
          // Kept outside the lambda so that the check after the wait can use the last count. The
          // fixture page paints three colours, so more than two means that the bar and the text
          // are there as well as the background.
          colours_seen = window_colours(s, "main", out, 7);
          return colours_seen > 2;
        },
        std::chrono::seconds(60));
    EXPECT_GT(colours_seen, 2u) << "the window shows one colour: " << out;
  });
  ASSERT_TRUE(code) << code.error();
}

TEST_F(GtkShellTest, ExitRequestCanBePreventedAndExitCodeComesBack) {
  std::vector<std::string> seen;
  int requests = 0;
  config.on_run_event = [&](RunEvent& e) {
    if (e.kind() == RunEvent::Kind::Ready) seen.push_back("ready");
    if (e.kind() == RunEvent::Kind::ExitRequested) {
      seen.push_back("exit-requested");
      // The first request is turned down and the second let through, so exit(3) leaves just an
      // "exit-requested" behind, while exit(4) leads on to "exit:4" and becomes the result of
      // run().
      if (++requests == 1) e.prevent_exit();
    }
    if (e.kind() == RunEvent::Kind::Exit) seen.push_back("exit:" + std::to_string(e.code().value_or(-1)));
  };
  std::vector<std::string> window_events;
  config.on_window_event = [&](const WindowEvent& e) {
    if (e.kind == WindowEventKind::Destroyed) window_events.push_back("destroyed:" + e.label);
  };
  config.setup = [&](Shell& s) -> Result<void> {
    // Setup has to return before the run can go on, so the exits come from a separate thread. The
    // pause keeps the two requests apart.
    std::thread([&s] {
      s.exit(3);  // prevented
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      s.exit(4);
    }).detach();
    return {};
  };
  shell = make_gtk_shell(config);
  shell_ptr = shell.get();
  auto code = shell->run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit-requested", "exit-requested", "exit:4"}));
  EXPECT_EQ(window_events, std::vector<std::string>{"destroyed:main"});
}

TEST_F(GtkShellTest, SetupErrorEndsTheRun) {
  // The error from setup becomes the error of run(), with a prefix in front, instead of an exit
  // code.
  config.setup = [](Shell&) -> Result<void> { return err("no journal"); };
  shell = make_gtk_shell(config);
  shell_ptr = shell.get();
  auto code = shell->run();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Failed to setup app: no journal");
}

// A WebDriver can take the views over only when the shell was asked for it;
// by default the context refuses automation and no view is controlled.
TEST_F(GtkShellTest, AutomationOnlyWhenAsked) {
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "automation asked for" : "default");
    config.automation = asked;
    // The second round would otherwise see the first round's load and go on before its own page
    // was there.
    finished = false;
    // Both start as the opposite of what is expected, so a body that never runs fails the checks
    // instead of passing them by default.
    bool allowed = !asked, controlled = !asked;
    std::string heartbeat_kind;
    auto code = drive([&](Shell& s) {
      auto kind = eval_js(s, "main", "return typeof window.__VORN_IPC__.heartbeat;");
      ASSERT_TRUE(kind) << kind.error();
      heartbeat_kind = kind->get<std::string>();
      on_loop(s, [&] {
        auto* window = GTK_WINDOW(gtk::native_window(s, "main"));
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
        controlled = webkit_web_view_is_controlled_by_automation(view);
        allowed = webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view));
      });
    });
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(allowed, asked);
    EXPECT_EQ(controlled, asked);
    // The loop's heartbeat reaches the page of such a run only.
    EXPECT_EQ(heartbeat_kind, asked ? "function" : "undefined");
  }
}

TEST_F(GtkShellTest, HeartbeatGoesOnWhileACommandBlocksAndShowsAHeldLoop) {
  config.automation = true;
  auto code = drive([&](Shell& s) {
    // A failed ASSERT leaves the body early. The destructor sets the flag even then, so the "hold"
    // command does not keep its worker looping.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = true; }
    } release_at_end{released};
    auto beats_after = [&](std::uint64_t n) {
      return wait_until([&] { return gtk::loop_heartbeat(s).beats >= n; });
    };
    // Beats are counted from a reading taken here, since some have passed already: with 10 on the
    // counter, the wait is for 13.
    auto first = gtk::loop_heartbeat(s);
    ASSERT_TRUE(beats_after(first.beats + 3)) << "the heartbeat does not beat";

    // A command that blocks its worker: the loop beats on meanwhile.
    auto fired = eval_js(s, "main", "window.__held = window.__VORN_IPC__.invoke('hold'); return 1;");
    ASSERT_TRUE(fired) << fired.error();
    // From here on the command is known to be in its handler, so the reading that follows starts
    // while a worker is blocked.
    ASSERT_TRUE(wait_until([&] { return recorder.saw("hold"); }));
    auto during = gtk::loop_heartbeat(s);
    ASSERT_TRUE(beats_after(during.beats + 3)) << "the loop stopped while a command blocked";
    // The answer has to arrive while "hold" still occupies its worker, so one blocked command must
    // not stop the others.
    auto still = eval_js(s, "main", "return await window.__VORN_IPC__.invoke('echo', {x: 1});");
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(*still, json({{"x", 1}}));
    released = true;
    auto held = eval_js(s, "main", "return await window.__held;");
    ASSERT_TRUE(held) << held.error();

    // A loop held for 300 ms shows a gap at least that long, read here and
    // from the page; a reset starts the next reading from then on.
    gtk::loop_heartbeat(s, true);
    on_loop(s, [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    // The page reads without a reset, which leaves the long gap in place for the native reading
    // after it. That one comes later, so its beat count cannot be lower than the page's.
    auto page = eval_js(s, "main", "return await window.__VORN_IPC__.heartbeat(false);");
    ASSERT_TRUE(page) << page.error();
    EXPECT_GE((*page)["longestGapMs"].get<double>(), 300.0) << *page;
    auto read = gtk::loop_heartbeat(s, true);
    EXPECT_GE(read.longest_gap_ms, 300.0);
    EXPECT_GE(read.beats, (*page)["beats"].get<std::uint64_t>());
  });
  ASSERT_TRUE(code) << code.error();
}

}  // namespace
}  // namespace vorn::platform
