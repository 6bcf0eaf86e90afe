// test-labels: integ
// `updater_check` and `updater_download` called by name against a loopback
// HTTPS stand-in of the update endpoint (cpp-httplib with OpenSSL, serving a
// certificate of a test authority that only these calls trust), with an
// installer signed by Debian's `minisign` and a tampered copy of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "support/minisign_cli.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "support/test_ca.hpp"
#include "support/loopback_port.hpp"
#include "support/patience.hpp"
#include "updater_service/state_file.hpp"
#include "updater_service/updater.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace vorn::updater_service;
using vorn::testing::ipc_call;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// How the stand-in answers a download.
struct Download {
  int status = 200;
  std::string bytes;
  // The client then can't know the total, and progress events carry a null one.
  bool chunked = false;     // no Content-Length
  std::size_t piece = 4096; // bytes per write
  std::chrono::milliseconds pause{0};  // between pieces
};

// The handlers run on the server's threads while the test thread changes the answers and reads the
// records, so those members are touched under mutex_. A test can therefore swap an answer between
// two calls without restarting the server.
class UpdateEndpoint {
 public:
  explicit UpdateEndpoint(const vorn::test::TestCa& ca)
      : server_(ca.server_cert.c_str(), ca.server_key.c_str()) {
    server_.Get("/updater.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mutex_);
      accepts_.push_back(req.get_header_value("Accept"));
      res.status = description_status_;
      // A 204 answer has no body, so the description is left out for it.
      if (description_status_ != 204) res.set_content(description_, "application/json");
    });
    server_.Get("/download/setup", [this](const httplib::Request& req, httplib::Response& res) {
      Download d;
      {
        std::lock_guard<std::mutex> g(mutex_);
        // The content provider runs after this handler has returned, so it needs bytes of its own.
        // The copy also means that a later serve() does not change an answer already on its way.
        d = download_;
        accepts_.push_back(req.get_header_value("Accept"));
        // Counted before the status is looked at, so a 404 answer counts as a download request
        // too.
        ++downloads_;
      }
      res.status = d.status;
      if (d.status != 200) {
        res.set_content("no such file", "text/plain");
        return;
      }
      // Sends everything from `offset` to the end in pieces, the last one shorter: 150036 bytes in
      // pieces of 16384 make nine full writes and one of 2580. A failed write returns false, which
      // ends the answer when the client has gone.
      auto write = [d](std::size_t offset, httplib::DataSink& sink) {
        while (offset < d.bytes.size()) {
          std::size_t n = std::min(d.piece, d.bytes.size() - offset);
          if (!sink.write(d.bytes.data() + offset, n)) return false;
          offset += n;
          if (d.pause.count() > 0) std::this_thread::sleep_for(d.pause);
        }
        return true;
      };
      if (d.chunked) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [write](std::size_t offset, httplib::DataSink& sink) {
                                           bool ok = write(offset, sink);
                                           // Without a Content-Length only done() tells the client
                                           // that the body is complete, so it is called only after
                                           // all the bytes were written.
                                           if (ok) sink.done();
                                           return ok;
                                         });
      } else {
        res.set_content_provider(d.bytes.size(), "application/octet-stream",
                                 [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return write(offset, sink);
                                 });
      }
    });
    // Binding before the thread starts fixes port_ first, so url() is right as soon as the
    // constructor returns and port_ needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The constructor waits until the server runs, so a test's first request does not race its
    // start.
    vorn::test::eventually([&] { return server_.is_running(); });
  }
  // stop() makes listen_after_bind() return, and only then can join() finish. Destroying a thread
  // that is still joinable would end the program.
  ~UpdateEndpoint() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void describe(std::string text, int status = 200) {
    std::lock_guard<std::mutex> g(mutex_);
    description_ = std::move(text);
    description_status_ = status;
  }
  void serve(Download d) {
    std::lock_guard<std::mutex> g(mutex_);
    download_ = std::move(d);
  }
  std::vector<std::string> accepts() {
    std::lock_guard<std::mutex> g(mutex_);
    return accepts_;
  }
  int downloads() {
    std::lock_guard<std::mutex> g(mutex_);
    return downloads_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the description and its status, download_, accepts_ and downloads_.
  std::mutex mutex_;
  std::string description_;
  int description_status_ = 200;
  Download download_;
  std::vector<std::string> accepts_;
  int downloads_ = 0;
};

