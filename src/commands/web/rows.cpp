/*
 * Builds the command table that binds web_fetch and web_search to their names, with the required
 * and optional arguments each one takes.
 */
#include "commands/web/rows.hpp"

#include <nlohmann/json.hpp>

#include "commands/web/fetch.hpp"
#include "commands/web/search.hpp"


namespace vorn::commands::web {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("web_fetch", web_fetch, AppParam{}, Req<Str>{"url"}, Opt<U64>{"timeoutSecs"}, Opt<Usize>{"maxChars"}),
      sync("web_search", web_search, AppParam{}, Req<Str>{"query"}, Opt<U32>{"maxResults"}),
  };
}

}  // namespace vorn::commands::web
