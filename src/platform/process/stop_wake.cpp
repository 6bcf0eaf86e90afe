/*
 * Turns a stop request into a readable eventfd, so that one poll covers both the caller's
 * descriptor and the stop. The eventfd is never drained, so it stays readable for later waits.
 */
#include "platform/process/stop_wake.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vorn::platform {

void StopWake::Notify::operator()() const noexcept {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

StopWake::StopWake(std::stop_token stop) : stop_(std::move(stop)) {
  if (!stop_.stop_possible()) return;
  event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (event_) callback_.emplace(stop_, Notify{event_.get()});
}

bool StopWake::wait(int fd, short events) {
  if (stop_.stop_requested()) return false;
  pollfd fds[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
  const nfds_t count = event_ ? 2 : 1;
  for (;;) {
    // Without the eventfd, a stoppable token is looked at again every 50 ms: rc 0 just loops.
    const int rc = ::poll(fds, count, event_ ? -1 : (stop_.stop_possible() ? 50 : -1));
    if (stop_.stop_requested()) return false;
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // the read or write itself reports the fault
    if (rc > 0 && fds[0].revents != 0) return true;
  }
}

}  // namespace vorn::platform
