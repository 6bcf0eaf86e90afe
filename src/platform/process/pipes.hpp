#pragma once
// Feeding a child's stdin and draining its output pipes on threads of their
// own (one per pipe, so a child that fills one pipe never stalls), with a
// bounded wait for a reader that may never end.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/process/drain_counter.hpp"
#include "base/unique_fd.hpp"

namespace vorn::platform {

// ABANDONED_DRAIN_THREADS (drain_counter.hpp): pipe readers given up at
// their deadline since the process started.
std::uint64_t get_abandoned_drain_thread_count();

inline constexpr std::size_t DRAIN_READ_SIZE = 8192;
inline constexpr std::chrono::milliseconds DRAIN_JOIN_STEP{20};
// "…(truncated)\n": put before a tail that lost its front.
inline constexpr const char* TRUNCATED_MARKER = "\xE2\x80\xA6(truncated)\n";

// Thread body: writes all of `bytes` (through partial and interrupted
// writes), then closes stdin so the child reads end of input. A write error
// (the child went away) or a stop request ends the writing silently.
void write_stdin_and_close(std::string bytes, UniqueFd stdin_fd, std::stop_token stop = {});

// Thread body: reads the pipe to its end (or to a stop request) in
// 8192-byte reads, keeping only the last `cap` bytes, then closes it and
// answers them decoded as UTF-8 (invalid sequences become U+FFFD), after
// TRUNCATED_MARKER when any byte was dropped. A read error ends reading
// silently.
std::string drain_pipe_keep_tail(UniqueFd pipe, std::size_t cap, std::stop_token stop = {});

// A thread whose body, given a stop token, returns a value; its end can be
// awaited with a deadline. It is owned: dropping it (or assigning another
// over it) asks the body to stop and joins the thread, so bodies wait only
// in ways a stop request cuts short (platform/process/stop_wake.hpp).
template <class T>
class ReaderThread {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Shared {
    std::atomic<bool> done{false};
    bool failed = false;
    std::optional<Value> value;
  };

 public:
  ReaderThread() = default;
  ReaderThread(ReaderThread&&) noexcept = default;
  ReaderThread& operator=(ReaderThread&& other) noexcept {
    if (this != &other) {
      stop();
      shared_ = std::move(other.shared_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~ReaderThread() { stop(); }

  template <class F>
  static ReaderThread start(F&& body) {
    ReaderThread t;
    t.shared_ = std::make_shared<Shared>();
    t.thread_ = std::jthread([shared = t.shared_, body = std::forward<F>(body)](std::stop_token stop) mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          body(std::move(stop));
          shared->value.emplace();
        } else {
          shared->value.emplace(body(std::move(stop)));
        }
      } catch (...) {
        shared->failed = true;
      }
      shared->done.store(true, std::memory_order_release);
    });
    return t;
  }

  bool valid() const { return static_cast<bool>(shared_); }
  bool finished() const { return shared_ && shared_->done.load(std::memory_order_acquire); }

  // Waits for the thread's end: its value, or none when its body failed.
  std::optional<Value> join() {
    if (thread_.joinable()) thread_.join();
    if (!shared_ || shared_->failed) return std::nullopt;
    return std::move(shared_->value);
  }
  // Asks the body to stop and joins the thread; its value is dropped.
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

// drain_pipe_keep_tail on a thread of its own.
ReaderThread<std::string> start_drain_thread(UniqueFd pipe, std::size_t cap);

// Waits for the reader at most `deadline`, checking every 20 ms: its text,
// or none when it failed or was still running at the deadline (then it is
// stopped and joined, its text dropped, and ABANDONED_DRAIN_THREADS goes up
// by one).
std::optional<std::string> join_drain_thread_with_deadline(ReaderThread<std::string> reader,
                                                           std::chrono::milliseconds deadline);

// The same wait for a reader that returns nothing: true when it ended
// normally and was joined.
bool join_drain_thread_with_deadline_for_tests(ReaderThread<void> reader,
                                               std::chrono::milliseconds deadline);

}  // namespace vorn::platform
