/*
 * Reads the argument of an agent run into a typed request and writes one agent list entry as JSON.
 * Reading hands a key-to-member table to the shared record reader; writing appends to the caller's
 * writer.
 */
#include "ipc/records/agent.hpp"

#include "ipc/record_fields.hpp"

namespace vorn::ipc::records {

Result<AgentRunRequest> AgentRunRequest::from_json(const nlohmann::json& v) {
  using R = AgentRunRequest;
  // Built on the first call and reused after that. Row order is also element order in the array
  // form, so moving a row changes which member an element fills.
  static const RecordSpec<R> spec{"struct AgentRunRequest",
                                  {
                                      field("id", &R::id),
                                      field("worktreePath", &R::worktree_path),
                                      field("tool", &R::tool),
                                      field("model", &R::model),
                                      field("task", &R::task),
                                      field("system", &R::system),
                                      field("permissionMode", &R::permission_mode, "permission_mode"),
                                      field("agentName", &R::agent_name),
                                      field("allowedTools", &R::allowed_tools, "allowed_tools"),
                                      field("deniedTools", &R::denied_tools, "denied_tools"),
                                      field("sessionId", &R::session_id, "session_id"),
                                      field("extraReadableRoots", &R::extra_readable_roots, "extra_readable_roots"),
                                  }};
  return spec.read(v);
}

void AgentListEntry::write_json(JsonWriter& w) const {
  // With agent_json {"a":1} and scope "user" this gives {"agent":{"a":1},"scope":"user"}.
  w.begin_object().key("agent").raw(agent_json).field("scope", scope).end_object();
}

}  // namespace vorn::ipc::records
