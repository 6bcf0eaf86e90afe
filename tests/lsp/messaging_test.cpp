// test-labels: integ
// Requests, notifications and the reader, against the stand-in server for
// the faults the real server does not show: odd replies, a server that dies,
// a server request whose id collides with ours, a late reply, broken frames,
// a server that stops reading.
#include "lsp/messaging.hpp"
#include "lsp/framing.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/lsp_env.hpp"
#include "support/patience.hpp"

using namespace std::chrono_literals;
using namespace vorn::lsp;
using nlohmann::json;
using vorn::test::eventually;
using vorn::test::kPatience;
using vorn::test::LogCapture;

namespace {

class LspMessagingTest : public vorn::test::LspEnv {};

using Clock = std::chrono::steady_clock;

}  // namespace

TEST_F(LspMessagingTest, IdsCountUpAndMessagesAreWrittenInKeyOrder) {
  std::string dir = repo("ids");
  std::string id = start_fake(dir);
  EXPECT_EQ(*lsp_request(id, "first", R"({"b":1,"a":2})", *lsp), R"({"a":2,"b":1})");
  // Not JSON: refused before the session is looked at, no id used up.
  auto bad = lsp_request(id, "x", "{nope", *lsp);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("lsp_request: invalid params JSON: ")) << bad.error();
  EXPECT_TRUE(lsp_notify(id, "x", "[", *lsp).error().starts_with("lsp_notify: invalid params JSON: "));
  EXPECT_EQ(*lsp_request(id, "second", R"( { "z" : [ 1 , {"y":null,"x":true} ] , "a":1, "a" : 3 } )", *lsp),
            R"({"a":3,"z":[1,{"x":true,"y":null}]})");
  EXPECT_TRUE(lsp_notify(id, "note", "null", *lsp));
  EXPECT_EQ(*lsp_request(id, "third", "{}", *lsp), "{}");
  EXPECT_EQ(wait_received(dir, 4), (std::vector<std::string>{
                                        R"({"id":1,"jsonrpc":"2.0","method":"first","params":{"a":2,"b":1}})",
                                        R"({"id":2,"jsonrpc":"2.0","method":"second","params":{"a":3,"z":[1,{"x":true,"y":null}]}})",
                                        R"({"jsonrpc":"2.0","method":"note","params":null})",
                                        R"({"id":3,"jsonrpc":"2.0","method":"third","params":{}})",
                                    }));
  EXPECT_EQ(lsp_request("typescript-none", "m", "{}", *lsp).error(), "lsp_request: no session 'typescript-none'");
  EXPECT_EQ(lsp_notify("typescript-none", "m", "{}", *lsp).error(), "lsp_notify: no session 'typescript-none'");
}

TEST_F(LspMessagingTest, WhatAReplyAnswers) {
  std::string dir = repo("replies", json{{"none", "no-result"},
                                         {"err-null", "error-null"},
                                         {"err", "error"},
                                         {"str-id", "string-id"}});
  std::string id = start_fake(dir);
  EXPECT_EQ(*lsp_request(id, "echo", "null", *lsp), "null");
  EXPECT_EQ(*lsp_request(id, "none", "{}", *lsp), "null");
  EXPECT_EQ(lsp_request(id, "err-null", "{}", *lsp).error(), "lsp_request: server returned error: null");
  EXPECT_EQ(lsp_request(id, "err", "{}", *lsp).error(),
            R"(lsp_request: server returned error: {"code":7,"message":"bad"})");
  // An id that is a string is no reply to anything: warned, and the request
  // runs into its wait.
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  auto r = lsp_request(id, "str-id", "{}", *lsp, 700ms);
  EXPECT_EQ(r.error(), "lsp_request: timeout waiting for response to method 'str-id'");
  EXPECT_TRUE(logs.has(fmt::format("WARN|app_lib::lsp|lsp reader ({}): response id is not i64", id)));
  // The session is fine afterwards.
  EXPECT_EQ(*lsp_request(id, "echo", "2", *lsp), "2");
}

TEST_F(LspMessagingTest, NoReplyWithinFiveSeconds) {
  std::string id = start_fake(repo("silent", json{{"quiet", "silent"}}));
  auto start = Clock::now();
  auto r = lsp_request(id, "quiet", "{}", *lsp);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.error(), "lsp_request: timeout waiting for response to method 'quiet'");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, kPatience);
}

TEST_F(LspMessagingTest, ALateReplyNeverAnswersALaterRequest) {
  std::string dir = repo("late", json{{"slow", {{"action", "late"}, {"seconds", 1.0}}}});
  std::string id = start_fake(dir);
  EXPECT_EQ(lsp_request(id, "slow", "{}", *lsp, 300ms).error(),
            "lsp_request: timeout waiting for response to method 'slow'");
  // The late "late" reply for id 1 arrives while this one waits: it is dropped.
  EXPECT_EQ(*lsp_request(id, "echo", R"({"mine":2})", *lsp), R"({"mine":2})");
}

