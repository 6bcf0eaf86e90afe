// test-labels: integ
// Device-code sign-in against a loopback HTTPS stand-in of GitHub's web host:
// the two form POSTs, the strict readers of the replies and every failure
// text, each reported inside the result.
#include "commands/github_oauth/device_flow.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "commands/github_oauth/github_api.hpp"
#include "ipc/record.hpp"
#include "support/https_server.hpp"

using namespace vorn::commands::github_oauth;
using vorn::ipc::to_json_text;
using vorn::test::HttpsServer;
using vorn::test::TestCa;

namespace {

// Checks the device-code sign-in calls against a local HTTPS server that gives whatever status and
// body a test has set. SetUp points the process-wide GitHub settings at that server and its test
// CA, and TearDown restores the defaults, so no later test talks to a closed port. A test sets a
// reply first, then makes the call, and compares both the result and the requests the server
// recorded. The mutex guards status and body, which the test writes and the server's handler reads
// on another thread.
class DeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    GitHubSettings s;
    s.api_root = server_.base_url() + "/";
    s.web_base = server_.base_url();
    s.ca_file = TestCa::get().ca_file();
    set_github_settings(s);
  }
  void TearDown() override { set_github_settings({}); }

  void reply(int status, std::string body) {
    std::lock_guard<std::mutex> g(mutex_);
    status_ = status;
    body_ = std::move(body);
  }

  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  // Declared last, so the mutex, status and body exist before the handler can run, and the server
  // is destroyed before them.
  HttpsServer server_{[this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mutex_);
    res.status = status_;
    res.set_content(body_, "application/json");
  }};
};

// Stops right after the `error` key. Each use adds the error string and the closing brace, which
// also pins every other field to null.
constexpr const char* NULL_DEVICE_RESULT =
    R"({"ok":false,"deviceCode":null,"userCode":null,"verificationUri":null,"interval":null,"expiresIn":null,"error":)";

}  // namespace