// A port on 127.0.0.1 that nothing listens on: held for the program's life,
// so no other test takes it meanwhile.
int closed_port() {
  static const vorn::test::ReservedPort held;
  return held.port();
}

// Every file in the folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder gives an empty map, so a test can compare before and after even when nothing
  // has been staged yet.
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file_text(e.path());
  return out;
}

// Each test gets its own folder, authority, key pair, server and application, so state files and
// settings do not carry over from one test to the next.
class UpdaterCalls : public vorn::test::NoLeftoverProcesses {
 protected:
  // The order follows the dependencies: the signature needs the installer on disk, release_json()
  // needs the signature and the server's port, and the settings need the endpoint, the public key
  // and the authority's certificate. An endpoint override left in the environment is dropped
  // first, as it would replace the endpoint set here.
  void SetUp() override {
    NoLeftoverProcesses::SetUp();
    ::unsetenv(ENDPOINT_ENV);
    ca = vorn::test::make_test_ca(dir.path);
    keys = vorn::test::minisign_generate(dir.path, "release");
    // The padding brings the installer to 150036 bytes, enough to arrive in several pieces and
    // cause more than one progress event.
    installer = "#!/bin/sh\n# the installer of 0.2.0\n" + std::string(150000, '#') + "\n";
    write_file_text(dir.path / "setup", installer);
    signature = vorn::test::minisign_sign(keys, dir.path / "setup", "timestamp:1780304700\tfile:setup");
    endpoint.emplace(ca);
    endpoint->describe(release_json("0.2.0"));
    endpoint->serve(Download{200, installer});

    vorn::HeadlessOptions o;
    vorn::AppPaths paths;
    paths.local_data = dir.path / "profile";
    paths.config = dir.path / "config";
    o.paths = paths;
    app = vorn::build_headless_app(std::move(o));
    UpdaterSettings settings;
    settings.endpoints = {endpoint->url("/updater.json")};
    settings.pubkey = vorn::test::base64_of(read_file_text(keys.public_key));
    settings.ca_file = ca.ca_cert;
    app.states->manage(std::make_shared<UpdaterPluginState>(UpdaterPluginState{settings}));
  }
  void TearDown() override {
    ::unsetenv(ENDPOINT_ENV);
    // Stops the server and joins its thread before the base class's tear-down runs.
    endpoint.reset();
    NoLeftoverProcesses::TearDown();
  }

  // Offers the release for one platform only; naming another one gives a valid description with no
  // entry for this machine. Without `sig` the fixture's own signature of the installer is used.
  std::string release_json(const std::string& version, const std::string& platform = "linux-x86_64",
                           std::optional<std::string> sig = std::nullopt) const {
    json platforms = json::object();
    platforms[platform] = {{"url", endpoint->url("/download/setup")},
                           {"signature", vorn::test::base64_of(sig.value_or(signature))}};
    return json{{"version", version},
                {"notes", "Faster start"},
                {"pub_date", "2026-06-01T09:05:00Z"},
                {"platforms", platforms}}
        .dump();
  }

  // For commands that must be answered with a result. A check that fails still belongs here:
  // `updater_check` reports a failed fetch as a result with status "error", not as a rejection.
  json call(const std::string& cmd) {
    auto out = ipc_call(app.handle, cmd, "{}", 30s);
    EXPECT_TRUE(out.answered) << cmd;
    EXPECT_TRUE(out.ok) << cmd << ": " << out.json;
    return json::parse(out.json);
  }
  // The counterpart of call(): the command must be refused, and the text of the refusal is
  // returned.
  std::string rejection(const std::string& cmd) {
    auto out = ipc_call(app.handle, cmd, "{}", 30s);
    EXPECT_TRUE(out.answered) << cmd;
    EXPECT_FALSE(out.ok) << cmd << ": " << out.json;
    return out.error();
  }
  fs::path profile() const { return dir.path / "profile"; }
  fs::path updates() const { return profile() / "updates"; }

