// test-labels: netns
// mcp_sse_call end to end inside the test's network namespace
// (support/netns.hpp): the JSON-RPC envelope, headers, bodies returned
// whatever the status, the guard before anything is sent, guarded redirects
// and time-outs.
#include "commands/mcp/sse_call.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/app.hpp"
#include "support/ipc_call.hpp"
#include "support/netns.hpp"
#include "support/netns_server.hpp"

using namespace vorn::commands::mcp;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// One request as the server received it. The content types are a list because a request can carry
// that header more than once, and the tests check both the values and their order. For the
// single-valued headers an absent header reads as an empty string.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::string> content_types;
  std::string authorization;
  std::string custom;
};

// GoogleTest builds a new fixture for each test, so seen_ starts empty and the tests can compare
// absolute counts and indexes.
class McpSseNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vorn::test::inside_test_network_namespace());
    // Handlers run on the server's own threads while the test body runs on another, so the append
    // to seen_ takes the mutex. Each recording route captures its own copy of this lambda, which
    // outlives SetUp.
    auto record = [this](const httplib::Request& req) {
      Seen s;
      s.method = req.method;
      s.path = req.path;
      s.body = req.body;
      // Reading the header without an index would give its first value only and hide a second one.
      for (std::size_t i = 0; i < req.get_header_value_count("Content-Type"); ++i) {
        s.content_types.push_back(req.get_header_value("Content-Type", i));
      }
      s.authorization = req.get_header_value("Authorization");
      s.custom = req.get_header_value("X-Custom");
      std::lock_guard<std::mutex> l(mutex_);
      seen_.push_back(s);
    };
    auto& s = server_.server;
    s.Post("/mcp", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("event: message\ndata: {\"ok\":true}\n\n", "text/event-stream");
    });
    s.Post("/fail", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 500;
      res.set_content("upstream broke", "text/plain");
    });
    // The byte E9 is é in ISO-8859-1 but is not valid UTF-8 on its own, so a body passed on
    // undecoded would differ from the expected text.
    s.Post("/latin1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
    });
    // The redirecting routes do not record, so seen() holds just the request that arrived at the
    // final target, not the hop before it.
    s.Post("/same-host", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/mcp", 307); });
    s.Post("/other-host", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("other.test", "/mcp"), 308);
    });
    s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/got", 303); });
    s.Get("/got", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("after 303", "text/plain");
    });
    // The target names this server's port and the recording /mcp route, so a redirect that got
    // through to it would add an entry to seen_.
    s.Post("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port) + "/mcp", 307);
    });
    // Starting comes last so that the routes are registered before the first request.
    ASSERT_TRUE(server_.start());
  }

  // Returns a copy made under the lock, so a test can index it freely while a handler may still
  // append.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mutex_);
    return seen_;
  }

  std::string url(const std::string& path, const std::string& host = "pub.test") const { return server_.url(host, path); }

  vorn::test::NetnsHttpServer server_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(McpSseNetns, PostsTheEnvelopeAndReturnsTheBodyUnparsed) {
  // Wall-clock milliseconds taken before the call give a lower bound for the request id, which is
  // checked against it below.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The params are given with b before a, but nlohmann::json keeps object keys sorted, so the
  // expected body has a first.
  auto r = mcp_sse_call(url("/mcp"), "tools/list", json{{"b", 1}, {"a", {true, nullptr}}},
                        {{"Authorization", "Bearer t0ken"}, {"X-Custom", "v"}}, 5000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "event: message\ndata: {\"ok\":true}\n\n");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].content_types, std::vector<std::string>{"application/json"});
  EXPECT_EQ(s[0].authorization, "Bearer t0ken");
  EXPECT_EQ(s[0].custom, "v");
  const json body = json::parse(s[0].body);
  const auto id = body.at("id").get<std::int64_t>();
  EXPECT_GE(id, before);
  // The id is read from the body and put back into the expected text, so the whole body can be
  // compared exactly, key order and spacing included, without knowing the id beforehand.
  EXPECT_EQ(s[0].body, R"({"id":)" + std::to_string(id) +
                           R"(,"jsonrpc":"2.0","method":"tools/list","params":{"a":[true,null],"b":1}})");

  // A null params value is sent as null rather than left out. The caller's own Content-Type does
  // not replace application/json: both go out, the caller's first.
  r = mcp_sse_call(url("/mcp"), "ping", nullptr, {{"Content-Type", "text/x-own"}}, 5000);
  ASSERT_TRUE(r) << r.error();
  s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[1].body.ends_with(R"(,"jsonrpc":"2.0","method":"ping","params":null})")) << s[1].body;
  EXPECT_EQ(s[1].content_types, (std::vector<std::string>{"text/x-own", "application/json"}));
}

// The caller gets the body alone, so a 500 cannot be told from a 200 by the result.
TEST_F(McpSseNetns, AnErrorStatusIsStillTheResult) {
  auto r = mcp_sse_call(url("/fail"), "x", nullptr, {}, 5000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "upstream broke");
  r = mcp_sse_call(url("/nothing-here"), "x", nullptr, {}, 5000);
  ASSERT_TRUE(r) << r.error();  // a 404 page, whatever it holds
}

