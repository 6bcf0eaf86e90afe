// test-labels: netns
// Web fetch, web search and the shared client end to end, inside a network
// namespace of the test's own (support/netns.hpp): a fixture server on the
// public-looking test addresses, reached as pub.test, pub6.test, other.test
// and mixed.test. Nothing leaves the machine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/limits/slot_limiter.hpp"
#include "commands/web/fetch.hpp"
#include "commands/web/http_client.hpp"
#include "commands/web/request_slots.hpp"
#include "commands/web/search.hpp"
#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "support/netns.hpp"
#include "support/netns_server.hpp"
#include "support/temp_files.hpp"
#include "support/patience.hpp"

using namespace vorn::commands::web;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs fetches and searches against a local HTTP server whose routes each provoke one behaviour:
// redirects, size limits, content types, challenges, delays or search pages. SetUp registers the
// routes, starts the server and points the search base URL at it; a test then calls web_fetch,
// web_search or the client and compares the result or the exact error text. Handlers run on server
// threads, so what they record for a test is atomic or guarded by a mutex. Hit counts show that
// refused requests never reached a route. TearDown frees waiting handlers and restores the search
// address.
const std::filesystem::path kFixtures = std::filesystem::path(VORN_SOURCE_DIR) / "tests/fixtures/web";

// Serves `length` bytes of "x" through a provider, so a declared length
// needs no body in memory.
void serve_declared(httplib::Response& res, std::size_t length) {
  // The library calls the provider again until the declared length is written. The inner length is
  // what remains, not the total, so the std::min keeps the last block from running past the end.
  res.set_content_provider(length, "text/plain", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    static const std::string block(64 * 1024, 'x');
    (void)offset;
    return sink.write(block.data(), std::min(block.size(), length));
  });
}