  // Declared first and so destroyed last: the application and the server are gone before the
  // folder that holds their files.
  TempDir dir;
  vorn::test::TestCa ca;
  vorn::test::MinisignKeyPair keys;
  std::string installer, signature;
  std::optional<UpdateEndpoint> endpoint;
  vorn::HeadlessApp app;
};

}  // namespace

TEST_F(UpdaterCalls, CheckFindsTheNewerReleaseAndStoresTheTime) {
  auto out = ipc_call(app.handle, "updater_check", "{}", 30s);
  ASSERT_TRUE(out.ok) << out.json;
  // Compared as raw text, which pins the order and spelling of the keys as well as the values;
  // comparing parsed JSON would not notice a changed order.
  EXPECT_EQ(out.json,
            R"({"status":"available","version":"0.2.0","notes":"Faster start","pubDate":"2026-06-01 9:05:00.0 +00:00:00"})");
  UpdaterState s = load_updater_state(profile());
  ASSERT_TRUE(s.last_check_at);
  EXPECT_TRUE(s.last_check_at->ends_with("+00:00")) << *s.last_check_at;
  // The fraction is absent or has exactly three, six or nine digits, depending on the moment of
  // the check.
  EXPECT_TRUE(std::regex_match(*s.last_check_at,
                                std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *s.last_check_at;
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(endpoint->accepts(), std::vector<std::string>{"application/json"});
  // A check downloads nothing.
  EXPECT_EQ(endpoint->downloads(), 0);
  EXPECT_FALSE(s.staged);
}

TEST_F(UpdaterCalls, CheckOutcomes) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    json want;
  };
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + "/updater.json";
  // The running version is 0.1.19, so an equal one is not newer. A leading v is dropped from the
  // version, .1200 loses its trailing zeros to become .12, and an invalid description gives status
  // "error" with the reason.
  const std::vector<Case> cases = {
      {"not newer", [&] { endpoint->describe(release_json("0.1.19")); }, json{{"status", "up-to-date"}}},
      {"no entry for this platform", [&] { endpoint->describe(release_json("0.2.0", "windows-x86_64")); },
       json{{"status", "up-to-date"}}},
      {"nothing to offer (204)", [&] { endpoint->describe("", 204); }, json{{"status", "up-to-date"}}},
      {"leading v and no notes or date",
       [&] {
         json d = json::parse(release_json("v0.3.0-rc.1"));
         // The keys are removed, not set to null, and the wanted answer has no such keys either:
         // an answer with "notes": null would not compare equal.
         d.erase("notes");
         d.erase("pub_date");
         endpoint->describe(d.dump());
       },
       json{{"status", "available"}, {"version", "0.3.0-rc.1"}}},
      {"a date with an offset",
       [&] {
         json d = json::parse(release_json("0.2.0"));
         d["pub_date"] = "2026-06-01T23:59:58.1200-05:30";
         endpoint->describe(d.dump());
       },
       json{{"status", "available"},
            {"version", "0.2.0"},
            {"notes", "Faster start"},
            {"pubDate", "2026-06-01 23:59:58.12 -05:30:00"}}},
      {"404", [&] { endpoint->describe("gone", 404); },
       json{{"status", "error"}, {"message", "Could not fetch a valid release JSON from the remote: status 404 Not Found"}}},
      {"not JSON", [&] { endpoint->describe("<html>"); },
       json{{"status", "error"},
            {"message",
             "the release description is not valid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
             "read: '<'"}}},
      {"a version that is not semver", [&] { endpoint->describe(R"({"version":"1.2","url":"u","signature":"s"})"); },
       json{{"status", "error"},
            {"message",
             "the release description is not valid: invalid value for `version`: unexpected end of input while "
             "parsing minor version number"}}},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(call("updater_check"), c.want) << c.what;
    UpdaterState s = load_updater_state(profile());
    ASSERT_TRUE(s.last_check_at) << c.what;
    if (c.want["status"] == "error") {
      // The state file must hold the same text that the caller received.
      EXPECT_EQ(s.last_error, c.want["message"].get<std::string>()) << c.what;
    } else {
      EXPECT_FALSE(s.last_error) << c.what;
    }
  }

  // Connection refused: "error", and the state keeps the text and the time;
  // the next good check clears the error.
  ::setenv(ENDPOINT_ENV, refused.c_str(), 1);
  json failed = call("updater_check");
  EXPECT_EQ(failed["status"], "error");
  ASSERT_TRUE(failed.contains("message"));
  // Only this part of the message is compared; the rest is left open.
  EXPECT_NE(failed["message"].get<std::string>().find("Couldn't connect to server"), std::string::npos) << failed;
  UpdaterState s = load_updater_state(profile());
  EXPECT_EQ(s.last_error, failed["message"].get<std::string>());
  ASSERT_TRUE(s.last_check_at);
  EXPECT_TRUE(s.last_check_at->ends_with("+00:00"));
  ::unsetenv(ENDPOINT_ENV);
  endpoint->describe(release_json("0.2.0", "windows-x86_64"));
  EXPECT_EQ(call("updater_check"), (json{{"status", "up-to-date"}}));
  EXPECT_FALSE(load_updater_state(profile()).last_error);
}

