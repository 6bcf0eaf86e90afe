#pragma once
// Records of the agent commands.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/record.hpp"
#include "base/result.hpp"

namespace vorn::ipc::records {

// Argument "req" of agent_run ("struct AgentRunRequest", 12 fields). Five keys
// also take a snake_case spelling: permission_mode, allowed_tools,
// denied_tools, session_id, extra_readable_roots.
struct AgentRunRequest {
  std::string id;
  std::string worktree_path;
  std::string tool;
  std::string model;
  std::string task;
  std::optional<std::string> system;
  std::optional<std::string> permission_mode;
  std::optional<std::string> agent_name;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<std::vector<std::string>> denied_tools;
  std::optional<std::string> session_id;
  std::optional<std::vector<std::string>> extra_readable_roots;

  static Result<AgentRunRequest> from_json(const nlohmann::json& v);
};

// One element of the answer of vorn_agents_list.
struct AgentListEntry {
  // The agent file's JSON value as read, as JSON text (to_json_text(value));
  // it is embedded as it stands.
  std::string agent_json;
  std::string scope;  // "user" or "project"

  void write_json(JsonWriter& w) const;
};

}  // namespace vorn::ipc::records
