#pragma once
// Agent definitions, kept as one JSON file per agent in the "agents" folder
// of ".vorn": in the user's home folder (scope "user", shared by every
// project) or in the active project's root (scope "project"). Nothing is
// cached: every command reads the folders afresh, and the project scope
// means the project active at the moment of the call.
//
// The back end reads two keys of an agent: "name" (the file is named after
// it) and "id" (delete finds the agent by it); the scheduler reads a few more
// (scheduler.hpp). Everything else is stored as the interface sent it.
//
// An agent file is a file of one of the two folders whose name has the
// extension "json" exactly (so "agent.JSON" and a file named ".json" are not
// agent files), holding one JSON value as UTF-8. Only regular files are
// read (links are followed): a link to a device or a pipe is skipped, not
// read forever. Folders are read in ascending byte order of the file names.
// Entries that cannot be read, other names, unreadable files and files that
// are not JSON are skipped without a message.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/env.hpp"
#include "base/result.hpp"
#include "ipc/project_registry.hpp"
#include "ipc/record.hpp"

namespace vorn::commands::agent {

// One element of `vorn_agents_list`: "agent" (the file's JSON value as read),
// then "scope" ("user" or "project"), then for a project agent only
// "approved": whether the user approved this file's current content for
// scheduled runs (project_agent_approved).
struct AgentListEntry {
  std::string agent_json;  // the value, written as compact JSON
  std::string scope;
  std::optional<bool> approved;

  void write_json(ipc::JsonWriter& w) const;
};

// "<home>/.vorn/agents", the home folder being USERPROFILE, else HOME, else
// "." (a variable that is unset or not valid UTF-8 is passed over).
std::filesystem::path user_agents_dir(const EnvReader& env = real_env);

// "<active project root>/.vorn/agents"; none without an active project (an
// empty root) or when the state's lock is poisoned.
std::optional<std::filesystem::path> project_agents_dir(ProjectState& project);

// The name's letters and digits of any script, "-" and "_", in order; every
// other character is dropped ("Code Reviewer!" gives "CodeReviewer").
std::string agent_file_stem(std::string_view name);

// True when the file name's extension (after its last dot; a name that only
// starts with a dot has none) is exactly "json".
bool is_agent_file_name(std::string_view file_name);

// Hands every agent file of `folder` (path, bytes and parsed value) to
// `visit`, in ascending order of the file names, until `visit` answers
// false. Fails with the errno when the folder cannot be listed.
std::expected<void, int> visit_agent_files(
    const std::filesystem::path& folder,
    const std::function<bool(const std::filesystem::path& file, std::string_view bytes, const nlohmann::json& agent)>&
        visit);

// Approvals of project agents. A project's agent files come with its
// repository, so one of them runs on its schedule only once the user has
// approved that file's current content in the window: saving a project agent
// with `vorn_agent_save` records the approval of what it wrote (the SHA-256
// of the file's bytes and the permission mode it grants); a file changed
// since needs a new one. The approvals live in the user's scope,
// "<home>/.vorn/agent-approvals.json" (home as for user_agents_dir), an
// object keyed by the agent file's path:
//   {"<file>": {"permissionMode": <text or null>, "sha256": "<hex>"}}
std::filesystem::path agent_approvals_file(const EnvReader& env = real_env);
// True when `file` with these bytes and this permission mode ("permissionMode"
// of `agent`: text, else none) is approved.
bool project_agent_approved(const std::filesystem::path& file, std::string_view bytes, const nlohmann::json& agent);

// The agents of `folder` with the scope; an unreadable folder gives none.
std::vector<AgentListEntry> read_agent_files(const std::filesystem::path& folder, std::string_view scope);

// The commands. The list never fails: user agents first, then the project's.
Result<std::vector<AgentListEntry>> vorn_agents_list(ProjectState& project);
// Writes the agent (keys sorted, pretty-printed) to "<stem>.json" in the
// scope's folder through a temporary file and a rename, so the file holds
// the old definition or the new one, never a part.
Result<void> vorn_agent_save(const std::string& scope, const std::string& agent_json, ProjectState& project);
// Removes the first agent file of the scope's folder whose "id" is the text `id`.
Result<void> vorn_agent_delete(const std::string& scope, const std::string& id, ProjectState& project);

}  // namespace vorn::commands::agent