// Replacing the five characters of `https` with `http` keeps host, port and path, so only the
// scheme can be the reason for the refusal. Unlike a failed fetch, a bad override rejects the
// command itself, for the check as well as the download.
TEST_F(UpdaterCalls, EndpointOverrideMustBeAnHttpsUrl) {
  ::setenv(ENDPOINT_ENV, endpoint->url("/updater.json").replace(0, 5, "http").c_str(), 1);
  for (const char* cmd : {"updater_check", "updater_download"}) {
    EXPECT_EQ(rejection(cmd),
              "failed to apply VORN_UPDATER_ENDPOINT override: The configured updater endpoint must use a secure "
              "protocol like `https`.");
  }
  ::setenv(ENDPOINT_ENV, "", 1);
  // The variable is set but empty here. That is refused as an invalid URL and not treated as if
  // there were no override.
  for (const char* cmd : {"updater_check", "updater_download"}) {
    EXPECT_TRUE(rejection(cmd).starts_with("VORN_UPDATER_ENDPOINT is not a valid URL: ")) << cmd;
  }
  // Neither refusal got as far as the state file.
  EXPECT_FALSE(fs::exists(updates()));
  // An https override replaces the endpoints of the settings.
  UpdaterSettings dead;
  // Nothing listens on this endpoint, so the "available" below can only come through the override.
  // The key and the authority are carried over because the override replaces the endpoints alone;
  // without ca_file the server's certificate would be refused.
  dead.endpoints = {"https://127.0.0.1:" + std::to_string(closed_port()) + "/updater.json"};
  auto plugin = app.handle.try_state<UpdaterPluginState>();
  dead.pubkey = plugin->settings.pubkey;
  dead.ca_file = plugin->settings.ca_file;
  plugin->settings = dead;
  ::setenv(ENDPOINT_ENV, endpoint->url("/updater.json").c_str(), 1);
  EXPECT_EQ(call("updater_check")["status"], "available");
}

TEST_F(UpdaterCalls, ServerOfTheTestAuthorityIsRefusedWithoutIt) {
  // With ca_file empty the test authority is unknown, so the connection has to fail at the
  // certificate although the server answers.
  app.handle.try_state<UpdaterPluginState>()->settings.ca_file.reset();
  json out = call("updater_check");
  EXPECT_EQ(out["status"], "error");
  EXPECT_NE(out["message"].get<std::string>().find("SSL certificate problem"), std::string::npos) << out;
}

