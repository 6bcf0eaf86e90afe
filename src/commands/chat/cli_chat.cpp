/*
 * Starts and cancels chats run by command-line tools and turns the tools' output into pieces for
 * the chat. A start command checks the model text, builds a job for the tool and hands it to
 * spawn_cli_chat; a refused request is both emitted on the chat's error channel and returned. The
 * readers take one parsed output line at a time and give nothing for a line of another shape. A
 * cancel finds the running tool through the chat key in the shared pid state, so both sides must
 * build that key the same way.
 */
#include "commands/chat/cli_chat.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "commands/agent/option_value.hpp"
#include "commands/chat/cli_chat_run.hpp"
#include "ipc/project_registry.hpp"
#include "platform/process/path_search.hpp"
#include "platform/process/proc_info.hpp"
#include "platform/process/process.hpp"
#include "platform/process/tree_kill.hpp"

namespace vorn::commands::chat {

using nlohmann::json;

// The tool's name is part of the key, so a claude chat and a codex chat with the same id have
// separate entries and cancelling one leaves the other running.
std::string claude_chat_key(std::string_view id) { return fmt::format("chat-claude-{}", id); }
std::string codex_chat_key(std::string_view id) { return fmt::format("chat-codex-{}", id); }

ChatChannels chat_channels(std::string_view id) {
  return ChatChannels{
      .chunk = fmt::format("model://chunk/{}", id),
      .action = fmt::format("model://action/{}", id),
      .done = fmt::format("model://done/{}", id),
      .error = fmt::format("model://error/{}", id),
  };
}

std::string done_payload_text(std::uint64_t input_tokens, std::uint64_t output_tokens) {
  ipc::JsonWriter w;
  w.begin_object().field("inputTokens", input_tokens).field("outputTokens", output_tokens).end_object();
  return w.take();
}

void ChatToolUse::write_json(ipc::JsonWriter& w) const {
  w.begin_object().field("tool", tool).field("file", file).end_object();
}

std::string flatten_chat_prompt(const std::optional<std::string>& system,
                                const std::vector<ipc::records::ChatMessageReq>& messages) {
  // Collected first and joined afterwards, so the blank line stands only between parts. System
  // text "Be brief" and one user message "Hi" give "[System]\nBe brief\n\n[User]\nHi".
  std::vector<std::string> parts;
  if (system && !system->empty()) parts.push_back("[System]\n" + *system);
  for (const auto& m : messages) {
    const char* label = m.role == "assistant" ? "Assistant" : "User";
    parts.push_back(fmt::format("[{}]\n{}", label, m.content));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

std::vector<std::string> prefix_reasoning_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back(std::string(REASONING_PREFIX) + line);
  return out;
}

namespace {

// Lines ended by LF (a CR right before it goes with it); a line end at the
// very end starts no further line; the empty text has none.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", an empty line and "b": the search starts again just after each LF, and
  // the loop ends once nothing is left, so a final LF adds no line.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The check against `start` keeps an empty line from looking at the character before it, which
    // belongs to the previous line or, at the very start, does not exist.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

// The content blocks of an assistant line, or null.
const json* assistant_content(const json& line) {
  // Each level's type is checked before it is entered, because the tool's output may be any JSON
  // and a wrong type would otherwise throw. The pointer returned leads into `line` and is valid
  // only as long as that is.
  if (!line.is_object()) return nullptr;
  auto type = line.find("type");
  if (type == line.end() || !type->is_string() || type->get_ref<const std::string&>() != "assistant") return nullptr;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return nullptr;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return nullptr;
  return &*content;
}

// The block's "type" when the block is an object with a string type.
const std::string* block_type(const json& block) {
  if (!block.is_object()) return nullptr;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return nullptr;
  return &type->get_ref<const std::string&>();
}

// Null stands for three cases alike: not an object, no such member, or a member that is not a
// string. The string is not copied, so the pointer must not outlive `object`.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string format_reasoning_chunk(std::string_view text) {
  std::string out;
  const auto lines = prefix_reasoning_lines(split_lines(text));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  // Splitting has dropped any final line end, so exactly one is put back: "a" and "a\n" give the
  // same chunk, and whatever follows in the stream starts on a new line.
  out.push_back('\n');
  return out;
}

std::vector<std::string> assistant_thinking_blocks(const json& line) {
  std::vector<std::string> out;
  const json* content = assistant_content(line);
  if (!content) return out;
  for (const auto& block : *content) {
    const std::string* type = block_type(block);
    if (!type || *type != "thinking") continue;
    const std::string* thinking = string_member(block, "thinking");
    if (thinking && !thinking->empty()) out.push_back(*thinking);
  }
  return out;
}

std::vector<ChatToolUse> assistant_tool_uses(const json& line) {
  std::vector<ChatToolUse> out;
  const json* content = assistant_content(line);
  if (!content) return out;
  for (const auto& block : *content) {
    const std::string* type = block_type(block);
    if (!type || *type != "tool_use") continue;
    // A tool use is reported even when its name or file is missing, with the field left empty, so
    // the count of uses stays right.
    ChatToolUse use;
    if (const std::string* name = string_member(block, "name")) use.tool = *name;
    // Searching the block is sound here because block_type gives a type only for objects;
    // string_member makes the same check for the input.
    auto input = block.find("input");
    if (input != block.end()) {
      if (const std::string* file = string_member(*input, "file_path")) use.file = *file;
    }
    out.push_back(std::move(use));
  }
  return out;
}

std::vector<std::string> join_assistant_text(bool& text_seen, const json& line) {
  std::vector<std::string> texts;
  for (auto& t : assistant_text_blocks(line))
    if (!t.empty()) texts.push_back(std::move(t));
  if (texts.empty()) return texts;
  // The separator is an element of its own and is added once per line, not between blocks. A first
  // line with texts "a" and "b" gives those two; a second with "c" gives "\n\n" and "c".
  if (text_seen) texts.insert(texts.begin(), "\n\n");
  text_seen = true;
  return texts;
}

void cancel_tracked_chat_pid(std::string_view key, AgentPidState& state) {
  // Through the entry's pin, as agent_run_kill does.
  std::shared_ptr<const platform::PinnedProcess> tool;
  {
    // The lock covers only the lookup. Copying the shared pointer keeps the pinned process alive
    // even if the run removes its entry meanwhile, and the kill happens after the lock is
    // released, so other chats need not wait for it.
    auto lock = state.pids.lock();
    if (!lock) {
      VLOG_WARN(CHAT_LOG_TARGET, "cancel_tracked_chat_pid: lock failed for '{}': {}", key, lock.error());
      return;
    }
    auto& pids = **lock;
    auto it = pids.find(std::string(key));
    if (it == pids.end()) return;
    VLOG_INFO(CHAT_LOG_TARGET, "cancel_tracked_chat_pid: tree-killing pid {} for '{}'", it->second.pid, key);
    tool = it->second.process;
  }
  // Null when the entry holds no pinned process; then nothing is killed.
  if (tool) tool->kill_tree();
}

std::string chat_working_folder(const AppHandle& app) {
  auto project = app.try_state<ProjectState>();
  if (!project) return {};
  auto root = project->root.lock();
  if (!root) return {};
  // The path is copied out while the lock is still held, so a later change of project does not
  // affect a chat that already has its folder.
  return **root;
}

bool agent_cli_available_within(std::string_view tool, std::chrono::milliseconds limit) {
  // Checked before the path search, so no other name from the caller can lead to a program being
  // started.
  if (tool != "codex" && tool != "claude") return false;
  platform::SpawnOptions options;
  options.argv = {platform::resolve_executable_on_path(tool), "--version"};
  // With no input and no output pipes, the probe cannot wait for an answer or block on output that
  // nobody reads; only its exit status matters.
  options.stdin_mode = platform::StdinMode::Null;
  options.stdout_mode = platform::OutputMode::Null;
  options.stderr_mode = platform::OutputMode::Null;
  options.session = platform::SessionMode::NewSession;
  auto child = platform::Child::spawn(options);
  if (!child) return false;
  auto status = child->wait_for(limit);
  if (!status) {
    // A probe that hangs (a wrapper waiting on input, a stuck installer
    // check) must not hold the calling thread: its whole tree goes.
    child->kill_tree_and_reap();
    return false;
  }
  return status->success();
}

// ---- commands ----

Result<void> agent_cli_chat_stream(const AppHandle& app, const ipc::records::AgentCliChatRequest& req,
                                   std::shared_ptr<AgentPidState> pids) {
  // A missing model is checked as the empty text. The check comes before a job is built, so a
  // refused model never reaches a tool's command line.
  if (auto r = agent::refuse_option_like("agent_cli_chat_stream", "model", req.model.value_or(std::string())); !r) {
    app.emit(chat_channels(req.id).error, json(r.error()));
    return r;
  }
  if (req.tool == "codex") {
    // The job takes over the shared pid state, and each branch returns at once, so the moved
    // pointer is not used again. Unlike claude, codex gets no mode: the request's value is not
    // passed on.
    spawn_cli_chat(codex_chat_job(app, req.id, req.model, req.system, req.messages, std::move(pids)));
    return {};
  }
  if (req.tool == "claude") {
    spawn_cli_chat(claude_chat_job(app, req.id, req.model, req.system, req.messages, req.mode, std::move(pids)));
    return {};
  }
  // Reached when the tool is neither of the two names, which are compared exactly. No job exists
  // yet, so the error event is sent from here.
  std::string text = fmt::format("agent_cli_chat_stream: unknown tool '{}'", req.tool);
  app.emit(chat_channels(req.id).error, json(text));
  return err(std::move(text));
}

Result<void> claude_chat_stream(const AppHandle& app, const ipc::records::ClaudeCodeChatRequest& req,
                                std::shared_ptr<AgentPidState> pids) {
  if (auto r = agent::refuse_option_like("claude_chat_stream", "model", req.model.value_or(std::string())); !r) {
    app.emit(chat_channels(req.id).error, json(r.error()));
    return r;
  }
  // The same job as the "claude" branch of agent_cli_chat_stream, so both ways of starting a chat
  // use one key and one cancel command.
  spawn_cli_chat(claude_chat_job(app, req.id, req.model, req.system, req.messages, req.mode, std::move(pids)));
  return {};
}

// Succeeds even when no such chat is registered, so a cancel that arrives after the chat has ended
// is no error.
Result<void> claude_chat_stream_cancel(const std::string& id, AgentPidState& pids) {
  cancel_tracked_chat_pid(claude_chat_key(id), pids);
  return {};
}

Result<void> codex_chat_stream_cancel(const std::string& id, AgentPidState& pids) {
  cancel_tracked_chat_pid(codex_chat_key(id), pids);
  return {};
}

// A tool that is missing, fails or hangs is answered with false, not with an error. The call
// blocks until the probe ends or its limit has passed.
Result<bool> agent_cli_available(const std::string& tool) {
  return agent_cli_available_within(tool, AVAILABILITY_PROBE_LIMIT);
}

Result<bool> claude_available() { return agent_cli_available("claude"); }

}  // namespace vorn::commands::chat
