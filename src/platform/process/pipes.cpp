/*
 * Bodies for the threads that feed a child's stdin and collect its output, and the timed wait for
 * a collector. Both bodies sleep in StopWake until their pipe is ready or a stop is requested, so
 * a reader that is given up can still be joined. Each body owns its descriptor and closes it
 * before it returns or, for the drain, before it decodes the text.
 */
#include "platform/process/pipes.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/text/utf8.hpp"
#include "platform/process/stop_wake.hpp"

namespace vorn::platform {

std::uint64_t get_abandoned_drain_thread_count() { return ABANDONED_DRAIN_THREADS.load(); }

void write_stdin_and_close(std::string bytes, UniqueFd stdin_fd, std::stop_token stop) {
  StopWake wake(std::move(stop));
  std::string_view rest(bytes);
  while (!rest.empty() && stdin_fd) {
    if (!wake.wait(stdin_fd.get(), POLLOUT)) break;
    // Once the pipe is writable, PIPE_BUF bytes go in without blocking.
    ssize_t n = ::write(stdin_fd.get(), rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // Closed on every way out of the loop, since the child sees end of input only when the write end
  // is gone.
  stdin_fd.reset();
}

std::string drain_pipe_keep_tail(UniqueFd pipe, std::size_t cap, std::stop_token stop) {
  StopWake wake(std::move(stop));
  // A ring of at most `cap` bytes: `start` is the oldest byte once it is full.
  std::vector<char> ring(cap);
  std::size_t size = 0, start = 0;
  bool truncated = false;
  char buf[DRAIN_READ_SIZE];
  for (;;) {
    if (!wake.wait(pipe.get(), POLLIN)) break;
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // With a cap of 0 the modulo below would divide by zero; the pipe is still read to its end
      // so that the child does not block.
      if (cap == 0) {
        truncated = true;
        continue;
      }
      if (size < cap) {
        ring[(start + size) % cap] = buf[i];
        ++size;
      } else {
        // With cap 4 and input "abcdef", e and f overwrite slots 0 and 1, start ends at 2, and the
        // copy below yields "cdef".
        ring[start] = buf[i];
        start = (start + 1) % cap;
        truncated = true;
      }
    }
  }
  pipe.reset();
  std::string tail;
  tail.reserve(size);
  for (std::size_t i = 0; i < size; ++i) tail.push_back(ring[(start + i) % cap]);
  // The cut may fall inside a multi-byte character; its leftover bytes then decode as invalid.
  std::string text = utf8_lossy(tail);
  if (truncated) return std::string(TRUNCATED_MARKER) + text;
  return text;
}

ReaderThread<std::string> start_drain_thread(UniqueFd pipe, std::size_t cap) {
  return ReaderThread<std::string>::start(
      [fd = std::make_shared<UniqueFd>(std::move(pipe)), cap](std::stop_token stop) mutable {
        return drain_pipe_keep_tail(std::move(*fd), cap, std::move(stop));
      });
}

namespace {

template <class T>
bool wait_with_deadline(ReaderThread<T>& reader, std::chrono::milliseconds deadline) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before the deadline, so a reader that is already done counts as finished even with a
    // deadline of zero.
    if (reader.finished()) return true;
    if (std::chrono::steady_clock::now() - start >= deadline) {
      ABANDONED_DRAIN_THREADS.fetch_add(1);
      reader.stop();
      return false;
    }
    std::this_thread::sleep_for(DRAIN_JOIN_STEP);
  }
}

}  // namespace

std::optional<std::string> join_drain_thread_with_deadline(ReaderThread<std::string> reader,
                                                           std::chrono::milliseconds deadline) {
  if (!reader.valid()) return std::nullopt;
  if (!wait_with_deadline(reader, deadline)) return std::nullopt;
  return reader.join();
}

bool join_drain_thread_with_deadline_for_tests(ReaderThread<void> reader,
                                               std::chrono::milliseconds deadline) {
  if (!reader.valid()) return false;
  if (!wait_with_deadline(reader, deadline)) return false;
  return reader.join().has_value();
}

}  // namespace vorn::platform
