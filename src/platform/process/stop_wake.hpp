#pragma once
// Waiting on a descriptor that a stop request can cut short: a thread that
// reads a pipe or a terminal, or writes one, waits here first, so that its
// owner can end it even while the other side stays silent.
#include <optional>
#include <stop_token>

#include "base/unique_fd.hpp"

namespace vorn::platform {

class StopWake {
 public:
  // With a token that can never be stopped, waits only on the descriptor.
  explicit StopWake(std::stop_token stop);
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  // Waits until `fd` is ready for `events` (POLLIN or POLLOUT; an error or
  // hang-up counts as ready: the next read or write tells): true, or false
  // once a stop was requested.
  bool wait(int fd, short events);

  bool stop_requested() const { return stop_.stop_requested(); }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept;
  };
  std::stop_token stop_;
  UniqueFd event_;
  std::optional<std::stop_callback<Notify>> callback_;
};

}  // namespace vorn::platform
