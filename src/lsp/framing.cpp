/*
 * Puts a body into a Content-Length frame, writes bytes to a non-blocking descriptor under a
 * deadline, and reads frames back one at a time. The reader takes header bytes from its own
 * buffer, then takes the body first from what that buffer still holds and after that straight from
 * the descriptor. Buffer position and length carry over between calls, so the start of a following
 * frame waits there for the next call. A failed read can leave the stream in the middle of a
 * frame, so the reader cannot go on after an error.
 */
#include "lsp/framing.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/text/case.hpp"
#include "base/text/utf8.hpp"
#include "base/text/white_space.hpp"

namespace vorn::lsp {

namespace {

constexpr std::string_view CONTENT_LENGTH = "content-length:";

// Index of the first byte that does not start a well-formed UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return i;
    i += n;
  }
  return bytes.size();
}

}  // namespace

std::string frame_message(std::string_view body) {
  // The length counts bytes, not characters: a body of one "é" in UTF-8 gives 2.
  std::string frame = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  frame.append(body);
  return frame;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_white_space(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. With n at 1844674407370955161 a digit 5 still
    // passes and gives the largest value, while for a digit 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

Result<void> write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                             std::size_t& written) {
  using namespace std::chrono;
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return err(os_error_text(errno));
    // The pipe is full: wait for the server to read.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // Less than a whole millisecond left is cut to 0 and counts as the deadline.
    if (left.count() <= 0) return err(fmt::format("the server did not take the message in time"));
    pollfd p{fd, POLLOUT, 0};
    // Waits at most a minute at a time so that the count fits an int; a timeout here only leads to
    // another write and a new look at the clock.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0 && errno != EINTR) return err(os_error_text(errno));
  }
  return {};
}

Result<std::optional<char>> FrameReader::next_byte() {
  if (pos_ == len_) {
    while (true) {
      ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(os_error_text(errno));
      if (n == 0) return std::optional<char>();
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      break;
    }
  }
  return std::optional<char>(buf_[pos_++]);
}

Result<std::string> FrameReader::read_message() {
  std::optional<std::uint64_t> length;
  while (true) {
    // One header line, its line feed included.
    std::string line;
    while (true) {
      auto b = next_byte();
      if (!b) return err("lsp read_message: header read error: " + b.error());
      // At the end of the stream a line already begun is still handled as a header; an empty one
      // means the connection closed.
      if (!*b) break;
      line.push_back(**b);
      if (**b == '\n') break;
      if (line.size() > MAX_HEADER_LINE) {
        return err(fmt::format("lsp read_message: header line longer than {} bytes", MAX_HEADER_LINE));
      }
    }
    if (line.empty()) return err("lsp read_message: connection closed");
    if (!utf8_valid(line)) return err(std::string("lsp read_message: header read error: ") + INVALID_UTF8_TEXT);
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    text = trim_white_space(text);
    if (text.empty()) break;
    std::string lower = unicode_lowercase(text);
    if (std::string_view(lower).starts_with(CONTENT_LENGTH)) {
      // The last such header counts, and a bad value in it discards an earlier good one.
      length = parse_content_length(std::string_view(lower).substr(CONTENT_LENGTH.size()));
    }
  }
  if (!length) return err("lsp read_message: missing Content-Length header");
  if (*length > MAX_BODY_BYTES) {
    return err(fmt::format("lsp read_message: Content-Length {} is over the limit of {} bytes", *length,
                           MAX_BODY_BYTES));
  }
  std::string body(static_cast<std::size_t>(*length), '\0');
  // One read may have fetched part of the body along with the header. If 26 bytes arrive for a
  // 21-byte header and a body of 5, `pos_` is 21 and `len_` 26, so all 5 come from the buffer.
  std::size_t have = std::min(body.size(), len_ - pos_);
  std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + have),
            body.begin());
  pos_ += have;
  while (have < body.size()) {
    // Asks for no more than the body still lacks, so the next frame stays in the pipe.
    ssize_t n = ::read(fd_.get(), body.data() + have, body.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("lsp read_message: body read error: " + os_error_text(errno));
    if (n == 0) return err("lsp read_message: body read error: failed to fill whole buffer");
    have += static_cast<std::size_t>(n);
  }
  std::size_t bad = first_invalid_utf8(body);
  if (bad != body.size()) {
    return err(fmt::format("lsp read_message: body is not valid UTF-8: invalid utf-8 sequence from index {}", bad));
  }
  return body;
}

}  // namespace vorn::lsp
