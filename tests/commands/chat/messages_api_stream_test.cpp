// test-labels: integ
// The Messages API chat against a loopback stand-in of the API (cpp-httplib,
// server-sent events on 127.0.0.1): what is sent, the events that come of the
// stream, the error texts, and the limits that keep a stalled server from
// holding the call: the idle time-out, the cancel flag and the exit cancel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/chat/cli_chat.hpp"
#include "commands/chat/messages_api.hpp"
#include "support/event_sink.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using namespace vorn;
using namespace vorn::commands::chat;
using nlohmann::json;
using vorn::ipc::records::ModelChatRequest;

namespace {

// What the stand-in answers to the next POST.
struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;  // the body, written piece by piece
  bool stall_after = false;         // after the pieces, hold the connection open
  // Checked before anything else, so the status and the pieces are not used when it is set.
  bool stall_before_headers = false;
};

// Strings copied out of the request, since the server's request object does not outlive the
// handler. A header that was not sent reads as an empty string.
struct SeenRequest {
  std::string path;
  std::string api_key;
  std::string version;
  std::string content_type;
  std::string body;
};

// Serves on a thread of its own and records what it is sent. The reply set by answer() stays in
// force until the next answer(), so several requests can get the same one.
class LoopbackMessagesApi {
 public:
  LoopbackMessagesApi() {
    server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        // The request is recorded and the reply copied under one lock, which is released before
        // the answer starts. hold() locks the same non-recursive mutex, so keeping it here would
        // deadlock a stalled reply.
        std::lock_guard<std::mutex> g(mutex_);
        seen_.push_back({req.path, req.get_header_value("x-api-key"), req.get_header_value("anthropic-version"),
                         req.get_header_value("content-type"), req.body});
        reply = reply_;
      }
      if (reply.stall_before_headers) {
        hold();
        return;
      }
      res.status = reply.status;
      // An error status sends the pieces joined as one plain body, and stall_after has no effect
      // on it.
      if (reply.status != 200) {
        std::string all;
        for (auto& p : reply.pieces) all += p;
        res.set_content(all, reply.content_type.c_str());
        return;
      }
      // The reply is captured by value because the server calls this provider after the handler
      // has returned, when the local variable is gone.
      res.set_chunked_content_provider(reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
        for (const auto& piece : reply.pieces) {
          // A failed write means the client has hung up, as after a time-out or a cancel; false
          // ends the response.
          if (!sink.write(piece.data(), piece.size())) return false;
          std::this_thread::sleep_for(30ms);  // one piece per read, as a rule
        }
        if (reply.stall_after) {
          // Once released, false breaks the connection off without the final chunk, so the body
          // never looks complete.
          hold();
          return false;
        }
        // Writes the closing chunk, by which the client knows that the body ended normally.
        sink.done();
        return true;
      });
    });
    // The port is bound before the thread starts, so base_url() is right as soon as the
    // constructor returns, and the system picks a free one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the listening loop runs would leave the loop running.
    vorn::test::eventually([this] { return server_.is_running(); });
  }
  ~LoopbackMessagesApi() {
    {
      // The release must come before the stop: the listening loop waits for its running handlers,
      // so one still in hold() would block the join for up to ten minutes. Setting the flag under
      // the mutex keeps a handler from missing the wake-up between its check and its wait.
      std::lock_guard<std::mutex> g(mutex_);
      released_ = true;
    }
    release_.notify_all();
    server_.stop();
    thread_.join();
  }

  void answer(Reply r) {
    std::lock_guard<std::mutex> g(mutex_);
    reply_ = std::move(r);
  }
  // Returns a copy taken under the lock, so a test can read it while the server is still running.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // A stalled server: nothing more until the test ends (at most ten minutes).
  void hold() {
    std::unique_lock<std::mutex> g(mutex_);
    // Waiting gives the mutex up, so answer() and seen() still work during a stall. The predicate
    // covers spurious wake-ups and a release that came before the wait.
    release_.wait_for(g, 600s, [&] { return released_; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards released_, reply_ and seen_, which the test thread and the server's threads share.
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  Reply reply_;
  std::vector<SeenRequest> seen_;
};

// The empty line after the value ends the event. Most helpers send no "event:" line, so the type
// inside the JSON has to be enough for the client.
std::string data(const json& v) { return "data: " + v.dump() + "\n\n"; }
std::string text_delta(const std::string& t) {
  return data({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
}
std::string thinking_delta(const std::string& t) {
  return data({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", t}}}});
}
// The output count of 1 in here must not reach the total: the first test expects 10 + 15 = 25, not
// 26.
std::string message_start(int input) {
  return "event: message_start\n" +
         data({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}});
}
std::string message_delta(int output) {
  return data({{"type", "message_delta"}, {"delta", {{"stop_reason", nullptr}}}, {"usage", {{"output_tokens", output}}}});
}
const std::string kStop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

class MessagesApiStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test runs in a process of its own, before any thread is started.
    ::unsetenv("ANTHROPIC_API_KEY");
    app_ = sink_.handle(std::make_shared<StateRegistry>());
    settings_.base_url = api_.base_url();
    // Pieces are sent 30 ms apart, far below this limit, so a stream that keeps flowing does not
    // trip it while a stalled one ends the test quickly.
    settings_.idle_timeout = 500ms;
    settings_.connect_timeout = 2000ms;
  }

  // Leaves max_tokens and system unset, so a test that does not set them sees the defaults in the
  // body.
  ModelChatRequest request() {
    ModelChatRequest r;
    r.id = "c1";
    r.provider = "anthropic";
    r.model = "claude-test";
    r.messages = {{"user", "Hi"}};
    r.api_key = kKey;
    return r;
  }

  // Blocks until the chat has ended, so a test can compare events() right after it; anything that
  // must happen during the stream needs a second thread.
  vorn::Result<void> run(const ModelChatRequest& r) { return model_chat_stream_with(app_, r, settings_); }

  // "kind payload" per event, e.g. `chunk "A"`, marked when it is not of the chat "c1".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : sink_.all()) {
      std::string n = e.name.substr(std::string("model://").size());
      out.push_back(n.substr(0, n.find('/')) + " " + e.payload);
      if (n.substr(n.find('/') + 1) != "c1") out.back() += " (other id)";
    }
    return out;
  }

  static constexpr const char* kKey = "sk-test-9c1f-SECRET";
  LoopbackMessagesApi api_;
  MessagesApiSettings settings_;
  vorn::test::EventSink sink_;
  AppHandle app_;
};

// Payloads are JSON text, so an expected string needs the same quotes and escapes.
std::string q(const std::string& s) { return json(s).dump(); }
const std::string P(REASONING_PREFIX);

}  // namespace

