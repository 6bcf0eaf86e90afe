// test-labels: unit
// The pure parts of the command-line chats: the prompt, the reasoning block,
// the readers of assistant lines, the text separator and the command lines.
#include "commands/chat/cli_chat.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/chat/cli_chat_run.hpp"

using namespace vorn::commands::chat;
using nlohmann::json;
using vorn::ipc::records::ChatMessageReq;

namespace {

// Held as a std::string so that P + "text" builds the expected lines by concatenation.
const std::string P(REASONING_PREFIX);

// Wraps the blocks in the smallest envelope the readers accept: a type of exactly "assistant" and
// the blocks under message.content.
json assistant(const json& blocks) { return json{{"type", "assistant"}, {"message", {{"content", blocks}}}}; }

}  // namespace

// A part is its label, one line feed and the content, and parts are joined by "\n\n" with nothing
// after the last. Two empty contents therefore give "[User]\n" + "\n\n" + "[Assistant]\n", which
// is three line feeds in a row.
TEST(FlattenChatPrompt, LabelsAndSeparators) {
  struct Case {
    const char* what;
    std::optional<std::string> system;
    std::vector<ChatMessageReq> messages;
    std::string want;
  };
  // The system text is tested for being empty, not for being blank: "" adds no part while " "
  // does. Roles are compared exactly, so "ASSISTANT" falls to the user label like an unknown role.
  const std::vector<Case> cases = {
      {"system, user, assistant",
       "S",
       {{"user", "A"}, {"assistant", "B"}},
       "[System]\nS\n\n[User]\nA\n\n[Assistant]\nB"},
      {"a later user turn has no line end after it",
       "S",
       {{"user", "A"}, {"assistant", "B"}, {"user", "C"}},
       "[System]\nS\n\n[User]\nA\n\n[Assistant]\nB\n\n[User]\nC"},
      {"nothing at all", std::nullopt, {}, ""},
      {"one user message", std::nullopt, {{"user", "A"}}, "[User]\nA"},
      {"an empty system text adds no part", "", {{"user", "A"}}, "[User]\nA"},
      {"ASSISTANT, system and unknown roles are the user",
       std::nullopt,
       {{"ASSISTANT", "x"}, {"system", "y"}, {"tool", "z"}},
       "[User]\nx\n\n[User]\ny\n\n[User]\nz"},
      {"empty contents are kept", std::nullopt, {{"user", ""}, {"assistant", ""}}, "[User]\n\n\n[Assistant]\n"},
      {"a blank system text is kept", " ", {}, "[System]\n "},
  };
  for (const auto& c : cases) EXPECT_EQ(flatten_chat_prompt(c.system, c.messages), c.want) << c.what;
}

