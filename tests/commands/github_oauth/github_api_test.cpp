// test-labels: integ
// GitHub REST calls against a loopback HTTPS stand-in of the API, trusted
// through the tests' own certificate authority: the URL prefix rule, the
// headers, the answers, the redirect rule, the time-out, and a token that
// can never become a header.
#include "commands/github_oauth/github_api.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/app.hpp"
#include "ipc/record.hpp"
#include "support/https_server.hpp"
#include "support/ipc_call.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using namespace vorn::commands::github_oauth;
using vorn::ipc::to_json_text;
using vorn::test::HttpsServer;
using vorn::test::TestCa;

namespace {

class GitHubApi : public ::testing::Test {
 protected:
  void SetUp() override { point_at(server_); }
  void TearDown() override { set_github_settings({}); }

  void point_at(const HttpsServer& server, std::chrono::milliseconds timeout = GITHUB_API_TIMEOUT) {
    GitHubSettings s;
    s.api_root = server.base_url() + "/";
    s.web_base = server.base_url();
    s.ca_file = TestCa::get().ca_file();
    s.api_timeout = timeout;
    set_github_settings(s);
  }
  std::string root() const { return server_.base_url() + "/"; }

  // Answers by path: /status/<n> with that status, /moved to /landing on the
  // same server, /away to `away_target`, /r/<n> redirects to /r/<n+1>,
  // /c/<n> to /c/<n-1> down to /c/0, /slow after 3 s, /stall after a first
  // piece of the body (the rest never comes: the answer ends once
  // `stall_over_` is set); everything else 200 with a small JSON body.
  std::atomic<bool> stall_over_{false};
  HttpsServer server_{[this](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (p.rfind("/status/", 0) == 0) {
      res.status = std::stoi(p.substr(8));
      res.set_content(R"({"message":"Not Found"})", "application/json");
    } else if (p == "/moved") {
      res.set_redirect("/landing", 302);
    } else if (p == "/away") {
      res.set_redirect(away_target_, 307);
    } else if (p.rfind("/r/", 0) == 0) {
      res.set_redirect("/r/" + std::to_string(std::stoi(p.substr(3)) + 1), 302);
    } else if (p.rfind("/c/", 0) == 0 && p != "/c/0") {
      res.set_redirect("/c/" + std::to_string(std::stoi(p.substr(3)) - 1), 301);
    } else if (p == "/slow") {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    } else if (p == "/stall") {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("{\"par", 5);
        vorn::test::eventually([this] { return stall_over_.load(); });
        return false;
      });
    } else if (p == "/latin1") {
      res.set_content(std::string("caf\xe9"), "text/plain; charset=ISO-8859-1");
    } else {
      res.set_content(R"({"login":"octo"})", "application/json; charset=utf-8");
    }
  }};
  std::string away_target_;
};

}  // namespace

TEST_F(GitHubApi, UrlsOutsideTheRootAreRefusedUnsent) {
  const std::string base = server_.base_url();
  const std::string upper_scheme = "HTTPS" + base.substr(5) + "/user";
  const std::string no_slash = base;
  const std::string plain_http = "http" + base.substr(5) + "/user";
  const std::string other_host = "https://localhost:" + std::to_string(server_.port()) + "/user";
  for (const auto& url : {upper_scheme, no_slash, plain_http, other_host, std::string()}) {
    auto r = github_api_get(url, "gho_tok");
    EXPECT_EQ(to_json_text(r), "{\"ok\":false,\"status\":0,\"body\":\"\",\"error\":\"github_api: URL must start with " +
                                   root() + "\"}")
        << url;
    auto p = github_api_post(url, "gho_tok", "{}");
    EXPECT_EQ(p.error.value_or(""), "github_api: URL must start with " + root()) << url;
  }
  EXPECT_TRUE(server_.seen().empty());

  // The root itself is a URL under the root.
  auto r = github_api_get(root(), "gho_tok");
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].path, "/");
}

TEST_F(GitHubApi, GetAndPostSendTheFixedHeadersAndAnswerStatusAndBody) {
  auto r = github_api_get(root() + "user?per_page=5", "gho_abc123");
  EXPECT_EQ(to_json_text(r), R"({"ok":true,"status":200,"body":"{\"login\":\"octo\"}","error":null})");
  auto p = github_api_post(root() + "user/repos", "gho_abc123", "not json at all");
  EXPECT_TRUE(p.ok);

  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/user");
  EXPECT_EQ(seen[0].query, "per_page=5");
  EXPECT_EQ(seen[0].header("Authorization"), "token gho_abc123");
  EXPECT_EQ(seen[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[0].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(seen[0].header("User-Agent"), "vorn-studio");
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "not json at all");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Authorization"), "token gho_abc123");

  // An empty token still sends the word and its blank.
  server_.clear_seen();
  EXPECT_TRUE(github_api_get(root() + "user", "").ok);
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].header("Authorization").rfind("token", 0), 0u);

  // A body in another character set is decoded from it.
  EXPECT_EQ(github_api_get(root() + "latin1", "t").body, "caf\u00e9");
}

