#include "commands/github_oauth/rows.hpp"

#include <nlohmann/json.hpp>


namespace vorn::commands::github_oauth {

std::vector<ipc::Command> rows() {
  using namespace ipc;
  return {
      sync("github_api_get", NOT_YET, Req<Str>{"url"}, Req<Str>{"token"}),
      sync("github_api_post", NOT_YET, Req<Str>{"url"}, Req<Str>{"token"}, Req<Str>{"body"}),
      sync("github_oauth_device_code", NOT_YET, Req<Str>{"clientId"}),
      sync("github_oauth_poll_token", NOT_YET, Req<Str>{"clientId"}, Req<Str>{"deviceCode"}),
  };
}

}  // namespace vorn::commands::github_oauth
