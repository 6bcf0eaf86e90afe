// Command table: agents, conversations, tools and the browser.
//
// To plug in a body, replace NOT_YET in its row; see the note at the top of
// command_table_journal_files.cpp and lib/ipc/command.hpp.
#include <nlohmann/json.hpp>

#include "lib/ipc/command_table.hpp"
#include "lib/ipc/records/agent.hpp"
#include "lib/ipc/records/chat.hpp"
#include "lib/states.hpp"

namespace vorn::ipc::table {

// Builds the rows for agents, conversations, MCP servers, the web and the automation browser as
// one vector. A row gives the command's name, the place of its body and then a descriptor for each
// argument, with the quoted key kept next to its type. The agent and chat rows meet in
// AgentPidState: agent_run and the two command-line chat streams take it, and so do the kill,
// live-id and cancel rows, which otherwise take at most an id. The Pids and Project aliases
// shorten only the type, so the key is still written out in each row.
std::vector<Command> agent_chat_browser_commands() {
  using Pids = St<AgentPidState>;
  using Project = St<ProjectState>;
  // The braced list is copied into the returned vector, so Command must stay copyable; a move-only
  // member would break this return. Keys and number types differ between rows that look alike: the
  // MCP calls require a U64 "timeoutMs", while web_fetch takes an optional U64 "timeoutSecs", so a
  // value of 30 carried from one to the other would change its unit. Opt stands only in the two
  // web rows and the click row; elsewhere an argument from the caller is Req. The recipe rows each
  // carry a "sessionId", the playwright rows none.
  return {
      // Agents. The asynchronous ones declare the handle first, then "req".
      async_in_task("agent_run", NOT_YET, AppParam{}, Req<Rec<records::AgentRunRequest>>{"req", {"struct AgentRunRequest"}},
                    Pids{"agentPids"}, Project{"projectState"}, St<ProjectRegistry>{"projectRegistry"}),
      sync("agent_run_kill", NOT_YET, Req<Str>{"id"}, Pids{"agentPids"}),
      sync("agent_run_live_ids", NOT_YET, Pids{"agentPids"}),
      sync("reload_agent_schedules", NOT_YET, Project{"projectState"}, St<SchedulerState>{"schedulerState"}),
      sync("runner_ensure_started", NOT_YET, AppParam{}),
      sync("runner_status", NOT_YET, AppParam{}),
      sync("vorn_agent_delete", NOT_YET, Req<Str>{"scope"}, Req<Str>{"id"}, Project{"projectState"}),
      sync("vorn_agent_save", NOT_YET, Req<Str>{"scope"}, Req<Str>{"agentJson"}, Project{"projectState"}),
      sync("vorn_agents_list", NOT_YET, Project{"projectState"}),

      // Conversations.
      sync("agent_cli_available", NOT_YET, Req<Str>{"tool"}),
      async_in_task("agent_cli_chat_stream", NOT_YET, AppParam{},
                    Req<Rec<records::AgentCliChatRequest>>{"req", {"struct AgentCliChatRequest"}}, Pids{"agentPids"}),
      sync("claude_available", NOT_YET),
      async_in_task("claude_chat_stream", NOT_YET, AppParam{},
                    Req<Rec<records::ClaudeCodeChatRequest>>{"req", {"struct ClaudeCodeChatRequest"}}, Pids{"agentPids"}),
      sync("claude_chat_stream_cancel", NOT_YET, Req<Str>{"id"}, Pids{"agentPids"}),
      sync("codex_chat_stream_cancel", NOT_YET, Req<Str>{"id"}, Pids{"agentPids"}),
      async_in_task("model_chat_stream", NOT_YET, AppParam{}, Req<Rec<records::ModelChatRequest>>{"req", {"struct ModelChatRequest"}}),

      // MCP servers.
      sync("mcp_call_server", NOT_YET, Req<Str>{"id"}, Req<Str>{"message"}, Req<U64>{"timeoutMs"}),
      sync("mcp_send_server_stdin", NOT_YET, Req<Str>{"id"}, Req<Str>{"message"}),
      sync("mcp_spawn_server", NOT_YET, Req<Str>{"id"}, Req<Str>{"command"}, Req<StrList>{"args"},
           Req<StrMap>{"env"}),
      sync("mcp_sse_call", NOT_YET, Req<Str>{"url"}, Req<Str>{"method"}, Req<AnyJson>{"params"},
           Req<StrMap>{"headers"}, Req<U64>{"timeoutMs"}),
      sync("mcp_stop_server", NOT_YET, Req<Str>{"id"}),

      // The web.
      sync("web_fetch", NOT_YET, Req<Str>{"url"}, Opt<U64>{"timeoutSecs"}, Opt<Usize>{"maxChars"}),
      sync("web_search", NOT_YET, Req<Str>{"query"}, Opt<U32>{"maxResults"}),

      // The automation browser.
      sync("browser_playwright_click", NOT_YET, Opt<Str>{"selector"}, Opt<Str>{"text"}, Opt<Str>{"refId"}),
      sync("browser_playwright_close", NOT_YET),
      sync("browser_playwright_fill", NOT_YET, Req<Str>{"selector"}, Req<Str>{"value"}),
      sync("browser_playwright_navigate", NOT_YET, Req<Str>{"url"}),
      sync("browser_playwright_open", NOT_YET, Req<Bool>{"headless"}),
      arm("browser_playwright_screenshot", NOT_YET, Req<Bool>{"fullPage"}),
      sync("browser_playwright_snapshot", NOT_YET),
      sync("browser_recipe_close", NOT_YET, Req<Str>{"sessionId"}),
      sync("browser_recipe_open", NOT_YET, Req<Str>{"sessionId"}, Req<Str>{"profileName"}, Req<Bool>{"headless"}),
      sync("browser_recipe_step", NOT_YET, Req<Str>{"sessionId"}, Req<Str>{"stepJson"}, Req<Str>{"guardsJson"}),
  };
}

}  // namespace vorn::ipc::table