TEST_F(UpdaterCalls, DownloadVerifiesStagesAndReportsProgress) {
  // The second round downloads the version that the first one staged, so it also shows that
  // staging again over an existing installer works.
  for (bool chunked : {false, true}) {
    endpoint->serve(Download{200, installer, chunked, 16384});
    // The recorder keeps the events of both rounds; this count marks where the current round
    // begins.
    const std::size_t events_before = app.events->snapshot().size();
    auto out = ipc_call(app.handle, "updater_download", "{}", 30s);
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, R"({"version":"0.2.0"})");

    auto all = app.events->snapshot();
    std::vector<vorn::RecordedEvent> events(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end());
    // At least two progress events and the closing "staged" one. The loop below leaves the last
    // event out.
    ASSERT_GE(events.size(), 3u);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].name, "updater://download-progress");
      json p = json::parse(events[i].payload_json);
      // The raw text must begin with this key; the parsed object would not show the order.
      EXPECT_EQ(events[i].payload_json.find("{\"downloaded\":"), 0u);
      // Strictly growing from zero: no event may report zero bytes or repeat the count of the one
      // before.
      EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
      last = p["downloaded"].get<std::uint64_t>();
      if (chunked) {
        EXPECT_TRUE(p["total"].is_null()) << events[i].payload_json;
      } else {
        EXPECT_EQ(p["total"], installer.size());
      }
    }
    // The last progress event has to cover the whole installer before "staged" is sent.
    EXPECT_EQ(last, installer.size());
    EXPECT_EQ(events.back().name, "updater://staged");
    EXPECT_EQ(events.back().payload_json, R"({"version":"0.2.0"})");

    const fs::path file = updates() / "Vorn_0.2.0_x64-setup.exe";
    EXPECT_EQ(read_file_text(file), installer);
    UpdaterState s = load_updater_state(profile());
    ASSERT_TRUE(s.staged);
    EXPECT_EQ(s.staged->version, "0.2.0");
    EXPECT_EQ(s.staged->notes, "Faster start");
    EXPECT_EQ(s.staged->attempts, 0u);
  }
  // A download fetches the description first and the installer after it, so the last request
  // recorded is the one for the installer.
  EXPECT_EQ(endpoint->accepts().back(), "application/octet-stream");
}

TEST_F(UpdaterCalls, RefusedDownloadsLeaveTheUpdatesFolderAsItWas) {
  // An earlier staging that a failed download must not touch.
  ASSERT_TRUE(call("updater_download").is_object());
  UpdaterState s = load_updater_state(profile());
  // A new staging starts at 0 attempts, so the 1 makes this one distinct: a failed download that
  // rewrote the state would show up in the snapshot.
  s.staged->attempts = 1;
  ASSERT_TRUE(save_updater_state(profile(), s));
  const auto before = snapshot(updates());
  // The installer and the state file.
  ASSERT_EQ(before.size(), 2u);

  std::string tampered = installer;
  // One flipped bit leaves the size as it was, so only the signature can reveal the change.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered installer", [&] { endpoint->serve(Download{200, tampered}); },
       "signature verification failed: the file does not match its signature"},
      {"signature of another key",
       [&] {
         // The other key signs the genuine installer, so the content is right and only the signing
         // key is wrong.
         auto other = vorn::test::minisign_generate(dir.path, "other");
         endpoint->describe(release_json("0.2.0", "linux-x86_64",
                                         vorn::test::minisign_sign(other, dir.path / "setup", "timestamp:1")));
       },
       "signature verification failed: signed by key "},
      {"404", [&] { endpoint->serve(Download{404, ""}); }, "Download request failed with status: 404 Not Found"},
      {"nothing newer", [&] { endpoint->describe(release_json("0.1.19")); }, "no update is available to download"},
      {"no entry for this platform", [&] { endpoint->describe(release_json("0.2.0", "darwin-aarch64")); },
       "no update is available to download"},
      {"unreachable",
       [&] {
         ::setenv(ENDPOINT_ENV, ("https://127.0.0.1:" + std::to_string(closed_port()) + "/u.json").c_str(), 1);
       },
       "error sending request for url (https://127.0.0.1:"},
  };
  // Each case starts from a good description, a good installer and no override, then breaks one
  // thing, so an earlier case cannot be the cause of its error.
  for (const auto& c : cases) {
    endpoint->describe(release_json("0.2.0"));
    endpoint->serve(Download{200, installer});
    ::unsetenv(ENDPOINT_ENV);
    c.arrange();
    std::string error = rejection("updater_download");
    // An expected text that ends in a space or a colon is a prefix, because a key id or a port
    // that changes from run to run follows it. Other texts must match in full.
    EXPECT_TRUE(error == c.error || ((c.error.ends_with(' ') || c.error.ends_with(':')) && error.starts_with(c.error)))
        << c.what << ": " << error;
    // Compares names and bytes: no partial file may remain, and the staged installer and its
    // attempt count must be unchanged.
    EXPECT_EQ(snapshot(updates()), before) << c.what;
  }
  ::unsetenv(ENDPOINT_ENV);
}

