// test-labels: unit
// The agent output reader over a real pipe: lines as they are cut and
// cleaned, and the bound that holds the writer back.
#include "commands/agent/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace vorn;
using namespace vorn::commands::agent;

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the reader sends for `input`, written by a thread of its own.
std::vector<std::string> read_lines(std::string input) {
  Pipe p;
  auto [tx, rx] = make_line_channel();
  std::thread reader([fd = UniqueFd(p.r), tx = std::move(tx)]() mutable {
    agent_stdout_line_reader(std::move(fd), std::move(tx));
  });
  std::thread writer([&] {
    write_all(p.w, input);
    ::close(p.w);
  });
  std::vector<std::string> out;
  std::string line;
  while (rx.recv_for(line, 10s) == RecvStatus::Value) out.push_back(line);
  writer.join();
  reader.join();
  return out;
}

}  // namespace

TEST(AgentLineReader, LinesAreCutAtLineFeedsAndCleaned) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"plain, CRLF, empty, last without a line feed", "a\nb\r\n\nc", {"a", "b", "", "c"}},
      {"a lone CR stays inside", "a\rb\n", {"a\rb"}},
      {"invalid bytes become U+FFFD and reading goes on", "x\xff\xfey\nnext\n", {"x" + fffd + fffd + "y", "next"}},
      {"a sequence broken off at the end", "ok\n\xE2\x82", {"ok", fffd}},
      {"valid UTF-8 untouched", "\xE2\x82\xAC \xF0\x9F\x98\x80\n", {"\xE2\x82\xAC \xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.input), c.lines) << c.what;
}

TEST(AgentLineReader, ALineOverTheLimitIsCutMarkedAndTheStreamGoesOn) {
  const std::string head(MAX_LINE_BYTES, 'a');
  // Cut in the middle of the pipe's pieces, and as the last line.
  auto lines = read_lines(head + std::string(300000, 'b') + "\nafter\n" + head + "c");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], head + CUT_LINE_MARK);
  EXPECT_EQ(lines[1], "after");
  EXPECT_EQ(lines[2], head + CUT_LINE_MARK);
  // Exactly at the limit: whole.
  lines = read_lines(head + "\nz\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], head);
}

TEST(AgentLineReader, AReceiverThatFallsBehindHoldsTheWriterBack) {
  Pipe p;
  auto [tx, rx] = make_line_channel();
  std::thread reader([fd = UniqueFd(p.r), tx = std::move(tx)]() mutable {
    agent_stdout_line_reader(std::move(fd), std::move(tx));
  });
  ::fcntl(p.w, F_SETFL, O_NONBLOCK);
  // Write until the pipe is full: the reader has stopped taking lines.
  const std::string line = std::string(99, 'x') + "\n";
  std::size_t written = 0;
  for (int stalls = 0; stalls < 200;) {
    ssize_t n = ::write(p.w, line.data(), line.size());
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      stalls = 0;
      continue;
    }
    ++stalls;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(rx.pending(), LINE_CHANNEL_LINES);
  EXPECT_LT(written, 4u * 1024 * 1024);  // the pipe and the channel, nowhere near everything
  // Taking lines lets it go on; closing the receiver ends the reader.
  std::string got;
  ASSERT_EQ(rx.recv_for(got, 5s), RecvStatus::Value);
  EXPECT_EQ(got, std::string(99, 'x'));
  rx.close();
  ::close(p.w);
  reader.join();
}
