#pragma once
// The reader of an agent tool's standard output: one text line at a time
// into a bounded channel, so the run can wait for a line with a time limit,
// and whatever the tool prints, the memory it costs stays bounded.
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "base/unique_fd.hpp"

namespace vorn::commands::agent {

inline constexpr std::size_t STDOUT_READ_SIZE = 8192;
// The longest line passed on whole; the rest of a longer one is dropped.
inline constexpr std::size_t MAX_LINE_BYTES = 4 * 1024 * 1024;
// Ends a line that was cut (after its first MAX_LINE_BYTES bytes): such a
// line is no JSON any more and is skipped by the stream parser.
inline constexpr const char* CUT_LINE_MARK = "\u2026 [line cut: longer than 4194304 bytes]";
// What may wait in the channel: the reader waits once the lines not yet
// taken reach either bound, and the tool then waits on its full pipe.
inline constexpr std::size_t LINE_CHANNEL_LINES = 256;
inline constexpr std::size_t LINE_CHANNEL_BYTES = 4 * 1024 * 1024;

// The channel the reader fills.
std::pair<ChannelSender<std::string>, ChannelReceiver<std::string>> make_line_channel();

// Thread body. Reads the pipe in pieces of 8192 bytes and sends each line
// (ended by a line feed, which is removed together with one carriage return
// before it; a last line without a line feed is sent as it is). Bytes that
// are not UTF-8 become U+FFFD and the line goes on; a line longer than
// MAX_LINE_BYTES is cut there and ends with CUT_LINE_MARK. Stops at the end
// of the stream, at a read error, once the receiver is gone or at a stop
// request; then closes the pipe and the channel.
void agent_stdout_line_reader(UniqueFd pipe, ChannelSender<std::string> lines, std::stop_token stop = {});

}  // namespace vorn::commands::agent
