#pragma once
// Chats through the `claude` and `codex` command-line tools: the six IPC
// commands and the helpers both chat runs share.
//
// A chat start carries the whole conversation; the back end runs the tool
// once, feeds it the conversation flattened into one prompt on stdin, and
// streams what the tool prints back on channels named after the chat id:
//   "model://chunk/{id}"   a string: answer text, the separator "\n\n"
//                          between the texts of two output lines, or a
//                          reasoning block (format_reasoning_chunk)
//   "model://action/{id}"  {"tool": name, "file": path or null}, claude only,
//                          once per tool use
//   "model://done/{id}"    {"inputTokens": 0, "outputTokens": 0} on exit 0
//   "model://error/{id}"   a string: the error text
// A chat ends with exactly one done or error event and sends nothing after
// it. While the tool runs its pid is in AgentPidState under
// "chat-claude-{id}" or "chat-codex-{id}", where the cancel commands, the
// live-id listing and the exit clean-up find it. The runs are in
// cli_chat_run.hpp. Log target: "app_lib::commands::chat".
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "commands/agent/stream.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/record.hpp"
#include "ipc/records/chat.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::chat {

inline constexpr const char* CHAT_LOG_TARGET = "app_lib::commands::chat";

// ESC followed by "[reasoning]": starts every line of model reasoning inside
// the chunk stream.
inline constexpr std::string_view REASONING_PREFIX = "\x1b[reasoning]";

// How long `agent_cli_available` lets "--version" run before it kills the
// tool's tree and answers false.
inline constexpr std::chrono::milliseconds AVAILABILITY_PROBE_LIMIT{10000};

// "chat-claude-{id}" and "chat-codex-{id}".
std::string claude_chat_key(std::string_view id);
std::string codex_chat_key(std::string_view id);

// The event names of one chat.
struct ChatChannels {
  std::string chunk;   // "model://chunk/{id}"
  std::string action;  // "model://action/{id}"
  std::string done;    // "model://done/{id}"
  std::string error;   // "model://error/{id}"
};
ChatChannels chat_channels(std::string_view id);

// The done payload of every chat: {"inputTokens": n, "outputTokens": m}.
std::string done_payload_text(std::uint64_t input_tokens, std::uint64_t output_tokens);

// One tool use of an assistant line: its name (empty when the block has no
// string "name") and its input's "file_path" when that is a string.
struct ChatToolUse {
  std::string tool;
  std::optional<std::string> file;

  // {"tool": ..., "file": ... or null}
  void write_json(ipc::JsonWriter& w) const;
  bool operator==(const ChatToolUse&) const = default;
};

// The conversation as one prompt: "[System]\n{system}" when the system text
// is present and not empty, then "[Assistant]\n{content}" for the role
// "assistant" and "[User]\n{content}" for every other role, joined by
// "\n\n". No system text and no messages give the empty string.
std::string flatten_chat_prompt(const std::optional<std::string>& system,
                                const std::vector<ipc::records::ChatMessageReq>& messages);

// Each line with REASONING_PREFIX put directly in front of it.
std::vector<std::string> prefix_reasoning_lines(const std::vector<std::string>& lines);

// The reasoning block of a text: its lines (ended by LF or CR LF; a final
// line end starts no further line; a lone CR stays in its line), each
// prefixed, joined by "\n", with one "\n" appended. The empty text gives "\n".
std::string format_reasoning_chunk(std::string_view text);

// Readers of one parsed output line of the assistant shape ("type"
// "assistant", "message"/"content" an array of blocks); any other line gives
// nothing. The text blocks' strings (empty ones included; the reader the
// scheduled runs use too), the non-empty thinking texts, and the tool uses,
// each in block order.
using agent::assistant_text_blocks;
std::vector<std::string> assistant_thinking_blocks(const nlohmann::json& line);
std::vector<ChatToolUse> assistant_tool_uses(const nlohmann::json& line);

// The non-empty text blocks of the line, preceded by "\n\n" when an earlier
// line of the run had text (`text_seen`, which this sets). A line without
// non-empty text gives nothing and leaves the flag alone.
std::vector<std::string> join_assistant_text(bool& text_seen, const nlohmann::json& line);

// The forced tree kill of the tool registered under `key`; nothing when the
// key is not registered. The entry stays: the run removes it once it has
// seen its tool end.
void cancel_tracked_chat_pid(std::string_view key, AgentPidState& state);

// The working folder of a chat: the active project's root, or empty when no
// project is active (or its lock is poisoned).
std::string chat_working_folder(const AppHandle& app);

// True when `tool` is exactly "claude" or "codex" and "{tool} --version",
// found on PATH, exits 0 within `limit`; a run that takes longer has its tree
// killed and counts as false. Any other tool is false without a process.
bool agent_cli_available_within(std::string_view tool, std::chrono::milliseconds limit);

// ---- commands ----

Result<void> agent_cli_chat_stream(const AppHandle& app, const ipc::records::AgentCliChatRequest& req,
                                   std::shared_ptr<AgentPidState> pids);
Result<void> claude_chat_stream(const AppHandle& app, const ipc::records::ClaudeCodeChatRequest& req,
                                std::shared_ptr<AgentPidState> pids);
Result<void> claude_chat_stream_cancel(const std::string& id, AgentPidState& pids);
Result<void> codex_chat_stream_cancel(const std::string& id, AgentPidState& pids);
Result<bool> agent_cli_available(const std::string& tool);
Result<bool> claude_available();

}  // namespace vorn::commands::chat
