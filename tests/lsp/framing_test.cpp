// test-labels: unit
// Frames read from and written to real pipes.
#include "lsp/framing.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.hpp"

#include "support/patience.hpp"

using namespace std::chrono_literals;
using namespace vorn::lsp;
using vorn::UniqueFd;

namespace {

// Owns both ends of a pipe. If `pipe2` fails both stay empty, and the tests then fail on their
// first read or write.
struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
};

// Every body of `stream`, then the error that ended the reading.
std::vector<std::string> read_all(const std::string& stream) {
  Pipe p;
  // Writing needs a thread of its own: a pipe holds 65536 bytes by default on Linux, so the
  // 100000-byte body below would block here before any reading began.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < stream.size()) {
      ssize_t n = ::write(p.write_end.get(), stream.data() + off, stream.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing the write end gives the reader its end of file. Without it `read_message` would wait
    // for another frame and the loop below would never end.
    p.write_end.reset();
  });
  FrameReader reader(std::move(p.read_end));
  std::vector<std::string> out;
  while (true) {
    // Only an error ends the loop, so the result's last entry is always an "ERR " line, even for a
    // stream of good frames.
    auto m = reader.read_message();
    if (!m) {
      out.push_back("ERR " + m.error());
      break;
    }
    out.push_back(*m);
  }
  // The thread uses `p` and `stream` by reference and must end before they go. After an early
  // error nobody reads on, so a failing case has to be short enough for the pipe to hold, as the
  // 9000-byte one is.
  writer.join();
  return out;
}

}  // namespace

TEST(LspFraming, ReadingHeadersAndBodies) {
  const std::string closed = "ERR lsp read_message: connection closed";
  const std::string missing = "ERR lsp read_message: missing Content-Length header";
  struct Case {
    std::string stream;
    std::vector<std::string> read;
  };
  // A length that is zero, negative, malformed or too large for 64 bits reads as a missing header.
  // One that parses but passes the limit, 67108865 against 67108864, has its own error, which
  // comes without any body being sent. The literal "a\xff" "b" is split because \xffb would be
  // taken as a single escape.
  const std::vector<Case> cases = {
      {"Content-Length: 5\r\n\r\nhello", {"hello", closed}},
      {"content-length: 5\r\n\r\nhello", {"hello", closed}},
      {"CONTENT-LENGTH:   +5\r\n\r\nhello", {"hello", closed}},
      {"Content-Length:5\n\nhello", {"hello", closed}},
      {"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", {"{}", closed}},
      {"Content-Length: 2\r\nContent-Type: x\r\n\r\n{}Content-Length: 1\r\n\r\n1", {"{}", "1", closed}},
      {"", {closed}},
      {"Content-Length: 5\r\n", {closed}},
      {"Content-Length: 0\r\n\r\n", {missing}},
      // a later header line replaces the length; 0 clears it
      {"Content-Length: 3\r\nContent-Length: 0\r\n\r\nabc", {missing}},
      {"Content-Length: -5\r\n\r\nhello", {missing}},
      {"Content-Length: +\r\n\r\n", {missing}},
      {"Content-Length: 5x\r\n\r\nhello", {missing}},
      {"Content-Length: 99999999999999999999999\r\n\r\n", {missing}},
      {"Content-Length: \r\n\r\n", {missing}},
      // a stray line break between two frames ends the header with no length
      {"Content-Length: 1\r\n\r\na\r\nContent-Length: 1\r\n\r\nb", {"a", missing}},
      {"Content-Length: 10\r\n\r\nshort", {"ERR lsp read_message: body read error: failed to fill whole buffer"}},
      {"Content-Length: 3\r\n\r\na\xff" "b", {"ERR lsp read_message: body is not valid UTF-8: invalid utf-8 sequence from index 1"}},
      {"Content-L\xffngth: 3\r\n\r\nabc", {"ERR lsp read_message: header read error: stream did not contain valid UTF-8"}},
      {"Content-Length: 67108865\r\n\r\n",
       {"ERR lsp read_message: Content-Length 67108865 is over the limit of 67108864 bytes"}},
      {std::string(9000, 'a') + "\r\n\r\n", {"ERR lsp read_message: header line longer than 8192 bytes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.stream), c.read) << c.stream.substr(0, 80);

  // Bodies larger than the read buffer, back to back.
  std::string big(100000, 'q');
  // The first body takes several reads, and bytes of the second frame may arrive with its tail;
  // they must be kept for the next call.
  std::string two = frame_message(big) + frame_message("{\"a\":1}");
  EXPECT_EQ(read_all(two), (std::vector<std::string>{big, "{\"a\":1}", closed}));
}

TEST(LspFraming, ContentLengthValues) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  // Zero gives no length, just like bad text. The largest 64-bit value passes and one more
  // overflows to nothing, so the reader's size limit is not applied here.
  const std::vector<Case> cases = {
      {" 5", 5},         {"+5", 5},          {"  +5  ", 5},         {"0", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
      {"1 2", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.length) << c.value;
  // The length counts bytes, not characters: "h" is one and "é" two, which makes 3.
  EXPECT_EQ(frame_message("h\xC3\xA9"), "Content-Length: 3\r\n\r\nh\xC3\xA9");
}

TEST(LspFraming, WritingGivesUpAtItsDeadline) {
  // Needed for the last step: writing to a pipe without a reader raises SIGPIPE, which would kill
  // the test program before the error could be seen.
  vorn::platform::ignore_sigpipe();
  Pipe p;
  ::fcntl(p.write_end.get(), F_SETFL, ::fcntl(p.write_end.get(), F_GETFL) | O_NONBLOCK);
  // Nobody reads: the pipe fills and the write waits only until its deadline.
  std::string frame = frame_message(std::string(1 << 20, 'x'));
  std::size_t written = 0;
  auto start = std::chrono::steady_clock::now();
  // The descriptor is non-blocking, so a full pipe hands control back and the deadline can be
  // checked. The frame of over 1 MiB exceeds the pipe's default capacity, so `written` must end
  // between zero and the frame's size.
  auto r = write_all_until(p.write_end.get(), frame, start + 300ms, written);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the server did not take the message in time");
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, frame.size());
  // 10 ms of slack below the 300 ms deadline; the upper bound only shows that the call came back.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, vorn::test::kPatience);

  // A reader that goes away: the system's error at once.
  p.read_end.reset();
  // The pipe is still full, yet with no reader left the write fails with EPIPE (32) instead of
  // waiting out its 5 seconds.
  r = write_all_until(p.write_end.get(), "abc", std::chrono::steady_clock::now() + 5s, written);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
}