TEST(FormatReasoningChunk, EveryLinePrefixed) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  // A line feed ends a line and does not open another, so "A\r\nB\n" is two lines, not three. One
  // CR goes with the LF it stands before, and any other CR is content. Empty text has no line to
  // prefix and gives a bare "\n", while "\n" is one empty line and gets the prefix.
  const std::vector<Case> cases = {
      {"empty text", "", "\n"},
      {"one line", "think", P + "think\n"},
      {"CR LF and LF", "A\r\nB\n", P + "A\n" + P + "B\n"},
      {"an empty line inside", "A\n\nB", P + "A\n" + P + "\n" + P + "B\n"},
      {"only a line feed", "\n", P + "\n"},
      {"a final CR without LF stays", "A\r", P + "A\r\n"},
      {"a CR inside stays", "A\rB", P + "A\rB\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_reasoning_chunk(c.text), c.want) << c.what;
  // The table above builds its expectations from the prefix itself and would pass with any value,
  // so its length and its leading escape byte are pinned here.
  EXPECT_EQ(P.size(), 12u);
  EXPECT_EQ(P[0], '\x1b');
  // This function leaves line ends to its caller, and an empty line still becomes a bare prefix.
  EXPECT_EQ(prefix_reasoning_lines({"a", ""}), (std::vector<std::string>{P + "a", P}));
}

TEST(AssistantReaders, TextThinkingAndToolUses) {
  // One line mixes good blocks with malformed ones: a number as text, a string in place of an
  // object, a number as type. A bad block is skipped without losing the good ones around it.
  json line = assistant(json::array({
      {{"type", "thinking"}, {"thinking", "plan"}},
      {{"type", "thinking"}, {"thinking", ""}},
      {{"type", "text"}, {"text", "one"}},
      {{"type", "text"}, {"text", ""}},
      {{"type", "text"}, {"text", 5}},
      "not an object",
      {{"type", 7}, {"text", "typed by number"}},
      {{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "/p/a.txt"}}}},
      {{"type", "tool_use"}, {"input", {{"file_path", 3}}}},
      {{"type", "tool_use"}, {"name", 9}},
  }));
  // The readers differ on empty strings: the empty text block is kept, the empty thinking block is
  // dropped. A tool use is never dropped for missing parts; a missing or non-string name becomes
  // "" and an unusable path becomes nullopt.
  EXPECT_EQ(assistant_text_blocks(line), (std::vector<std::string>{"one", ""}));
  EXPECT_EQ(assistant_thinking_blocks(line), std::vector<std::string>{"plan"});
  EXPECT_EQ(assistant_tool_uses(line),
            (std::vector<ChatToolUse>{{"Edit", "/p/a.txt"}, {"", std::nullopt}, {"", std::nullopt}}));
  // An absent path is written as null rather than left out, so both fields are there in either
  // case.
  EXPECT_EQ(vorn::ipc::to_json_text(ChatToolUse{"Edit", "/p/a.txt"}), R"({"tool":"Edit","file":"/p/a.txt"})");
  EXPECT_EQ(vorn::ipc::to_json_text(ChatToolUse{"", std::nullopt}), R"({"tool":"","file":null})");

  // Lines of other shapes give nothing.
  for (const json& other : {json{{"type", "result"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "x"}}})}}}},
                            json{{"type", "Assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", "x"}}})}}}},
                            json{{"type", "assistant"}, {"message", {{"content", "text"}}}},
                            json{{"type", "assistant"}}, json::array({1}), json("assistant")}) {
    // The type is matched with its case, so "Assistant" gives nothing. The array, the bare string
    // and the content that is no array must be checked before they are indexed, because
    // nlohmann::json throws on access to a value of the wrong type.
    EXPECT_TRUE(assistant_text_blocks(other).empty()) << other.dump();
    EXPECT_TRUE(assistant_thinking_blocks(other).empty()) << other.dump();
    EXPECT_TRUE(assistant_tool_uses(other).empty()) << other.dump();
  }
}

TEST(JoinAssistantText, SeparatorBetweenLinesOnly) {
  bool seen = false;
  const json empty_texts = assistant(json::array({{{"type", "text"}, {"text", ""}}}));
  const json thinking_only = assistant(json::array({{{"type", "thinking"}, {"thinking", "t"}}}));
  // The flag belongs to the caller and is carried from line to line. Neither an empty text nor a
  // thinking block sets it, so the first real text, "a", gets no separator before it.
  EXPECT_TRUE(join_assistant_text(seen, empty_texts).empty());
  EXPECT_TRUE(join_assistant_text(seen, thinking_only).empty());
  EXPECT_FALSE(seen);
  const json two = assistant(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}));
  EXPECT_EQ(join_assistant_text(seen, two), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(seen);
  // A line without real text yields nothing even after text was seen. The separator waits for the
  // next real text and comes as a piece of its own, "\n\n" before "c"; the blocks "a" and "b" of
  // one line were not separated.
  EXPECT_TRUE(join_assistant_text(seen, empty_texts).empty());
  EXPECT_EQ(join_assistant_text(seen, assistant(json::array({{{"type", "text"}, {"text", "c"}}}))),
            (std::vector<std::string>{"\n\n", "c"}));
}

