/*
 * Builds the table that ties each "lsp_" command name to its function, along with the descriptors
 * of its arguments.
 */
#include "lsp/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"
#include "lsp/messaging.hpp"
#include "lsp/session.hpp"

namespace vorn::lsp {

// The descriptors stand in the order of the handler's parameters, so a change to one list needs
// the same change in the other. Where a function has a trailing parameter with a default, the
// lambda leaves it out: "lsp_request" thus waits up to 5000 ms for a reply, and "lsp_available"
// and "lsp_start" use the default search.
std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("lsp_available", [](const std::string& language) -> Result<bool> { return lsp_available(language); },
           Req<Str>{"language"}),
      sync("lsp_notify",
           [](const std::string& server_id, const std::string& method, const std::string& params_json,
              LspState& state) { return lsp_notify(server_id, method, params_json, state); },
           Req<Str>{"serverId"}, Req<Str>{"method"}, Req<Str>{"paramsJson"}, St<LspState>{"state"}),
      sync("lsp_request",
           [](const std::string& server_id, const std::string& method, const std::string& params_json,
              LspState& state) { return lsp_request(server_id, method, params_json, state); },
           Req<Str>{"serverId"}, Req<Str>{"method"}, Req<Str>{"paramsJson"}, St<LspState>{"state"}),
      sync("lsp_start",
           [](const std::string& repo_path, const std::string& language, const std::shared_ptr<LspState>& state,
              ProjectRegistry& registry,
              const AppHandle& app) { return lsp_start(repo_path, language, state, registry, app); },
           Req<Str>{"repoPath"}, Req<Str>{"language"}, St<LspState>{"state"}, St<ProjectRegistry>{"projectRegistry"},
           AppParam{}),
      sync("lsp_stop", lsp_stop, Req<Str>{"serverId"}, St<LspState>{"state"}),
  };
}

}  // namespace vorn::lsp
