#pragma once
// The framing of language-server messages on a server's standard input and
// output: a header of lines ended by "\r\n" holding "Content-Length: {n}",
// an empty line, then exactly n bytes of UTF-8 JSON.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorn::lsp {

inline constexpr std::size_t LSP_READ_BUFFER = 8192;
// The longest header line and body a reader takes; more ends the reader as a
// broken frame does (a server cannot make us allocate without bound).
inline constexpr std::size_t MAX_HEADER_LINE = 8192;
inline constexpr std::uint64_t MAX_BODY_BYTES = 64ull * 1024 * 1024;

// "Content-Length: {n}\r\n\r\n" followed by the body.
std::string frame_message(std::string_view body);

// The length of a header line's value after "content-length:" (already
// lower-cased and trimmed up to the colon): an unsigned decimal number with an
// optional leading "+", surrounded by white space. None for anything else,
// for overflow, and for 0.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Writes all of `bytes` to the non-blocking descriptor `fd`, waiting for room
// until `deadline`. `written` counts the bytes taken so far (also on failure).
// Fails with the system's error text, or with "the server did not take the
// message in time" at the deadline.
Result<void> write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                             std::size_t& written);

// Reads frames from a server's standard output through an 8192-byte buffer.
class FrameReader {
 public:
  explicit FrameReader(UniqueFd fd) : fd_(std::move(fd)), buf_(LSP_READ_BUFFER) {}

  // The next body, or one of:
  //   "lsp read_message: header read error: {}"
  //   "lsp read_message: connection closed"
  //   "lsp read_message: missing Content-Length header"
  //   "lsp read_message: body read error: {}"
  //   "lsp read_message: body is not valid UTF-8: {}"
  //   "lsp read_message: header line longer than 8192 bytes"
  //   "lsp read_message: Content-Length {} is over the limit of 67108864 bytes"
  Result<std::string> read_message();

  // Closes the descriptor.
  void close() { fd_.reset(); }

 private:
  // One byte from the buffer, refilling it; none at the end of the stream;
  // fails with the system's error text.
  Result<std::optional<char>> next_byte();
  UniqueFd fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace vorn::lsp
