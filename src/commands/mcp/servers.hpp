#pragma once
// Local MCP servers: programs the interface has us start, to which it sends
// newline-delimited JSON-RPC messages over their stdin and whose answer lines
// it reads from their stdout. The native side only carries the messages.
//
// Running servers are kept in MCP_SERVERS under ids the interface chooses.
// The registry's lock is held only to look up, add or take out an entry;
// each server has locks of its own, so a call waiting on one server never
// holds up another server, a spawn or a stop:
// - one exchange (`mcp_call_server`) at a time per server;
// - one writer at a time per server, every write bounded by a deadline (a
//   server that stops reading its input cannot block us for ever);
// - a reader thread per server reads its stdout while it runs, so a server
//   that writes much between calls never stalls on a full pipe. It keeps only
//   the lines that can be answers (JSON objects with an "id" member), at most
//   MAX_QUEUED_ANSWER_BYTES of them (the oldest go first), and refuses a line
//   longer than MAX_LINE_BYTES.
// - An answer is matched to its request by id: when the message sent is a
//   JSON object with an "id", the answer is the first response line with that
//   id (or with id null, the answer to a request the server could not read);
//   late answers to earlier requests and the server's own requests are
//   skipped. A message without an id takes the first line with an "id".
// Stopping, replacing or the exit clean-up kill the server's whole process
// tree; a call still waiting on it then ends with "closed stdout".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorn::commands::mcp {

inline constexpr std::size_t MAX_LINE_BYTES = 32u << 20;
inline constexpr std::size_t MAX_QUEUED_ANSWER_BYTES = 64u << 20;
// The deadline of a write by mcp_send_server_stdin (a call's writes share
// the call's own deadline).
inline constexpr std::chrono::milliseconds SEND_WRITE_TIMEOUT{10'000};

Result<void> mcp_spawn_server(const std::string& id, const std::string& command, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env);
Result<void> mcp_send_server_stdin(const std::string& id, const std::string& message);
Result<std::string> mcp_call_server(const std::string& id, const std::string& message, std::uint64_t timeout_ms);
Result<void> mcp_stop_server(const std::string& id);

// The exit step: takes every server out of the registry and kills their
// trees; logs "app exit: stopped {} MCP server(s)" when there was one. A
// second call finds the registry empty.
void kill_all_mcp_servers();

// For tests: the running servers' count and the process id under `id`.
std::size_t mcp_server_count();
std::optional<int> mcp_server_pid(const std::string& id);

}  // namespace vorn::commands::mcp
