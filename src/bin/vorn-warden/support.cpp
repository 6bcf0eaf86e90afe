/*
 * Sends one tagged line to standard error, looping over write(2) until every byte is out or an
 * error ends it.
 */
#include "bin/vorn-warden/support.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorn::warden {

void log_line(std::string_view text) {
  std::string line = "[vorn-warden] ";
  line.append(text);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Interrupted before writing anything: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vorn::warden