TEST_F(GitHubApi, StatusesFromFourHundredOnAreFailuresWithTheBody) {
  struct Case {
    int status;
    bool ok;
  };
  for (const auto& c : {Case{404, false}, Case{500, false}, Case{400, false}, Case{304, true}, Case{201, true},
                        Case{399, true}}) {
    auto r = github_api_get(root() + "status/" + std::to_string(c.status), "t");
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_EQ(r.status, c.status);
    if (c.ok) {
      EXPECT_FALSE(r.error) << c.status;
    } else {
      EXPECT_EQ(r.body, R"({"message":"Not Found"})");
      EXPECT_EQ(r.error.value_or(""), "GitHub API returned " + std::to_string(c.status) + ": " + r.body);
    }
  }
  auto r = github_api_post(root() + "status/422", "t", "{}");
  EXPECT_EQ(r.error.value_or(""), R"(GitHub API returned 422: {"message":"Not Found"})");
}

TEST_F(GitHubApi, RedirectsKeepTheTokenOnlyOnTheSameHostAndPort) {
  HttpsServer other([](const httplib::Request&, httplib::Response& res) { res.set_content("elsewhere", "text/plain"); });
  away_target_ = other.base_url() + "/landing";

  auto same = github_api_get(root() + "moved", "gho_same");
  EXPECT_TRUE(same.ok);
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/landing");
  EXPECT_EQ(seen[1].header("Authorization"), "token gho_same");

  auto away = github_api_post(root() + "away", "gho_away", "{\"a\":1}");
  EXPECT_TRUE(away.ok);
  EXPECT_EQ(away.body, "elsewhere");
  auto there = other.seen();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].has_header("Authorization"));
  // 307 keeps the method and the body.
  EXPECT_EQ(there[0].method, "POST");
  EXPECT_EQ(there[0].body, "{\"a\":1}");
  EXPECT_EQ(there[0].header("Accept"), "application/vnd.github+json");
}

TEST_F(GitHubApi, TenRedirectsAreFollowedAndAnEleventhFails) {
  auto ten = github_api_get(root() + "c/10", "t");
  EXPECT_TRUE(ten.ok) << ten.error.value_or("");
  EXPECT_EQ(server_.seen().size(), 11u);

  server_.clear_seen();
  auto endless = github_api_get(root() + "r/0", "t");
  EXPECT_FALSE(endless.ok);
  EXPECT_EQ(endless.status, 0);
  EXPECT_EQ(endless.body, "");
  EXPECT_EQ(endless.error.value_or(""),
            "github_api_get request failed: error following redirect for url (" + root() + "r/11): too many redirects");
  EXPECT_EQ(server_.seen().size(), 11u);
}

TEST_F(GitHubApi, ATokenWithALineBreakIsRefusedBeforeAnyRequest) {
  for (const std::string& token : std::vector<std::string>{"gho_a\r\nX-Injected: 1", "gho_b\nx", "gho_c\rx", std::string("gho_d\0x", 7)}) {
    auto r = github_api_get(root() + "user", token);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error.value_or(""), "github_api_get request failed: builder error: invalid HTTP header value");
    auto p = github_api_post(root() + "user", token, "{}");
    EXPECT_EQ(p.error.value_or(""), "github_api_post request failed: builder error: invalid HTTP header value");
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(GitHubApi, NoAnswerWithinTheTimeOutOrAnUntrustedCertificateIsStatusZero) {
  point_at(server_, 1s);
  const auto started = std::chrono::steady_clock::now();
  auto slow = github_api_get(root() + "slow", "t");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, vorn::test::kPatience);
  EXPECT_EQ(slow.status, 0);
  EXPECT_EQ(slow.body, "");
  EXPECT_EQ(slow.error.value_or("").rfind("github_api_get request failed: error sending request for url (" + root() +
                                              "slow): ",
                                          0),
            0u)
      << slow.error.value_or("");
  EXPECT_NE(slow.error.value_or("").find("timed out"), std::string::npos);

  // The head arrived, the body did not: a success with an empty body. The
  // head has all the time a busy machine needs to arrive.
  point_at(server_, 10s);
  auto stalled = github_api_get(root() + "stall", "t");
  stall_over_ = true;
  EXPECT_TRUE(stalled.ok);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body, "");

  // The system's trust store does not know the tests' authority.
  GitHubSettings s = github_settings();
  s.ca_file.reset();
  set_github_settings(s);
  auto untrusted = github_api_get(root() + "user", "t");
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_EQ(untrusted.error.value_or("").rfind("github_api_get request failed: error sending request for url", 0), 0u);

  // Nothing listens.
  GitHubSettings gone = github_settings();
  gone.api_root = "https://127.0.0.1:1/";
  set_github_settings(gone);
  auto refused = github_api_post("https://127.0.0.1:1/x", "t", "{}");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error.value_or("").rfind("github_api_post request failed: ", 0), 0u);
}

TEST_F(GitHubApi, CommandsAnswerTheirRecordThroughTheDispatcher) {
  vorn::HeadlessOptions o;
  o.paths = vorn::AppPaths{};
  auto app = vorn::build_headless_app(std::move(o));
  auto r = vorn::testing::ipc_call(app.handle, "github_api_get",
                                   R"({"url":")" + root() + R"(status/404","token":"t"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"ok":false,"status":404,"body":"{\"message\":\"Not Found\"}","error":"GitHub API returned 404: {\"message\":\"Not Found\"}"})");
  auto p = vorn::testing::ipc_call(app.handle, "github_api_post", R"({"url":")" + root() + R"(user","token":"t"})");
  EXPECT_EQ(p.error(), "invalid args `body` for command `github_api_post`: command github_api_post missing required key body");
}