// GoogleTest builds a new fixture object for each test, so the server, counters and recorded
// requests start afresh. The search base URL lives outside the object and has to be put back by
// hand.
class WebNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here skips the test body, so no test runs its requests outside the
    // namespace; TearDown still runs.
    ASSERT_TRUE(vorn::test::inside_test_network_namespace());
    auto& s = server_.server;
    s.Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain text", "text/plain"); });
    s.Get("/article", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(vorn::test::read_file_text(kFixtures / "article.html"), "text/html; charset=utf-8");
    });
    // Counts down by one per redirect, so /hop/N needs N redirects to reach "arrived".
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1), 302);
      }
    });
    s.Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
      // The port is read when the request arrives, which is after start() below, and not when the
      // route is registered.
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port) + "/secret", 302);
    });
    s.Get("/to-mixed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://mixed.test:" + std::to_string(server_.port) + "/secret", 307);
    });
    // The target is relative on purpose: the client has to resolve "plain" against /to-relative,
    // which gives /plain.
    s.Get("/to-relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("plain", 301); });
    s.Get("/secret", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    // This route and the next sit on both sides of the limit: exactly the cap is accepted, one
    // byte more is refused by its declared length.
    s.Get("/declared-exact", [](const httplib::Request&, httplib::Response& res) { serve_declared(res, MAX_BODY_BYTES); });
    s.Get("/declared-over", [](const httplib::Request&, httplib::Response& res) { serve_declared(res, MAX_BODY_BYTES + 1); });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      // A chunked answer declares no length, so the client can notice an oversized body only while
      // reading it. The lambda is mutable because it keeps the count of bytes sent between calls.
      res.set_chunked_content_provider("text/plain", [total, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
        static const std::string block(64 * 1024, 'y');
        if (sent >= total) {
          // Marks the end of the body. Returning true without it would only have the provider
          // called again.
          sink.done();
          return true;
        }
        const std::size_t n = std::min(block.size(), total - sent);
        sent += n;
        return sink.write(block.data(), n);
      });
    });
    s.Get("/typed", [](const httplib::Request& req, httplib::Response& res) {
      // The type comes from the query, so one route can send any header value a test needs, the
      // empty one included.
      res.set_header("Content-Type", req.get_param_value("t"));
      res.body = "<p>typed &amp; body</p>";
    });
    s.Get("/sized", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("body"), "text/plain; charset=utf-8");
    });
    s.Get("/challenge", [this](const httplib::Request& req, httplib::Response& res) {
      ++challenge_requests_;
      // Only the retry's user agent gets through. The answer repeats the Accept header, which lets
      // the test see that the retry still sends it.
      if (req.get_header_value("User-Agent") == CHALLENGE_RETRY_USER_AGENT) {
        res.set_content("passed with " + req.get_header_value("Accept"), "text/plain");
        return;
      }
      res.status = 403;
      // Without a "word" parameter the header says "challenge"; a test passes another word to
      // check how strictly the value is matched.
      res.set_header("cf-mitigated", req.get_param_value("word").empty() ? "challenge" : req.get_param_value("word"));
      res.set_content("blocked", "text/plain");
    });
    s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent") + "\n" + req.get_header_value("Accept") + "\n" +
                          req.get_header_value("Accept-Language"),
                      "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> l(slow_mutex_);
      ++slow_active_;
      slow_changed_.notify_all();
      // Waiting releases the mutex, so further requests can enter and be counted. The 20 s bound
      // lets the handler finish even when a test fails before it sets slow_release_.
      slow_changed_.wait_for(l, 20s, [this] { return slow_release_; });
      res.set_content("slow", "text/plain");
    });
    s.Get("/sleep", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the one-second timeout of the test that uses it, so the client gives up first.
      std::this_thread::sleep_for(2500ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/big-script", [](const httplib::Request&, httplib::Response& res) {
      // The script is 3 MiB long, which puts its closing tag behind the 2 MiB processing cut.
      res.set_content("<p>intro</p><script>" + std::string(3 * 1024 * 1024, 'x') + "</script><p>after</p>",
                      "text/html");
    });
    // The query text selects the answer: "rate", "odd", "huge" and "many" are special, and any
    // other query gets the saved result page.
    s.Get("/html/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock covers only the recording and is released before the answer is built.
        std::lock_guard<std::mutex> l(search_mutex_);
        search_targets_.push_back(req.target);
        search_headers_ = req.get_header_value("Accept");
      }
      const std::string q = req.get_param_value("q");
      if (q == "rate") {
        res.status = 429;
        res.set_content("slow down", "text/plain");
      } else if (q == "odd") {
        res.status = 599;
      } else if (q == "huge") {
        serve_declared(res, MAX_BODY_BYTES + 1);
      } else if (q == "many") {
        std::string page;
        for (int i = 0; i < 14; ++i) {
          page += "<a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fr" + std::to_string(i) +
                  ".example%2F&amp;rut=x\">Result " + std::to_string(i) + "</a>\n";
        }
        res.set_content(page, "text/html");
      } else {
        res.set_content(vorn::test::read_file_text(kFixtures / "search_results.html"), "text/html; charset=utf-8");
      }
    });
    // The order matters: routes are registered first, and the base URL is set afterwards because
    // it contains the port of the started server.
    ASSERT_TRUE(server_.start());
    set_search_base_url("http://pub.test:" + std::to_string(server_.port));
  }
  // Runs before the members are destroyed. Without the release, a handler still waiting in /slow
  // could hold up the server for as long as 20 s.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> l(slow_mutex_);
      slow_release_ = true;
    }
    slow_changed_.notify_all();
    // The address is set through a free function and outlives the fixture, so a test that changed
    // it must not pass it on to the next one.
    set_search_base_url(DEFAULT_SEARCH_BASE_URL);
  }

  std::string url(const std::string& path, const std::string& host = "pub.test") const { return server_.url(host, path); }

  // Blocks the calling thread until the answer is there; tests that need several fetches at once
  // start their own threads. An absent timeout or max_chars leaves the choice to web_fetch.
  vorn::Result<vorn::ipc::records::WebFetchResult> fetch(const std::string& u,
                                                        std::optional<std::uint64_t> timeout = std::nullopt,
                                                        std::optional<std::uint64_t> max_chars = std::nullopt) const {
    return web_fetch(app_, u, timeout, max_chars);
  }

  // The application's request slots, shared by its fetches and searches.
  vorn::limits::SlotLimiter& request_slots() const { return web_request_slots(app_)->limiter; }

  // Built with its own StateRegistry, so that state kept there is not carried from one test to the
  // next.
  vorn::AppHandle app_{std::make_shared<vorn::StateRegistry>(), std::make_shared<vorn::AppPaths>(), {}};

  vorn::test::NetnsHttpServer server_;
  // Atomic because handlers raise it on server threads while the test thread reads and resets it.
  std::atomic<int> challenge_requests_{0};
  std::mutex slow_mutex_;
  std::condition_variable slow_changed_;
  // Guarded by slow_mutex_. It counts the requests that have entered /slow and is not lowered when
  // they leave, so it ends as a total.
  int slow_active_ = 0;
  bool slow_release_ = false;
  std::mutex search_mutex_;
  // Guarded by search_mutex_, as is search_headers_. Holds the raw request targets, so the
  // encoding is checked as it was sent and not as the server decoded it.
  std::vector<std::string> search_targets_;
  std::string search_headers_;
};