TEST(ClaudeChatCommandLine, ModeDecidesPermissionsAndFolder) {
  // The list ends with --permission-mode, so what a case appends must start with that flag's
  // value.
  const std::vector<std::string> head{"-p",           "--model",           "m",     "--output-format",
                                      "stream-json",  "--verbose",         "--strict-mcp-config",
                                      "--setting-sources", "local", "--permission-mode"};
  // The flag is repeated before each tool name instead of taking one joined list.
  const std::vector<std::string> forbid{"--disallowedTools", "Write",     "--disallowedTools", "Edit",
                                        "--disallowedTools", "MultiEdit", "--disallowedTools", "NotebookEdit"};
  auto with = [&](std::vector<std::string> rest) {
    auto all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::optional<std::string> mode;
    std::string folder;
    std::vector<std::string> want;
  };
  // Just the exact strings "edit" and "plan" open the project folder. A capital, a trailing blank
  // or the tool's own name "acceptEdits" falls back to default permissions with the editing tools
  // forbidden, and then "/p" is not passed at all.
  const std::vector<Case> cases = {
      {"edit with a project", "edit", "/p", with({"acceptEdits", "--add-dir", "/p"})},
      {"plan with a project", "plan", "/p", with({"plan", "--add-dir", "/p"})},
      {"edit without a project", "edit", "", with({"acceptEdits"})},
      {"no mode", std::nullopt, "/p", plus(with({"default"}), forbid)},
      {"Edit with a capital", "Edit", "/p", plus(with({"default"}), forbid)},
      {"a trailing blank", "edit ", "/p", plus(with({"default"}), forbid)},
      {"acceptEdits is not a chat mode", "acceptEdits", "/p", plus(with({"default"}), forbid)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(claude_chat_args("m", claude_chat_mode(c.mode), c.folder), c.want) << c.what;
}

TEST(CodexChatCommandLine, ModelOnlyWhenGiven) {
  const std::vector<std::string> base{"exec", "--json", "--skip-git-repo-check"};
  // An empty model counts as no model, so --model is never followed by an empty argument.
  EXPECT_EQ(codex_chat_args(std::nullopt), base);
  EXPECT_EQ(codex_chat_args(std::string()), base);
  EXPECT_EQ(codex_chat_args(std::string("gpt")),
            (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "--model", "gpt"}));
}

TEST(ChatExitStatusText, DecimalHexAndSignal) {
  EXPECT_EQ(chat_exit_status_text(1, 0), "exit code: 1");
  EXPECT_EQ(chat_exit_status_text(255, 0), "exit code: 255");
  // The cast makes this a negative 32-bit number, -1073741819, and the text shows its unsigned hex
  // form instead. Small codes such as 255 stay decimal.
  EXPECT_EQ(chat_exit_status_text(static_cast<std::int32_t>(0xC0000005u), 0), "exit code: 0xc0000005");
  // Without an exit code the signal number decides the text.
  EXPECT_EQ(chat_exit_status_text(std::nullopt, 9), "signal: 9 (SIGKILL)");
}

TEST(ChatNames, KeysChannelsAndDonePayload) {
  // The id is appended unchanged, blank included. The provider in the key keeps a Claude chat and
  // a Codex chat with the same id apart.
  EXPECT_EQ(claude_chat_key("c 1"), "chat-claude-c 1");
  EXPECT_EQ(codex_chat_key("x"), "chat-codex-x");
  auto ch = chat_channels("42");
  EXPECT_EQ(ch.chunk, "model://chunk/42");
  EXPECT_EQ(ch.action, "model://action/42");
  EXPECT_EQ(ch.done, "model://done/42");
  EXPECT_EQ(ch.error, "model://error/42");
  EXPECT_EQ(done_payload_text(12, 25), R"({"inputTokens":12,"outputTokens":25})");
}