TEST_F(MessagesApiStream, ThinkingThenTextThenTokenCountsAtTheStop) {
  // The two thinking deltas are gathered and sent as one chunk when the first text arrives: "first
  // " + "second\nline" is two prefixed lines. Text goes out delta by delta. The broken JSON and
  // the ping leave no trace, the output counts add up to 25, and the text after the stop gives no
  // event.
  api_.answer({.pieces = {message_start(12), thinking_delta("first "), thinking_delta("second\nline"),
                          text_delta("Hel"), text_delta("lo"), message_delta(10), message_delta(15),
                          "data: not json\n", ": ping\n\n", kStop, text_delta("after the stop")}});
  auto out = run(request());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "chunk " + q(P + "first second\n" + P + "line\n"),
                          R"(chunk "Hel")",
                          R"(chunk "lo")",
                          R"(done {"inputTokens":12,"outputTokens":25})",
                      }));
  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].api_key, kKey);
  EXPECT_EQ(seen[0].version, "2023-06-01");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // Compared as text, not as parsed JSON, which also pins the field order and the absence of a
  // system field.
  EXPECT_EQ(seen[0].body,
            R"({"model":"claude-test","max_tokens":1024,"messages":[{"role":"user","content":"Hi"}],"stream":true})");
}

TEST_F(MessagesApiStream, ThinkingRightBeforeTheStopComesBeforeDone) {
  // No text follows to push the gathered thinking out, so the stop has to do it, ahead of done.
  api_.answer({.pieces = {thinking_delta("only thought"), kStop}});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(events(), (std::vector<std::string>{"chunk " + q(P + "only thought\n"),
                                                R"(done {"inputTokens":0,"outputTokens":0})"}));
}

TEST_F(MessagesApiStream, ABodyWithoutAStopStillEndsWithDone) {
  // The last data line has no line feed: it is never taken.
  api_.answer({.pieces = {message_start(3), thinking_delta("t"), message_delta(4), "data: {\"type\":\"message_stop\"}"}});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"chunk " + q(P + "t\n"), R"(done {"inputTokens":3,"outputTokens":4})"}));
}

TEST_F(MessagesApiStream, AnEmptyBodyIsDoneWithNoTokens) {
  // A successful status with no data counts as a finished chat, not as a failure.
  api_.answer({.pieces = {}});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(events(), std::vector<std::string>{R"(done {"inputTokens":0,"outputTokens":0})"});
}