TEST_F(WebNetns, FetchesACleanedPageOverIpv4AndIpv6) {
  auto r = fetch(url("/article"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, url("/article"));
  // The golden file ends with a newline, while the cleaned content is trimmed, so the newline is
  // added back before comparing.
  EXPECT_EQ(r->content + "\n", vorn::test::read_file_text(kFixtures / "article.clean.txt"));
  EXPECT_EQ(r->content_type, "text/html; charset=utf-8");
  EXPECT_FALSE(r->was_truncated);
  EXPECT_EQ(r->status_code, 200);

  // A name for the IPv6 side, then an IPv6 and an IPv4 literal, which must work without a name to
  // look up.
  for (const std::string& u : {url("/plain", "pub6.test"), url("/plain", "[2001:db8::10]"), url("/plain", "240.0.0.10")}) {
    auto p = fetch(u);
    ASSERT_TRUE(p) << u << ": " << p.error();
    EXPECT_EQ(p->content, "plain text");
    EXPECT_EQ(p->content_type, "text/plain");
  }
}

TEST_F(WebNetns, RequestHeadersOfAFetch) {
  auto r = fetch(url("/headers"));
  ASSERT_TRUE(r) << r.error();
  // The route joins User-Agent, Accept and Accept-Language with newlines, so one comparison covers
  // the three headers and their exact values.
  EXPECT_EQ(r->content, std::string(BROWSER_USER_AGENT) +
                            "\ntext/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\nen-US,en;q=0.9");
}

TEST_F(WebNetns, NineRedirectsAreFollowedTheTenthIsTheAnswer) {
  auto r = fetch(url("/hop/9"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "arrived");
  EXPECT_EQ(r->url, url("/hop/9"));  // the requested URL, not the one reached

  // Starting at /hop/10, nine redirects lead to /hop/1. Its 302 is the tenth and becomes the
  // answer, reported with the URL that was asked for.
  r = fetch(url("/hop/10"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP error 302: " + url("/hop/10"));
  EXPECT_EQ(server_.hits("/hop/1"), 2);  // the tenth redirect came from /hop/1 ...
  EXPECT_EQ(server_.hits("/hop/0"), 1);  // ... and was not followed (only the first fetch got here)

  r = fetch(url("/to-relative"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "plain text");
}

TEST_F(WebNetns, RedirectsIntoRefusedAddressesFail) {
  auto r = fetch(url("/to-loopback"));
  ASSERT_FALSE(r);
  const std::string target = "http://127.0.0.1:" + std::to_string(server_.port) + "/secret";
  // The first host passes the guard, so the refusal comes from the check of the redirect target.
  // The message names that target, not the requested URL.
  EXPECT_EQ(r.error(), "Request failed: error following redirect for url (" + target +
                           "): blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  r = fetch(url("/to-mixed"));
  ASSERT_FALSE(r);
  // One refused address among those of mixed.test is enough to block the whole name, also when it
  // is reached through a redirect.
  EXPECT_NE(r.error().find("blocked by SSRF guard: mixed.test -> 10.0.0.7"), std::string::npos) << r.error();
  EXPECT_EQ(server_.hits("/secret"), 0);
}

TEST_F(WebNetns, TheGuardRunsFirst) {
  auto r = fetch(url("/plain", "mixed.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: mixed.test -> 10.0.0.7");
  r = fetch(url("/plain", "127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  r = fetch(url("/plain", "localhost"));
  ASSERT_FALSE(r);
  // Either address may be reported, because which one comes first depends on how the system
  // resolves localhost.
  EXPECT_TRUE(r.error() == "blocked by SSRF guard: localhost -> 127.0.0.1" ||
              r.error() == "blocked by SSRF guard: localhost -> ::1")
      << r.error();
  // A scheme in capitals gets "https://" in front and its host cannot resolve.
  r = fetch("HTTP://pub.test/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("blocked by SSRF guard: failed to resolve host 'HTTP:': ")) << r.error();
  // The refused fetches above used this path, so zero hits show that the guard stopped them before
  // any request.
  EXPECT_EQ(server_.hits("/plain"), 0);
}

TEST_F(WebNetns, EveryConnectionIsCheckedNotOnlyTheGuardsLookup) {
  // Straight through the client, past the guard: the connection itself is refused.
  for (const auto& [u, want] : std::vector<std::pair<std::string, std::string>>{
           {url("/secret", "127.0.0.1"), "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1"},
           {url("/secret", "[::ffff:127.0.0.1]"), "blocked by SSRF guard: [::ffff:127.0.0.1] -> ::ffff:127.0.0.1"},
           {url("/secret", "[::1]"), "blocked by SSRF guard: [::1] -> ::1"},
       }) {
    // Using send() directly leaves out the lookup that web_fetch does first, so a refusal here can
    // come only from the client. The IPv4-mapped form of loopback must be caught as well.
    HttpRequest req;
    req.url = u;
    req.timeout = 5s;
    auto r = web_http_client().send(req);
    ASSERT_FALSE(r) << u;
    // The client's own text has no "Request failed: " in front; that prefix appears only in errors
    // that come back through web_fetch.
    EXPECT_EQ(r.error(), "error sending request for url (" + u + "): " + want);
  }
  HttpRequest req;
  req.url = url("/secret", "localhost");
  req.timeout = 5s;
  auto r = web_http_client().send(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("blocked by SSRF guard: localhost -> "), std::string::npos) << r.error();
  EXPECT_EQ(server_.hits("/secret"), 0);
}

TEST_F(WebNetns, SizeLimits) {
  auto r = fetch(url("/declared-over"));
  ASSERT_FALSE(r);
  // The declared length is 5242881 bytes, just over 5 MiB, which rounds to "5.0 MB" in the
  // message.
  EXPECT_EQ(r.error(), "page too large (5.0 MB, cap 5 MB): " + url("/declared-over"));
  r = fetch(url("/declared-exact"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->was_truncated);  // by the content limit
  // A body of exactly the cap is read in full; the much smaller content limit then cuts the text
  // and appends the note.
  EXPECT_EQ(r->content, std::string(MAX_MAX_CHARS, 'x') + CONTENT_TRUNCATED_NOTE);

  // The body read keeps at most 5 MiB, whether or not a length was declared.
  for (const auto& [path, size, exceeded] : std::vector<std::tuple<std::string, std::size_t, bool>>{
           {"/chunked/6000000", MAX_BODY_BYTES, true},
           {"/chunked/5242880", MAX_BODY_BYTES, false},
           {"/chunked/5242881", MAX_BODY_BYTES, true},
           {"/declared-exact", MAX_BODY_BYTES, false},
       }) {
    HttpRequest req;
    req.url = url(path);
    auto sent = web_http_client().send(req);
    ASSERT_TRUE(sent) << sent.error();
    // send() returns before the body is judged, and the capped read is a separate step. At 5242880
    // bytes the cap is met but not exceeded; one byte more sets the flag, while the text keeps the
    // same size.
    auto body = read_body_capped(*sent);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->text.size(), size) << path;
    EXPECT_EQ(body->exceeded_cap, exceeded) << path;
  }
  // Without a declared length, an oversized page is cut and marked as truncated, whereas
  // /declared-over is refused outright.
  r = fetch(url("/chunked/6000000"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->was_truncated);
}

TEST_F(WebNetns, ContentLimitAndProcessingCap) {
  const std::string five_hundred(500, 'a');
  // A limit of 10 is raised to the minimum of 500, so 500 characters come back whole and the 501st
  // in the next fetch causes the cut.
  auto r = fetch(url("/sized?body=" + five_hundred), std::nullopt, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, five_hundred);
  EXPECT_FALSE(r->was_truncated);
  r = fetch(url("/sized?body=" + five_hundred + "b"), std::nullopt, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, five_hundred + CONTENT_TRUNCATED_NOTE);
  EXPECT_TRUE(r->was_truncated);
  // A character cut by the limit becomes U+FFFD.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "%C3%A9";
  // A limit of 0 is raised to 500 as well, and it counts bytes. One "a" and 249 two-byte
  // characters make 499 bytes, so byte 500 is the first half of the next character and turns into
  // U+FFFD.
  r = fetch(url("/sized?body=a" + accents), std::nullopt, 0);
  ASSERT_TRUE(r) << r.error();
  std::string want = "a";
  for (int i = 0; i < 249; ++i) want += "\xC3\xA9";
  EXPECT_EQ(r->content, want + "\xEF\xBF\xBD" + CONTENT_TRUNCATED_NOTE);

  // A page cut at 2 MiB inside a script keeps the unclosed element.
  r = fetch(url("/big-script"), std::nullopt, 1'000'000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->was_truncated);
  EXPECT_TRUE(r->content.starts_with("<p>intro</p><script>xxxx")) << r->content.substr(0, 40);
  EXPECT_EQ(r->content.size(), MAX_MAX_CHARS + std::string(CONTENT_TRUNCATED_NOTE).size());
}

TEST_F(WebNetns, ContentTypes) {
  struct Case {
    std::string type;
    std::string want_type;  // empty: refused
    std::string want_content;
  };
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", "application/json; charset=utf-8", "<p>typed &amp; body</p>"},
      {"Application/JSON", "Application/JSON", "<p>typed &amp; body</p>"},
      {"application/xml", "application/xml", "<p>typed &amp; body</p>"},
      {"text/html", "text/html", "<p>typed & body</p>"},
      {"application/xhtml+xml", "application/xhtml+xml", "<p>typed & body</p>"},
      {"TEXT/HTML", "TEXT/HTML", "<p>typed &amp; body</p>"},  // accepted, but the HTML test is case-sensitive
      {"text/html; charset=\xC3\xA9", "text/plain", "<p>typed &amp; body</p>"},  // not printable ASCII
      {"image/png", "", ""},
      {"", "", ""},
      {"application/octet-stream", "", ""},
  };
  for (const auto& c : cases) {
    // The encoding is needed because a bare plus in a query is read as a blank, which would turn
    // "application/xhtml+xml" into another type.
    const std::string u = url("/typed?t=" + percent_encode(c.type));
    auto r = fetch(u);
    if (c.want_type.empty()) {
      ASSERT_FALSE(r) << c.type;
      // The refusal quotes the type as it was sent, so a missing type shows as two quotes with
      // nothing between them.
      EXPECT_EQ(r.error(), "unsupported content-type '" + c.type +
                               "' for web_fetch (only text/*, application/json, application/xhtml+xml, "
                               "application/xml are fetched): " + u);
    } else {
      ASSERT_TRUE(r) << c.type << ": " << r.error();
      EXPECT_EQ(r->content_type, c.want_type);
      // Whether "&amp;" was decoded tells if the page went through the HTML cleaner or was passed
      // on as it came.
      EXPECT_EQ(r->content, c.want_content) << c.type;
    }
  }
}

TEST_F(WebNetns, AChallengeIsRetriedOnceWithTheOtherUserAgent) {
  auto r = fetch(url("/challenge"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "passed with text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  // One refused request and one retry. A count of three or more would mean that the retry is
  // repeated.
  EXPECT_EQ(challenge_requests_.load(), 2);
  challenge_requests_ = 0;
  // The header value is matched with its case, so "Challenge" triggers no retry and the 403 is
  // reported after a single request.
  r = fetch(url("/challenge?word=Challenge"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP error 403: " + url("/challenge?word=Challenge"));
  EXPECT_EQ(challenge_requests_.load(), 1);
}

TEST_F(WebNetns, TimeOuts) {
  // A timeout of zero means no time at all, not no limit: the fetch fails and the server sees no
  // request.
  auto r = fetch(url("/plain"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Request failed: error sending request for url (" + url("/plain") +
                           "): Operation timed out after 0 milliseconds");
  EXPECT_EQ(server_.hits("/plain"), 0);
  const auto start = std::chrono::steady_clock::now();
  r = fetch(url("/sleep"), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Request failed: error sending request for url (" + url("/sleep") +
                           "): Operation timed out after 1000 milliseconds");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The upper bound is generous so that a loaded machine does not fail the test; the lower bound
  // is the exact one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, vorn::test::kPatience);
}

TEST_F(WebNetns, ABareHostIsFetchedOverHttps) {
  // The fixture server speaks plain HTTP, so the TLS handshake fails: the
  // request went to https://.
  auto r = fetch("pub.test:" + std::to_string(server_.port) + "/plain", 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request failed: error sending request for url (https://pub.test:")) << r.error();
}

TEST_F(WebNetns, AThirdConcurrentRequestWaitsForASlot) {
  ASSERT_EQ(request_slots().in_use(), 0u);
  std::vector<std::future<vorn::Result<vorn::ipc::records::WebFetchResult>>> fetches;
  for (int i = 0; i < 3; ++i) {
    // Needs launch::async, since a deferred task would not start until get(). The futures also
    // wait in their destructors, so a failed assertion below ends the test only after the fetches
    // have returned.
    fetches.push_back(std::async(std::launch::async, [this] { return fetch(url("/slow")); }));
  }
  {
    std::unique_lock<std::mutex> l(slow_mutex_);
    ASSERT_TRUE(slow_changed_.wait_for(l, vorn::test::kPatience, [this] { return slow_active_ >= 2; }));
  }
  // Gives the third fetch time to reach the server if nothing held it back; without the pause the
  // count of two could simply be early.
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard<std::mutex> l(slow_mutex_);
    EXPECT_EQ(slow_active_, 2);  // the third waits for a slot, not for the server
  }
  EXPECT_EQ(request_slots().in_use(), 2u);
  // A search waits as well: the slots are shared.
  auto search = std::async(std::launch::async, [this] { return web_search(app_, "rust", std::nullopt); });
  // The search must still be waiting after 300 ms. Both slots are held by /slow, and the search
  // route itself would answer without delay.
  EXPECT_EQ(search.wait_for(300ms), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> l(slow_mutex_);
    slow_release_ = true;
  }
  slow_changed_.notify_all();
  for (auto& f : fetches) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "slow");
  }
  ASSERT_TRUE(search.get());
  // The third fetch entered after the release and found slow_release_ already true, so it returned
  // without waiting and brought the total to three.
  EXPECT_EQ(slow_active_, 3);
  EXPECT_EQ(request_slots().in_use(), 0u);
}

TEST_F(WebNetns, SearchAsksTheResultPageAndReadsIt) {
  auto r = web_search(app_, " a+b&c ", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The query is neither trimmed in the result nor in the request, where its outer blanks are sent
  // as %20.
  EXPECT_EQ(r->query, " a+b&c ");
  ASSERT_EQ(r->results.size(), 5u);
  EXPECT_EQ(r->results[0].url, "https://doc.rust-lang.org/book/ch04-02-references-and-borrowing.html");
  EXPECT_EQ(r->results[2].url, "https%3A%2F%2Fexample.com%2F%FFbad");
  {
    // The lock has to end with this block: the searches below reach a handler that takes the same
    // mutex.
    std::lock_guard<std::mutex> l(search_mutex_);
    ASSERT_EQ(search_targets_.size(), 1u);
    EXPECT_EQ(search_targets_[0], "/html/?q=%20a%2Bb%26c%20");
    EXPECT_EQ(search_headers_, "text/html,application/xhtml+xml,*/*;q=0.8");
  }
  // The page has 14 links. An absent limit gives 8, zero gives an empty list, and values above ten
  // are lowered to ten.
  for (const auto& [max, want] : std::vector<std::pair<std::optional<std::uint32_t>, std::size_t>>{
           {std::nullopt, 8}, {0, 0}, {3, 3}, {15, 10}, {50, 10}}) {
    auto many = web_search(app_, "many", max);
    ASSERT_TRUE(many) << many.error();
    EXPECT_EQ(many->results.size(), want) << (max ? std::to_string(*max) : "absent");
  }
  auto many = web_search(app_, "many", 50);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->results[9].url, "https://r9.example/");
  EXPECT_EQ(many->results[9].snippet, "");
}

TEST_F(WebNetns, SearchFailures) {
  auto r = web_search(app_, "rate", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Search request returned HTTP 429 Too Many Requests");
  r = web_search(app_, "odd", std::nullopt);
  ASSERT_FALSE(r);
  // The server sends status 599, which has no standard reason phrase, so the message falls back to
  // a placeholder.
  EXPECT_EQ(r.error(), "Search request returned HTTP 599 <unknown status code>");
  r = web_search(app_, "huge", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "search results page too large (5.0 MB, cap 5 MB)");
  // The new address applies to the next search. It shows that the search address goes through the
  // guard like a fetched URL.
  set_search_base_url("http://127.0.0.1:" + std::to_string(server_.port));
  r = web_search(app_, "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  // Nothing in the test listens on port 1, so the connection fails. Only the start of the message
  // is compared, as the rest depends on how the failure is worded below.
  set_search_base_url("http://pub.test:1");
  r = web_search(app_, "q", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Search request failed: error sending request for url (http://pub.test:1/html/?q=q): "))
      << r.error();
}

TEST_F(WebNetns, ThroughTheCommandTable) {
  // Builds a separate application instead of using app_, so the calls pass through its command
  // table and argument parsing.
  auto app = vorn::build_headless_app({});
  using vorn::testing::ipc_call;
  auto r = ipc_call(app.handle, "web_fetch", json{{"url", url("/plain")}, {"maxChars", 600}}.dump(), 30s);
  ASSERT_TRUE(r.ok) << r.json;
  // The whole JSON text is compared, so renaming or reordering a field of the answer fails here.
  EXPECT_EQ(r.json, R"({"url":")" + url("/plain") +
                        R"(","content":"plain text","contentType":"text/plain","wasTruncated":false,"statusCode":200})");
  r = ipc_call(app.handle, "web_search", json{{"query", "many"}, {"maxResults", 1}}.dump(), 30s);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"query":"many","results":[{"title":"Result 0","url":"https://r0.example/","snippet":""}]})");
  // The blank-query refusal must arrive through the command table with the same text as from a
  // direct call.
  r = ipc_call(app.handle, "web_search", json{{"query", "  "}}.dump(), 30s);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error(), "Search query cannot be empty");
}

}  // namespace

// Takes the place of the usual GoogleTest main. The assertion at the start of SetUp fails in a
// process that is not inside the test's network namespace.
VORN_NETNS_TEST_MAIN()
