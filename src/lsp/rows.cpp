#include "lsp/rows.hpp"

#include <nlohmann/json.hpp>

#include "ipc/states.hpp"

namespace vorn::lsp {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("lsp_available", NOT_YET, Req<Str>{"language"}),
      sync("lsp_notify", NOT_YET, Req<Str>{"serverId"}, Req<Str>{"method"}, Req<Str>{"paramsJson"},
           St<LspState>{"state"}),
      sync("lsp_request", NOT_YET, Req<Str>{"serverId"}, Req<Str>{"method"}, Req<Str>{"paramsJson"},
           St<LspState>{"state"}),
      sync("lsp_start", NOT_YET, Req<Str>{"repoPath"}, Req<Str>{"language"}, St<LspState>{"state"},
           St<ProjectRegistry>{"projectRegistry"}, AppParam{}),
      sync("lsp_stop", NOT_YET, Req<Str>{"serverId"}, St<LspState>{"state"}),
  };
}

}  // namespace vorn::lsp
