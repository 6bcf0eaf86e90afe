// test-labels: unit
#include "platform/process/pipes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/owned_thread.hpp"
#include "ipc/app.hpp"
#include "platform/process/process.hpp"
#include "support/ipc_call.hpp"
#include "support/patience.hpp"
#include "support/thread_count.hpp"

using namespace std::chrono_literals;
using vorn::UniqueFd;

namespace {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

// Drains `bytes` written by another thread (so that more than a pipe's
// buffer can pass) with the given cap.
std::string drain(const std::string& bytes, size_t cap) {
  Pipe p;
  std::thread writer([&bytes, w = std::move(p.w)]() mutable {
    vorn::platform::write_stdin_and_close(bytes, std::move(w));
  });
  std::string out = vorn::platform::drain_pipe_keep_tail(std::move(p.r), cap);
  writer.join();
  return out;
}

const std::string MARK = "\xE2\x80\xA6(truncated)\n";
const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(DrainPipeKeepTail, KeepsTheLastCapBytes) {
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    std::string expected;
  };
  std::string big;
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  const Case cases[] = {
      {"exactly cap", "abcdef", 6, "abcdef"},
      {"cap plus one", "abcdefg", 6, MARK + "bcdefg"},
      {"under cap", "abc", 6, "abc"},
      {"silent child, cap 0", "", 0, ""},
      {"cap 0 with output", "anything", 0, MARK},
      {"empty with cap", "", 10, ""},
      // "€" is E2 82 AC: the kept tail starts with its last two bytes.
      {"cut character", "x\xE2\x82\xAC" "yz", 4, MARK + FFFD + FFFD + "yz"},
      {"invalid bytes inside", "a\xFF" "b", 10, "a" + FFFD + "b"},
      {"many reads", big, 10000, MARK + big.substr(big.size() - 10000)},
      {"many reads under cap", big, 200000, big},
  };
  for (const auto& c : cases) EXPECT_EQ(drain(c.input, c.cap), c.expected) << c.name;
}

TEST(DrainPipeKeepTail, ReaderThatEndsInTimeGivesItsText) {
  Pipe p;
  auto reader = vorn::platform::start_drain_thread(std::move(p.r), 100);
  auto before = vorn::platform::get_abandoned_drain_thread_count();
  std::thread([w = std::move(p.w)]() mutable {
    std::this_thread::sleep_for(50ms);
    (void)::write(w.get(), "done", 4);
  }).join();
  auto text = vorn::platform::join_drain_thread_with_deadline(std::move(reader), vorn::test::kPatience);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "done");
  EXPECT_EQ(vorn::platform::get_abandoned_drain_thread_count(), before);
}

TEST(DrainPipeKeepTail, ReaderBlockedAtItsDeadlineIsStoppedJoinedAndCounted) {
  // The counter lives as long as the process: other tests (or earlier
  // repetitions of this one) may have counted already.
  const auto before = vorn::platform::get_abandoned_drain_thread_count();
  Pipe p;  // the write end stays open: the reader cannot end on its own
  const auto threads_before = vorn::test::thread_count();
  auto reader = vorn::platform::start_drain_thread(std::move(p.r), 100);
  EXPECT_EQ(vorn::test::thread_count(), threads_before + 1);
  auto t0 = std::chrono::steady_clock::now();
  auto text = vorn::platform::join_drain_thread_with_deadline(std::move(reader), 100ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(text);
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, vorn::test::kPatience);
  // Given up, yet no thread of it is left behind.
  EXPECT_EQ(vorn::test::thread_count(), threads_before);
  EXPECT_EQ(vorn::platform::get_abandoned_drain_thread_count(), before + 1);
  EXPECT_EQ(vorn::platform::ABANDONED_DRAIN_THREADS.load(), before + 1);
  // The interface reads the same counter.
  vorn::HeadlessOptions o;
  o.paths = vorn::AppPaths{};
  auto app = vorn::build_headless_app(std::move(o));
  auto answer = vorn::testing::ipc_call(app.handle, "get_abandoned_drain_thread_count");
  ASSERT_TRUE(answer.answered);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, std::to_string(before + 1));
}

TEST(DrainPipeKeepTail, TheTestFormTellsHowTheReaderEnded) {
  auto before = vorn::platform::get_abandoned_drain_thread_count();
  using R = vorn::platform::ReaderThread<void>;
  EXPECT_TRUE(vorn::platform::join_drain_thread_with_deadline_for_tests(R::start([](std::stop_token) {}), vorn::test::kPatience));
  EXPECT_FALSE(vorn::platform::join_drain_thread_with_deadline_for_tests(
      R::start([](std::stop_token) { throw std::runtime_error("reader failed"); }), vorn::test::kPatience));
  EXPECT_EQ(vorn::platform::get_abandoned_drain_thread_count(), before);
  EXPECT_FALSE(vorn::platform::join_drain_thread_with_deadline_for_tests(
      R::start([](std::stop_token stop) { vorn::sleep_unless_stopped(stop, vorn::test::kPatience); }), 40ms));
  EXPECT_EQ(vorn::platform::get_abandoned_drain_thread_count(), before + 1);
  // A failed string reader gives no text and is not counted.
  auto failed = vorn::platform::join_drain_thread_with_deadline(
      vorn::platform::ReaderThread<std::string>::start([](std::stop_token) -> std::string { throw 1; }), vorn::test::kPatience);
  EXPECT_FALSE(failed);
  EXPECT_EQ(vorn::platform::get_abandoned_drain_thread_count(), before + 1);
}

TEST(ReaderThread, DroppingItStopsAndJoinsTheThread) {
  Pipe p;  // nobody writes: only the stop request ends the reader
  const auto before = vorn::test::thread_count();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto reader = vorn::platform::ReaderThread<std::string>::start(
        [fd = std::make_shared<UniqueFd>(std::move(p.r)), finished](std::stop_token stop) mutable {
          auto text = vorn::platform::drain_pipe_keep_tail(std::move(*fd), 100, std::move(stop));
          finished->store(true);
          return text;
        });
    EXPECT_EQ(vorn::test::thread_count(), before + 1);
  }
  // The destructor returned after the body's last action.
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(vorn::test::thread_count(), before);
}

TEST(WriteStdinAndClose, AWriteToAReaderThatWentAwayIsSilent) {
  vorn::platform::ignore_sigpipe();
  Pipe p;
  p.r.reset();
  std::string big(1 << 20, 'x');
  std::thread writer([&big, w = std::move(p.w)]() mutable {
    vorn::platform::write_stdin_and_close(big, std::move(w));
  });
  writer.join();  // returns (EPIPE dropped) instead of ending the process
  SUCCEED();
}

TEST(WriteStdinAndClose, AStopRequestEndsAWriteNobodyReads) {
  Pipe p;  // the read end stays open and unread: the pipe fills up
  std::string big(1 << 20, 'x');
  std::jthread writer([big, w = std::make_shared<UniqueFd>(std::move(p.w))](std::stop_token stop) mutable {
    vorn::platform::write_stdin_and_close(std::move(big), std::move(*w), std::move(stop));
  });
  writer.request_stop();
  writer.join();  // returns although the pipe never drained
  // The stdin end was closed: the reader sees the end of what went in.
  std::string got = vorn::platform::drain_pipe_keep_tail(std::move(p.r), 1 << 21);
  EXPECT_LT(got.size(), big.size());
}