TEST_F(MessagesApiStream, ACharacterSplitBetweenPiecesArrivesWhole) {
  const std::string whole = text_delta("caf\xC3\xA9 \xF0\x9F\x98\x80");
  // The first cut falls between C3 and A9, the two bytes of one character. The second piece is the
  // next six bytes: A9, the blank and the four-byte emoji. Decoding each piece by itself would
  // turn both halves of the first character into U+FFFD.
  const auto cut = whole.find("\xC3") + 1;
  api_.answer({.pieces = {whole.substr(0, cut), whole.substr(cut, 6), whole.substr(cut + 6), kStop}});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(events(), (std::vector<std::string>{q("caf\xC3\xA9 \xF0\x9F\x98\x80").insert(0, "chunk "),
                                                R"(done {"inputTokens":0,"outputTokens":0})"}));
}

TEST_F(MessagesApiStream, AnErrorInTheStreamEndsTheCallWithoutDone) {
  // Thinking still gathered when the error comes is thrown away, and the stop after it is not
  // acted on. An error without a message gets a fixed text.
  api_.answer({.pieces = {thinking_delta("dropped"), data({{"type", "error"}, {"error", {{"type", "x"}}}}), kStop}});
  auto out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "unknown error");
  EXPECT_EQ(events(), std::vector<std::string>{R"(error "unknown error")"});

  // The sink gathers events over calls, so it is emptied to compare the second call alone.
  sink_.clear();
  api_.answer({.pieces = {data({{"type", "error"}, {"error", {{"message", "Overloaded"}}}})}});
  out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Overloaded");
  EXPECT_EQ(events(), std::vector<std::string>{R"(error "Overloaded")"});
}

TEST_F(MessagesApiStream, AStatusOutsideTwoHundredIsAnApiError) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string want;
  };
  // The text is the code, its reason phrase, a colon and the body. 529 has no standard phrase and
  // gets a placeholder, an empty body leaves the blank after the colon, and the body is converted
  // from its declared charset: E9 in ISO-8859-1 becomes C3 A9 in UTF-8.
  const std::vector<Case> cases = {
      {529, "application/json", R"({"type":"error","error":{"type":"overloaded_error"}})",
       R"(API error 529 <unknown status code>: {"type":"error","error":{"type":"overloaded_error"}})"},
      {401, "text/plain", "bad key", "API error 401 Unauthorized: bad key"},
      {400, "text/plain; charset=ISO-8859-1", "caf\xE9", "API error 400 Bad Request: caf\xC3\xA9"},
      {500, "text/plain", "", "API error 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    sink_.clear();
    api_.answer({.status = c.status, .content_type = c.content_type, .pieces = {c.body}});
    auto out = run(request());
    ASSERT_FALSE(out) << c.status;
    EXPECT_EQ(out.error(), c.want);
    EXPECT_EQ(events(), std::vector<std::string>{"error " + q(c.want)});
  }
}

TEST_F(MessagesApiStream, TheKeyNeverReachesALogLineAnEventOrAnErrorText) {
  // Set up before the first call so that the lines of all the calls below are captured.
  vorn::test::LogCapture log;
  // A server that echoes the key back, as a status error and as a stream error.
  api_.answer({.status = 401, .content_type = "text/plain", .pieces = {std::string("invalid x-api-key ") + kKey}});
  auto out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "API error 401 Unauthorized: invalid x-api-key [redacted]");
  api_.answer({.pieces = {data({{"type", "error"}, {"error", {{"message", std::string("bad ") + kKey}}}})}});
  out = run(request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "bad [redacted]");
  settings_.idle_timeout = 300ms;
  api_.answer({.pieces = {text_delta("x")}, .stall_after = true});
  out = run(request());
  ASSERT_FALSE(out);
  // The sink was not cleared between the three calls, so this covers the events of all of them.
  // The last error text is searched below; the first two were compared in full.
  for (const auto& e : events()) EXPECT_EQ(e.find(kKey), std::string::npos) << e;
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
  EXPECT_EQ(out.error().find(kKey), std::string::npos);

  // A key that would add header lines of its own is refused before sending.
  auto r = request();
  // The CR LF would end the x-api-key header and start a second one.
  r.api_key = "sk-1\r\nx-injected: 1";
  out = run(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "request failed: the API key is not a valid header value");
  // Three calls got through to the server; the refused fourth did not.
  EXPECT_EQ(api_.seen().size(), 3u);
}

TEST_F(MessagesApiStream, TheKeyComesFromTheRequestElseTheEnvironment) {
  api_.answer({.pieces = {kStop}});
  auto r = request();
  // A blank key counts as none, and SetUp removed the variable, so nothing is left to use. This
  // failure is told by the result alone, with no event and no request.
  r.api_key = "  ";
  auto out = run(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "no_api_key");
  r.api_key.reset();
  ASSERT_FALSE(run(r));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(api_.seen().empty());

  ::setenv("ANTHROPIC_API_KEY", " env-key ", 1);
  // The same blank key now falls through to the environment, whose value is trimmed before it is
  // sent.
  r.api_key = "  ";
  ASSERT_TRUE(run(r));
  ASSERT_EQ(api_.seen().size(), 1u);
  EXPECT_EQ(api_.seen()[0].api_key, "env-key");
}

