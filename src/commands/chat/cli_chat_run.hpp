#pragma once
// One command-line chat from its start to its last event.
//
// The start command prepares a job and hands the run to the blocking pool
// without waiting. The run starts the tool (found on PATH) in the chat's
// working folder in a session of its own, registers its pid under the chat
// key, feeds the prompt on stdin from a thread of its own, keeps the last
// 64 KiB of stderr on another, and turns each stdout line into chunk,
// action, done and error events (cli_chat.hpp). The run has no time limit:
// a chat whose tool never ends runs until it is cancelled or the
// application exits.
//
// The run ends at the end of the tool's output, or once the tool has exited
// and no line came for 200 ms (a process the tool left behind may hold the
// output open), or at an error result line. One owner object holds the
// tool: whichever way the run ends, the registration is dropped while the
// tool is still unreaped (a cancel by key never reaches a reused pid), and
// the tool's tree is ended and reaped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/chat/cli_chat.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/states.hpp"

namespace vorn::commands::chat {

inline constexpr std::size_t CHAT_STDERR_TAIL_BYTES = 65536;
inline constexpr const char* DEFAULT_CLAUDE_CHAT_MODEL = "claude-haiku-4-5";

enum class ChatTool { Claude, Codex };

// Everything one run needs; owned by the run.
struct CliChatJob {
  ChatTool tool = ChatTool::Claude;
  AppHandle app;
  ChatChannels channels;
  std::string key;  // "chat-claude-{id}" or "chat-codex-{id}"
  // The tool's arguments after the program (claude_chat_args or
  // codex_chat_args).
  std::vector<std::string> args;
  std::string model_label;     // the model as logged ("default" for codex without one)
  std::string working_folder;  // empty: the application's current folder
  std::string prompt;
  std::shared_ptr<AgentPidState> pids;
};

// The claude settings a request's mode selects: "edit" -> "acceptEdits"
// with "--add-dir"; "plan" -> "plan" with "--add-dir"; anything else (no
// mode, other spellings) -> "default" with the four write tools forbidden.
struct ClaudeChatMode {
  std::string permission_mode;
  bool disallow_writes = true;
  bool add_dir = false;
};
ClaudeChatMode claude_chat_mode(const std::optional<std::string>& mode);

// "-p", "--model" <model>, "--output-format" "stream-json", "--verbose",
// "--strict-mcp-config", "--setting-sources" "local", "--permission-mode"
// <mode>, then "--disallowedTools" with each of "Write", "Edit",
// "MultiEdit", "NotebookEdit" when writes are forbidden, then "--add-dir"
// <folder> when the mode grants it and the folder is not empty.
std::vector<std::string> claude_chat_args(std::string_view model, const ClaudeChatMode& mode,
                                          std::string_view working_folder);

// "exec", "--json", "--skip-git-repo-check", then "--model" <model> when the
// model is present and not empty.
std::vector<std::string> codex_chat_args(const std::optional<std::string>& model);

// "exit code: {n}", or "exit code: 0x{hex}" when bit 31 of the code is set;
// for a tool ended by a signal, the signal as the process layer describes it
// ("signal: 9 (SIGKILL)").
std::string chat_exit_status_text(std::optional<std::int32_t> exit_code, int signal);

// The claude job of a request's fields; the model defaults to
// "claude-haiku-4-5", the working folder is the active project's root.
CliChatJob claude_chat_job(const AppHandle& app, std::string_view id, const std::optional<std::string>& model,
                           const std::optional<std::string>& system,
                           const std::vector<ipc::records::ChatMessageReq>& messages,
                           const std::optional<std::string>& mode, std::shared_ptr<AgentPidState> pids);

// The codex job; `mode` is not read.
CliChatJob codex_chat_job(const AppHandle& app, std::string_view id, const std::optional<std::string>& model,
                          const std::optional<std::string>& system,
                          const std::vector<ipc::records::ChatMessageReq>& messages,
                          std::shared_ptr<AgentPidState> pids);

// Runs the chat to its end on the calling thread; reports only through
// events and the log.
void run_cli_chat(CliChatJob job);

// Hands the run to the blocking pool and returns at once.
void spawn_cli_chat(CliChatJob job);

}  // namespace vorn::commands::chat