TEST_F(LspMessagingTest, ARequestThatTimesOutLeavesNoPendingEntry) {
  std::string id = start_fake(repo("forgotten", json{{"quiet", "silent"}}));
  auto pending = [&]() -> std::size_t {
    auto l = lsp->sessions.lock();
    if (!l) return 99;
    auto it = (*l)->find(id);
    return it == (*l)->end() ? 99 : it->second->pending.size();
  };
  auto waiting = std::async(std::launch::async, [&] { return lsp_request(id, "quiet", "{}", *lsp, 3s); });
  // While it waits, the request is pending.
  EXPECT_TRUE(vorn::test::eventually([&] { return pending() == 1u; }));
  EXPECT_EQ(waiting.get().error(), "lsp_request: timeout waiting for response to method 'quiet'");
  EXPECT_EQ(pending(), 0u);
  // An answered request leaves none either.
  EXPECT_EQ(*lsp_request(id, "echo", "1", *lsp), "1");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(LspMessagingTest, AServerRequestIsRefusedAndNeverTakenForOurReply) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string dir = repo("collide", json{{"ask", "collide"}});
  std::string id = start_fake(dir);
  // The server sends a request of its own with our request's id (1) before it
  // replies: our request still gets the server's real reply.
  EXPECT_EQ(*lsp_request(id, "ask", "{}", *lsp), R"("real")");
  auto got = wait_received(dir, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_TRUE(events(LSP_MESSAGE_EVENT).empty());
}

TEST_F(LspMessagingTest, NotificationsReachTheInterface) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string dir = repo("notes", json{{"tell", "notify"},
                                       {"null-id", {{"action", "raw"}, {"bytes", frame_message(R"({"id":null,"extra":1})")}}},
                                       {"junk", {{"action", "raw"}, {"bytes", frame_message("{oops")}}}});
  std::string id = start_fake(dir);
  ASSERT_TRUE(lsp_notify(id, "tell", R"({"b":[2,1],"a":{"d":1,"c":2}})", *lsp));
  auto e = wait_event(LSP_MESSAGE_EVENT, "fake/notified");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, R"({"method":"fake/notified","params":{"a":{"c":2,"d":1},"b":[2,1]}})");

  // A message whose id is null goes to the interface as it is; a body that is
  // not JSON is warned about and the reader goes on.
  ASSERT_TRUE(lsp_notify(id, "null-id", "{}", *lsp));
  ASSERT_TRUE(lsp_notify(id, "junk", "{}", *lsp));
  ASSERT_TRUE(lsp_notify(id, "tell", "7", *lsp));
  ASSERT_TRUE(wait_event(LSP_MESSAGE_EVENT, "\"params\":7"));
  std::vector<std::string> payloads;
  for (const auto& ev : events(LSP_MESSAGE_EVENT)) payloads.push_back(ev.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"method":"fake/notified","params":{"a":{"c":2,"d":1},"b":[2,1]}})",
                          R"({"method":null,"params":null})",
                          R"({"method":"fake/notified","params":7})",
                      }));
  bool warned = false;
  for (const auto& l : logs.lines()) {
    warned |= l.starts_with(fmt::format("WARN|app_lib::lsp|lsp reader ({}): invalid JSON: ", id));
  }
  EXPECT_TRUE(warned);
}

TEST_F(LspMessagingTest, AServerThatDiesFailsItsWaitingRequestAtOnce) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string id = start_fake(repo("dies", json{{"die", "exit"}}));
  // Failed by the reader at the server's end: a request left to its wait
  // would end with the time-out's text instead.
  EXPECT_EQ(lsp_request(id, "die", "{}", *lsp).error(), "lsp_request: server returned error: LSP server died");
  EXPECT_EQ(lsp_request(id, "echo", "{}", *lsp).error(), fmt::format("lsp_request: server '{}' has died", id));
  // A notification is still written as long as the pipe takes it. Once the
  // server's end of its input is closed too (the system closes its output
  // first, so a moment later at most), the write fails.
  vorn::Result<void> notified = lsp_notify(id, "echo", "{}", *lsp);
  eventually([&] { return !(notified = lsp_notify(id, "echo", "{}", *lsp)); });
  ASSERT_FALSE(notified);
  EXPECT_EQ(notified.error(), "lsp_notify: stdin write failed: Broken pipe (os error 32)");
  EXPECT_TRUE(logs.has(fmt::format("WARN|app_lib::lsp|lsp reader ({}): lsp read_message: connection closed", id)));
  EXPECT_TRUE(logs.has(fmt::format("INFO|app_lib::lsp|lsp reader ({}): thread exiting \u2014 draining 1 pending requests", id)));
  EXPECT_EQ(session_count(), 1u);  // dead, still registered
}

