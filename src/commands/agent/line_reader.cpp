/*
 * Turns the bytes of a pipe into UTF-8 lines in a channel bounded by both line count and bytes.
 * Each read lands in a fixed buffer, is gathered in `pending`, and goes through deliver at each
 * line feed. `pending` and `cut` carry over between reads, so one line may span many of them.
 */
#include "commands/agent/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/process/stop_wake.hpp"

namespace vorn::commands::agent {

namespace {

constexpr const char* TARGET = "app_lib::commands::agent::line_reader";

std::size_t line_weight(const std::string& line) { return line.size(); }

// False when the reader must stop (nobody receives any more).
bool deliver(std::string line, bool ended, bool cut, ChannelSender<std::string>& lines) {
  // A cut line keeps its last byte: a carriage return there comes from the middle of the line, not
  // from its ending.
  if (ended && !cut && !line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8_valid(line)) line = utf8_lossy(line);
  if (cut) {
    VLOG_WARN(TARGET, "agent output: a line longer than {} bytes was cut", MAX_LINE_BYTES);
    line += CUT_LINE_MARK;
  }
  return lines.send(std::move(line));
}

}  // namespace

std::pair<ChannelSender<std::string>, ChannelReceiver<std::string>> make_line_channel() {
  return make_bounded_channel<std::string>(LINE_CHANNEL_LINES, LINE_CHANNEL_BYTES, &line_weight);
}

void agent_stdout_line_reader(UniqueFd pipe, ChannelSender<std::string> lines, std::stop_token stop) {
  platform::StopWake wake(std::move(stop));
  std::string pending;
  bool cut = false;  // the line in `pending` was cut; its rest is dropped up to its end
  char buf[STDOUT_READ_SIZE];
  auto take = [&](const char* from, std::size_t n) {
    if (cut) return;
    // `pending` never exceeds the maximum, so this cannot wrap. A line of exactly 4194304 bytes
    // passes whole; one more byte cuts it.
    const std::size_t room = MAX_LINE_BYTES - pending.size();
    if (n > room) {
      pending.append(from, room);
      cut = true;
      return;
    }
    pending.append(from, n);
  };
  for (;;) {
    if (!wake.wait(pipe.get(), POLLIN)) return;
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      take(buf + start, static_cast<std::size_t>(i) - start);
      start = static_cast<std::size_t>(i) + 1;
      if (!deliver(std::move(pending), true, cut, lines)) return;
      // A moved-from string has unspecified content, so a fresh one starts the next line.
      pending = std::string();
      cut = false;
    }
    take(buf + start, static_cast<std::size_t>(n) - start);
  }
  if (!pending.empty() || cut) deliver(std::move(pending), false, cut, lines);
}

}  // namespace vorn::commands::agent