TEST_F(McpSseNetns, TheBodyIsDecodedByItsCharset) {
  auto r = mcp_sse_call(url("/latin1"), "x", nullptr, {}, 5000);
  ASSERT_TRUE(r) << r.error();
  // E9 becomes the two UTF-8 bytes C3 A9, both standing for U+00E9.
  EXPECT_EQ(*r, "caf\xC3\xA9");
}

TEST_F(McpSseNetns, RefusedBeforeAnythingIsSent) {
  auto r = mcp_sse_call("http://127.0.0.1:" + std::to_string(server_.port) + "/mcp", "x", nullptr, {}, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  r = mcp_sse_call("http://127.0.0.1:3000/mcp", "x", nullptr, {}, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  r = mcp_sse_call(url("/mcp", "mixed.test"), "x", nullptr, {}, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked by SSRF guard: mixed.test -> 10.0.0.7");
  // Header names and values that cannot be sent as they are.
  r = mcp_sse_call(url("/mcp"), "x", nullptr, {{"Bad Header", "v"}}, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SSE MCP call failed: builder error: invalid HTTP header name");
  // Sent as it is, the CR LF would end this header and turn the rest into a second one,
  // X-Injected.
  r = mcp_sse_call(url("/mcp"), "x", nullptr, {{"X-Custom", "v\r\nX-Injected: 1"}}, 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SSE MCP call failed: builder error: invalid HTTP header value");
  // A time-out of 0 fails at once.
  r = mcp_sse_call(url("/mcp"), "x", nullptr, {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SSE MCP call failed: error sending request for url (" + url("/mcp") +
                           "): Operation timed out after 0 milliseconds");
  // The header and time-out cases use a host that other tests reach, so this count shows that they
  // too stopped before a request arrived.
  EXPECT_EQ(server_.hits("/mcp"), 0);
}

TEST_F(McpSseNetns, RedirectsAreGuardedAndKeepCredentialsOnTheirHost) {
  auto r = mcp_sse_call(url("/same-host"), "m", json{{"k", 1}}, {{"Authorization", "Bearer a"}}, 5000);
  ASSERT_TRUE(r) << r.error();
  r = mcp_sse_call(url("/other-host"), "m", json{{"k", 2}}, {{"Authorization", "Bearer b"}, {"X-Custom", "c"}}, 5000);
  ASSERT_TRUE(r) << r.error();
  r = mcp_sse_call(url("/see-other"), "m", nullptr, {}, 5000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "after 303");
  // The calls ran one after another, so the entries are in call order: same host, other host, 303.
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  // 307 on the same host: method, body and credentials kept.
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_TRUE(s[0].body.ends_with(R"("params":{"k":1}})"));
  EXPECT_EQ(s[0].authorization, "Bearer a");
  // 308 to another host: method and body kept, credentials dropped.
  EXPECT_EQ(s[1].method, "POST");
  EXPECT_TRUE(s[1].body.ends_with(R"("params":{"k":2}})"));
  EXPECT_EQ(s[1].authorization, "");
  // Only Authorization is dropped on the change of host; a custom header still travels along.
  EXPECT_EQ(s[1].custom, "c");
  // 303: a GET without body.
  EXPECT_EQ(s[2].method, "GET");
  EXPECT_EQ(s[2].body, "");
  EXPECT_TRUE(s[2].content_types.empty());

  r = mcp_sse_call(url("/to-loopback"), "m", nullptr, {}, 5000);
  ASSERT_FALSE(r);
  // The error names the redirect's target, not the URL that was called, and wraps the guard's
  // message, which stands alone when the first URL is refused.
  EXPECT_EQ(r.error(), "SSE MCP call failed: error following redirect for url (http://127.0.0.1:" +
                           std::to_string(server_.port) + "/mcp): blocked by SSRF guard: 127.0.0.1 -> 127.0.0.1");
  // Still the three entries from above: the refused redirect led to no recorded request.
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(McpSseNetns, ThroughTheCommandTable) {
  auto app = vorn::build_headless_app({});
  auto r = vorn::testing::ipc_call(
      app.handle, "mcp_sse_call",
      json{{"url", url("/fail")}, {"method", "m"}, {"params", nullptr}, {"headers", json::object()}, {"timeoutMs", 5000}}
          .dump(),
      30s);
  ASSERT_TRUE(r.ok) << r.json;
  // The command's result is itself JSON, so the plain body comes back as a quoted string.
  EXPECT_EQ(r.json, "\"upstream broke\"");
  r = vorn::testing::ipc_call(
      app.handle, "mcp_sse_call",
      json{{"url", "http://[::1]/mcp"}, {"method", "m"}, {"params", 1}, {"headers", json::object()}, {"timeoutMs", 5}}
          .dump());
  ASSERT_FALSE(r.ok);
  // The IPv6 host keeps its brackets as written in the URL, while the address after the arrow has
  // none.
  EXPECT_EQ(r.error(), "blocked by SSRF guard: [::1] -> ::1");
}

}  // namespace

VORN_NETNS_TEST_MAIN()