// The + 1 rounds the piece size up: 150036 / 80 + 1 is 1876 bytes, which makes 79 full pieces and
// a shorter last one. With 1875 a further piece of 36 bytes would be left over.
TEST_F(UpdaterCalls, OneDownloadAtATime) {
  // 80 pieces, 25 ms apart: about two seconds of download.
  endpoint->serve(Download{200, installer, false, installer.size() / 80 + 1, 25ms});
  std::mutex m;
  std::condition_variable cv;
  bool progressing = false;
  // The fixture's application was built without an event callback, so a second one is built on the
  // same paths, with a copy of the same updater settings.
  vorn::HeadlessOptions o;
  o.paths = app.handle.paths();
  o.on_event = [&](const vorn::RecordedEvent& e) {
    if (e.name != "updater://download-progress") return;
    std::lock_guard<std::mutex> g(m);
    progressing = true;
    cv.notify_all();
  };
  auto watched = vorn::build_headless_app(std::move(o));
  watched.states->manage(std::make_shared<UpdaterPluginState>(*app.handle.try_state<UpdaterPluginState>()));

  // Written by the runner thread and read only after its join.
  vorn::testing::IpcOutcome first;
  std::thread runner([&] { first = ipc_call(watched.handle, "updater_download", "{}", 30s); });
  {
    std::unique_lock<std::mutex> l(m);
    // A progress event proves that the first download is under way, so the next call is certain to
    // meet it.
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return progressing; }));
  }
  // The short limit shows that the refusal comes at once and does not wait for the running
  // download to end.
  auto second = ipc_call(watched.handle, "updater_download", "{}", 5s);
  EXPECT_TRUE(second.answered);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error(), "an update download is already in progress");
  // The refusal left the running download's flag alone.
  EXPECT_EQ(ipc_call(watched.handle, "updater_download", "{}", 5s).error(), "an update download is already in progress");
  // A check may run meanwhile.
  auto check = ipc_call(watched.handle, "updater_check", "{}", 30s);
  EXPECT_TRUE(check.ok) << check.json;
  runner.join();
  EXPECT_TRUE(first.ok) << first.json;
  // The two refused calls never reached the server.
  EXPECT_EQ(endpoint->downloads(), 1);
  // The end of the first cleared it.
  endpoint->serve(Download{200, installer});
  auto third = ipc_call(watched.handle, "updater_download", "{}", 30s);
  EXPECT_TRUE(third.ok) << third.json;
  EXPECT_EQ(endpoint->downloads(), 2);
}