TEST_F(LspMessagingTest, ABrokenFrameEndsTheReader) {
  LogCapture logs(LogCapture::Form::LevelTargetMessage);
  std::string id = start_fake(repo("stray", json{{"stray", {{"action", "raw"}, {"bytes", "\r\n"}}}}));
  EXPECT_EQ(lsp_request(id, "stray", "{}", *lsp).error(), "lsp_request: server returned error: LSP server died");
  EXPECT_TRUE(logs.has(
      fmt::format("WARN|app_lib::lsp|lsp reader ({}): lsp read_message: missing Content-Length header", id)));
  EXPECT_EQ(lsp_request(id, "echo", "{}", *lsp).error(), fmt::format("lsp_request: server '{}' has died", id));
}

TEST_F(LspMessagingTest, AStoppedSessionTakesItsWaitingRequestsWithIt) {
  std::string id = start_fake(repo("stopped", json{{"quiet", "silent"}}));
  auto pending = [&]() -> std::size_t {
    auto l = lsp->sessions.lock();
    if (!l) return 0;
    auto it = (*l)->find(id);
    return it == (*l)->end() ? 0 : it->second->pending.size();
  };
  auto start = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return lsp_request(id, "quiet", "{}", *lsp, 1500ms); });
  ASSERT_TRUE(eventually([&] { return pending() == 1; }));
  ASSERT_TRUE(lsp_stop(id, *lsp));
  auto r = waiting.get();
  // Not "LSP server died": the session was gone before its reader ended, and
  // the request ran into its wait.
  EXPECT_EQ(r.error(), "lsp_request: timeout waiting for response to method 'quiet'");
  EXPECT_GE(Clock::now() - start, 1500ms);
}

// A server that stops reading its input holds up only writes to itself, and
// only until the write deadline: its reader, and other sessions, go on.
TEST_F(LspMessagingTest, AServerThatStopsReadingBlocksNothingElse) {
  std::string stuck_dir = repo("stuck", json{{"halt", {{"action", "stop-reading"}, {"seconds", 1.0}}}});
  std::string stuck = start_fake(stuck_dir);
  std::string other = start_fake(repo("other"));
  ASSERT_TRUE(lsp_notify(stuck, "halt", "{}", *lsp));
  wait_received(stuck_dir, 1);

  const std::string big = json{{"text", std::string(2 << 20, 'x')}}.dump();
  auto start = Clock::now();
  auto blocked = std::async(std::launch::async, [&] { return lsp_notify(stuck, "didOpen", big, *lsp); });
  // The big frame holds the writer's turn once its first bytes wait in the
  // server's input pipe, which nothing reads any more (seen through the
  // server's own descriptor 0).
  const int stuck_pid = [&] {
    auto l = lsp->sessions.lock();
    return l ? (*l)->at(stuck)->process.pid() : -1;
  }();
  ASSERT_GT(stuck_pid, 0);
  const int pipe_in = ::open(fmt::format("/proc/{}/fd/0", stuck_pid).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_in, 0);
  const bool full = eventually([&] {
    int queued_bytes = 0;
    return ::ioctl(pipe_in, FIONREAD, &queued_bytes) == 0 && queued_bytes > 0;
  });
  ::close(pipe_in);
  ASSERT_TRUE(full) << "the big frame never reached the server's input";
  // Meanwhile: another session answers at once, and the stuck server's own
  // notification still reaches the interface.
  EXPECT_EQ(*lsp_request(other, "echo", "[1]", *lsp), "[1]");
  EXPECT_TRUE(wait_event(LSP_MESSAGE_EVENT, "fake/still-writing"));
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the blocked write ended before the others went on";
  // A request to the stuck server waits for the writer's turn, then gives up.
  auto queued = lsp_request(stuck, "echo", "{}", *lsp);

  auto r = blocked.get();
  auto took = Clock::now() - start;
  EXPECT_EQ(r.error(), "lsp_notify: stdin write failed: the server did not take the message in time");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, kPatience);
  ASSERT_FALSE(queued);
  EXPECT_TRUE(queued.error().starts_with("lsp_request: stdin write failed: ")) << queued.error();
  // Half a frame went out: the input is closed, later writes fail at once
  // (not after the write deadline, whose text differs).
  EXPECT_EQ(lsp_notify(stuck, "x", "{}", *lsp).error(),
            "lsp_notify: stdin write failed: the server's input was closed after a write that did not finish");
}