TEST(FormEncoding, KeepsUnreservedBytesAndEncodesTheRest) {
  EXPECT_EQ(form_encode("Iv1.ab-c_d*"), "Iv1.ab-c_d*");
  // These are the rules for form data, not for URL paths: a space becomes `+`, a real plus becomes
  // `%2B`, and even `~` is encoded, while `*` above stays.
  EXPECT_EQ(form_encode("a b+c&d=e/f~"), "a+b%2Bc%26d%3De%2Ff%7E");
  // Encoding works on UTF-8 bytes, so this one character gives two escapes.
  EXPECT_EQ(form_encode("\u00e9"), "%C3%A9");
  EXPECT_EQ(form_encode(DEVICE_GRANT_TYPE), "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(DeviceFlow, DeviceCodeRequestAndItsReply) {
  // The interval of 0 has to come back as 1, so a client that waits this long between polls never
  // polls without a pause. The unknown `extra` field is ignored.
  reply(200, R"({"device_code":"dc-1","user_code":"WDJB-MJHT","verification_uri":"https://github.com/login/device",)"
             R"("expires_in":899,"interval":0,"extra":[1]})");
  // The client id has blanks and a newline around it, and the recorded body below shows that they
  // are trimmed before sending.
  auto r = github_oauth_device_code("  Iv1.abc \n");
  EXPECT_EQ(to_json_text(r),
            R"({"ok":true,"deviceCode":"dc-1","userCode":"WDJB-MJHT","verificationUri":"https://github.com/login/device",)"
            R"("interval":1,"expiresIn":899,"error":null})");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/login/device/code");
  EXPECT_EQ(seen[0].body, "client_id=Iv1.abc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "vorn-studio");
  EXPECT_FALSE(seen[0].has_header("Authorization"));

  reply(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900,"interval":5})");
  EXPECT_EQ(github_oauth_device_code("x").interval.value_or(0), 5u);
}

TEST_F(DeviceFlow, DeviceCodeFailures) {
  // The last entry is the ideographic space, so trimming has to know Unicode blanks and not just
  // ASCII ones.
  for (const std::string blank : {"", "   ", "\t\n", "\u3000"}) {
    EXPECT_EQ(to_json_text(github_oauth_device_code(blank)), std::string(NULL_DEVICE_RESULT) + R"("client_id is empty"})");
  }
  EXPECT_TRUE(server_.seen().empty());

  // A missing field is noticed only at the closing brace, so the reported column equals the length
  // of the body.
  const std::string no_interval = R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":900})";
  reply(200, no_interval);
  EXPECT_EQ(github_oauth_device_code("x").error.value_or(""),
            "parse device code response: missing field `interval` at line 1 column " +
                std::to_string(no_interval.size()) + " (" + no_interval + ")");
  reply(200, R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":5})");
  EXPECT_NE(github_oauth_device_code("x").error.value_or("").find("missing field `expires_in`"), std::string::npos);
  reply(200, "<html>busy</html>");
  EXPECT_EQ(github_oauth_device_code("x").error.value_or(""),
            "parse device code response: expected value at line 1 column 1 (<html>busy</html>)");

  // Anything but exactly 200 fails, valid JSON or not.
  const std::string valid = R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":1})";
  for (int status : {201, 400, 503}) {
    reply(status, valid);
    auto r = github_oauth_device_code("x");
    // The reply is quoted inside the error, so its own quotes must be escaped. `to_json_text`
    // returns it as a complete JSON string, and `substr(1)` drops the opening quote because the
    // text before it has already opened one.
    EXPECT_EQ(to_json_text(r), std::string(NULL_DEVICE_RESULT) + "\"device code endpoint returned " +
                                   std::to_string(status) + ": " + vorn::ipc::to_json_text(valid).substr(1) + "}");
  }

  GitHubSettings s = github_settings();
  // Nothing is expected to listen on this port, so the connection itself fails and no status
  // arrives. Only the start of the error is compared, because the rest depends on the system.
  s.web_base = "https://127.0.0.1:1";
  set_github_settings(s);
  EXPECT_EQ(github_oauth_device_code("x").error.value_or("").rfind("device code request failed: error sending request", 0),
            0u);
}

TEST_F(DeviceFlow, PollSendsTheThreeFieldsAndPassesGitHubsAnswerOn) {
  reply(200, R"({"access_token":"gho_granted","token_type":"bearer","scope":"repo,read:org"})");
  // Both values are trimmed, and the `+` and `/` inside the device code must arrive as `%2B` and
  // `%2F`, or the server would read the plus as a space.
  auto granted = github_oauth_poll_token(" Iv1.abc ", " dc+1/2 ");
  EXPECT_EQ(to_json_text(granted),
            R"({"ok":true,"accessToken":"gho_granted","tokenType":"bearer","scope":"repo,read:org","error":null,"errorDescription":null})");
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/login/oauth/access_token");
  EXPECT_EQ(seen[0].body,
            "client_id=Iv1.abc&device_code=dc%2B1%2F2&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");

  struct Case {
    int status;
    std::string body;
    std::string answer;
  };
  // Whether `access_token` is present decides `ok`: an empty token still counts, and the error
  // beside it is dropped. In the last case the wrong type sits at the tenth character, hence
  // column 10.
  const Case cases[] = {
      {200, "{}",
       R"({"ok":false,"accessToken":null,"tokenType":null,"scope":null,"error":null,"errorDescription":null})"},
      {200, R"({"access_token":"","error":"ignored"})",
       R"({"ok":true,"accessToken":"","tokenType":null,"scope":null,"error":null,"errorDescription":null})"},
      {200, R"({"error":"slow_down","error_description":"Too many requests.","interval":10})",
       R"({"ok":false,"accessToken":null,"tokenType":null,"scope":null,"error":"slow_down","errorDescription":"Too many requests."})"},
      // The status is not looked at.
      {400, R"({"error":"authorization_pending","error_description":null})",
       R"({"ok":false,"accessToken":null,"tokenType":null,"scope":null,"error":"authorization_pending","errorDescription":null})"},
      {200, R"({"error":5})",
       R"J({"ok":false,"accessToken":null,"tokenType":null,"scope":null,"error":"parse poll response: invalid type: integer `5`, expected a string at line 1 column 10 ({\"error\":5})","errorDescription":null})J"},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    EXPECT_EQ(to_json_text(github_oauth_poll_token("Iv1.abc", "dc")), c.answer) << c.body;
  }
}

TEST_F(DeviceFlow, PollFailuresNeverCarryTheGrantedToken) {
  EXPECT_EQ(github_oauth_poll_token("Iv1.abc", "  ").error.value_or(""), "device_code is empty");
  EXPECT_TRUE(server_.seen().empty());

  // A blank client id is sent as it is.
  reply(200, R"({"error":"incorrect_client_credentials"})");
  EXPECT_EQ(github_oauth_poll_token("  ", "dc").error.value_or(""), "incorrect_client_credentials");
  // The empty device code above never reached the server, so the single recorded request is the
  // one with the blank client id. Its two blanks were trimmed, otherwise the body would begin with
  // `client_id=++`.
  ASSERT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(server_.seen()[0].body.rfind("client_id=&device_code=dc&", 0), 0u);

  // The parse error quotes the reply, which holds a token twice. The second key has a space before
  // its colon, so the redaction must not depend on compact JSON.
  reply(200, R"({"access_token":"gho_SECRET1","access_token" : "gho_SECRET2"})");
  auto r = github_oauth_poll_token("Iv1.abc", "dc");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""),
            R"J(parse poll response: duplicate field `access_token` at line 1 column 45 ({"access_token":"[redacted]","access_token" : "[redacted]"}))J");
  // Searches the whole result, not just the error, for the beginning that both tokens share.
  EXPECT_EQ(to_json_text(r).find("gho_SECRET"), std::string::npos);
}
