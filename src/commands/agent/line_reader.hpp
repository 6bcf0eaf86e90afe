#pragma once
// The reader of an agent tool's standard output: one text line at a time
// into a channel, so the run can wait for a line with a time limit.
#include <string>

#include "base/channel.hpp"
#include "base/unique_fd.hpp"

namespace vorn::commands::agent {

inline constexpr std::size_t STDOUT_READ_SIZE = 8192;

// Thread body. Reads the pipe in pieces of 8192 bytes and sends each line
// (ended by a line feed, which is removed together with one carriage return
// before it; a last line without a line feed is sent as it is). Stops at the
// end of the stream, at a read error, at a line that is not valid UTF-8, or
// once the receiver is gone; then closes the pipe and the channel.
void agent_stdout_line_reader(UniqueFd pipe, ChannelSender<std::string> lines);

}  // namespace vorn::commands::agent
