#include "commands/web/rows.hpp"

#include <nlohmann/json.hpp>


namespace vorn::commands::web {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("web_fetch", NOT_YET, Req<Str>{"url"}, Opt<U64>{"timeoutSecs"}, Opt<Usize>{"maxChars"}),
      sync("web_search", NOT_YET, Req<Str>{"query"}, Opt<U32>{"maxResults"}),
  };
}

}  // namespace vorn::commands::web