TEST_F(UpdaterCalls, ServerThatStopsSendingEndsTheDownload) {
  // Half the installer, then four seconds of silence: with a stall limit of
  // one second the download gives up long before the server resumes.
  UpdaterSettings settings = app.handle.try_state<UpdaterPluginState>()->settings;
  // Set on a copy of the settings and given to an application of its own, so the fixture's keeps
  // its limit.
  settings.stall_limit = 1s;
  vorn::HeadlessOptions o;
  o.paths = app.handle.paths();
  auto impatient = vorn::build_headless_app(std::move(o));
  impatient.states->manage(std::make_shared<UpdaterPluginState>(UpdaterPluginState{settings}));
  // Half plus one gives a first piece of 75019 bytes and a second of 75017, so there is one long
  // silence in the middle of the body.
  endpoint->serve(Download{200, installer, false, installer.size() / 2 + 1, 4s});
  const auto before = snapshot(updates());
  const auto t0 = std::chrono::steady_clock::now();
  auto failed = ipc_call(impatient.handle, "updater_download", "{}", 30s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(failed.answered);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(),
            "error sending request for url (" + endpoint->url("/download/setup") + "): no data received for 1 s");
  // Giving up sooner would mean that something other than the stall limit ended the download.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, vorn::test::kPatience);
  // Nothing was staged before, so the half that did arrive must not be left behind as a file.
  EXPECT_EQ(snapshot(updates()), before);
  // The failed download released its flag.
  endpoint->serve(Download{200, installer});
  auto again = ipc_call(impatient.handle, "updater_download", "{}", 30s);
  EXPECT_TRUE(again.ok) << again.json;
}

TEST_F(UpdaterCalls, EndlessAnswersAreCutAtTheirLimits) {
  // A stand-in that never ends its answer on its own: it stops after a
  // little more than the limit, so the test stays bounded whatever the code
  // under test does. Everything written lands under the test's folder.
  UpdaterSettings settings = app.handle.try_state<UpdaterPluginState>()->settings;
  // These are the 65536 and 1048576 bytes named in the expected errors.
  settings.max_description_bytes = 64 * 1024;
  settings.max_installer_bytes = 1024 * 1024;
  vorn::HeadlessOptions o;
  o.paths = app.handle.paths();
  auto capped = vorn::build_headless_app(std::move(o));
  capped.states->manage(std::make_shared<UpdaterPluginState>(UpdaterPluginState{settings}));
  const auto before = snapshot(updates());

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // Valid JSON of a little over 256 KiB, four times the limit, so its size is the only reason to
  // refuse it. The installer below is three times its own limit.
  const std::string endless_json = "{\"version\":\"0.2.0\",\"notes\":\"" + std::string(256 * 1024, 'x') + "\"}";
  const std::string endless_installer(3 * 1024 * 1024, '#');
  // In the chunked case no length is announced, so the excess shows only as the bytes arrive. The
  // announced length has to lead to the same error text.
  const std::vector<Case> cases = {
      {"an overlong release description",
       [&] { endpoint->describe(endless_json); },
       "the release description is larger than 65536 bytes"},
      {"an endless installer (chunked)",
       [&] { endpoint->serve(Download{200, endless_installer, true, 65536}); },
       "the installer is larger than 1048576 bytes"},
      {"an installer announced larger than the limit",
       [&] { endpoint->serve(Download{200, endless_installer, false, 65536}); },
       "the installer is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    endpoint->describe(release_json("0.2.0"));
    endpoint->serve(Download{200, installer});
    c.arrange();
    // A download reads the description first, so this one command meets both limits.
    auto out = ipc_call(capped.handle, "updater_download", "{}", 60s);
    ASSERT_TRUE(out.answered) << c.what;
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
    // Nothing of it is kept: no partial download, nothing staged.
    EXPECT_EQ(snapshot(updates()), before) << c.what;
    EXPECT_FALSE(load_updater_state(profile()).staged) << c.what;
  }
  // A release within the limits goes through.
  endpoint->describe(release_json("0.2.0"));
  // Chunked like the endless case, but its 150036 bytes stay under the limit, so a missing length
  // alone is no reason to refuse.
  endpoint->serve(Download{200, installer, true, 65536});
  auto ok = ipc_call(capped.handle, "updater_download", "{}", 60s);
  EXPECT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(read_file_text(updates() / "Vorn_0.2.0_x64-setup.exe"), installer);
}