TEST_F(MessagesApiStream, BodyCarriesMaxTokensAndSystemAsGiven) {
  api_.answer({.pieces = {kStop}});
  auto r = request();
  // Zero is a given value and must not be replaced by the default; only an absent one becomes
  // 1024. Likewise a blank system text is sent as it is, while an empty one is left out.
  r.max_tokens = 0;
  r.system = "  ";
  ASSERT_TRUE(run(r));
  r.max_tokens.reset();
  r.system = "";
  ASSERT_TRUE(run(r));
  auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[0].body)["max_tokens"], 0);
  EXPECT_EQ(json::parse(seen[0].body)["system"], "  ");
  EXPECT_EQ(json::parse(seen[1].body)["max_tokens"], 1024);
  EXPECT_FALSE(json::parse(seen[1].body).contains("system"));
}

TEST_F(MessagesApiStream, AnotherProviderIsRefusedWithoutARequest) {
  // The name is compared exactly, so a capital or a trailing blank is enough to refuse it. Unlike
  // a missing key, this failure also sends an error event.
  for (const char* provider : {"Anthropic", "anthropic ", "openai"}) {
    sink_.clear();
    auto r = request();
    r.provider = provider;
    auto out = run(r);
    ASSERT_FALSE(out);
    const std::string want = std::string("provider '") + provider + "' not implemented";
    EXPECT_EQ(out.error(), want);
    EXPECT_EQ(events(), std::vector<std::string>{"error " + q(want)});
  }
  EXPECT_TRUE(api_.seen().empty());
}

TEST_F(MessagesApiStream, AServerThatStopsSendingMidStreamEndsWithinTheIdleTimeOut) {
  api_.answer({.pieces = {message_start(5), text_delta("partial")}, .stall_after = true});
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run(request());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "stream read error: no data received for 500 ms");
  // The lower bound shows that the call waited out the full idle time; the upper one is loose, so
  // that a slow machine does not fail the test.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, vorn::test::kPatience);
  // Text that arrived before the stall has been sent on already. The time-out itself adds neither
  // an error event nor done.
  EXPECT_EQ(events(), std::vector<std::string>{R"(chunk "partial")"});
}

TEST_F(MessagesApiStream, AServerThatNeverAnswersEndsWithinTheIdleTimeOut) {
  api_.answer({.stall_before_headers = true});
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run(request());
  ASSERT_FALSE(out);
  // The prefix tells the phase: "request failed" before the response headers, "stream read error"
  // once the body has begun.
  EXPECT_EQ(out.error(), "request failed: no data received for 500 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, vorn::test::kPatience);
  EXPECT_TRUE(events().empty());
}

TEST_F(MessagesApiStream, NoServerAtTheAddressIsARequestFailure) {
  // A port held for the test on loopback: nothing listens there.
  vorn::test::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0);
  settings_.base_url = "http://127.0.0.1:" + std::to_string(reserved.port());
  auto out = run(request());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("request failed: ")) << out.error();
  EXPECT_TRUE(events().empty());
}

TEST_F(MessagesApiStream, ACancelEndsAStalledStreamWithAnErrorEvent) {
  settings_.idle_timeout = 600s;  // only the cancel can end it
  for (bool at_exit : {false, true}) {
    sink_.clear();
    // A fresh flag per round, because the first round leaves its flag set and would cancel the
    // second at once.
    settings_.cancel = std::make_shared<std::atomic<bool>>(false);
    api_.answer({.pieces = {text_delta("partial")}, .stall_after = true});
    std::thread canceller([&] {
      // Waits for the first chunk, so the cancel meets a stream that is already running and then
      // stalls.
      vorn::test::eventually([&] { return !events().empty(); });
      if (at_exit) {
        cancel_model_chat_streams();
      } else {
        settings_.cancel->store(true);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run(request());
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(out) << at_exit;
    EXPECT_EQ(out.error(), "chat cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, vorn::test::kPatience);
    // A cancel sends an error event after the partial text, where the idle time-out sends none.
    EXPECT_EQ(events(), (std::vector<std::string>{R"(chunk "partial")", R"(error "chat cancelled")"})) << at_exit;
  }
  // A later chat is not touched by the exit cancel of an earlier one.
  sink_.clear();
  // Runs without any cancel flag, so an empty pointer has to be accepted.
  settings_.cancel.reset();
  api_.answer({.pieces = {kStop}});
  ASSERT_TRUE(run(request()));
}
