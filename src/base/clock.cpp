/*
 * Builds one process-wide clock, on first use, from the system's wall clock and a real sleep of
 * the calling thread.
 */
#include "base/clock.hpp"

#include <thread>

namespace vorn {

const Clock& Clock::real() {
  static const Clock clock{
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

}  // namespace vorn
