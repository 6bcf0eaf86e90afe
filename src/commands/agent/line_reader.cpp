#include "commands/agent/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/text/utf8.hpp"

namespace vorn::commands::agent {

namespace {

// False when the reader must stop (a line that is not UTF-8, or nobody
// receives any more).
bool deliver(std::string line, bool ended, ChannelSender<std::string>& lines) {
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8_valid(line)) return false;
  return lines.send(std::move(line));
}

}  // namespace

void agent_stdout_line_reader(UniqueFd pipe, ChannelSender<std::string> lines) {
  std::string pending;
  char buf[STDOUT_READ_SIZE];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      pending.append(buf + start, static_cast<std::size_t>(i) - start);
      start = static_cast<std::size_t>(i) + 1;
      if (!deliver(std::move(pending), true, lines)) return;
      pending.clear();
    }
    pending.append(buf + start, static_cast<std::size_t>(n) - start);
  }
  if (!pending.empty()) deliver(std::move(pending), false, lines);
}

}  // namespace vorn::commands::agent
